// The three static decorator factories of DBTProject: a temporary patch of the
// active profile target (and the schema switch built on it), and a temporary
// patch of installed modules' source files with the method run in a child
// interpreter.
#include "velloquin/cli/project.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::project_patches {
namespace py = pybind11;
using vq::project::globals;

using WrappedCall = std::function<py::object(py::object wrapped, py::args, py::kwargs)>;

// A decorator named `name` whose wrapper, made with functools.wraps (so that
// `inspect` follows `__wrapped__` to the wrapped callable), hands the wrapped
// callable and each call's arguments to `call`.
py::object make_decorator(const char* name, WrappedCall call) {
  return py::cpp_function(
      [call](py::object wrapped) {
        return make_wrapper(wrapped, py::cpp_function([call, wrapped](py::args a, py::kwargs k) {
                              return call(wrapped, std::move(a), std::move(k));
                            }));
      },
      py::name(name));
}

// The patch of one dialect from a mapping keyed by dialect (member or text).
py::object entry_for(py::handle mapping, py::handle self) {
  return mapping.attr("get")(self.attr("dialect"), py::dict());
}

bool is_empty_entry(py::handle entry) { return entry.equal(py::dict()); }

// `wrapper(self, *args, **kwargs)` needs the project as its first positional argument.
void require_self(const py::args& args) {
  if (args.empty()) raise(PyExc_TypeError, "wrapper() missing 1 required positional argument: 'self'");
}

// ---------------------------------------------------------------------------
// Profile patch

// Set the rules of one dialect's patch entry into the target mapping.
void apply_rules(py::handle entry, py::handle target) {
  for (auto item : py::reinterpret_borrow<py::object>(entry).attr("items")()) {
    py::object key = item[py::int_(0)];
    py::object rule = item[py::int_(1)];
    if (target.attr("__contains__")(key).cast<bool>() || truthy(rule.attr("get")("add_if_missing"))) {
      target[key] = rule["value"];
      continue;
    }
    py::object alternatives = rule.attr("get")("alternative_keys");
    if (!truthy(alternatives)) continue;
    for (auto alt : alternatives) {
      if (target.attr("__contains__")(alt).cast<bool>()) {
        target[alt] = rule["value"];
        break;
      }
    }
  }
}

// The directory a profile patch's copy lives in: private to this process,
// since the copy holds the profile's credentials.
// The copy's file is made first, readable by this user alone, so that writing
// the document over it keeps that mode.
// Its name holds the process id: the copies that killed runs left behind,
// credentials and all, go when the next copy is made.
py::object private_profiles_dir() {
  py::module_ tempfile = import_module("tempfile");
  std::string prefix = "velloquin-profiles-";
  cli_utils_files_and_directories::remove_leftovers_of_ended_processes(
      tempfile.attr("gettempdir")(), py::str(prefix + R"((?P<pid>\d+)-[a-z0-9_]{8})"), true);
  py::object pid = os().attr("getpid")();
  py::object dir = tempfile.attr("mkdtemp")(py::arg("prefix") = py::str(prefix) + py::str(pid) + py::str("-"));
  py::module_ osm = os();
  py::object flags = osm.attr("O_WRONLY") | osm.attr("O_CREAT") | osm.attr("O_EXCL");
  osm.attr("close")(osm.attr("open")(path_join(dir, "profiles.yml"), flags, 0600));
  return dir;
}

bool same_directory(py::handle a, py::handle b) {
  py::object real = os_path().attr("realpath");
  return real(a).equal(real(b));
}

