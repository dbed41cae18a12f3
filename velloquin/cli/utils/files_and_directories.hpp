// The plain C++ file helpers of velloquin.cli.utils.files_and_directories that
// other modules call: whole text files read and written as UTF-8 whatever the
// locale, and a file replaced in one rename.
#pragma once

#include <functional>
#include <memory>

#include "extension/idioms.hpp"

namespace vq::cli_utils_files_and_directories {

// `open(path, mode, encoding="utf-8")`: a text file object, for readers and
// writers that take a stream (YAML documents, say).
pybind11::object open_text(pybind11::handle path, const char* mode);

// The whole text of the file at `path`.
pybind11::object read_text(pybind11::handle path);

// `text` (a str) written over the file at `path`, which is created when missing.
void write_text(pybind11::handle path, pybind11::handle text);

// Whether a replacement is flushed to the disk before it takes the file's
// place (fsync), so that it outlives a crash of the machine: for files that
// the user wrote and nothing makes again; dbt's artifacts and compiled SQL
// are made again by the next run.
enum class Durability { visible, on_disk };

// Replace the file at `path` in one rename: `write` fills a temporary file
// beside it, opened with `mode` ("w" is UTF-8 text, "wb" bytes), which takes
// the permissions, owner and group of the file it replaces (the permissions
// of a plain open() when there is none). A file the caller may not write is
// refused with a PermissionError. A file whose owner and group a new file
// cannot be given (another user's, which the caller may write) is written in
// place instead, whole: on a failure while writing it its old bytes are put
// back. A symbolic link stays a link: the file it points to is replaced. On
// failure the file is untouched and no temporary file is left; SIGINT and
// SIGTERM wait until the replacement is done or undone.
void replace_file_atomically(pybind11::handle path, const char* mode,
                             const std::function<void(pybind11::object)>& write,
                             Durability durability = Durability::visible);

// Remove the temporary files that replace_file_atomically left beside `path`
// when its process was killed mid-write. Only for a caller that holds what
// keeps every other replacement of that file out (a lock of its own).
void remove_leftover_replacements(pybind11::handle path);

// Removes the temporary files of replace_file_atomically in `directory` that
// a killed writer left there (named ".<file>.<pid>.<random>.tmp", for a
// process that has ended, and a minute old). A missing directory is left alone.
void remove_stale_temporaries(pybind11::handle directory);

// Removes the entries of `directory` whose whole name matches the regular
// expression `pattern`, whose group "pid" names a process that has ended, and
// that are a minute old: what a killed process left. `directories` says
// whether they are directories (removed with what they hold) or files.
void remove_leftovers_of_ended_processes(pybind11::handle directory, pybind11::handle pattern, bool directories);

// `body()`, which starts processes with "spawn", run in `fallback` when the
// working directory was removed (an editor's workspace folder deleted under the
// tool): multiprocessing hands each child the parent's working directory, read
// with os.getcwd(), which then fails. The children then start in `fallback`,
// and the removed directory is the working directory again afterwards.
pybind11::object starting_processes_from(pybind11::handle fallback, const std::function<pybind11::object()>& body);

// The steps of replace_file_atomically for a writer that fills the file over
// time: the temporary file is made (and SIGINT and SIGTERM held) on
// construction; commit() puts it in place, abandon() removes it, and so does
// the destructor when neither ran.
class AtomicReplacement {
 public:
  AtomicReplacement(pybind11::handle path, const char* mode, Durability durability = Durability::visible);
  ~AtomicReplacement();
  AtomicReplacement(const AtomicReplacement&) = delete;
  AtomicReplacement& operator=(const AtomicReplacement&) = delete;
  pybind11::object file() const { return file_; }
  void commit();
  void abandon();

 private:
  void finish(bool replaced);
  pybind11::object path_, real_, existing_, tmp_, file_, previous_mask_;
  bool durable_ = false;
  bool in_place_ = false;  // the file is overwritten, not replaced: its owner cannot be kept
  bool replaced_ = false;
  bool done_ = false;
};

// A file object of the module's `_AtomicFile` type around one replacement.
struct AtomicFile {
  std::unique_ptr<AtomicReplacement> replacement;
};

// `open(file, mode, ...)` for dbt's modules that write artifacts with the
// built-in open: a mode that writes a file from scratch gives an _AtomicFile,
// whose text replaces the file in one rename when it is closed, or when a
// `with` block ends without an error; any other call is the built-in open.
pybind11::object atomic_open(pybind11::object file, pybind11::object mode, pybind11::args args,
                             pybind11::kwargs kwargs);

}  // namespace vq::cli_utils_files_and_directories
