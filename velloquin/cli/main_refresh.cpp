// The `refresh` command, the main-branch run of a CI job: it records a refresh
// workflow run with the cloud service, installs dbt, refreshes the project's
// artifacts and uploads them. Also what it shares with the `ci` command.
#include "extension/idioms.hpp"

#include "velloquin/cli/lib/logger.hpp"
#include "velloquin/cli/main.hpp"
#include "velloquin/cloud/api.hpp"

#include <string>
#include <vector>

namespace vq::cli_main {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Shared by the CI commands

void prepare_ci_environment(py::handle logger) {
  py::object env = environ();
  py::module_ json = py::module_::import("json");
  py::object vars;
  try {
    vars = json.attr("loads")(env.attr("get")("VELLOQUIN_VARS", "{}"));
  } catch (py::error_already_set& e) {
    if (!e.matches(json.attr("JSONDecodeError"))) throw;
    // The decoder's text gives the position only, never the (possibly secret) values.
    raise(PyExc_ValueError, "VELLOQUIN_VARS must hold a JSON object: " + py::cast<std::string>(py::str(e.value())));
  }
  if (!py::isinstance<py::dict>(vars)) raise(PyExc_ValueError, "VELLOQUIN_VARS must hold a JSON object");
  for (auto item : py::reinterpret_borrow<py::dict>(vars)) {
    // The values may be secrets: the message names the variable only.
    if (!py::isinstance<py::str>(item.second))
      raise(PyExc_TypeError,
            "VELLOQUIN_VARS member " + py::cast<std::string>(py::repr(item.first)) + " must be a JSON string");
    env[item.first] = item.second;
  }
  for (const char* name : {"DBT_VERSION", "DIALECT"}) require_environment(logger, name);
}

void require_environment(py::handle logger, const char* name) {
  // Unset and empty alike: neither names anything the run could use.
  if (py::len(environ().attr("get")(name, "")) == 0) {
    std::string message = std::string(name) + " environment variable not set";
    logger.attr("error")(message);
    raise(PyExc_Exception, message);
  }
}

// From now on the process shows its unhandled errors with `secrets` redacted:
// the error that ends a CI command is printed after the command's own scope
// has ended.
void show_unhandled_errors_without(const std::vector<py::object>& secrets) {
  std::vector<std::string> kept;
  for (const py::object& secret : secrets)
    if (!secret.is_none()) kept.push_back(py::cast<std::string>(py::str(secret)));
  py::module_ sys = py::module_::import("sys");
  sys.attr("excepthook") = py::cpp_function([kept](py::object type, py::object value, py::object trace) {
    std::vector<py::object> held;
    for (const std::string& secret : kept) held.push_back(py::str(secret));
    cloud_api::SecretScope scope(held);
    py::str text = py::str("").attr("join")(
        py::module_::import("traceback").attr("format_exception")(type, value, trace));
    py::object err = py::module_::import("sys").attr("stderr");
    err.attr("write")(cloud_api::redact_secrets(text));
    err.attr("flush")();
  });
}

std::vector<py::object> ci_secrets(py::dict a) {
  return {a["github_token"], a["token"], cli_lib_logger::shipping_token()};
}

void with_secrets_hidden(const std::vector<py::object>& secrets, const std::function<void()>& body) {
  py::module_ sys = py::module_::import("sys");
  py::object original = sys.attr("argv");
  py::list hidden;
  for (py::handle item : original) {
    py::object shown = py::reinterpret_borrow<py::object>(item);
    if (py::isinstance<py::str>(shown))
      for (const py::object& secret : secrets) shown = cloud_api::redact(shown, secret);
    hidden.append(shown);
  }
  sys.attr("argv") = hidden;
  cloud_api::SecretScope scope(secrets);
  try {
    with_cleanup(body, [&] { sys.attr("argv") = original; });
  } catch (py::error_already_set&) {
    show_unhandled_errors_without(secrets);
    throw;
  }
}

// `error` for a record or for the end of the command: the caught exception
// itself, with its traceback (kept apart from it while caught).
py::object caught_error(const py::error_already_set& e) {
  py::object value = e.value();
  if (e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
  return value;
}

void log_exception(py::handle logger, const std::string& message, const py::error_already_set& e) {
  log_exception(logger, message, caught_error(e));
}

void log_exception(py::handle logger, const std::string& message, py::handle value) {
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(value.ptr());
  with_cleanup([&] { logger.attr("exception")(message); },
               [&] {
                 PyErr_SetHandledException(previous);
                 Py_XDECREF(previous);
               });
}

namespace quoted_replies {

// `data` of a GitHub error (the reply's decoded body) with its texts capped;
// `data` itself when nothing needed capping.
py::object capped_data(py::object data) {
  if (py::isinstance<py::bytes>(data)) data = data.attr("decode")("utf-8", "replace");
  py::ssize_t limit = py::cast<py::ssize_t>(import_module("velloquin.cloud.api").attr("MAX_QUOTED_REPLY"));
  if (py::isinstance<py::str>(data)) return py::len(data) > limit ? cloud_api::capped_text(data) : data;
  if (py::isinstance<py::dict>(data)) {
    // {"message": ..., "documentation_url": ...}, or {"data": <a body that is
    // not JSON>}: each text capped, the shape kept.
    py::dict capped;
    bool changed = false;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(data)) {
      py::object kept = py::reinterpret_borrow<py::object>(value);
      if (py::isinstance<py::str>(value) && py::len(value) > limit) {
        kept = cloud_api::capped_text(value);
        changed = true;
      }
      capped[key] = kept;
    }
    if (changed) data = capped;
  }
  py::str text = py::str(json_dumps(data));
  if (py::len(text) <= 2 * limit) return data;
  py::dict whole;
  whole["data"] = cloud_api::capped_text(text);
  return whole;
}

// PyGithub's errors quote GitHub's whole reply (an error page of megabytes, at
// times): the error as it is to be logged and raised, with the reply capped as
// every quoted reply is. Other errors are returned as they are.
py::object with_reply_capped(py::object error) {
  py::object github = import_module("sys").attr("modules").attr("get")("github");
  if (github.is_none() || !py::isinstance(error, github.attr("GithubException"))) return error;
  // The client puts the reply's body in `data`, and may put its "message" in `message` too.
  py::object data = error.attr("data");
  py::object capped = capped_data(data);
  py::object message = error.attr("message");
  py::object capped_message = message.is_none() ? message : capped_data(message);
  // A message that only repeats the reply's is quoted once, in the reply.
  if (!capped_message.is(message) && py::isinstance<py::dict>(data) &&
      py::reinterpret_borrow<py::dict>(data).attr("get")("message").equal(message))
    capped_message = py::none();
  if (capped.is(data) && capped_message.is(message)) return error;
  py::object replacement;
  try {
    replacement = py::type::of(error)(error.attr("status"), capped, error.attr("headers"), capped_message);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    return error;  // a subclass made otherwise: left as it is
  }
  for (const char* name : {"__traceback__", "__cause__", "__context__", "__suppress_context__"})
    replacement.attr(name) = error.attr(name);
  return replacement;
}

}  // namespace quoted_replies

void logged_on_failure(py::handle logger, const std::string& prefix, const std::function<void()>& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    py::object error = quoted_replies::with_reply_capped(caught_error(e));
    log_exception(logger, prefix + py::cast<std::string>(py::str(error)), error);
    if (error.is(e.value())) throw;
    raise_object(error);
  }
}

