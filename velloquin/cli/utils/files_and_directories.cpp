// Whole-file JSON reading and writing, path normalisation, a working-directory
// scope, and decorators that put a directory or a file back as it was.
// Text files are read and written as UTF-8 whatever the locale; the helpers
// that other modules share are declared in files_and_directories.hpp.
#include "velloquin/cli/utils/files_and_directories.hpp"

#include <memory>
#include <string>

namespace vq::cli_utils_files_and_directories {
namespace py = pybind11;

py::object open_text(py::handle path, const char* mode) {
  return builtin("open")(path, mode, py::arg("encoding") = "utf-8");
}

py::object read_text(py::handle path) {
  return vq::import_module("pathlib").attr("Path")(path).attr("read_text")(py::arg("encoding") = "utf-8");
}

void write_text(py::handle path, py::handle text) {
  vq::import_module("pathlib").attr("Path")(path).attr("write_text")(text, py::arg("encoding") = "utf-8");
}

// The file at `real` may be replaced only by a caller who may write it: a
// rename would otherwise get past the file's own permissions. The file that
// replaces it gets its owner and group, so that a rename does not leave a file
// owned by whoever ran the tool. Where they cannot be given (a file of another
// user that the caller may write through its group or everyone's permission),
// false: the file is then written in place, which keeps them.
bool check_replaceable(py::handle path, py::handle real, py::handle existing, py::handle fd) {
  py::module_ os = vq::os();
  if (!truthy(os.attr("access")(real, os.attr("W_OK")))) {
    py::object code = vq::import_module("errno").attr("EACCES");
    raise_object(builtin("PermissionError")(code, os.attr("strerror")(code), path));
  }
  py::object made = os.attr("fstat")(fd);
  py::object uid = existing.attr("st_uid"), gid = existing.attr("st_gid");
  if (py::object(made.attr("st_uid")).equal(uid) && py::object(made.attr("st_gid")).equal(gid)) return true;
  try {
    os.attr("fchown")(fd, uid, gid);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_PermissionError)) throw;
    return false;
  }
  return true;
}

// `data` (bytes) made the whole content of the file at `real`, through a
// descriptor of its own without a buffer: what a failed write did not get
// through is not kept anywhere to be written again later.
void put_whole(py::handle real, py::handle data, bool durable) {
  py::module_ os = vq::os();
  py::object fd = os.attr("open")(real, os.attr("O_WRONLY"));
  with_cleanup(
      [&] {
        py::object view = builtin("memoryview")(data);
        py::ssize_t done = 0, size = py::len(view);
        while (done < size)
          done += os.attr("write")(fd, view[py::slice(done, size, 1)]).cast<py::ssize_t>();
        os.attr("ftruncate")(fd, size);
        if (durable) os.attr("fsync")(fd);
      },
      [&] { os.attr("close")(fd); });
}

py::object read_bytes(py::handle path) {
  py::object f = builtin("open")(path, "rb");
  return with_context(f, [&] { return f.attr("read")(); });
}

// The text of the temporary file `tmp` written over the file at `real`, which
// keeps its inode, owner, group and mode. A write that fails on the way (a
// full disk) puts every old byte back before its error passes on, so that the
// file is whole, old or new: the old bytes fit in the blocks the file held.
void write_in_place(py::handle tmp, py::handle real, bool durable) {
  py::object data = read_bytes(tmp);
  py::object old = read_bytes(real);
  try {
    put_whole(real, data, durable);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    // An error of the restore passes on with the write's error as its context.
    with_cleanup([] { throw; }, [&] { put_whole(real, old, durable); });
  }
}

// Signals SIGINT and SIGTERM held back on this thread from construction to
// commit() or abandon(): an interrupt or a termination request then takes
// effect right after the replacement is done or undone, and cannot leave a
// temporary file behind or a half-made replacement.
AtomicReplacement::AtomicReplacement(py::handle path, const char* mode, Durability durability)
    : path_(py::reinterpret_borrow<py::object>(path)), durable_(durability == Durability::on_disk) {
  py::module_ os = vq::os();
  py::object os_path = os.attr("path");
  real_ = os_path.attr("realpath")(path);
  existing_ = truthy(os_path.attr("exists")(real_)) ? py::object(os.attr("stat")(real_)) : py::none();
  py::module_ signal = vq::import_module("signal");
  py::list held;
  held.append(signal.attr("SIGINT"));
  held.append(signal.attr("SIGTERM"));
  previous_mask_ = signal.attr("pthread_sigmask")(signal.attr("SIG_BLOCK"), held);
  try {
    auto [fd, tmp] = unpack<2>(vq::import_module("tempfile").attr("mkstemp")(
        py::arg("prefix") = py::str(".{}.{}.").format(os_path.attr("basename")(real_), os.attr("getpid")()),
        py::arg("suffix") = ".tmp", py::arg("dir") = os_path.attr("dirname")(real_)));
    tmp_ = tmp;
    try {
      if (!existing_.is_none()) in_place_ = !check_replaceable(path_, real_, existing_, fd);
      file_ = std::string(mode).find('b') == std::string::npos
                  ? os.attr("fdopen")(fd, mode, py::arg("encoding") = "utf-8")
                  : os.attr("fdopen")(fd, mode);
    } catch (py::error_already_set&) {
      os.attr("close")(fd);
      throw;
    }
  } catch (py::error_already_set&) {
    finish(false);
    throw;
  }
}

