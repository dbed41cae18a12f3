// The command module `velloquin.cli.main` spreads over a few files: main.cpp
// declares the application and its commands and holds the project commands'
// bodies; the bodies of the other commands live in main_<concern>.cpp beside it.
// This header is what they share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "extension/idioms.hpp"

namespace vq::cli_main {
namespace py = pybind11;

// The module's namespace at call time: command bodies reach DBTProject,
// get_lineage, ... through it, so that replacing one of those names in
// `velloquin.cli.main` reaches the command.
inline constexpr Globals globals{"velloquin.cli.main"};

// A CommandResult: {"success", "stdout", "stderr"}, keys in this order.
py::dict command_result(py::handle success, py::handle out, py::handle err);

// The error form of a caught exception: {"success": false, "stdout": "", "stderr": str(error)}.
py::dict error_result(const py::error_already_set& e);

// Print `result` as the command's one JSON line.
void print_result(py::handle result);

// What a command's guard covers beyond its body: the encoding of the result
// line, and its printing too.
enum class Guarded { body, encoding, encoding_and_printing };

// The commands that catch errors: run `body` and print the result it returns
// as one JSON line; an error that `except Exception:` catches in what the guard
// covers prints the error form instead. Interrupts and exits pass on.
void print_guarded(const std::function<py::object()>& body, Guarded covers = Guarded::body);

// The project a command works on, built from the four project options of the
// bound arguments `a` ("project_dir", "target_dir", "dialect", "version") and
// any further constructor keywords. When it cannot be built (no such
// directory, no dbt_project.yml in it unless `dbt_project` is false, a target
// directory that is a file, an artifact that is not valid JSON, ...) the
// command's error line is printed instead and the result is a null object:
// the command then returns.
py::object build_project(py::dict a, py::dict extra = py::dict(), bool dbt_project = true);

// Runs a command that prints one JSON line (`command` sets `proj` once it has
// built the project) so that SIGINT, SIGTERM or SIGHUP cancels it: the command
// unwinds through its clean-ups, the workers of its pool end, the temporary
// files of its macro runs go, and it prints {"success": false, "stdout": "",
// "stderr": "Interrupted by <signal>: ..."}; then it ends with status 130 on
// SIGINT, or killed by the signal itself. A signal that comes once the result
// is made (result_made(), which raises the interrupt when one came before)
// lets the command print it and end as usual. Defined in main_preview.cpp.
void run_cancellable(const std::function<void(py::object& proj)>& command);
void result_made();

// ---------------------------------------------------------------------------
// What the CI commands (`ci`, `refresh`) share; defined in main_refresh.cpp.

// The first steps of their guarded block: the members of the JSON object in
// VELLOQUIN_VARS ("{}" when absent) are copied into the process environment,
// in order; then DBT_VERSION and DIALECT must be set (a missing one is a
// KeyError) and not empty (an empty one is logged through `logger` and raised).
void prepare_ci_environment(py::handle logger);
// The variable `name` set and not empty, else logged and raised as
// "<name> environment variable not set".
void require_environment(py::handle logger, const char* name);

// The DBTDialect and DBTVersion members of DIALECT and DBT_VERSION, looked up
// in the process environment at each call.
py::object dialect_from_environment();
py::object version_from_environment();

// Records the command's workflow run with the cloud service through the
// workflow function `function` of the command module. The record is
// bookkeeping: a service that refuses it, or is too slow to answer, makes it
// false (the workflow function has logged why); only a service that cannot be
// reached at all raises.
bool workflow_run_recorded(const char* function, py::handle org_id, py::handle token);

// Installs dbt and the adapter of DIALECT at DBT_VERSION with setup_dbt, then
// logs the installer's error text and its message (two records, at INFO).
void setup_dbt_logged(py::handle logger);

// The secrets of a CI command whose bound arguments are `a`: its GitHub token,
// its cloud token, and the source token its log records are shipped with.
std::vector<py::object> ci_secrets(py::dict a);

// Runs `body` with every non-empty secret hidden from what leaves the process:
// replaced by "***" in sys.argv (an in-process dbt run records the
// interpreter's arguments in run_results.json and dbt's log, and the CI
// commands take their tokens on the command line); redacted from every log
// record, check-run output and comment while `body` runs; and, when an error
// ends `body`, from the traceback that the process ends with.
void with_secrets_hidden(const std::vector<py::object>& secrets, const std::function<void()>& body);

// `logger.exception(message)` as a Python `except` block would call it: with
// `e` as the exception being handled, so that the record carries its traceback.
void log_exception(py::handle logger, const std::string& message, const py::error_already_set& e);
// The same for an exception object that carries its traceback.
void log_exception(py::handle logger, const std::string& message, py::handle error);

// Runs `body`; an error that `except Exception:` catches is logged with
// `log_exception` as `prefix` followed by the error's text, then raised again;
// an error of the GitHub client that quotes a long reply is logged and raised
// with the reply capped (see velloquin.cloud.api's MAX_QUOTED_REPLY).
void logged_on_failure(py::handle logger, const std::string& prefix, const std::function<void()>& body);

// ---------------------------------------------------------------------------
// Command bodies defined in main_<concern>.cpp

py::object refresh(py::dict a);  // main_refresh.cpp
py::object ci(py::dict a);       // main_ci.cpp
py::object slim_ci(py::dict a);  // main_ci.cpp
py::object lineage(py::dict a);  // main_lineage.cpp
py::object describe(py::dict a);  // main_preview.cpp
py::object preview(py::dict a);   // main_preview.cpp
py::object validate(py::dict a);  // main_preview.cpp

}  // namespace vq::cli_main
