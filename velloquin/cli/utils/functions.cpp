// Scopes and decorators around what a call writes to sys.stdout.
#include "extension/idioms.hpp"

namespace vq::cli_utils_functions {
namespace py = pybind11;

const vq::Globals globals{"velloquin.cli.utils.functions"};

// sys.stdout writes to the null device inside the block.
struct SilentStdout {
  py::object saved;
  py::object devnull;
};

void silence(SilentStdout& scope) {
  py::module_ sys = vq::import_module("sys");
  scope.saved = sys.attr("stdout");
  // Opened before anything is replaced: when the null device cannot be opened
  // the error leaves sys.stdout as it was, open.
  scope.devnull = vq::builtin("open")(vq::os().attr("devnull"), "w");
  sys.attr("stdout") = scope.devnull;
}

bool unsilence(SilentStdout& scope, py::args) {
  // Only the stream this scope opened is closed: whatever the block left in
  // sys.stdout (the interpreter's own stream, say) stays open.
  py::module_ sys = vq::import_module("sys");
  vq::with_cleanup([&] { scope.devnull.attr("close")(); }, [&] { sys.attr("stdout") = scope.saved; });
  return false;
}

// Like a contextlib scope, `suppress_stdout()` also decorates a function: each
// call of it runs in a fresh scope.
py::object silent_decorator(const SilentStdout&, py::object func) {
  return vq::make_wrapper(func, py::cpp_function([func](py::args args, py::kwargs kwargs) {
    return vq::with_context(py::cast(SilentStdout{}), [&] { return func(*args, **kwargs); });
  }));
}

py::object capture_output(py::object func) {
  py::object module = globals.module();
  py::cpp_function impl([func](py::args args, py::kwargs kwargs) {
    py::module_ sys = vq::import_module("sys");
    py::object buffer = vq::import_module("io").attr("StringIO")();
    sys.attr("stdout") = buffer;
    py::object result = func(*args, **kwargs);
    py::object printed = buffer.attr("getvalue")();
    sys.attr("stdout") = sys.attr("__stdout__");
    py::list items;
    items.append(printed);
    if (py::hasattr(result, "__iter__"))
      for (py::handle item : result) items.append(item);
    else
      items.append(result);
    return py::tuple(items);
  });
  return vq::make_function(module, "wrapper", std::move(impl), {vq::varargs(), vq::varkw()},
                           "capture_output.<locals>.wrapper", py::none(), false);
}

}  // namespace vq::cli_utils_functions

VQ_MODULE("velloquin.cli.utils.functions") {
  namespace py = pybind11;
  namespace ns = vq::cli_utils_functions;
  py::class_<ns::SilentStdout>(m, "_SilentStdout")
      .def("__enter__", [](ns::SilentStdout& s) { ns::silence(s); })
      .def("__exit__", &ns::unsilence)
      .def("__call__", &ns::silent_decorator, py::arg("func"));
  vq::make_function(m, "suppress_stdout", py::cpp_function([] { return ns::SilentStdout{}; }), {}, "suppress_stdout",
                    py::str("A context manager that suppresses stdout."));
  m.def("capture_output", &ns::capture_output, py::arg("func"));
}
