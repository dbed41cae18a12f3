// The plain C++ file helpers of velloquin.cli.utils.files_and_directories that
// other modules call: whole text files read and written as UTF-8 whatever the
// locale, and a file replaced in one rename.
#pragma once

#include <functional>

#include "extension/idioms.hpp"

namespace vq::cli_utils_files_and_directories {

// `open(path, mode, encoding="utf-8")`: a text file object, for readers and
// writers that take a stream (YAML documents, say).
pybind11::object open_text(pybind11::handle path, const char* mode);

// The whole text of the file at `path`.
pybind11::object read_text(pybind11::handle path);

// `text` (a str) written over the file at `path`, which is created when missing.
void write_text(pybind11::handle path, pybind11::handle text);

// Replace the file at `path` in one rename: `write` fills a temporary file
// beside it, opened with `mode` ("w" is UTF-8 text, "wb" bytes), which takes
// the permissions of the file it replaces (those of a plain open() when there
// is none). A symbolic link stays a link: the file it points to is replaced.
// On failure the file is untouched and no temporary file is left.
void replace_file_atomically(pybind11::handle path, const char* mode,
                             const std::function<void(pybind11::object)>& write);

}  // namespace vq::cli_utils_files_and_directories
