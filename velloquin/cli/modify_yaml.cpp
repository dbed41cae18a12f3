#include "extension/idioms.hpp"

VQ_MODULE(cli_modify_yaml) {}
