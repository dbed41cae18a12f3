#include "extension/idioms.hpp"

VQ_MODULE(cli_dbt_utils) {}
