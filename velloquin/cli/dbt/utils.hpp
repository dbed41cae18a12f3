// Schema names that reach SQL and profiles.yml.
#pragma once

#include "extension/idioms.hpp"

namespace vq::cli_dbt_utils {

// Refuse (ValueError) anything but a plain identifier: letters, digits and
// underscores, not starting with a digit. Such a name cannot end a statement,
// quote its way out of an identifier or carry Jinja into a rendered file.
void check_schema_name(pybind11::handle schema);

}  // namespace vq::cli_dbt_utils
