#include "extension/idioms.hpp"

VQ_MODULE(cli_utils_packages) {}
