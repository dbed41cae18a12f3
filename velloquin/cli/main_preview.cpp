// The describe, preview and validate commands: one batch of the preview,
// validation and cost functions over the given nodes, printed as one JSON line.
#include "velloquin/cli/main.hpp"

#include <signal.h>

#include <cstdint>

#include "velloquin/cli/dbt/macros.hpp"

namespace vq::cli_main {
namespace py = pybind11;

// ---------------------------------------------------------------------------
// Cancelling a command

namespace cancelling {

// The state of the cancellable command in progress.
struct Cancel {
  int signal = 0;         // the first signal received, 0 while none came
  bool finished = false;  // the result is made: it is printed whatever comes
};
Cancel cancel;

// Ends the worker processes of a batch pool: SIGTERM, which each worker
// handles by removing its temporary files and ending at once.
void end_pool_workers() {
  if (!import_module("sys").attr("modules").contains("multiprocessing")) return;
  py::module_ os_module = os();
  for (py::handle child : import_module("multiprocessing").attr("active_children")()) {
    try {
      os_module.attr("kill")(child.attr("pid"), SIGTERM);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
  }
}

// The handler of SIGINT, SIGTERM and SIGHUP: the first one interrupts the
// command (a KeyboardInterrupt that unwinds it through every clean-up on the
// way), once the workers of its pool are told to end; later ones let that
// clean-up finish. Once the result is made it is printed, and the signal only noted.
void on_cancel(py::object signum, py::object) {
  if (cancel.signal != 0) return;
  cancel.signal = signum.cast<int>();
  if (cancel.finished) return;
  end_pool_workers();
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

}  // namespace cancelling

void run_cancellable(const std::function<void(py::object& proj)>& command) {
  py::module_ signal = import_module("signal");
  py::module_ threading = import_module("threading");
  cancelling::cancel = cancelling::Cancel{};
  py::dict previous;
  // Handlers can be set only on the main thread; a signal the caller has the
  // tool ignore (nohup, a background job) stays ignored.
  if (threading.attr("current_thread")().is(threading.attr("main_thread")())) {
    py::cpp_function handler(&cancelling::on_cancel);
    for (const char* name : {"SIGINT", "SIGTERM", "SIGHUP"}) {
      py::object signum = signal.attr(name);
      py::object current = signal.attr("getsignal")(signum);
      if (current.is(signal.attr("SIG_IGN")) || current.is_none()) continue;
      previous[signum] = signal.attr("signal")(signum, handler);
    }
  }
  auto restore = [&] {
    for (auto [signum, handler] : previous) signal.attr("signal")(signum, handler);
  };
  py::object proj = py::none();
  try {
    command(proj);
    restore();
    return;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) {
      restore();
      throw;
    }
    cancelling::cancel.finished = true;
  }
  // Interrupted; the interrupt, and what its traceback held on to, are gone.
  if (proj && !proj.is_none()) vq::cli_dbt_macros::remove_leftovers(proj);
  restore();
  int signum = cancelling::cancel.signal != 0 ? cancelling::cancel.signal : SIGINT;
  py::object name = signal.attr("Signals")(signum).attr("name");
  print_result(command_result(py::bool_(false), py::str(""),
                              py::str("Interrupted by {}: the command was cancelled.").format(name)));
  // Ends as a program ends on these signals: an interrupt with status 130, as
  // the command line does on one; the others by the signal itself, once what
  // the pool left is collected (ended by the signal, the process does not
  // finalise, and its semaphores would stay for the resource tracker to report).
  if (signum == SIGINT) raise_object(builtin("SystemExit")(130));
  import_module("gc").attr("collect")();
  py::module_ sys = import_module("sys");
  sys.attr("stdout").attr("flush")();
  sys.attr("stderr").attr("flush")();
  signal.attr("signal")(signum, signal.attr("SIG_DFL"));
  signal.attr("raise_signal")(signum);
}

// An interrupt that something on the way caught and did not pass on (a client
// library that cancels its query on one and reports the query's failure
// instead) still cancels the command: its result is not printed as made.
void result_made() {
  if (cancelling::cancel.signal != 0 && !cancelling::cancel.finished) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  cancelling::cancel.finished = true;
}

// The batch result with a dbt error that came back on standard output moved
// into "stderr".
py::object adjusted_batch_result(py::handle result) {
  return globals("DBTError").attr("adj_dbt_output")(py::arg("success") = result["success"],
                                                    py::arg("stdout") = result["stdout"],
                                                    py::arg("stderr") = result["stderr"]);
}

// One node needs no manifest before the batch compiles it; several (the model
// graph), or no compile at all, do.
py::bool_ manifest_required(py::dict a) {
  return py::bool_(!truthy(a["recompile"]) || py::len(a["node_id"]) > 1);
}

py::object describe(py::dict a) {
  // Imported at each run, so that loading the command module does not load it.
  py::object describe_parallel = py::module_::import("velloquin.cli.preview.describe").attr("describe_parallel");
  py::dict extra;
  extra["deferral_target_path"] = a["deferral_target_dir"];
  run_cancellable([&](py::object& proj) {
    proj = build_project(a, extra);
    if (!proj) return;
    print_guarded([&]() -> py::object {
      py::object result = adjusted_batch_result(describe_parallel(
          proj, a["node_id"], py::arg("update") = a["update"],
          py::arg("defer") = py::bool_(truthy(a["deferral_target_dir"]))));
      result_made();
      return result;
    }, Guarded::encoding_and_printing);
  });
  return py::none();
}

// A row limit the warehouses take: LIMIT is a 64-bit count that is never
// negative. None when `limit` is one, else why not.
py::object limit_refusal(py::handle limit) {
  if (limit.is_none()) return py::none();
  py::int_ value = py::reinterpret_borrow<py::int_>(limit);
  if (value >= py::int_(0) && value <= py::int_(INT64_MAX)) return py::none();
  return py::str("--limit must be a number of rows from 0 to {}, not {}").format(INT64_MAX, value);
}

py::object preview(py::dict a) {
  // Refused before anything runs: no project is read, nothing reaches dbt.
  py::object refusal = limit_refusal(a["limit"]);
  if (!refusal.is_none()) {
    print_result(command_result(py::bool_(false), py::str(""), refusal));
    return py::none();
  }
  py::dict extra;
  extra["deferral_target_path"] = a["deferral_target_dir"];
  extra["manifest_req"] = manifest_required(a);
  run_cancellable([&](py::object& proj) {
    proj = build_project(a, extra);
    if (!proj) return;
    print_guarded([&]() -> py::object {
      py::object result = adjusted_batch_result(globals("query_preview_parallel")(
          proj, a["node_id"], py::arg("limit") = a["limit"], py::arg("recompile") = a["recompile"],
          py::arg("defer") = py::bool_(truthy(a["deferral_target_dir"]))));
      result_made();
      return result;
    }, Guarded::encoding_and_printing);
  });
  return py::none();
}

py::object validate(py::dict a) {
  py::dict extra;
  extra["deferral_target_path"] = a["deferral_target_dir"];
  extra["manifest_req"] = manifest_required(a);
  extra["catalog_req"] = py::bool_(!truthy(a["only_check_database"]));
  run_cancellable([&](py::object& proj) {
    proj = build_project(a, extra);
    if (!proj) return;
    print_guarded([&]() -> py::object {
      py::object result = adjusted_batch_result(globals("get_validation_parallel")(
          proj, a["node_id"], py::arg("recompile") = a["recompile"],
          py::arg("only_check_database") = a["only_check_database"],
          py::arg("defer") = py::bool_(truthy(a["deferral_target_dir"]))));
      result_made();
      return result;
    }, Guarded::encoding_and_printing);
  });
  return py::none();
}

}  // namespace vq::cli_main