AtomicReplacement::~AtomicReplacement() {
  if (done_) return;
  // Left without commit() or abandon() (an error in between): undo quietly.
  try {
    finish(false);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(__func__);
  }
}

void AtomicReplacement::commit() {
  if (done_) return;
  with_cleanup(
      [&] {
        py::module_ os = vq::os();
        with_context(file_, [&] {
          py::object permissions;
          if (!existing_.is_none()) {
            permissions = vq::import_module("stat").attr("S_IMODE")(existing_.attr("st_mode"));
          } else {
            py::object umask = os.attr("umask")(0);
            os.attr("umask")(umask);
            permissions = py::int_(0666) & ~umask;
          }
          os.attr("fchmod")(file_.attr("fileno")(), permissions);
          file_.attr("flush")();
          // The rename alone keeps readers from a part of the file; the
          // flush to the disk is for files that a crash of the machine must
          // not take (what the user wrote), not for what dbt makes again.
          if (durable_ && !in_place_) os.attr("fsync")(file_.attr("fileno")());
        });
        if (in_place_) {
          write_in_place(tmp_, real_, durable_);
          return;
        }
        os.attr("replace")(tmp_, real_);
        replaced_ = true;
      },
      [&] { finish(replaced_); });
}

void AtomicReplacement::abandon() { finish(false); }

// Closes and removes the temporary file unless it became the file, then lets
// the held signals through; runs once.
void AtomicReplacement::finish(bool replaced) {
  if (done_) return;
  done_ = true;
  py::module_ os = vq::os();
  with_cleanup(
      [&] {
        if (file_ && !truthy(file_.attr("closed"))) file_.attr("close")();
        if (!replaced && tmp_ && truthy(os.attr("path").attr("exists")(tmp_))) os.attr("unlink")(tmp_);
      },
      [&] {
        py::module_ signal = vq::import_module("signal");
        signal.attr("pthread_sigmask")(signal.attr("SIG_SETMASK"), previous_mask_);
      });
}

// A temporary file is stale once the process that made it has gone (a kill
// left it) and it has not been touched for a while; a writer that still runs
// keeps its own.
constexpr double kStaleTemporarySeconds = 60.0;

bool process_running(long pid) {
  try {
    vq::os().attr("kill")(pid, 0);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ProcessLookupError)) return false;
    if (e.matches(PyExc_OSError)) return true;  // another user's process
    throw;
  }
  return true;
}

