// DBTProject spreads over a few files, one per concern; project.cpp defines the
// class and calls these to add the methods of the other files to it.
#pragma once

#include <functional>

#include "extension/idioms.hpp"

namespace vq::project {

// The namespace of `velloquin.cli.project` at call time: every file of the
// module reaches DBTProject, DBTArgs and the names the module imports through
// it, so that replacing one of them in the module reaches every use.
inline constexpr Globals globals{"velloquin.cli.project"};

// The three static decorator factories: patch_module_temporarily,
// patch_profile_temporarily, set_schema_temporarily (project_patches.cpp).
void add_patch_methods(pybind11::object cls);

// The attribute that holds, while a profile patch holds, the private directory
// of the patched profiles.yml copy that get_profiles_dir() then answers.
inline constexpr const char* kPatchedProfilesDir = "_patched_profiles_dir";

// What dbt's node selection takes to select exactly the node `node_id`
// ("<name>.v<version>" for a versioned model, else the name).
pybind11::object selection_name(pybind11::handle node_id);

// get_dbt_connection (project_connection.cpp).
void add_connection_methods(pybind11::object cls);

// generate_run_sql_files (project_run_sql.cpp).
void add_run_sql_methods(pybind11::object cls);

// Before a dbt run in this process (project_artifacts.cpp): dbt's writes of
// artifacts and other files replace each file in one rename, a failed docs
// generation keeps the catalog there, and on DuckDB a database that another
// process holds is waited for briefly. Set up once per process.
void prepare_in_process_dbt(pybind11::handle proj);

// body(), during which dbt runs in this process leave the project's
// run_results.json as it is: the file stays as the user's own last dbt command
// left it (`dbt retry` reads it), whatever the tool compiles meanwhile.
pybind11::object keep_run_results(pybind11::handle proj, const std::function<pybind11::object()>& body);

}  // namespace vq::project
