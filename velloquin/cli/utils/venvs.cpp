// Running a function against a fresh virtual environment of the host interpreter.
#include "extension/idioms.hpp"

namespace vq::cli_utils_venvs {
namespace py = pybind11;

// env_dir/bin/<program>, joined with the system's path separator.
py::object in_bin(py::object env_dir, const char* program) {
  py::list parts;
  parts.append(env_dir);
  parts.append("bin");
  parts.append(program);
  // Joins with os.sep, so on POSIX a directory "tests/my_venv_5" gives
  // "tests/my_venv_5/bin/python".
  return vq::import_module("os").attr("sep").attr("join")(parts);
}

py::object create_venv_and_run(py::object func) {
  // Each call of the returned callable creates a fresh environment with pip; nothing here removes
  // it afterwards.
  return vq::make_wrapper(func, py::cpp_function([func](py::args args, py::kwargs kwargs) {
    py::object nanoseconds = vq::import_module("time").attr("time_ns")();
    // The nanosecond clock gives each call its own directory, relative to the working directory.
    py::object env_dir = py::str("tests/my_venv_") + py::str(nanoseconds);
    vq::import_module("venv").attr("create")(env_dir, py::arg("with_pip") = true);
    py::object activate = in_bin(env_dir, "activate");
    py::list command;
    command.append(py::str("source ") + activate);
    // Activation holds only inside that child shell; the function reaches the environment through
    // the interpreter path it is given.
    vq::import_module("subprocess").attr("run")(command, py::arg("shell") = true);
    py::object python_executable = in_bin(env_dir, "python");
    py::list call_args;
    call_args.append(python_executable);
    for (py::handle a : args) call_args.append(a);
    // The interpreter path goes before the caller's positional arguments; keyword arguments pass
    // unchanged.
    return func(*py::tuple(call_args), **kwargs);
  }));
}

}  // namespace vq::cli_utils_venvs

VQ_MODULE("velloquin.cli.utils.venvs") {
  namespace py = pybind11;
  m.def("create_venv_and_run", &vq::cli_utils_venvs::create_venv_and_run, py::arg("func"),
        "Decorator: call the function with the interpreter of a new virtual environment as its first argument.");
}
