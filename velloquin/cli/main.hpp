// The command module `velloquin.cli.main` spreads over a few files: main.cpp
// declares the application and its commands and holds the project commands'
// bodies; the bodies of the other commands live in main_<concern>.cpp beside it.
// This header is what they share.
#pragma once

#include <functional>

#include "extension/idioms.hpp"

namespace vq::cli_main {
namespace py = pybind11;

// The module's namespace at call time: command bodies reach DBTProject,
// get_lineage, ... through it, so that replacing one of those names in
// `velloquin.cli.main` reaches the command.
inline constexpr Globals globals{"velloquin.cli.main"};

// A CommandResult: {"success", "stdout", "stderr"}, keys in this order.
py::dict command_result(py::handle success, py::handle out, py::handle err);

// The error form of a caught exception: {"success": false, "stdout": "", "stderr": str(error)}.
py::dict error_result(const py::error_already_set& e);

// Print `result` as the command's one JSON line.
void print_result(py::handle result);

// The commands that catch errors: run `body` and print the result it returns
// as one JSON line; an error that `except Exception:` catches prints the
// error form instead. Interrupts and exits pass on.
void print_guarded(const std::function<py::object()>& body);

// The project a command works on, built from the four project options of the
// bound arguments `a` ("project_dir", "target_dir", "dialect", "version") and
// any further constructor keywords.
py::object build_project(py::dict a, py::dict extra = py::dict());

// The CI commands' bodies (main_ci.cpp).
py::object ci(py::dict a);
py::object slim_ci(py::dict a);

}  // namespace vq::cli_main
