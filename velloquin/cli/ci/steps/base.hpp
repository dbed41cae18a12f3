// What the check steps share: each step class is a subclass of BaseCIStep
// with its fixed id and name and its own `run`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "extension/idioms.hpp"

namespace vq::ci_steps {

// Define the step class `name` in the module `m`: a Python subclass of the
// BaseCIStep that `m` imported, whose constructor takes no arguments and hands
// `id` and `display_name` to BaseCIStep.__init__, and whose `run` has the
// parameters `run_params` (besides `self`, which the body finds in the dict).
inline pybind11::object define_step_class(pybind11::module_& m, const char* name, const char* id,
                                          const char* display_name,
                                          std::function<pybind11::object(pybind11::dict)> run,
                                          const std::vector<Param>& run_params) {
  namespace py = pybind11;
  py::object base = m.attr("BaseCIStep");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  py::object cls = builtin("type")(name, py::make_tuple(base), ns);
  std::string step_id = id, step_name = display_name;
  def_method(
      cls, "__init__",
      [base, step_id, step_name](py::dict a) -> py::object {
        base.attr("__init__")(a["self"], py::arg("id") = step_id, py::arg("name") = step_name);
        return py::none();
      },
      {});
  def_method(cls, "run", std::move(run), run_params);
  m.attr(name) = cls;
  return cls;
}

// A check that only holds a place for a feature switched on in the Velloquin
// Cloud dashboard: it shows `first_summary`, waits `wait_seconds` (through the
// `time` module that `m` imported), points to the dashboard with
// `final_summary` and completes as skipped. `m` imports BaseCIStep,
// GithubCheckConclusion and time.
inline pybind11::object define_placeholder_check(pybind11::module_& m, const char* name, const char* id,
                                                 const char* display_name, const char* first_summary,
                                                 int wait_seconds, const char* final_summary) {
  namespace py = pybind11;
  std::string module = py::cast<std::string>(m.attr("__name__"));
  std::string title = display_name, first = first_summary, last = final_summary;
  auto run = [module, title, first, last, wait_seconds](py::dict a) -> py::object {
    py::object self = a["self"];
    const Globals globals{module.c_str()};
    self.attr("on_start")();
    self.attr("update_github_check_output")(py::arg("title") = title, py::arg("summary") = first);
    globals("time").attr("sleep")(wait_seconds);
    self.attr("update_github_check_output")(py::arg("title") = title, py::arg("summary") = last);
    self.attr("on_complete")(py::arg("conclusion") = globals("GithubCheckConclusion").attr("SKIPPED"));
    return py::none();
  };
  return define_step_class(m, name, id, display_name, run, {});
}

}  // namespace vq::ci_steps
