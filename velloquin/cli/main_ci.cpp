// The CI commands of the command module: `ci`, the pull-request run in a
// GitHub Actions job, and `slim-ci`, the slim CI build alone.
#include <string>
#include <vector>

#include "velloquin/cli/dbt/utils.hpp"
#include "velloquin/cli/main.hpp"

namespace vq::cli_main {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Secrets given on the command line

// The command line's secrets, as non-empty texts.
std::vector<py::object> secrets_of(std::initializer_list<py::object> values) {
  std::vector<py::object> out;
  for (const auto& v : values)
    if (py::isinstance<py::str>(v) && truthy(v)) out.push_back(v);
  return out;
}

py::object masked(py::object text, const std::vector<py::object>& secrets) {
  for (const auto& s : secrets) text = text.attr("replace")(s, "***");
  return text;
}

// Runs `body` with the secrets masked wherever the run could pass them on:
// in sys.argv, which dbt copies into run_results.json, its log file and the
// slim CI report ("invocation_command"), and in every record of the CI logger.
void with_secrets_masked(py::object logger, const std::vector<py::object>& secrets,
                         const std::function<void()>& body) {
  py::module_ sys = py::module_::import("sys");
  py::object argv = sys.attr("argv");
  py::list shown;
  for (py::handle arg : argv) shown.append(py::isinstance<py::str>(arg) ? masked(py::reinterpret_borrow<py::object>(arg), secrets)
                                                                     : py::reinterpret_borrow<py::object>(arg));
  py::object records = logger.attr("logger");
  py::cpp_function redact([secrets](py::object record) {
    record.attr("msg") = masked(py::str(record.attr("getMessage")()), secrets);
    record.attr("args") = py::none();
    py::object exc_info = record.attr("exc_info");
    if (truthy(exc_info)) {
      // The traceback is rendered here, masked, and travels as text alone.
      py::object text = py::module_::import("logging").attr("Formatter")().attr("formatException")(exc_info);
      record.attr("exc_text") = masked(text, secrets);
      record.attr("exc_info") = py::none();
    }
    return true;
  });
  sys.attr("argv") = shown;
  records.attr("addFilter")(redact);
  with_cleanup(body, [&] {
    records.attr("removeFilter")(redact);
    sys.attr("argv") = argv;
  });
}

// ---------------------------------------------------------------------------
// ci

// The message an error shows: its text as Python renders it.
py::str error_text(const py::error_already_set& e) { return py::str(e.value()); }

// Calls `fn` with `e` as the exception being handled (what sys.exc_info()
// gives), as inside an `except` block, so that a log record made there
// carries the error and its traceback.
void while_handling(const py::error_already_set& e, const std::function<void()>& fn) {
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(e.value().ptr());
  with_cleanup(fn, [&] {
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
  });
}

// Run `body`; an error of the Exception family is logged through
// `logger.exception` with `message` (followed by the error's text when
// `with_text`) and raised again.
void logged(py::object logger, const std::string& message, bool with_text, const std::function<void()>& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    py::object text = py::str(message);
    if (with_text) text = text + error_text(e);
    while_handling(e, [&] { logger.attr("exception")(text); });
    throw;
  }
}

// VELLOQUIN_VARS copied into the process environment, then DBT_VERSION and
// DIALECT refused when empty.
void prepare_ci_environment(py::object logger) {
  py::object environ = vq::environ();
  py::object vars = py::module_::import("json").attr("loads")(environ.attr("get")("VELLOQUIN_VARS", "{}"));
  for (py::handle item : vars.attr("items")()) environ[item[py::int_(0)]] = item[py::int_(1)];
  for (const char* name : {"DBT_VERSION", "DIALECT"}) {
    if (!truthy(environ[name])) {
      std::string message = std::string(name) + " environment variable not set";
      logger.attr("error")(message);
      raise(PyExc_Exception, message);
    }
  }
}

py::object dialect_from_environment() { return globals("DBTDialect")(vq::environ()["DIALECT"]); }
py::object version_from_environment() { return globals("DBTVersion")(vq::environ()["DBT_VERSION"]); }

// Installs dbt and the dialect's adapter, logging the installer's error text
// and then its message.
void install_dbt_for_ci(py::object logger) {
  py::object dialect = dialect_from_environment();
  py::object version = version_from_environment();
  auto [err, out] = unpack<2>(globals("setup_dbt")(py::arg("dialect") = dialect, py::arg("version") = version));
  logger.attr("info")(err);
  logger.attr("info")(out);
}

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
  install_dbt_for_ci(logger);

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
  logged(logger, "CI Checks Failed ", true, [&] {
    bot.attr("run_steps")(py::arg("transition") = transition, py::arg("retry") = false,
                          py::arg("create_comment") = bot.attr("create_or_update_comment"));
  });
  logger.attr("info")("CI Checks Done");

  py::object delete_ci_schema = environ.attr("get")("VELLOQUIN_DELETE_CI_SCHEMA", "true").attr("lower")();
  if (delete_ci_schema.equal(py::str("true"))) {
    logged(logger, "Failed to delete ci schema in database", false, [&] {
      logger.attr("info")("Deleting ci schema in database...");
      globals("delete_schema")(transition.attr("after"), bot.attr("ci_schema"));
    });
  }
}

py::object ci(py::dict a) {
  py::object logger = globals("Logger")(py::arg("org") = a["org_id"]);
  with_secrets_masked(logger, secrets_of({a["github_token"], a["token"]}), [&] {
    py::object created =
        globals("create_ci_workflow_run")(py::arg("org") = a["org_id"], py::arg("token") = a["token"]);
    if (!truthy(created)) logger.attr("exception")("Failed to create CI workflow run");
    logged(logger, "CI Failed: ", true, [&] { run_ci(logger, a); });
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
