// The module finder and loader that serves the package's modules from the
// registry, and the path hook that claims the package's (virtual) directories.
#include "extension/finder.hpp"

#include <string>

#include "extension/idioms.hpp"
#include "extension/registry.hpp"

namespace vq::finder {
namespace py = pybind11;

namespace state {
std::string so_path;   // the extension file
std::string pkg_dir;   // the directory that holds it
// Namespaces of modules whose C++ init has run: a module is initialised once per
// process and restored from here on reload or re-import.
PyObject* saved = nullptr;        // dict: name -> dict
PyObject* code_cache = nullptr;   // dict: name -> code object
// importlib.machinery.ModuleSpec, taken once at install time: importing from
// inside find_spec would recurse into the finder itself.
PyObject* module_spec = nullptr;
}  // namespace state

// Text of the entry modules that `python -m` runs. Importing `velloquin.__main__`
// must not start the application; running it (or `velloquin.cli.main`) as the
// main module must, once the working directory is off the module path (see
// leave_working_directory), before anything else is imported.
const char* kMainSource =
    "if __name__ == \"__main__\":\n"
    "    __loader__.leave_working_directory()\n"
    "from velloquin.cli.main import app\n"
    "if __name__ == \"__main__\":\n"
    "    app()\n";

const char* kMainModule = "velloquin.__main__";
const char* kCliMainModule = "velloquin.cli.main";

// Keys that belong to the import system, never restored from a saved namespace.
bool is_import_key(const std::string& key) {
  return key == "__name__" || key == "__spec__" || key == "__loader__" || key == "__file__" ||
         key == "__path__" || key == "__package__" || key == "__cached__" || key == "__builtins__";
}

std::string virtual_dir(const std::string& dotted) {
  // "velloquin.cli.dbt" -> "<pkgdir>/cli/dbt"
  std::string rel = dotted.substr(std::string("velloquin").size());
  for (auto& c : rel)
    if (c == '.') c = '/';
  return state::pkg_dir + rel;
}

std::string origin_of(const std::string& name) {
  if (name == kMainModule) return state::pkg_dir + "/__main__.py";
  return state::so_path;
}

py::object code_for(const std::string& name) {
  if (name != kMainModule && name != kCliMainModule) return py::none();
  py::dict cache = py::reinterpret_borrow<py::dict>(state::code_cache);
  py::str key(name);
  if (cache.contains(key)) return cache[key];
  py::object code = builtin("compile")(kMainSource, origin_of(name), "exec");
  cache[key] = code;
  return code;
}

// `python -m` puts the working directory first on the module path, and an
// editor starts the tool in the root of the user's workspace: every module
// found there would shadow a library of the same name, and dbt's plugin
// discovery imports each `dbt_*` module on the path. So the entries Python adds
// on its own leave the module path before the application loads: the one of
// `python -m` (unless it is where the package itself was found), and the one
// an empty entry of PYTHONPATH makes (`PYTHONPATH=$PYTHONPATH:/x` with
// PYTHONPATH unset), which goes from the environment too. A directory the
// user names in PYTHONPATH stays, the working directory included, as dbt
// itself allows (a dbt-duckdb plugin module in the project root, say). Python
// processes the tool starts (the workers of a pool, the dbt program, pip) add
// no entry of their own either. A working directory that no longer exists
// gave Python nothing to add, and where the package itself was found from
// the working directory, the entry stays for the processes that need it.
void leave_working_directory() {
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  py::object realpath = os.attr("path").attr("realpath");
  py::object environ = os.attr("environ");
  environ["PYTHONSAFEPATH"] = "1";

  py::object cwd;
  try {
    cwd = realpath(os.attr("getcwd")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return;
  }
  auto is_working_directory = [&](py::handle entry) {
    return py::isinstance<py::str>(entry) && realpath(truthy(entry) ? entry : py::str(".")).equal(cwd);
  };

  bool empty_entry = false, named = false;
  py::object pythonpath = environ.attr("get")("PYTHONPATH");
  if (!pythonpath.is_none()) {
    py::list kept;
    for (py::handle entry : pythonpath.attr("split")(os.attr("pathsep"))) {
      if (!truthy(entry)) {
        empty_entry = true;
        continue;
      }
      named = named || is_working_directory(entry);
      // Made absolute, as Python made it on the module path: the processes
      // the tool starts elsewhere (dbt in the project root) search the
      // directory the user named.
      kept.append(os.attr("path").attr("abspath")(entry));
    }
    if (py::len(kept) == 0)
      environ.attr("pop")("PYTHONPATH", py::none());
    else
      environ["PYTHONPATH"] = py::str(os.attr("pathsep")).attr("join")(kept);
  }

  if (realpath(os.attr("path").attr("dirname")(state::pkg_dir)).equal(cwd)) return;
  py::list path = sys.attr("path");
  bool first_is_own = !truthy(sys.attr("flags").attr("safe_path"));
  py::list kept;
  py::ssize_t i = 0;
  for (py::handle entry : path) {
    bool added = (i++ == 0 && first_is_own) || (empty_entry && !named);
    if (!(added && is_working_directory(entry))) kept.append(entry);
  }
  path[py::slice(0, static_cast<py::ssize_t>(py::len(path)), 1)] = kept;
}

class ModuleFinder {
 public:
  py::object find_spec(const std::string& fullname, py::object /*path*/, py::object /*target*/) {
    if (fullname.rfind("velloquin.", 0) != 0) return py::none();
    py::handle ModuleSpec(state::module_spec);
    py::object self = py::cast(this, py::return_value_policy::reference);
    if (fullname == kMainModule) {
      py::object spec = ModuleSpec(fullname, self, py::arg("origin") = origin_of(fullname));
      spec.attr("has_location") = true;
      return spec;
    }
    const registry::Entry* e = registry::find(fullname);
    if (e == nullptr) return py::none();
    py::object spec = ModuleSpec(fullname, self, py::arg("origin") = state::so_path,
                                              py::arg("is_package") = e->is_package);
    if (e->is_package) {
      py::list locations;
      locations.append(virtual_dir(fullname));
      spec.attr("submodule_search_locations") = locations;
    }
    spec.attr("has_location") = true;
    return spec;
  }

  py::object create_module(py::object /*spec*/) { return py::none(); }

  void exec_module(py::object module) {
    std::string name = py::cast<std::string>(module.attr("__spec__").attr("name"));
    py::dict ns = module.attr("__dict__");
    if (name == kMainModule) {
      builtin("exec")(code_for(name), ns);
      return;
    }
    const registry::Entry* e = registry::find(name);
    if (e == nullptr) raise(PyExc_ImportError, "No module named '" + name + "'");
    py::dict saved = py::reinterpret_borrow<py::dict>(state::saved);
    py::str key(name);
    if (saved.contains(key)) {
      for (auto item : py::dict(saved[key])) ns[item.first] = item.second;
      return;
    }
    if (e->init != nullptr) {
      py::module_ m = py::reinterpret_borrow<py::module_>(module);
      e->init(m);
    }
    py::dict copy;
    for (auto item : ns) {
      if (!is_import_key(py::cast<std::string>(item.first))) copy[item.first] = item.second;
    }
    saved[key] = copy;
  }

  py::object get_code(const std::string& fullname) { return code_for(fullname); }

  py::object get_source(const std::string& fullname) {
    if (fullname == kMainModule || fullname == kCliMainModule) return py::str(kMainSource);
    return py::none();
  }

  bool is_package(const std::string& fullname) {
    const registry::Entry* e = registry::find(fullname);
    return e != nullptr && e->is_package;
  }
};

// Path-entry finder for the package directory and its virtual subdirectories,
// so that pkgutil and the path-based machinery see the package's modules too.
class PathEntryFinder {
 public:
  explicit PathEntryFinder(std::string path) : path_(std::move(path)) {}

  py::object find_spec(const std::string& fullname, py::object target) {
    std::string parent = fullname.substr(0, fullname.rfind('.'));
    if (fullname.find('.') == std::string::npos || virtual_dir(parent) != path_) return py::none();
    return meta().find_spec(fullname, py::none(), target);
  }

  void invalidate_caches() {}

  py::list iter_modules(const std::string& prefix) {
    py::list out;
    for (const auto& e : registry::entries()) {
      const std::string& name = e.name;
      std::string parent = name.substr(0, name.rfind('.'));
      if (virtual_dir(parent) == path_)
        out.append(py::make_tuple(prefix + name.substr(name.rfind('.') + 1), e.is_package));
    }
    if (path_ == state::pkg_dir) out.append(py::make_tuple(prefix + "__main__", false));
    return out;
  }

  const std::string& path() const { return path_; }

  static ModuleFinder& meta() {
    static ModuleFinder* finder = new ModuleFinder();
    return *finder;
  }

 private:
  std::string path_;
};

void install(py::module_& pkg, const std::string& so_path) {
  state::so_path = so_path;
  auto slash = so_path.rfind('/');
  state::pkg_dir = slash == std::string::npos ? std::string(".") : so_path.substr(0, slash);
  if (state::saved == nullptr) state::saved = py::dict().release().ptr();
  if (state::code_cache == nullptr) state::code_cache = py::dict().release().ptr();
  if (state::module_spec == nullptr)
    state::module_spec = py::object(py::module_::import("importlib.machinery").attr("ModuleSpec")).release().ptr();

  py::class_<ModuleFinder>(pkg, "_ModuleFinder")
      .def("find_spec", &ModuleFinder::find_spec, py::arg("fullname"), py::arg("path") = py::none(),
           py::arg("target") = py::none())
      .def("create_module", &ModuleFinder::create_module)
      .def("exec_module", &ModuleFinder::exec_module)
      .def("get_code", &ModuleFinder::get_code)
      .def("get_source", &ModuleFinder::get_source)
      .def("is_package", &ModuleFinder::is_package)
      .def("leave_working_directory", [](ModuleFinder&) { leave_working_directory(); })
      .def("invalidate_caches", [](ModuleFinder&) {});
  py::class_<PathEntryFinder>(pkg, "_PathEntryFinder")
      .def(py::init<std::string>())
      .def("find_spec", &PathEntryFinder::find_spec, py::arg("fullname"), py::arg("target") = py::none())
      .def("invalidate_caches", &PathEntryFinder::invalidate_caches)
      .def("iter_modules", &PathEntryFinder::iter_modules, py::arg("prefix") = "")
      .def_property_readonly("path", &PathEntryFinder::path);

  py::module_ sys = py::module_::import("sys");
  py::object meta_finder = py::cast(&PathEntryFinder::meta(), py::return_value_policy::reference);
  sys.attr("meta_path").attr("insert")(2, meta_finder);

  std::string pkg_dir = state::pkg_dir;
  // Named like the standard library's own hooks ("path_hook_for_FileFinder"), so
  // that code which lists sys.path_hooks can tell what it is.
  py::cpp_function hook(
      [pkg_dir](const std::string& path) -> PathEntryFinder {
        if (path == pkg_dir || path.rfind(pkg_dir + "/", 0) == 0) return PathEntryFinder(path);
        raise(PyExc_ImportError, "not a velloquin package path: " + path);
      },
      py::name("path_hook_for_velloquin"), py::scope(pkg),
      "Path hook of the velloquin extension: claims its package directory and the virtual\n"
      "directories of its subpackages.");
  sys.attr("path_hooks").attr("append")(hook);
  // The real package directory exists on disk, so the file finder would claim it
  // first: seed the cache with our own path-entry finder.
  sys.attr("path_importer_cache")[py::str(pkg_dir)] = py::cast(PathEntryFinder(pkg_dir));

  // The package's own namespace stays empty: the finder classes only needed it
  // as a scope to be created in.
  py::delattr(pkg, "_ModuleFinder");
  py::delattr(pkg, "_PathEntryFinder");
}

}  // namespace vq::finder
