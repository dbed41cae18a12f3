// What other modules use of the CI logger beyond its Python names.
#pragma once

#include "extension/idioms.hpp"

namespace vq::cli_lib_logger {

// The source token that a Logger made now ships its records with (from the
// environment), or None when records are not shipped. It is a secret like the
// command's own tokens.
pybind11::object shipping_token();

}  // namespace vq::cli_lib_logger