bool workflow_run_recorded(const char* function, py::handle org_id, py::handle token) {
  try {
    return truthy(globals(function)(py::arg("org") = org_id, py::arg("token") = token));
  } catch (py::error_already_set& e) {
    if (e.matches(import_module("requests").attr("exceptions").attr("Timeout"))) return false;
    throw;
  }
}

void setup_dbt_logged(py::handle logger) {
  py::object dialect = dialect_from_environment();
  py::object version = version_from_environment();
  auto [err, out] = unpack<2>(globals("setup_dbt")(py::arg("dialect") = dialect, py::arg("version") = version));
  logger.attr("info")(err);
  logger.attr("info")(out);
}

py::object dialect_from_environment() { return globals("DBTDialect")(environ()["DIALECT"]); }
py::object version_from_environment() { return globals("DBTVersion")(environ()["DBT_VERSION"]); }

// ---------------------------------------------------------------------------
// refresh

namespace refresh_steps {

// Logs the outcome of one dbt step of the refresh; a failed step raises
// "dbt <step> failed" after its records. Its standard error is logged at
// `error_level`.
void report_dbt_step(py::handle logger, py::handle result, const std::string& step, const char* error_level) {
  auto [out, err, success] = unpack<3>(result);
  if (truthy(success)) {
    logger.attr("info")("✅ dbt " + step + " successful");
    logger.attr("info")(out);
    return;
  }
  logger.attr("error")("❌ dbt " + step + " failed");
  logger.attr("info")(out);
  logger.attr(error_level)(err);
  raise(PyExc_Exception, "dbt " + step + " failed");
}

// The guarded part: everything after the workflow-run record.
void refresh_artifacts(py::handle logger, py::object org_id, py::object token) {
  prepare_ci_environment(logger);
  py::object env = environ();
  py::object info = logger.attr("info");

  // The target directory is a bare name: it lies in the working directory,
  // whatever the project root.
  py::object dbt_project = globals("DBTProject")(
      py::arg("dbt_root_path") = env.attr("get")("DBT_ROOT_PATH", "."), py::arg("target_path") = "velloquin-target",
      py::arg("dialect") = dialect_from_environment(), py::arg("version") = version_from_environment(),
      py::arg("manifest_req") = false, py::arg("catalog_req") = false);

  info("[dbt] setting up dbt...");
  setup_dbt_logged(logger);

  info("Running dbt deps...");
  py::list deps;
  deps.append("deps");
  report_dbt_step(logger, dbt_project.attr("run_dbt_command")(deps), "deps", "info");
  report_dbt_step(logger, dbt_project.attr("dbt_parse")(), "parse", "error");

  py::object ref = env.attr("get")("GITHUB_REF");
  if (!truthy(ref)) ref = py::str("unknown");
  py::object resp = globals("save_artifacts")(py::arg("org") = org_id, py::arg("ref") = ref,
                                              py::arg("dbt_project") = dbt_project, py::arg("token") = token);
  // The reply is the service's: should it ever echo the token, the record does not.
  info(cloud_api::capped_text(cloud_api::redact(globals("json").attr("dumps")(resp, py::arg("indent") = 2), token)));
}

}  // namespace refresh_steps

py::object refresh(py::dict a) {
  py::object org_id = a["org_id"];
  py::object token = a["token"];
  py::object logger = globals("Logger")(py::arg("org") = org_id);
  with_secrets_hidden(ci_secrets(a), [&] {
    if (!workflow_run_recorded("create_refresh_artifacts_workflow_run", org_id, token))
      logger.attr("error")("Failed to create refresh artifacts workflow run");
    logged_on_failure(logger, "Refresh Failed: ", [&] { refresh_steps::refresh_artifacts(logger, org_id, token); });
  });
  return py::none();
}

}  // namespace vq::cli_main
