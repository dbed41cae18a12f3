// DBTProject spreads over a few files, one per concern; project.cpp defines the
// class and calls these to add the methods of the other files to it.
#pragma once

#include <functional>

#include "extension/idioms.hpp"

namespace vq::project {

// The three static decorator factories: patch_module_temporarily,
// patch_profile_temporarily, set_schema_temporarily (project_patches.cpp).
void add_patch_methods(pybind11::object cls);

// get_dbt_connection (project_connection.cpp).
void add_connection_methods(pybind11::object cls);

// generate_run_sql_files (project_run_sql.cpp).
void add_run_sql_methods(pybind11::object cls);

// Replace the file at `path` in one rename (project.cpp): `write` fills a
// temporary file beside it, opened with `mode` ("w" is UTF-8 text, "wb"
// bytes), which takes the permissions of the file it replaces (those of a
// plain open() when there is none). A symbolic link stays a link: the file it
// points to is replaced. On failure the file is untouched and no temporary
// file is left.
void replace_file_atomically(pybind11::handle path, const char* mode,
                             const std::function<void(pybind11::object)>& write);

}  // namespace vq::project
