// The YAML reader and writer of the files dbt reads (schema files, profiles.yml).
#pragma once

#include <pybind11/pybind11.h>

namespace vq::cli_modify_yaml {

// A ruamel.yaml round-trip reader and writer whose output a YAML 1.1 reader
// (dbt's) reads as it read the input: quotes of the file's scalars are kept,
// and long scalars are never folded where the fold would change their text.
pybind11::object make_yaml();

}  // namespace vq::cli_modify_yaml
