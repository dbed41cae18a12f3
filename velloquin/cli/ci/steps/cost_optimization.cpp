// Holds the place of the cost-optimization check, a feature switched on in the
// Velloquin Cloud dashboard.
#include "velloquin/cli/ci/steps/base.hpp"

VQ_MODULE("velloquin.cli.ci.steps.cost_optimization") {
  namespace py = pybind11;
  m.attr("time") = py::module_::import("time");
  vq::import_names(m, "velloquin.cli.ci.github_models", {"GithubCheckConclusion"});
  vq::import_names(m, "velloquin.cli.ci.steps.base", {"BaseCIStep"});
  vq::ci_steps::define_placeholder_check(m, "CostOptimizationCheck", "cost_optimization", "Cost Optimization",
                                         "Analyzing for cost improvements", 30,
                                         "Enable cost optimization in the Velloquin Cloud dashboard");
}
