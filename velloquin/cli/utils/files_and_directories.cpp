// Whole-file JSON reading and writing, path normalisation, a working-directory
// scope, and decorators that put a directory or a file back as it was.
// Text files are read and written as UTF-8 whatever the locale; the helpers
// that other modules share are declared in files_and_directories.hpp.
#include "velloquin/cli/utils/files_and_directories.hpp"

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

// The file at `real` may be replaced only by a caller who may write it, and only
// by a file with its owner and group: a rename would otherwise get past the
// file's own permissions, and leave a file owned by whoever ran the tool.
void check_replaceable(py::handle path, py::handle real, py::handle existing, py::handle fd) {
  py::module_ os = vq::os();
  py::module_ errno_ = vq::import_module("errno");
  if (!truthy(os.attr("access")(real, os.attr("W_OK")))) {
    py::object code = errno_.attr("EACCES");
    raise_object(builtin("PermissionError")(code, os.attr("strerror")(code), path));
  }
  py::object made = os.attr("fstat")(fd);
  py::object uid = existing.attr("st_uid"), gid = existing.attr("st_gid");
  if (py::object(made.attr("st_uid")).equal(uid) && py::object(made.attr("st_gid")).equal(gid)) return;
  try {
    os.attr("fchown")(fd, uid, gid);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_PermissionError)) throw;
    raise_object(builtin("PermissionError")(errno_.attr("EPERM"),
                                            "Cannot keep the owner and group of the file when replacing it", path));
  }
}

// The temporary file of a replacement of the file at `real` (symbolic links
// resolved) is named "." + its name + "." + mkstemp's random part + ".tmp".
constexpr const char* kReplacementSuffix = ".tmp";

py::str replacement_prefix(py::handle real) {
  return py::str(".") + py::str(vq::os_path().attr("basename")(real)) + py::str(".");
}

void replace_file_atomically(py::handle path, const char* mode, const std::function<void(py::object)>& write) {
  py::module_ os = vq::os();
  py::object os_path = os.attr("path");
  py::object real = os_path.attr("realpath")(path);
  py::object existing = truthy(os_path.attr("exists")(real)) ? py::object(os.attr("stat")(real)) : py::none();
  // From the temporary file's creation to its rename or removal, an interrupt
  // or a termination request waits: none of them can leave a temporary file
  // behind or a half-made replacement. They take effect right afterwards.
  py::module_ signal = vq::import_module("signal");
  py::list held;
  held.append(signal.attr("SIGINT"));
  held.append(signal.attr("SIGTERM"));
  py::object previous_mask = signal.attr("pthread_sigmask")(signal.attr("SIG_BLOCK"), held);
  with_cleanup(
      [&] {
        auto [fd, tmp] = unpack<2>(vq::import_module("tempfile").attr("mkstemp")(
            py::arg("prefix") = replacement_prefix(real), py::arg("suffix") = kReplacementSuffix, py::arg("dir") = os_path.attr("dirname")(real)));
        bool opened = false;
        bool replaced = false;
        with_cleanup(
            [&] {
              if (!existing.is_none()) check_replaceable(path, real, existing, fd);
              py::object f = std::string(mode).find('b') == std::string::npos
                                 ? os.attr("fdopen")(fd, mode, py::arg("encoding") = "utf-8")
                                 : os.attr("fdopen")(fd, mode);
              opened = true;
              with_context(f, [&] {
                py::object permissions;
                if (!existing.is_none()) {
                  permissions = vq::import_module("stat").attr("S_IMODE")(existing.attr("st_mode"));
                } else {
                  py::object umask = os.attr("umask")(0);
                  os.attr("umask")(umask);
                  permissions = py::int_(0666) & ~umask;
                }
                os.attr("fchmod")(f.attr("fileno")(), permissions);
                write(f);
                f.attr("flush")();
                os.attr("fsync")(f.attr("fileno")());
              });
              os.attr("replace")(tmp, real);
              replaced = true;
            },
            [&] {
              if (!opened) os.attr("close")(fd);
              if (!replaced && truthy(os_path.attr("exists")(tmp))) os.attr("unlink")(tmp);
            });
      },
      [&] { signal.attr("pthread_sigmask")(signal.attr("SIG_SETMASK"), previous_mask); });
}

void remove_leftover_replacements(py::handle path) {
  py::module_ os = vq::os();
  py::object real = os.attr("path").attr("realpath")(path);
  py::object directory = os.attr("path").attr("dirname")(real);
  // mkstemp's random part: eight letters, digits or underscores.
  py::object leftover = vq::import_module("re").attr("compile")(
      py::str("{}[a-z0-9_]{{8}}{}").format(vq::import_module("re").attr("escape")(replacement_prefix(real)),
                                           vq::import_module("re").attr("escape")(kReplacementSuffix)));
  for (py::handle name : os.attr("listdir")(directory)) {
    if (leftover.attr("fullmatch")(name).is_none()) continue;
    try {
      os.attr("unlink")(os.attr("path").attr("join")(directory, name));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
  }
}

py::object load_orjson(py::object path) { return import_module("orjson").attr("loads")(read_text(path)); }

void save_orjson(py::object path, py::object contents) {
  // Serialised before the file is opened: a value orjson refuses leaves the file alone.
  py::object text = import_module("orjson").attr("dumps")(contents).attr("decode")("utf-8");
  write_text(path, text);
}

py::object adjust_path(py::object path) {
  return os_path().attr("abspath")(os_path().attr("expanduser")(path));
}

// The working directory is `newdir` inside the block and the previous one after it.
struct DirectoryScope {
  py::object newdir;
  py::object previous;
};

void enter_directory(DirectoryScope& scope) {
  scope.previous = os().attr("getcwd")();
  os().attr("chdir")(scope.newdir);
}

bool leave_directory(DirectoryScope& scope, py::args) {
  os().attr("chdir")(scope.previous);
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

  py::class_<ns::DirectoryScope>(m, "_DirectoryScope")
      .def("__enter__", [](ns::DirectoryScope& s) { ns::enter_directory(s); })
      .def("__exit__", &ns::leave_directory)
      .def("__call__", &ns::directory_decorator, py::arg("func"));
  m.def("cd", [](py::object newdir) { return ns::DirectoryScope{newdir, py::none()}; }, py::arg("newdir"),
        "A scope in which `newdir` is the working directory.");
  m.def("preserve_directory_state", &ns::preserve_directory_state, py::arg("source_dir"));
  m.def("preserve_file_state", &ns::preserve_file_state, py::arg("file_path"));
}
