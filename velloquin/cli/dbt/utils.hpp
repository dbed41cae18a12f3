// Schema names that reach SQL and profiles.yml, and their drop.
#pragma once

#include "extension/idioms.hpp"

namespace vq::cli_dbt_utils {

// Refuse (ValueError) anything but a plain identifier: letters, digits and
// underscores, not starting with a digit. Such a name cannot end a statement,
// quote its way out of an identifier or carry Jinja into a rendered file.
void check_schema_name(pybind11::handle schema);

// Drops each of `schemas` (checked as above) with everything in it, in one dbt
// run of `proj`'s warehouse; with `dry_run` the statements are only logged.
// Returns delete_schema's (stdout, "", success) triple.
pybind11::object delete_schemas(pybind11::handle proj, const pybind11::list& schemas, bool dry_run = false);

}  // namespace vq::cli_dbt_utils
