// Holds the place of the breaking-changes check, a feature switched on in the
// Velloquin Cloud dashboard.
#include "velloquin/cli/ci/steps/base.hpp"

VQ_MODULE("velloquin.cli.ci.steps.breaking_changes") {
  namespace py = pybind11;
  m.attr("time") = py::module_::import("time");
  vq::import_names(m, "velloquin.cli.ci.github_models", {"GithubCheckConclusion"});
  vq::import_names(m, "velloquin.cli.ci.steps.base", {"BaseCIStep"});
  vq::ci_steps::define_placeholder_check(m, "BreakingChangesCheck", "breaking_changes", "Breaking Changes",
                                         "Running check for breaking changes...", 5,
                                         "Enable Breaking Changes in the Velloquin Cloud dashboard");
}
