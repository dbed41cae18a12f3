// The CI commands of the command module: `ci`, the pull-request run in a
// GitHub Actions job, and `slim-ci`, the slim CI build alone.
#include <string>
#include <vector>

#include "velloquin/cli/dbt/utils.hpp"
#include "velloquin/cli/main.hpp"
#include "velloquin/cloud/api.hpp"

namespace vq::cli_main {
namespace py = pybind11;

void run_ci(py::object logger, py::dict a) {
  py::object environ = vq::environ();
  prepare_ci_environment(logger);

  py::object artifacts_dir_main;
  bool requires_hydration = environ.contains("ARTIFACTS_PATH");
  if (requires_hydration)
    artifacts_dir_main = environ["ARTIFACTS_PATH"];
  else
    artifacts_dir_main = globals("get_artifacts")(py::arg("token") = a["token"], py::arg("org") = a["org_id"],
                                                  py::arg("target_filepath") = "artifacts/root/target");

  logger.attr("info")("setting up dbt...");
  setup_dbt_logged(logger);

  py::object project_dir = environ.attr("get")("DBT_ROOT_PATH", ".");
  py::object transition = globals("DBTTransition")
                              .attr("create_for_ci")(py::arg("project_dir") = project_dir,
                                                     py::arg("target_dir") = path_join(project_dir, "velloquin-target"),
                                                     py::arg("artifacts_dir_main") = artifacts_dir_main,
                                                     py::arg("dialect") = dialect_from_environment(),
                                                     py::arg("version") = version_from_environment(),
                                                     py::arg("artifacts_dir_last_run") =
                                                         environ.attr("get")("VELLOQUIN_ARTIFACTS_DIR_LAST_RUN"));

  logger.attr("info")("Hydrating dev environment...");
  if (requires_hydration) {
    py::list run;
    run.append("run");
    transition.attr("before").attr("run_dbt_command")(run);
  }

  py::list steps;
  steps.append(globals("SlimCICheck"));
  steps.append(globals("BreakingChangesCheck"));
  steps.append(globals("CostOptimizationCheck"));
  py::object ci_config = globals("CIConfig")(py::arg("steps") = steps);

  logger.attr("info")("Running CI Checks...");
  py::object bot = globals("GithubCIBot")(py::arg("token") = a["github_token"],
                                          py::arg("github_api_url") = environ["GITHUB_API_URL"],
                                          py::arg("config") = ci_config);
  logged_on_failure(logger, "CI Checks Failed ", [&] {
    bot.attr("run_steps")(py::arg("transition") = transition, py::arg("retry") = false,
                          py::arg("create_comment") = bot.attr("create_or_update_comment"));
  });
  logger.attr("info")("CI Checks Done");

  py::object delete_ci_schema = environ.attr("get")("VELLOQUIN_DELETE_CI_SCHEMA", "true").attr("lower")();
  if (delete_ci_schema.equal(py::str("true"))) {
    try {
      logger.attr("info")("Deleting ci schema in database...");
      globals("delete_schema")(transition.attr("after"), bot.attr("ci_schema"));
    } catch (py::error_already_set& e) {
      if (!caught_by_except_exception(e)) throw;
      log_exception(logger, "Failed to delete ci schema in database", e);
      throw;
    }
  }
}

py::object ci(py::dict a) {
  py::object logger = globals("Logger")(py::arg("org") = a["org_id"]);
  std::vector<py::object> secrets = {a["github_token"], a["token"]};
  with_secrets_hidden(secrets, [&] {
    // A refused record does not stop the run; an unreachable service does.
    py::object created =
        globals("create_ci_workflow_run")(py::arg("org") = a["org_id"], py::arg("token") = a["token"]);
    if (!truthy(created)) logger.attr("exception")("Failed to create CI workflow run");
    logged_on_failure(logger, "CI Failed: ", [&] { run_ci(logger, a); });
  });
  return py::none();
}

// ---------------------------------------------------------------------------
// slim-ci

py::object slim_ci(py::dict a) {
  // The pull-request id is the schema dbt builds into: it is written into
  // profiles.yml and names relations, so only a plain identifier is taken,
  // before any dbt run.
  py::object pr_id = a["pr_id"];
  cli_dbt_utils::check_schema_name(pr_id);
  py::object transition = globals("DBTTransition")
                              .attr("create_for_ci")(py::arg("project_dir") = a["project_dir"],
                                                     py::arg("target_dir") = a["target_dir"],
                                                     py::arg("artifacts_dir_main") = a["artifacts_dir_main"],
                                                     py::arg("dialect") = a["dialect"], py::arg("version") = a["version"],
                                                     py::arg("artifacts_dir_last_run") = a["artifacts_dir_last_run"],
                                                     py::arg("deps") = false);
  auto [out, err, success] =
      unpack<3>(globals("run_slim_ci")(transition, py::arg("ci_schema") = pr_id, py::arg("retry") = a["retry"]));
  print_result(command_result(success, out, err));
  return py::none();
}

}  // namespace vq::cli_main
