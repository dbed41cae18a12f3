// The CI commands of the command module: `ci`, the pull-request run in a
// GitHub Actions job, and `slim-ci`, the slim CI build alone.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "velloquin/cli/ci/build_failure.hpp"
#include "velloquin/cli/ci/stop_signals.hpp"
#include "velloquin/cli/dbt/utils.hpp"
#include "velloquin/cli/main.hpp"
#include "velloquin/cloud/api.hpp"

namespace vq::cli_main {
namespace py = pybind11;

// Whether the JSON text in the file `path` can be an object: its first
// character other than JSON's white space is "{". (A text that starts so but
// is no valid JSON is refused where the manifest is read.) Only that much of
// the file is read, whatever its size.
bool manifest_is_object(py::object path) {
  py::object file = builtin("open")(path, "rb");
  return with_context(file, [&] {
    for (;;) {
      py::bytes piece = file.attr("read")(4096);
      std::string bytes = piece;
      if (bytes.empty()) return false;
      std::size_t first = bytes.find_first_not_of(" \t\r\n");
      if (first != std::string::npos) return bytes[first] == '{';
    }
  });
}

// Main's state, against which the pull request's changes are found and to
// which its build defers: a directory holding the main branch's manifest.json,
// apart from the pull request's own target directory. Anything else would
// compare the pull request with itself (nothing built, a green check) or, when
// hydrating, run dbt in the pull request's own checkout against the base
// schema. `origin` names where the directory came from.
void check_main_artifacts(py::object artifacts_dir, const std::string& origin, py::object pr_root,
                          py::object pr_target, bool hydrating) {
  py::object os_path = vq::os_path();
  auto fail = [&](const std::string& why) {
    raise_object(builtin("Exception")(py::str("The main branch's artifacts ({}) {}").attr("format")(origin, why)));
  };
  if (!truthy(artifacts_dir)) fail("name no directory");
  py::object shown = py::repr(artifacts_dir);
  if (!truthy(os_path.attr("isdir")(artifacts_dir)))
    fail(py::str("are not a directory: {}").attr("format")(shown).cast<std::string>());
  if (!truthy(os_path.attr("isfile")(path_join(artifacts_dir, "manifest.json"))))
    fail(py::str("hold no manifest.json: {}; without the main branch's state nothing can be compared")
             .attr("format")(shown)
             .cast<std::string>());
  if (!manifest_is_object(path_join(artifacts_dir, "manifest.json")))
    fail(py::str("hold a manifest.json that is not a JSON object: {}; it is no main branch's state")
             .attr("format")(shown)
             .cast<std::string>());
  py::object real = os_path.attr("realpath");
  if (real(artifacts_dir).equal(real(pr_target)))
    fail(py::str("are the pull request's own target directory: {}").attr("format")(shown).cast<std::string>());
  // Hydration runs dbt in the directory above the artifacts.
  if (hydrating && real(os_path.attr("dirname")(real(artifacts_dir))).equal(real(pr_root)))
    fail(py::str("lie in the pull request's own project: {}; hydrating them would run the pull request's code "
                 "in the base schema")
             .attr("format")(shown)
             .cast<std::string>());
}

// On a stop: every check run the bot opened that had not concluded ends
// completed, cancelled. A check run GitHub cannot be told about is left as it
// is; the others still are.
void cancel_check_runs(py::object bot) {
  ci_stop::Deferred deferred;
  py::module_ models = import_module("velloquin.cli.ci.github_models");
  py::object completed = models.attr("GithubCheckStatus").attr("COMPLETED");
  py::object cancelled = models.attr("GithubCheckConclusion").attr("CANCELLED");
  for (py::handle step : bot.attr("queued_ci_steps")) {
    py::object check_run = step.attr("check_run");
    if (check_run.is_none()) continue;
    // A check run that concluded keeps what it reported.
    if (py::getattr(check_run, "status", py::none()).equal(completed)) continue;
    try {
      check_run.attr("edit")(py::arg("status") = completed, py::arg("conclusion") = cancelled);
    } catch (py::error_already_set& e) {
      if (!caught_by_except_exception(e)) throw;
    }
  }
}

// The CI schema and the custom schemas dbt built on it ("<ci schema>_marts",
// "<ci schema>_dbt_test__audit"), as the manifest of the pull request's build
// names them.
py::list ci_schemas(py::object transition, py::object ci_schema) {
  py::list schemas;
  schemas.append(ci_schema);
  py::object after = transition.attr("after");
  if (!truthy(vq::os_path().attr("isfile")(after.attr("manifest_path")))) return schemas;
  after.attr("mount_manifest")(py::arg("force_read") = true);
  py::object prefix = (py::str(ci_schema) + py::str("_")).attr("lower")();
  py::object nodes = after.attr("manifest").attr("get")("nodes", py::dict());
  for (py::handle node : nodes.attr("values")()) {
    py::object schema = node.attr("get")("schema");
    if (!py::isinstance<py::str>(schema) || schemas.contains(schema)) continue;
    if (truthy(schema.attr("lower")().attr("startswith")(prefix))) schemas.append(schema);
  }
  return schemas;
}

// Drops the CI schemas in the after project's warehouse; an error is logged
// and raised. A stop meanwhile is only noted, so that it does not cut the drop
// short (a runner's SIGTERM after its SIGINT, say); the caller acts on it after.
void drop_ci_schemas(py::object logger, py::object transition, py::object bot) {
  ci_stop::Deferred deferred;
  try {
    logger.attr("info")("Deleting ci schema in database...");
    py::list schemas = ci_schemas(transition, bot.attr("ci_schema"));
    cli_dbt_utils::delete_schemas(transition.attr("after"), schemas);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    log_exception(logger, "Failed to delete ci schema in database", e);
    throw;
  }
}

namespace pull_request_checks {

// `message` raised as a plain error whose cause is the caught `e`.
[[noreturn]] void raise_caused(const std::string& message, const py::error_already_set& e) {
  raise_from(builtin("Exception")(message), e.value());
}

// The Actions event of the job, read from the file GITHUB_EVENT_PATH names,
// and the pull request it concerns. Whatever is wrong with either (no such
// file, no JSON text, an event of a push or of a manual run) is said naming
// the file and the event, before any dbt work.
py::object read_event() {
  py::object event_class = import_module("velloquin.cli.ci.github_models").attr("GithubEvent");
  py::object path = vq::environ().attr("get")("GITHUB_EVENT_PATH");
  if (!truthy(path)) return event_class.attr("from_env")();  // which says what is missing
  std::string file = py::cast<std::string>(py::str(path));
  py::object event;
  try {
    event = event_class.attr("from_path")(path);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    raise_caused("Cannot read the GitHub event file " + file + ": " + py::cast<std::string>(py::str(e.value())), e);
  }
  if (!py::isinstance<py::dict>(event.attr("payload")))
    raise(PyExc_Exception, "The GitHub event file " + file + " does not hold a JSON object");
  try {
    py::object info = event.attr("pull_request_info");
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    py::object name = vq::environ().attr("get")("GITHUB_EVENT_NAME");
    std::string kind = truthy(name) ? " (" + py::cast<std::string>(py::str(name)) + ")" : "";
    raise_caused("The GitHub event" + kind + " in " + file +
                     " names no pull request: " + py::cast<std::string>(py::str(e.value())),
                 e);
  }
  return event;
}

// Reads the pull request from GitHub through the bot (whose later steps use
// what is read), so that a token GitHub refuses or a pull request it does not
// know ends the run before any dbt work, naming the request.
void check_pull_request(py::object bot) {
  py::object pull_request = bot.attr("_pull_request");
  py::object path = import_module("urllib.parse").attr("urlsplit")(pull_request.attr("url")).attr("path");
  std::string request = "GET " + py::cast<std::string>(py::str(path));
  try {
    py::object sha = pull_request.attr("head").attr("sha");
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    py::object value = e.value();
    if (py::isinstance(value, import_module("github").attr("GithubException"))) {
      py::object data = value.attr("data");
      std::string body = data.is_none() ? "" : ": " + py::cast<std::string>(cloud_api::capped_text(json_dumps(data)));
      std::string status = py::cast<std::string>(py::str(value.attr("status")));
      raise_caused("GitHub answered " + request + " with " + status + body, e);
    }
    raise_caused("Could not read the pull request from GitHub (" + request +
                     "): " + py::cast<std::string>(cloud_api::capped_text(py::str(value))),
                 e);
  }
}

}  // namespace pull_request_checks

// ---------------------------------------------------------------------------
// One run of a pull request at a time

namespace schema_lock {

// How long a run waits between two tries for the lock another run holds.
constexpr double kPollSeconds = 1.0;

// The advisory lock's key: the 64-bit number of the CI schema's name.
py::object lock_key(py::handle schema) {
  py::object name = (py::str("velloquin ci schema ") + py::str(schema)).attr("encode")("utf-8");
  py::object digest = import_module("hashlib").attr("sha256")(name).attr("digest")();
  return builtin("int").attr("from_bytes")(digest[py::slice(0, 8, 1)], "big", py::arg("signed") = true);
}

// A connection of its own to the after project's PostgreSQL warehouse, with
// the credentials of the project's dbt profile.
py::object connect(py::object project) {
  project.attr("get_dbt_connection")();
  py::object credentials = project.attr("connection").attr("credentials");
  py::dict options;
  options["dbname"] = credentials.attr("database");
  for (const char* name : {"host", "port", "user", "password", "connect_timeout"})
    options[name] = credentials.attr(name);
  for (const char* name : {"sslmode", "sslcert", "sslkey", "sslrootcert"}) {
    py::object value = py::getattr(credentials, name, py::none());
    if (!value.is_none()) options[name] = value;
  }
  options["application_name"] = "velloquin-ci-lock";
  py::object connection = import_module("psycopg2").attr("connect")(**options);
  connection.attr("autocommit") = true;
  return connection;
}

// Two runs of one pull request (two quick pushes) build into the same CI
// schema, and the first to end drops it under the other. While a SchemaLock
// lives, its run holds a PostgreSQL advisory lock keyed by the schema, taken
// on a connection of its own (dbt's runs open and close theirs); a second run
// waits for it, saying so, and goes on once the first has ended, the lock
// ending with its connection or its process. Warehouses without such locks
// are not serialised.
class SchemaLock {
 public:
  SchemaLock(py::handle logger, py::object project, py::handle schema) {
    if (!py::str(project.attr("dialect").attr("value")).equal(py::str("postgres"))) return;
    connection_ = connect(project);
    py::object key = lock_key(schema);
    py::object cursor = connection_.attr("cursor")();
    auto try_lock = [&] {
      cursor.attr("execute")("select pg_try_advisory_lock(%s)", py::make_tuple(key));
      return truthy(py::tuple(cursor.attr("fetchone")())[0]);
    };
    if (try_lock()) return;
    auto start = std::chrono::steady_clock::now();
    std::string name = py::cast<std::string>(py::str(schema));
    logger.attr("info")("Another CI run of this pull request is using schema " + name + "; waiting for it to end...");
    py::object sleep = import_module("time").attr("sleep");
    do {
      sleep(kPollSeconds);
      ci_stop::raise_if_stopped();
    } while (!try_lock());
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    logger.attr("info")("The other CI run ended after " + std::to_string(waited.count()) + " s; going on.");
  }

