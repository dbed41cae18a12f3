// Small C++ idioms for writing the package's Python modules with pybind11.
//
// How a module is written:
// - It declares itself once, at the end of its own file:
//       VQ_MODULE("velloquin.cli.dbt.dialect") { m.attr("X") = ...; }
//   `m` is the module object importlib made. The name is checked when the file
//   compiles; the finder's table and the packages that hold the module follow
//   from the declarations. Adding a module is adding its file (and its name to
//   the package's expected modules in tests/test_package.py).
// - The C++ helpers of each file live in a namespace of their own, named after
//   the file (`namespace vq::cli_dbt_macros { ... }`): the build compiles
//   several files as one unit, so file-static or anonymous helpers collide.
// - The names it uses from another module of the package are bound into its
//   own namespace when it loads, as `from x import y` would (`import_names`, in
//   VQ_MODULE), and its code looks them up there when it runs (`Globals`), so
//   that substituting a name in a module's namespace (a test's monkeypatch)
//   reaches every use inside that module. A module that would import one that
//   is still loading (an import cycle) binds what it can at load, and for the
//   rest looks the name up in the other module's namespace at call time (a
//   `Globals` of that module), as Python code would through the module object;
//   say so in a comment where it is done.
// - Libraries are reached at call time through `import_module`, the one import
//   cache of the process; heavy ones (dbt, pandas, sqlglot, networkx, ...) are
//   never imported at load, so that start-up stays fast. Only an optional
//   library whose absence every call must notice is imported at each call.
// - Plain C++ helpers that several modules share live in a small header of the
//   module that owns them (velloquin/cli/utils/files_and_directories.hpp for
//   UTF-8 text files and atomic replacement); a module includes this header and
//   the headers of the modules whose helpers it calls. Inside one module, plain
//   C++ calls between its own functions are fine.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extension/registry.hpp"

#define VQ_CONCAT_INNER(a, b) a##b
#define VQ_CONCAT(a, b) VQ_CONCAT_INNER(a, b)
#define VQ_MODULE_WITH(dotted, init)                                                            \
  static_assert(::vq::registry::is_valid_module_name(dotted), "malformed module name");       \
  static void init(::pybind11::module_& m);                                                   \
  [[maybe_unused]] static const ::vq::registry::Declaration VQ_CONCAT(init, _declaration){dotted, &init}; \
  static void init([[maybe_unused]] ::pybind11::module_& m)
// Declares the module `dotted` (a string constant) and opens its init function.
#define VQ_MODULE(dotted) VQ_MODULE_WITH(dotted, VQ_CONCAT(vq_module_init_, __COUNTER__))

namespace vq {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Imports and the names of other modules

// The module `name`, imported on its first use and kept for the life of the
// process (one cache for the whole extension). Reach heavy libraries through
// this, at call time, so that loading a module of ours never imports them.
inline py::module_ import_module(const char* name) {
  static auto* cache = new std::unordered_map<std::string, PyObject*>();  // never freed: lives as long as sys.modules
  auto it = cache->find(name);
  if (it == cache->end()) it = cache->emplace(name, py::module_::import(name).release().ptr()).first;
  return py::reinterpret_borrow<py::module_>(it->second);
}

// `from <module> import <name>, ...` into the namespace of `m`, at load.
inline void import_names(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module);
  for (const char* name : names) m.attr(name) = source.attr(name);
}

// A module's own namespace as its code sees it when it runs: `globals("x")` is
// the current value of the module's global `x` (NameError when there is none).
// Declared once per module beside its functions:
//     const vq::Globals globals{"velloquin.cli.project"};
class Globals {
 public:
  constexpr explicit Globals(const char* module) : module_(module) {}

  py::module_ module() const {
    PyObject* found = PyImport_GetModule(py::str(module_).ptr());
    if (found != nullptr) return py::reinterpret_steal<py::module_>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(module_);
  }

  py::object operator()(const char* name) const {
    py::dict ns = module().attr("__dict__");
    PyObject* value = PyDict_GetItemString(ns.ptr(), name);  // borrowed
    if (value == nullptr) {
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
      throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
  }

  const char* name() const { return module_; }

 private:
  const char* module_;
};

inline py::object builtin(const char* name) { return import_module("builtins").attr(name); }

// ---------------------------------------------------------------------------
// Exceptions

// Raise `type(msg)` as a Python exception.
[[noreturn]] inline void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw py::error_already_set();
}

