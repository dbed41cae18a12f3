// The base of every CI check step. One step is one GitHub check run on the
// pull request's head commit: the bot opens the check run and registers it,
// then calls `run`, in which the step moves the check run along and reports
// through it with the operations below.
#include "velloquin/cli/ci/steps/base.hpp"

#include "velloquin/cli/ci/github_calls.hpp"

namespace vq::cli_ci_steps_base {
namespace py = pybind11;

const Globals globals{"velloquin.cli.ci.steps.base"};

struct Step {};  // all state lives in the instance __dict__

py::object status(const char* member) { return globals("GithubCheckStatus").attr(member); }
py::object conclusion(const char* member) { return globals("GithubCheckConclusion").attr(member); }

// An update of a check run says the same thing however often it is made, so
// a failed one is made again (see github_call).
py::object edit(py::object self, py::dict changes) {
  py::object check_run = self.attr("check_run");
  std::string what = "updating the check run \"" + py::str(self.attr("name")).cast<std::string>() + "\"";
  return ci_github::github_call(what, ci_github::Call::Update, [&] { return check_run.attr("edit")(**changes); });
}

// complete the check run with `result` as its conclusion.
py::object complete(py::object self, py::object result) {
  py::dict changes;
  changes["status"] = status("COMPLETED");
  changes["conclusion"] = result;
  edit(self, changes);
  return py::none();
}

// The attributes keep the texts as given; GitHub gets them without secrets
// and within its length limit (see for_github), the summary followed by the
// note the bot gave the step to show (`_summary_note`), if any. A summary cut
// to fit keeps its end, the note with it.
py::object update_github_check_output(py::dict a) {
  py::object self = a["self"];
  self.attr("title") = a["title"];
  self.attr("summary") = a["summary"];
  py::object summary = a["summary"];
  py::object note = py::getattr(self, "_summary_note", py::none());
  if (!note.is_none()) summary = summary.is_none() ? note : py::object(py::str(summary) + py::str("\n\n") + note);
  py::dict output;
  output["title"] = ci_steps::for_github(a["title"], ci_steps::kMaxCheckRunText);
  output["summary"] = ci_steps::for_github(summary, ci_steps::kMaxCheckRunText);
  if (truthy(a["text"])) {
    self.attr("text") = a["text"];
    output["text"] = ci_steps::for_github(a["text"], ci_steps::kMaxCheckRunText);
  }
  py::dict changes;
  changes["output"] = output;
  edit(self, changes);
  return py::none();
}

}  // namespace vq::cli_ci_steps_base

VQ_MODULE("velloquin.cli.ci.steps.base") {
  namespace py = pybind11;
  namespace ns = vq::cli_ci_steps_base;
  using vq::ann;
  using vq::arg;
  m.attr("Optional") = py::module_::import("typing").attr("Optional");
  vq::import_names(m, "velloquin.cli.ci.github_models", {"GithubCheckConclusion", "GithubCheckStatus"});

  const vq::Typing& t = vq::typing();
  py::object opt_str = t.Optional[t.str];
  py::class_<ns::Step> cls_(m, "BaseCIStep", py::dynamic_attr());
  cls_.def(py::init<>());
  py::object cls = cls_;

  vq::def_python_init(cls, m, {arg("self"), ann("id", t.str), ann("name", t.str)}, [](py::dict a) {
    py::object self = a["self"];
    self.attr("id") = a["id"];
    self.attr("name") = a["name"];
    self.attr("title") = py::none();
    self.attr("summary") = py::none();
    self.attr("text") = py::none();
    self.attr("check_run") = py::none();
  });
  vq::def_method(
      cls, "register_check_run",
      [](py::dict a) -> py::object {
        a["self"].attr("check_run") = a["check_run"];
        return py::none();
      },
      {arg("check_run")});
  vq::def_method(
      cls, "run", [](py::dict) -> py::object { vq::raise_object(vq::builtin("NotImplementedError")()); }, {});
  vq::def_method(
      cls, "on_success", [](py::dict a) { return ns::complete(a["self"], ns::conclusion("SUCCESS")); }, {});
  vq::def_method(
      cls, "on_complete", [](py::dict a) { return ns::complete(a["self"], a["conclusion"]); },
      {ann("conclusion", m.attr("GithubCheckConclusion"))});
  vq::def_method(
      cls, "on_start",
      [](py::dict a) -> py::object {
        py::dict changes;
        changes["status"] = ns::status("IN_PROGRESS");
        ns::edit(a["self"], changes);
        return py::none();
      },
      {});
  vq::def_method(
      cls, "on_fail", [](py::dict a) { return ns::complete(a["self"], ns::conclusion("FAILURE")); }, {});
  vq::def_method(cls, "update_github_check_output", &ns::update_github_check_output,
                 {ann("title", opt_str), ann("summary", opt_str), ann("text", opt_str, py::none())});
}
