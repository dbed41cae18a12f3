// Workflow runs: the CI commands tell the cloud service, at their start, which
// job is running for the organisation.
#include "extension/idioms.hpp"

#include "velloquin/cloud/api.hpp"

#include <string>

namespace vq::cloud_workflows {
namespace py = pybind11;

const Globals globals{"velloquin.cloud.workflows"};

// An ERROR record of the CI logger, tagged with the organisation id, that says
// why the workflow run was not created.
void log_failure(py::handle org, const std::string& message) {
  py::dict id;
  id["id"] = org;
  py::object scope = import_module("logtail").attr("context")(py::arg("org") = id);
  with_context(scope, [&] { import_module("logging").attr("getLogger")("velloquin.cli.lib.logger").attr("error")(message); });
}

// True when the service recorded the run (a 2xx reply). A service that cannot
// be reached raises the client's error. Either failure is logged first.
py::object create_workflow_run(py::dict a, const char* job_key) {
  py::object client = globals("VelloquinCloudAPI")(py::arg("org") = a["org"], py::arg("token") = a["token"]);
  py::object response;
  try {
    response = client.attr("create_workflow_run")(py::arg("job_key") = job_key);
  } catch (py::error_already_set& e) {
    if (caught_by_except_exception(e))
      log_failure(a["org"], std::string("Could not create the ") + job_key + " workflow run: " +
                                py::cast<std::string>(cloud_api::redact(py::str(e.value()), a["token"])));
    throw;
  }
  return with_context(response, [&]() -> py::object {
    if (cloud_api::is_success(response)) return py::bool_(true);
    log_failure(a["org"], std::string("The Velloquin Cloud service did not create the ") + job_key +
                              " workflow run: " + py::cast<std::string>(cloud_api::quoted_reply(response, a["token"])) +
                              " (" + cloud_api::status_text(response) + ")");
    return py::bool_(false);
  });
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
