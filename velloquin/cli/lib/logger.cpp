#include "extension/idioms.hpp"

VQ_MODULE(cli_lib_logger) {}