// The patch never writes the user's profiles.yml: the patched document goes
// to a copy in a private directory, which the project's dbt runs and profile
// reads use for the call's duration. A killed run thus leaves the user's file
// as it was, and two patched runs on one checkout cannot restore each other's
// patch. The project keeps a profiles directory it was given apart from the
// one its profiles are read from, as before.
py::object profile_patch_call(py::object mapping, py::object method, py::args args, py::kwargs kwargs) {
  require_self(args);
  py::object self = args[0];
  py::object entry = entry_for(mapping, self);
  if (is_empty_entry(entry)) return method(*args, **kwargs);

  auto [document, target] = unpack<2>(self.attr("get_profile_target")());
  py::object source_dir = self.attr("get_profiles_dir")();
  const char* patched_attr = vq::project::kPatchedProfilesDir;
  py::object previous_patched = py::getattr(self, patched_attr, py::none());
  py::object previous_dbt_dir = self.attr("dbt_profiles_dir");
  bool dbt_reads_source = same_directory(previous_dbt_dir, source_dir);
  py::object copy_dir = private_profiles_dir();
  return with_cleanup(
      [&]() -> py::object {
        py::setattr(self, patched_attr, copy_dir);
        if (dbt_reads_source) self.attr("dbt_profiles_dir") = copy_dir;
        apply_rules(entry, target);
        self.attr("update_profile")(document);
        return method(*args, **kwargs);
      },
      [&] {
        if (previous_patched.is_none())
          py::delattr(self, patched_attr);
        else
          py::setattr(self, patched_attr, previous_patched);
        self.attr("dbt_profiles_dir") = previous_dbt_dir;
        import_module("shutil").attr("rmtree")(copy_dir, py::arg("ignore_errors") = true);
      });
}

// ---------------------------------------------------------------------------
// Schema switch

py::object schema_switch_call(py::object name, py::object func, py::args args, py::kwargs kwargs) {
  py::object bound = import_module("inspect").attr("signature")(func).attr("bind")(*args, **kwargs);
  bound.attr("apply_defaults")();
  py::object schema = bound.attr("arguments").attr("get")(name);
  if (schema.is_none()) raise(PyExc_ValueError, py::str(name).cast<std::string>() + " argument is required");

  py::object mapping = import_module("copy").attr("deepcopy")(globals("SCHEMA_HELPER"));
  for (auto entry : mapping.attr("values")())
    for (auto rule : entry.attr("values")()) rule["value"] = schema;
  py::object patched = globals("DBTProject").attr("patch_profile_temporarily")(mapping)(func);
  return patched(*args, **kwargs);
}

// ---------------------------------------------------------------------------
// Module patch