  ~SchemaLock() {
    if (!connection_) return;
    try {
      connection_.attr("close")();
    } catch (py::error_already_set&) {
      // The lock ends with the session, which ends with the process at the latest.
    }
  }

  SchemaLock(const SchemaLock&) = delete;
  SchemaLock& operator=(const SchemaLock&) = delete;

 private:
  py::object connection_;
};

// The error that says why the run could not take its turn on `schema`, with
// the caught `e` as its cause.
py::object refusal(const py::error_already_set& e, py::handle schema) {
  py::object cause = e.value();
  std::string why = py::cast<std::string>(py::str(cause).attr("strip")());
  return caused_by(builtin("Exception")("Could not connect to the warehouse to take this run's turn on schema " +
                                       py::cast<std::string>(py::str(schema)) + ": " + why),
                   cause);
}

}  // namespace schema_lock

void run_ci(py::object logger, py::dict a) {
  py::object environ = vq::environ();
  prepare_ci_environment(logger);
  // Checked before anything is built: the checks report through this API.
  require_environment(logger, "GITHUB_API_URL");

  // The event and the pull request before any dbt work: a run that cannot
  // report ends at once with the reason.
  py::object event = pull_request_checks::read_event();
  py::list steps;
  steps.append(globals("SlimCICheck"));
  steps.append(globals("BreakingChangesCheck"));
  steps.append(globals("CostOptimizationCheck"));
  py::object ci_config = globals("CIConfig")(py::arg("steps") = steps);
  py::object bot = globals("GithubCIBot")(py::arg("token") = a["github_token"],
                                          py::arg("github_api_url") = environ["GITHUB_API_URL"],
                                          py::arg("config") = ci_config, py::arg("event") = event);
  pull_request_checks::check_pull_request(bot);

  py::object artifacts_dir_main;
  bool requires_hydration = environ.contains("ARTIFACTS_PATH");
  if (requires_hydration)
    artifacts_dir_main = environ["ARTIFACTS_PATH"];
  else
    artifacts_dir_main = globals("get_artifacts")(py::arg("token") = a["token"], py::arg("org") = a["org_id"],
                                                  py::arg("target_filepath") = "artifacts/root/target");

  py::object project_dir = environ.attr("get")("DBT_ROOT_PATH", ".");
  py::object target_dir = path_join(project_dir, "velloquin-target");
  check_main_artifacts(artifacts_dir_main, requires_hydration ? "ARTIFACTS_PATH" : "downloaded", project_dir,
                       target_dir, requires_hydration);

  logger.attr("info")("setting up dbt...");
  setup_dbt_logged(logger);

  py::object transition = globals("DBTTransition")
                              .attr("create_for_ci")(py::arg("project_dir") = project_dir,
                                                     py::arg("target_dir") = target_dir,
                                                     py::arg("artifacts_dir_main") = artifacts_dir_main,
                                                     py::arg("dialect") = dialect_from_environment(),
                                                     py::arg("version") = version_from_environment(),
                                                     py::arg("artifacts_dir_last_run") =
                                                         environ.attr("get")("VELLOQUIN_ARTIFACTS_DIR_LAST_RUN"));

  ci_stop::raise_if_stopped();

  logger.attr("info")("Hydrating dev environment...");
  if (requires_hydration) {
    py::list run;
    run.append("run");
    transition.attr("before").attr("run_dbt_command")(run);
    ci_stop::raise_if_stopped();
  }

  // A warehouse that refuses the run's connection keeps the build from
  // running: the checks report it (see build_failure.hpp).
  std::optional<schema_lock::SchemaLock> lock;
  py::object refused = py::none();
  try {
    lock.emplace(logger, transition.attr("after"), bot.attr("ci_schema"));
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    refused = schema_lock::refusal(e, bot.attr("ci_schema"));
  }
  ci_build::HeldFailure cannot_build(refused);
  logger.attr("info")("Running CI Checks...");
  py::object delete_ci_schema = environ.attr("get")("VELLOQUIN_DELETE_CI_SCHEMA", "true").attr("lower")();
  bool drop = delete_ci_schema.equal(py::str("true"));
  try {
    logged_on_failure(logger, "CI Checks Failed ", [&] {
      bot.attr("run_steps")(py::arg("transition") = transition, py::arg("retry") = false,
                            py::arg("create_comment") = bot.attr("create_or_update_comment"));
      ci_stop::raise_if_stopped();
    });
  } catch (py::error_already_set& e) {
    // Whatever ended the checks, what they opened is closed: on a stop every
    // check run ends cancelled, and the schema goes. A failure here is logged
    // and leaves the error that ended the checks as the one that counts.
    if (ci_stop::received_signal() != 0) cancel_check_runs(bot);
    if (drop) {
      try {
        drop_ci_schemas(logger, transition, bot);
      } catch (py::error_already_set& drop_error) {
        if (!caught_by_except_exception(drop_error)) throw;
      }
    }
    throw;
  }
  logger.attr("info")("CI Checks Done");
  if (drop) drop_ci_schemas(logger, transition, bot);
  ci_stop::raise_if_stopped();
}

// `command` with SIGINT and SIGTERM as stops: once its clean-ups ran, the
// command ends with 128 plus the signal's number, as a shell reports a process
// ended by that signal, having said why through `report`.
py::object stoppable(const std::function<py::object()>& command, const std::function<void(const std::string&)>& report) {
  try {
    return ci_stop::with_stop_signals(command);
  } catch (py::error_already_set& e) {
    int signum = ci_stop::received_signal();
    if (signum == 0) throw;
    report(ci_stop::received_signal_name());
    raise_object(builtin("SystemExit")(128 + signum));
  }
}

py::object ci(py::dict a) {
  py::object logger = globals("Logger")(py::arg("org") = a["org_id"]);
  with_secrets_hidden(ci_secrets(a), [&] {
    stoppable(
        [&] {
          if (!workflow_run_recorded("create_ci_workflow_run", a["org_id"], a["token"]))
            logger.attr("exception")("Failed to create CI workflow run");
          logged_on_failure(logger, "CI Failed: ", [&] { run_ci(logger, a); });
          return py::none();
        },
        [&](const std::string& signal) { logger.attr("error")("CI cancelled: " + signal + " received"); });
  });
  return py::none();
}

// ---------------------------------------------------------------------------
// slim-ci

py::object run_slim_ci_command(py::dict a) {
  // The pull-request id is the schema dbt builds into: it is written into
  // profiles.yml and names relations, so only a plain identifier is taken,
  // before any dbt run.
  py::object pr_id = a["pr_id"];
  cli_dbt_utils::check_schema_name(pr_id);
  check_main_artifacts(a["artifacts_dir_main"], "--artifacts-dir-main", a["project_dir"], a["target_dir"], false);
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

py::object slim_ci(py::dict a) {
  return stoppable([&] { return run_slim_ci_command(a); },
                   [](const std::string& signal) {
                     builtin("print")("slim-ci cancelled: " + signal + " received",
                                      py::arg("file") = import_module("sys").attr("stderr"));
                   });
}

}  // namespace vq::cli_main