// Raise an arbitrary exception object (already constructed).
[[noreturn]] inline void raise_object(const py::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// `exc` with the caught `cause` as its cause (and context), as `raise exc
// from cause` leaves it: for an error raised later in the caught one's place.
inline const py::object& caused_by(const py::object& exc, py::handle cause) {
  PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  return exc;
}

// `raise exc from cause`, inside the handler of `cause`: the error that takes
// the caught one's place keeps it as its cause (and context).
[[noreturn]] inline void raise_from(const py::object& exc, py::handle cause) { raise_object(caused_by(exc, cause)); }

// True for what `except Exception:` would catch (not KeyboardInterrupt,
// SystemExit or GeneratorExit): the errors a command turns into its error line.
inline bool caught_by_except_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// `a, b, c = value`: the items of any iterable, with Python's own errors when
// there are more or fewer than N (or `value` is not iterable).
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::array<py::object, N> out;
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  std::size_t n = 0;
  for (;; ++n) {
    PyObject* item = PyIter_Next(it.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    if (n == N) {
      Py_DECREF(item);
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
      throw py::error_already_set();
    }
    out[n] = py::reinterpret_steal<py::object>(item);
  }
  if (n < N) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, n);
    throw py::error_already_set();
  }
  return out;
}

// Run `body`, then `cleanup` on every path, the way `try: ... finally: ...` does:
// an error of the clean-up replaces the body's error, as in Python.
template <class Body, class Cleanup>
auto with_cleanup(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      cleanup();
      return;
    } else {
      auto result = body();
      cleanup();
      return result;
    }
  } catch (py::error_already_set& e) {
    // Keep the body's error pending while the clean-up runs, so that an error of
    // the clean-up chains onto it as Python's `finally` would.
    e.restore();
    py::object type, value, tb;
    {
      PyObject *t = nullptr, *v = nullptr, *b = nullptr;
      PyErr_Fetch(&t, &v, &b);
      PyErr_NormalizeException(&t, &v, &b);
      if (b != nullptr && v != nullptr) PyException_SetTraceback(v, b);
      type = py::reinterpret_steal<py::object>(t);
      value = py::reinterpret_steal<py::object>(v);
      tb = py::reinterpret_steal<py::object>(b);
    }
    try {
      cleanup();
    } catch (py::error_already_set& e2) {
      PyException_SetContext(e2.value().ptr(), value.release().ptr());
      throw;
    }
    PyErr_Restore(type.release().ptr(), value.release().ptr(), tb.release().ptr());
    throw py::error_already_set();
  } catch (...) {
    cleanup();
    throw;
  }
}

// ---------------------------------------------------------------------------
// Pickling

// For a class that pickles through __getstate__/__setstate__ (py::pickle): the
// same reduction under every pickle protocol and for copy. The default one of
// protocols 0 and 1 would build the instance through the extension's base type,
// which cannot make one and aborts the interpreter.
template <class Cls>
void reduce_through_state(Cls& cls) {
  cls.def("__reduce__", [](py::object self) {
    return py::make_tuple(import_module("copyreg").attr("__newobj__"), py::make_tuple(py::type::of(self)),
                          self.attr("__getstate__")());
  });
}

// ---------------------------------------------------------------------------
// Text enumerations