// An attribute's value as source text that the child program can evaluate:
// enumeration members are rebuilt from their class and value, and values
// without a literal form (graphs, dbt objects, connections) become None; the
// constructor only reads the plain paths, dialect and version.
std::string render_value(py::handle value) {
  if (py::isinstance(value, import_module("enum").attr("Enum"))) {
    py::object cls = py::type::of(value);
    return "__import__(" + py::repr(cls.attr("__module__")).cast<std::string>() + ", fromlist=['_'])." +
           py::str(cls.attr("__qualname__")).cast<std::string>() + "(" +
           py::repr(value.attr("value")).cast<std::string>() + ")";
  }
  py::str text = py::repr(value);
  try {
    import_module("ast").attr("literal_eval")(text);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    return "None";
  }
  return text.cast<std::string>();
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The decorated method's source without its decorator lines.
std::string method_code(py::object method) {
  py::object inner = import_module("copy").attr("deepcopy")(method);
  while (py::hasattr(inner, "__wrapped__")) inner = inner.attr("__wrapped__");
  py::object source = import_module("inspect").attr("getsource")(inner);
  py::object re = import_module("re");
  std::vector<std::string> kept;
  for (auto line : source.attr("split")("\n"))
    if (re.attr("match")("^\\s*@", line).is_none()) kept.push_back(line.cast<std::string>());
  return join(kept, "\n");
}

// The program the child interpreter runs: the method as a method of a subclass,
// a project rebuilt from the attributes, and one call.
std::string child_program(py::object method, py::handle self, const py::args& args, const py::kwargs& kwargs) {
  std::string code = method_code(method);
  std::vector<std::string> positional, keywords, attributes;
  for (size_t i = 1; i < args.size(); ++i) positional.push_back(py::repr(args[i]).cast<std::string>());
  for (auto item : kwargs)
    keywords.push_back(py::str(item.first).cast<std::string>() + "=" + py::repr(item.second).cast<std::string>());
  for (auto item : builtin("vars")(self).attr("items")()) {
    py::object pair = py::reinterpret_borrow<py::object>(item);
    attributes.push_back(py::str(pair[py::int_(0)]).cast<std::string>() + "=" + render_value(pair[py::int_(1)]));
  }
  std::string args_repr = join(positional, ", ");
  std::string kwargs_repr = join(keywords, ", ");
  std::string text = "from velloquin.cli.project import DBTProject\n\n";
  text += "from typing import *\n";
  text += "class DecoratorHelper(DBTProject):\n";
  text += code + "\n\n";
  text += "DecoratorHelper(" + join(attributes, ", ") + ")." + py::str(method.attr("__name__")).cast<std::string>() +
          "(";
  if (!args_repr.empty()) text += args_repr + ",";
  text += kwargs_repr;
  text += ")\n";
  return text;
}

py::object module_patch_call(py::object mapping, py::object method, py::args args, py::kwargs kwargs) {
  require_self(args);
  py::object self = args[0];
  py::object entry = entry_for(mapping, self);
  if (is_empty_entry(entry)) return method(*args, **kwargs);

  py::object restore = globals("fix_imports")(entry);
  return with_cleanup(
      [&]() -> py::object {
        std::string program = child_program(method, self, args, kwargs);
        py::list command;
        command.append(import_module("sys").attr("executable"));
        command.append("-c");
        command.append(py::str(program));
        py::object done = import_module("subprocess").attr("run")(command, py::arg("capture_output") = true,
                                                        py::arg("text") = true);
        return py::make_tuple(done.attr("stdout"), done.attr("stderr"), done.attr("returncode"));
      },
      [&] { globals("reverse_fix_imports")(restore); });
}

using MappingCall = py::object (*)(py::object mapping, py::object method, py::args, py::kwargs);

// A factory of one patch mapping that makes the decorator of `call`.
std::function<py::object(py::object)> mapping_decorator(MappingCall call) {
  return [call](py::object mapping) {
    return make_decorator("decorator", [mapping, call](py::object method, py::args a, py::kwargs k) {
      return call(mapping, method, std::move(a), std::move(k));
    });
  };
}

// A static method of the class, made as a real function of one parameter.
void add_static(py::object cls, py::object module, const char* name, const char* param,
                std::function<py::object(py::object)> factory, py::object annotation = py::object()) {
  py::cpp_function impl([factory](py::object value) { return factory(value); });
  std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
  Param p = annotation ? ann(param, annotation) : arg(param);
  py::object fn = make_function(module, name, std::move(impl), {p}, qualname, py::none(), false);
  py::setattr(cls, name, py::staticmethod(fn));
}

}  // namespace vq::project_patches

namespace vq::project {

void add_patch_methods(pybind11::object cls) {
  namespace patches = vq::project_patches;
  namespace py = pybind11;
  py::object module = globals.module();
  const Typing& t = typing();
  py::object dict_str_any = t.Dict[py::make_tuple(t.str, t.Any)];
  py::object dict_dialect_any = t.Dict[py::make_tuple(globals("DBTDialect"), t.Any)];
  patches::add_static(cls, module, "patch_module_temporarily", "dialect_module_dict",
                      patches::mapping_decorator(&patches::module_patch_call), dict_str_any);
  patches::add_static(cls, module, "patch_profile_temporarily", "dialect_attribute_dict",
                      patches::mapping_decorator(&patches::profile_patch_call), dict_dialect_any);
  patches::add_static(cls, module, "set_schema_temporarily", "schema_arg_name", [](py::object name) {
    return patches::make_decorator("apply_decorator", [name](py::object func, py::args a, py::kwargs k) {
      return patches::schema_switch_call(name, func, a, k);
    });
  });
}

}  // namespace vq::project
