// The slim CI check: builds what the pull request changed in the pull
// request's own schema, shows the report of the run on its check run and in
// the bot's comment, and concludes success only when the run succeeded and
// every result passed.
#include "velloquin/cli/ci/build_failure.hpp"
#include "velloquin/cli/ci/steps/base.hpp"

namespace vq::cli_ci_steps_slim_ci {
namespace py = pybind11;

const Globals globals{"velloquin.cli.ci.steps.slim_ci"};

py::object fenced(py::handle text) { return py::str("```") + py::str(text) + py::str("```"); }

// The comment of a run that failed before it made a report: it replaces an
// earlier run's report, which must not go on claiming success.
py::object failure_comment(py::handle shown) {
  return py::str("Slim CI Results:\n> [!Warning]\n> - Run failed before it reported any result\n\n") + py::str(shown);
}

py::object run(py::dict a) {
  py::object self = a["self"];
  py::object transition = a["transition"];
  py::object create_comment = a["create_comment"];
  self.attr("on_start")();
  py::object failed_title = py::str(self.attr("name")) + py::str(" failed");
  bool commented = false;  // this run tried to write the comment
  try {
    ci_build::raise_held_failure();
    auto [out, err, success] = unpack<3>(globals("run_slim_ci")(transition, py::arg("ci_schema") = a["ci_schema"],
                                                                  py::arg("retry") = a["retry"]));
    bool reported = false;
    if (truthy(transition.attr("after").attr("get_run_results")())) {
      py::object report = globals("get_slim_ci_summary")(transition, py::arg("run_succeeded") = success);
      self.attr("update_github_check_output")(py::arg("title") = "Slim CI", py::arg("summary") = report);
      commented = true;
      create_comment(py::str("Slim CI Results:\n") + report);
      reported = true;
      // The run's own outcome counts too: results that all passed do not make
      // a run that failed a success.
      if (truthy(success) && truthy(globals("get_slim_ci_success")(transition))) {
        self.attr("on_success")();
        return py::none();
      }
    }
    py::object shown = fenced(out);
    if (truthy(err)) shown = shown + py::str("\n") + fenced(err);
    self.attr("update_github_check_output")(py::arg("title") = failed_title, py::arg("summary") = shown,
                                            py::arg("text") = shown);
    if (!reported) {
      commented = true;
      create_comment(failure_comment(shown));
    }
    self.attr("on_fail")();
    return py::none();
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    try {
      self.attr("on_fail")();
      py::object shown = fenced(builtin("str")(e.value()));
      self.attr("update_github_check_output")(py::arg("title") = failed_title, py::arg("summary") = shown,
                                              py::arg("text") = shown);
      if (!commented) {
        // As far as GitHub lets it: the error that ended the step is what counts.
        try {
          create_comment(failure_comment(shown));
        } catch (py::error_already_set& comment_error) {
          if (!caught_by_except_exception(comment_error)) throw;
        }
      }
    } catch (py::error_already_set& e2) {
      // As in an `except` block: the new error carries the first as its context.
      PyException_SetContext(e2.value().ptr(), e.value().inc_ref().ptr());
      throw;
    }
    throw;
  }
}

}  // namespace vq::cli_ci_steps_slim_ci

VQ_MODULE("velloquin.cli.ci.steps.slim_ci") {
  namespace ns = vq::cli_ci_steps_slim_ci;
  using vq::arg;
  vq::import_names(m, "velloquin.cli.ci.checks.slim_ci", {"get_slim_ci_success", "get_slim_ci_summary", "run_slim_ci"});
  vq::import_names(m, "velloquin.cli.ci.steps.base", {"BaseCIStep"});
  vq::ci_steps::define_step_class(m, "SlimCICheck", "slim_ci", "Slim CI", &ns::run,
                                  {arg("transition"), arg("ci_schema"), arg("retry"), arg("create_comment")});
}