void remove_leftovers_of_ended_processes(py::handle directory, py::handle pattern, bool directories) {
  py::module_ os = vq::os();
  if (!truthy(os.attr("path").attr("isdir")(directory))) return;
  py::object matcher = vq::import_module("re").attr("compile")(pattern);
  double now = vq::import_module("time").attr("time")().cast<double>();
  long own = os.attr("getpid")().cast<long>();
  py::object entries = os.attr("scandir")(directory);
  with_context(entries, [&] {
    for (py::handle entry : entries) {
      py::object match = matcher.attr("fullmatch")(entry.attr("name"));
      if (match.is_none()) continue;
      long pid = py::int_(match.attr("group")("pid")).cast<long>();
      if (pid == own || process_running(pid)) continue;
      try {
        py::object info = entry.attr("stat")(py::arg("follow_symlinks") = false);
        if (now - info.attr("st_mtime").cast<double>() < kStaleTemporarySeconds) continue;
        if (directories) {
          // Only this user's: in a shared temporary directory the others' are theirs to remove.
          if (!truthy(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) continue;
          if (!py::object(info.attr("st_uid")).equal(os.attr("getuid")())) continue;
          vq::import_module("shutil").attr("rmtree")(entry.attr("path"));
        } else {
          if (!truthy(entry.attr("is_file")(py::arg("follow_symlinks") = false))) continue;
          os.attr("unlink")(entry.attr("path"));
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;  // removed meanwhile by another run
      }
    }
  });
}

void remove_stale_temporaries(py::handle directory) {
  remove_leftovers_of_ended_processes(directory, py::str(R"(\.(.+)\.(?P<pid>\d+)\.[A-Za-z0-9_]{8}\.tmp)"), false);
}

// A killed edit's temporary file beside `path`: ".<name>.<pid>.<random>.tmp"
// (".<name>.<random>.tmp" from before the writer's process id was part of it).
void remove_leftover_replacements(py::handle path) {
  py::module_ os = vq::os();
  py::object real = os.attr("path").attr("realpath")(path);
  py::object directory = os.attr("path").attr("dirname")(real);
  py::module_ re = vq::import_module("re");
  py::object prefix = py::str(".") + py::str(os.attr("path").attr("basename")(real)) + py::str(".");
  // mkstemp's random part: eight letters, digits or underscores.
  py::object leftover =
      re.attr("compile")(py::str("{}(?:[0-9]+\\.)?[a-z0-9_]{{8}}\\.tmp").format(re.attr("escape")(prefix)));
  for (py::handle name : os.attr("listdir")(directory)) {
    if (leftover.attr("fullmatch")(name).is_none()) continue;
    try {
      os.attr("unlink")(os.attr("path").attr("join")(directory, name));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
  }
}

void replace_file_atomically(py::handle path, const char* mode, const std::function<void(py::object)>& write,
                             Durability durability) {
  AtomicReplacement replacement(path, mode, durability);
  try {
    write(replacement.file());
  } catch (py::error_already_set&) {
    replacement.abandon();
    throw;
  }
  replacement.commit();
}

// A path given as bytes or a file descriptor, and modes that read, append or
// update, go to the built-in open.
py::object atomic_open(py::object path, py::object mode, py::args args, py::kwargs kwargs) {
  std::string m = py::str(mode);
  bool rewrites = m.find('w') != std::string::npos && m.find('+') == std::string::npos;
  bool plain_path = py::isinstance<py::str>(path) || py::isinstance(path, vq::import_module("os").attr("PathLike"));
  if (!rewrites || !plain_path) return builtin("open")(path, mode, *args, **kwargs);
  AtomicFile f;
  f.replacement = std::make_unique<AtomicReplacement>(path, m.c_str());
  return py::cast(std::move(f));
}

py::object load_orjson(py::object path) {
  py::object orjson = import_module("orjson");
  py::object text = read_text(path);
  try {
    return orjson.attr("loads")(text);
  } catch (py::error_already_set& e) {
    py::object decode_error = orjson.attr("JSONDecodeError");
    if (!e.matches(decode_error)) throw;
    // The decoder's own message says where, not which file: name it, so that a
    // command that reads several artifacts reports the one it could not read.
    py::object cause = e.value();
    py::object named = decode_error(py::str("{} is not valid JSON: {}").format(os().attr("fspath")(path), cause.attr("msg")),
                                    cause.attr("doc"), cause.attr("pos"));
    raise_from(named, cause);
  }
}

void save_orjson(py::object path, py::object contents) {
  // Serialised before the file is opened: a value orjson refuses leaves the file
  // alone; and the file is replaced in one rename, so that a reader or a kill
  // meanwhile finds the old file or the new one, never a part.
  py::object text = import_module("orjson").attr("dumps")(contents).attr("decode")("utf-8");
  replace_file_atomically(path, "w", [&](py::object f) { f.attr("write")(text); });
}

py::object adjust_path(py::object path) {
  py::object expanded = os_path().attr("expanduser")(path);
  try {
    return os_path().attr("abspath")(expanded);
  } catch (py::error_already_set& e) {
    // A relative path in a working directory that was removed (an editor's
    // workspace folder deleted) leads nowhere: say so, and which path.
    if (!e.matches(PyExc_FileNotFoundError) || truthy(os_path().attr("isabs")(expanded))) throw;
    py::object code = import_module("errno").attr("ENOENT");
    raise_from(builtin("FileNotFoundError")(code, "The working directory no longer exists", path), e.value());
  }
}

// The working directory is `newdir` inside the block and the previous one after it.
// A previous directory that was removed (an editor's workspace folder deleted
// under the tool) has no path to go back to: it is held open and gone back to
// through its descriptor.
struct DirectoryScope {
  py::object newdir;
  py::object previous;
  py::object previous_fd = py::none();
};

void enter_directory(DirectoryScope& scope) {
  try {
    scope.previous = os().attr("getcwd")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    scope.previous = py::none();
    scope.previous_fd = os().attr("open")(".", os().attr("O_RDONLY"));
  }
  try {
    os().attr("chdir")(scope.newdir);
  } catch (py::error_already_set&) {
    if (!scope.previous_fd.is_none()) os().attr("close")(scope.previous_fd);
    throw;
  }
}

bool leave_directory(DirectoryScope& scope, py::args) {
  if (scope.previous_fd.is_none()) {
    os().attr("chdir")(scope.previous);
    return false;
  }
  py::object fd = scope.previous_fd;
  scope.previous_fd = py::none();
  with_cleanup([&] { os().attr("fchdir")(fd); }, [&] { os().attr("close")(fd); });
  return false;
}

// Like a contextlib scope, `cd(path)` also decorates a function: each call of
// it runs in a fresh scope on the same directory.
py::object directory_decorator(const DirectoryScope& scope, py::object func) {
  py::object newdir = scope.newdir;
  return vq::make_wrapper(func, py::cpp_function([newdir, func](py::args args, py::kwargs kwargs) {
    return vq::with_context(py::cast(DirectoryScope{newdir, py::none()}), [&] { return func(*args, **kwargs); });
  }));
}

// A source path with a trailing separator names the same directory; without
// stripping it, the backup would be made inside the directory it preserves and
// removed with it.
py::object without_trailing_separator(py::object path) {
  py::object text = os().attr("fspath")(path);
  py::object stripped = text.attr("rstrip")(os().attr("sep"));
  return vq::truthy(stripped) ? stripped : text;
}

py::object preserve_directory_state(py::object source_dir) {
  return py::cpp_function([source_dir](py::object func) {
    return vq::make_wrapper(func, py::cpp_function([source_dir, func](py::args args, py::kwargs kwargs) {
      py::object nanoseconds = vq::import_module("time").attr("time_ns")();
      py::object parent = os_path().attr("dirname")(without_trailing_separator(source_dir));
      py::object backup_dir = vq::path_join(parent, py::str("velloquin_backup_") + py::str(nanoseconds));
      py::module_ shutil = vq::import_module("shutil");
      shutil.attr("copytree")(source_dir, backup_dir);
      return vq::with_cleanup([&] { return func(*args, **kwargs); },
                              [&] {
                                shutil.attr("rmtree")(source_dir);
                                shutil.attr("copytree")(backup_dir, source_dir);
                                shutil.attr("rmtree")(backup_dir);
                              });
    }));
  });
}

py::object preserve_file_state(py::object file_path) {
  return py::cpp_function([file_path](py::object func) {
    return vq::make_wrapper(func, py::cpp_function([file_path, func](py::args args, py::kwargs kwargs) {
      py::object exists = os_path().attr("exists");
      py::object before = vq::truthy(exists(file_path)) ? read_text(file_path) : py::none();
      py::object result = func(*args, **kwargs);
      // A file the call created had no earlier text: it is left as the call wrote it.
      if (!before.is_none() && vq::truthy(exists(file_path))) {
        py::object after = read_text(file_path);
        if (!after.equal(before)) write_text(file_path, before);
      }
      return result;
    }));
  });
}

}  // namespace vq::cli_utils_files_and_directories

VQ_MODULE("velloquin.cli.utils.files_and_directories") {
  namespace py = pybind11;
  namespace ns = vq::cli_utils_files_and_directories;
  m.def("load_orjson", &ns::load_orjson, py::arg("path"), "The JSON value of the file at `path`.");
  m.def("save_orjson", &ns::save_orjson, py::arg("path"), py::arg("contents"),
        "Write `contents` as compact JSON, replacing the file at `path`.");
  m.def("adjust_path", &ns::adjust_path, py::arg("path"), "`path` with `~` expanded, absolute and normalised.");
  m.def("escape_path_for_os", [](py::object path) { return path; }, py::arg("path"));

  py::class_<ns::AtomicFile>(m, "_AtomicFile")
      .def("write", [](ns::AtomicFile& f, py::object data) { return f.replacement->file().attr("write")(data); })
      .def("close", [](ns::AtomicFile& f) { f.replacement->commit(); })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](ns::AtomicFile& f, py::object type, py::object, py::object) {
             if (type.is_none())
               f.replacement->commit();
             else
               f.replacement->abandon();
             return false;
           })
      .def("__getattr__", [](ns::AtomicFile& f, py::str name) { return f.replacement->file().attr(name); });

  py::class_<ns::DirectoryScope>(m, "_DirectoryScope")
      .def("__enter__", [](ns::DirectoryScope& s) { ns::enter_directory(s); })
      .def("__exit__", &ns::leave_directory)
      .def("__call__", &ns::directory_decorator, py::arg("func"));
  m.def("cd", [](py::object newdir) { return ns::DirectoryScope{newdir, py::none()}; }, py::arg("newdir"),
        "A scope in which `newdir` is the working directory.");
  m.def("preserve_directory_state", &ns::preserve_directory_state, py::arg("source_dir"));
  m.def("preserve_file_state", &ns::preserve_file_state, py::arg("file_path"));
}
