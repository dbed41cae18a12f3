// What the check steps share: each step class is a subclass of BaseCIStep
// with its fixed id and name and its own `run`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cloud/api.hpp"

namespace vq::ci_steps {

// GitHub's limits, in characters: a check run's output title, summary and
// text; a comment's body.
constexpr pybind11::ssize_t kMaxCheckRunText = 65535;
constexpr pybind11::ssize_t kMaxCommentBody = 65536;

// `text` as it may go to GitHub: every live secret hidden, then, when it is
// longer than `limit` characters, shortened in the middle. Its start and, for
// the most part, its end are kept (dbt ends its output with the error), cut at
// line ends where there are any, and a line in their place says how much was
// left out. None stays None.
inline pybind11::object for_github(pybind11::handle text, pybind11::ssize_t limit) {
  namespace py = pybind11;
  if (text.is_none()) return py::none();
  py::str shown = cloud_api::redact_secrets(text);
  py::ssize_t length = py::len(shown);
  if (length <= limit) return std::move(shown);
  auto notice = [limit](py::ssize_t left_out) {
    return "\n[... " + std::to_string(left_out) + " characters left out here to fit GitHub's limit of " +
           std::to_string(limit) + " characters ...]\n";
  };
  // At most `length` characters are left out, so this notice is the longest.
  py::ssize_t budget = limit - static_cast<py::ssize_t>(notice(length).size());
  py::ssize_t head = budget / 10;
  py::ssize_t tail = budget - head;
  py::str start = shown[py::slice(0, head, 1)];
  py::ssize_t line_end = py::cast<py::ssize_t>(start.attr("rfind")("\n"));
  if (line_end > 0) start = shown[py::slice(0, line_end + 1, 1)];
  py::str end = shown[py::slice(length - tail, length, 1)];
  py::ssize_t line_start = py::cast<py::ssize_t>(end.attr("find")("\n"));
  if (line_start >= 0 && line_start < tail / 10) end = end[py::slice(line_start + 1, tail, 1)];
  py::ssize_t left_out = length - py::len(start) - py::len(end);
  return start + py::str(notice(left_out)) + end;
}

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
