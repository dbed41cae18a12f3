// Workflow runs: the CI commands tell the cloud service, at their start, which
// job is running for the organisation.
#include "extension/idioms.hpp"

#include "velloquin/cloud/api.hpp"

namespace vq::cloud_workflows {
namespace py = pybind11;

const Globals globals{"velloquin.cloud.workflows"};

// True when the service recorded the run (a 2xx reply). A service that cannot
// be reached raises the client's error.
py::object create_workflow_run(py::dict a, const char* job_key) {
  py::object client = globals("VelloquinCloudAPI")(py::arg("org") = a["org"], py::arg("token") = a["token"]);
  py::object response = client.attr("create_workflow_run")(py::arg("job_key") = job_key);
  return py::bool_(cloud_api::is_success(response));
}

}  // namespace vq::cloud_workflows

VQ_MODULE("velloquin.cloud.workflows") {
  namespace py = pybind11;
  namespace ns = vq::cloud_workflows;
  const vq::Typing& t = vq::typing();
  vq::import_names(m, "velloquin.cloud.api", {"VelloquinCloudAPI"});
  const std::vector<vq::Param> params = {vq::ann("org", t.str), vq::ann("token", t.str)};
  vq::make_bound_function(
      m, "create_ci_workflow_run", [](py::dict a) { return ns::create_workflow_run(a, "CI_JOB"); }, params);
  vq::make_bound_function(
      m, "create_refresh_artifacts_workflow_run",
      [](py::dict a) { return ns::create_workflow_run(a, "REFRESH_ARTIFACTS"); }, params);
}