// A `str` + `Enum` class made by Python's own functional API: members equal and
// hash like their text, pickle by name, print to JSON as text and serve as typer
// choices.
inline py::object make_str_enum(py::module_& m, const char* name,
                                const std::vector<std::pair<std::string, std::string>>& members) {
  py::list items;
  for (const auto& [key, value] : members) items.append(py::make_tuple(key, value));
  py::object Enum = import_module("enum").attr("Enum");
  py::object cls = Enum(name, items, py::arg("type") = py::reinterpret_borrow<py::object>(
                                         reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                        py::arg("module") = m.attr("__name__"), py::arg("qualname") = name);
  m.attr(name) = cls;
  return cls;
}

// ---------------------------------------------------------------------------
// Python functions with a real signature

// The names of `typing` and the builtin types that signatures are written with.
struct Typing {
  py::object Any, Callable, Dict, List, Optional, Tuple, Union, str, int_, float_, bool_;
};
inline const Typing& typing() {
  static const Typing* t = [] {
    py::module_ typing = import_module("typing");
    py::module_ builtins = import_module("builtins");
    return new Typing{typing.attr("Any"),      typing.attr("Callable"), typing.attr("Dict"),  typing.attr("List"),
                      typing.attr("Optional"), typing.attr("Tuple"),    typing.attr("Union"), builtins.attr("str"),
                      builtins.attr("int"),    builtins.attr("float"),  builtins.attr("bool")};
  }();
  return *t;
}

// One parameter of a signature. Kinds follow inspect.Parameter.
struct Param {
  enum Kind { POSITIONAL_ONLY = 0, POSITIONAL_OR_KEYWORD = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3, VAR_KEYWORD = 4 };
  std::string name;
  py::object default_value;  // null handle: no default
  py::object annotation;     // null handle: no annotation
  Kind kind = POSITIONAL_OR_KEYWORD;
};

inline Param arg(std::string name) { return Param{std::move(name), py::object(), py::object()}; }
inline Param arg(std::string name, py::object dflt) { return Param{std::move(name), std::move(dflt), py::object()}; }
inline Param ann(std::string name, py::object annotation) {
  return Param{std::move(name), py::object(), std::move(annotation)};
}
inline Param ann(std::string name, py::object annotation, py::object dflt) {
  return Param{std::move(name), std::move(dflt), std::move(annotation)};
}
inline Param varargs(std::string name = "args") {
  return Param{std::move(name), py::object(), py::object(), Param::VAR_POSITIONAL};
}
inline Param varkw(std::string name = "kwargs") {
  return Param{std::move(name), py::object(), py::object(), Param::VAR_KEYWORD};
}

inline py::object make_signature(const std::vector<Param>& params) {
  py::module_ inspect = import_module("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::object kinds[] = {Parameter.attr("POSITIONAL_ONLY"), Parameter.attr("POSITIONAL_OR_KEYWORD"),
                        Parameter.attr("VAR_POSITIONAL"), Parameter.attr("KEYWORD_ONLY"),
                        Parameter.attr("VAR_KEYWORD")};
  py::list ps;
  for (const auto& p : params) {
    py::dict kw;
    if (p.default_value) kw["default"] = p.default_value;
    if (p.annotation) kw["annotation"] = p.annotation;
    ps.append(Parameter(p.name, kinds[p.kind], **kw));
  }
  return inspect.attr("Signature")(ps);
}

namespace detail {

// Evaluate the one-line trampoline `source` with `names` in its globals and dress
// the result as a function named `name` of module `m` with the given signature.
inline py::object trampoline(py::handle m, const char* source, py::dict names, py::object sig,
                             const std::vector<Param>& params, const std::string& name,
                             const std::string& qualname, py::object doc, bool set_on_module) {
  names["__builtins__"] = import_module("builtins");
  names["__name__"] = m.attr("__name__");
  py::object fn = py::eval(source, names);
  fn.attr("__signature__") = sig;
  py::dict annotations;
  for (const auto& p : params)
    if (p.annotation) annotations[py::str(p.name)] = p.annotation;
  fn.attr("__annotations__") = annotations;
  fn.attr("__name__") = py::str(name);
  fn.attr("__qualname__") = py::str(qualname.empty() ? name : qualname);
  fn.attr("__module__") = m.attr("__name__");
  fn.attr("__doc__") = doc;
  if (set_on_module) m.attr(name.c_str()) = fn;
  return fn;
}

}  // namespace detail

// Wrap a C++ callable into a real Python function (a `def`-like object) named
// `name` in module `m`: it has `__signature__`, `__annotations__`, `__name__`,
// `__qualname__`, `__module__` and `__doc__`, so that typer, `inspect` and
// pickle (by qualified name) treat it like a function written in Python.
//
// `impl` receives the call's positional and keyword arguments unchanged;
// make_bound_function hands them over bound by parameter name instead.
inline py::object make_function(py::handle m, const std::string& name, py::cpp_function impl,
                                const std::vector<Param>& params, const std::string& qualname = "",
                                py::object doc = py::none(), bool set_on_module = true) {
  py::dict names;
  names["__impl__"] = impl;
  return detail::trampoline(m, "lambda *args, **kwargs: __impl__(*args, **kwargs)", names, make_signature(params),
                            params, name, qualname, doc, set_on_module);
}

// Like make_function, but `impl` receives one dict: the call's arguments bound
// to the signature by parameter name, defaults applied (a call that does not fit
// raises TypeError, as a Python function would).
inline py::object make_bound_function(py::handle m, const std::string& name,
                                      std::function<py::object(py::dict)> impl, const std::vector<Param>& params,
                                      const std::string& qualname = "", py::object doc = py::none(),
                                      bool set_on_module = true) {
  py::object sig = make_signature(params);
  // inspect.Signature.bind costs about ten microseconds a call, which adds up
  // on functions called once per node of a large project. Calls that fit a
  // signature of plain and keyword-only parameters are bound here the way
  // bind + apply_defaults would; any other call (and any other signature) goes
  // to bind itself, which raises Python's own error for a call that does not fit.
  struct Binding {
    std::vector<py::object> names, defaults;  // a null default: required
    std::size_t positional = 0;               // leading positional-or-keyword parameters
    bool simple = true;
  };
  auto binding = std::make_shared<Binding>();
  for (const auto& p : params) {
    if (p.kind == Param::POSITIONAL_OR_KEYWORD && binding->positional == binding->names.size())
      ++binding->positional;
    else if (p.kind != Param::KEYWORD_ONLY)
      binding->simple = false;
    binding->names.push_back(py::str(p.name));
    binding->defaults.push_back(p.default_value);
  }
  py::cpp_function bind([sig, binding](py::args args, py::kwargs kwargs) -> py::dict {
    const Binding& b = *binding;
    std::size_t nargs = args.size();
    if (b.simple && nargs <= b.positional) {
      py::dict out;
      std::size_t from_keywords = 0;
      bool fits = true;
      for (std::size_t i = 0; fits && i < b.names.size(); ++i) {
        PyObject* key = b.names[i].ptr();
        PyObject* given = PyDict_GetItemWithError(kwargs.ptr(), key);  // borrowed
        if (given == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (i < nargs) {
          fits = given == nullptr;
          out[key] = args[i];
        } else if (given != nullptr) {
          ++from_keywords;
          out[key] = given;
        } else if (b.defaults[i]) {
          out[key] = b.defaults[i];
        } else {
          fits = false;
        }
      }
      if (fits && from_keywords == kwargs.size()) return out;
    }
    py::object bound = sig.attr("bind")(*args, **kwargs);
    bound.attr("apply_defaults")();
    return py::dict(bound.attr("arguments"));
  });
  py::dict names;
  names["__impl__"] = py::cpp_function(std::move(impl));
  names["__bind__"] = bind;
  return detail::trampoline(m, "lambda *args, **kwargs: __impl__(__bind__(*args, **kwargs))", names, sig, params,
                            name, qualname, doc, set_on_module);
}

// Declare the result type of a function made above, as `-> annotation` would.
inline void set_return_annotation(py::object fn, py::object annotation) {
  fn.attr("__annotations__")["return"] = annotation;
  fn.attr("__signature__") = fn.attr("__signature__").attr("replace")(py::arg("return_annotation") = annotation);
}

// Give a pybind11 class a keyword constructor that is a real Python function
// with `params` (the first one `self`): it runs pybind11's own __init__ on self
// (which makes the C++ part of the instance), then `body` with the call's
// arguments bound by name. Callers get Python's own argument errors.
inline void def_python_init(py::object cls, py::handle m, const std::vector<Param>& params,
                            std::function<void(py::dict)> body) {
  py::object base_init = cls.attr("__init__");
  std::string qualname = py::cast<std::string>(cls.attr("__qualname__")) + ".__init__";
  cls.attr("__init__") = make_bound_function(
      m, "__init__",
      [base_init, body = std::move(body)](py::dict a) -> py::object {
        base_init(a["self"]);
        body(a);
        return py::none();
      },
      params, qualname, py::none(), false);
}

namespace detail {

// The function "Class.name" of the module that defines `cls`, with `first`
// ("self" or "cls") put before `params`.
inline py::object class_function(py::object cls, const std::string& name, std::function<py::object(py::dict)> impl,
                                 std::vector<Param> params, const char* first) {
  params.insert(params.begin(), arg(first));
  std::string qualname = py::cast<std::string>(cls.attr("__qualname__")) + "." + name;
  return make_bound_function(py::module_::import(py::cast<std::string>(cls.attr("__module__")).c_str()), name,
                             std::move(impl), params, qualname, py::none(), false);
}

}  // namespace detail

// Define the method `name` on the class `cls`: a real Python function (it has
// a signature, binds as a method and pickles by qualified name "Class.name")
// whose arguments arrive bound by name, defaults applied. `params` leaves out
// `self`, which the body finds in the dict. State lives in the instance
// dictionary, so the body reads and sets it through `self.attr(...)`.
inline py::object def_method(py::object cls, const std::string& name, std::function<py::object(py::dict)> impl,
                             std::vector<Param> params) {
  py::object fn = detail::class_function(cls, name, std::move(impl), std::move(params), "self");
  py::setattr(cls, name.c_str(), fn);
  return fn;
}

// A read-only property `name` of the class `cls`, as `@property` makes one:
// its getter is a real function "Class.name" of `self`.
inline py::object def_property(py::object cls, const std::string& name, std::function<py::object(py::object)> get) {
  py::object getter = detail::class_function(
      cls, name, [get = std::move(get)](py::dict a) { return get(a["self"]); }, {}, "self");
  py::object prop = builtin("property")(getter);
  py::setattr(cls, name.c_str(), prop);
  return prop;
}

// A class method `name` of the class `cls`, as `@classmethod` makes one:
// `params` leave out `cls`, which the body finds in the dict.
inline py::object def_classmethod(py::object cls, const std::string& name, std::function<py::object(py::dict)> impl,
                                  std::vector<Param> params) {
  py::object method =
      builtin("classmethod")(detail::class_function(cls, name, std::move(impl), std::move(params), "cls"));
  py::setattr(cls, name.c_str(), method);
  return method;
}

// The wrapper a Python decorator returns: a real Python function that passes
// its call's arguments to `impl` and carries `func`'s name, qualified name,
// documentation, module and `__wrapped__` (functools.wraps), so that `inspect`
// sees through it as it sees through a wrapper written in Python.
inline py::object make_wrapper(py::handle func, py::cpp_function impl) {
  py::dict globals;
  globals["__builtins__"] = import_module("builtins");
  globals["__impl__"] = impl;
  py::object fn = py::eval("lambda *args, **kwargs: __impl__(*args, **kwargs)", globals);
  return import_module("functools").attr("wraps")(func)(fn);
}

// ---------------------------------------------------------------------------
// Small conveniences with Python semantics

inline void print(py::handle obj) { builtin("print")(obj); }

inline py::object json_dumps(py::handle obj) { return import_module("json").attr("dumps")(obj); }

inline py::module_ os() { return import_module("os"); }

inline py::object os_path() { return os().attr("path"); }

inline py::object environ() { return os().attr("environ"); }

// os.path.join(a, b, ...)
template <class... Parts>
py::str path_join(Parts&&... parts) {
  return import_module("os").attr("path").attr("join")(std::forward<Parts>(parts)...);
}

inline bool truthy(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Whether the str `text` is a number in ASCII digits alone: "²" is a digit to
// str.isdigit, not to int(), HTTP or GitHub Actions.
inline bool ascii_digits(py::handle text) {
  return truthy(text.attr("isascii")()) && truthy(text.attr("isdigit")());
}

// Run `body` inside the Python context manager `cm`, as `with cm: body()` does:
// `__enter__` first, `__exit__` on every path (with the error, when one passes,
// so that generator-based managers see it). When `__exit__` swallows the error
// the block's value is a default-constructed one.
template <class Body>
auto with_context(py::object cm, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  py::object type_of = py::type::of(cm);
  py::object exit = type_of.attr("__exit__");
  type_of.attr("__enter__")(cm);
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
      exit(cm, py::none(), py::none(), py::none());
      return;
    } else {
      Result result = body();
      exit(cm, py::none(), py::none(), py::none());
      return result;
    }
  } catch (py::error_already_set& e) {
    py::object value = e.value();
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::object swallowed;
    try {
      swallowed = exit(cm, e.type(), value, tb);
    } catch (py::error_already_set& e2) {
      PyObject* context = PyException_GetContext(e2.value().ptr());
      if (context == nullptr)
        PyException_SetContext(e2.value().ptr(), value.release().ptr());
      else
        Py_DECREF(context);
      throw;
    }
    if (!truthy(swallowed)) throw;
    if constexpr (std::is_void_v<Result>)
      return;
    else
      return Result{};
  } catch (...) {
    // A C++ error becomes a Python one only at the boundary: leave the scope cleanly.
    exit(cm, py::none(), py::none(), py::none());
    throw;
  }
}

}  // namespace vq
