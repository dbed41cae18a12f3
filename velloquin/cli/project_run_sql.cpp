// DBTProject.generate_run_sql_files: dbt writes a node's run SQL only while it
// runs the node, so each node gets a real "run" in a child process that is
// stopped as soon as the file is there.
//
// The children are started fresh ("spawn"), not forked: a forked child inherits
// the warehouse clients of in-process dbt runs made before (DuckDB's among them),
// and using or closing those in the child crashes it.
#include "velloquin/cli/project.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::project_run_sql {
namespace py = pybind11;

// What one child does: the project arrives without dbt's parsed manifest (it is
// not part of a pickled project), so it is handed over beside it, and the run
// starts from it instead of parsing again.
//
// All of it comes through the file `payload` that the parent wrote, not through
// the pipe of the process start: the start then writes only a few hundred bytes
// to the child, which the pipe takes even when the child dies before it reads
// them (an interpreter that cannot start, say). With the project in the pipe,
// the parent waited forever for such a child.
py::object run_in_child(py::dict a) {
  py::object f = builtin("open")(a["payload"], "rb");
  py::dict work = with_context(f, [&] { return py::dict(import_module("pickle").attr("load")(f)); });
  py::object project = work["project"];
  if (!work["manifest_obj"].is_none()) project.attr("manifest_obj") = work["manifest_obj"];
  project.attr("run_dbt_command")(work["command"], py::arg("write_json") = work["write_json"],
                                  py::arg("dbt_cache") = work["dbt_cache"], py::arg("use_manifest_obj") = true);
  return py::none();
}

// How dbt's parsed manifest travels to a child: its public fields, set on a
// fresh manifest when it is loaded. dbt's own reduction passes every field by
// position and has fallen out of step with the class (fields added since are
// missing from it), so a manifest rebuilt from it has its lookups in the wrong
// places and every source() in the child failed. The lookups are left out:
// they are caches, rebuilt from the fields on first use.
py::object reduce_manifest(py::handle manifest) {
  py::dict state;
  for (py::handle field : import_module("dataclasses").attr("fields")(manifest)) {
    py::str name(field.attr("name"));
    if (!truthy(name.attr("startswith")("_"))) state[name] = manifest.attr(name);
  }
  return py::make_tuple(py::type::of(manifest), py::tuple(), state);
}

// `work` pickled as a process start would pickle it, into a new file only the
// tool's user can read; returns its path.
py::object write_payload(py::handle work, py::handle manifest_obj) {
  py::module_ os = import_module("os");
  auto [fd, path] = unpack<2>(import_module("tempfile").attr("mkstemp")(py::arg("prefix") = "velloquin-run-sql-",
                                                                         py::arg("suffix") = ".pickle"));
  try {
    py::object f = os.attr("fdopen")(fd, "wb");
    with_context(f, [&] {
      py::object pickler = import_module("multiprocessing.reduction").attr("ForkingPickler")(f);
      if (!manifest_obj.is_none()) pickler.attr("dispatch_table")[py::type::of(manifest_obj)] =
          py::cpp_function(&reduce_manifest);
      pickler.attr("dump")(work);
    });
  } catch (...) {
    os.attr("unlink")(path);
    throw;
  }
  return path;
}

// dbt-duckdb keeps a database open in the process after an in-process dbt run
// (its connections are kept open by default), and DuckDB lets only one process
// at a time open a database file: the children could not open it. dbt's
// connections are closed and DuckDB's database with them; the next dbt run of
// this process opens it again. Nothing is done where no DuckDB run was made.
void release_duckdb() {
  py::object loaded = import_module("sys").attr("modules").attr("get")("dbt.adapters.duckdb.connections");
  if (loaded.is_none()) return;
  import_module("dbt.adapters.factory").attr("cleanup_connections")();
  py::object manager = loaded.attr("DuckDBConnectionManager");
  with_context(manager.attr("_LOCK"), [&] {
    py::object env = manager.attr("_ENV");
    if (!env.is_none() && py::hasattr(env, "close")) env.attr("close")();
    manager.attr("close_all_connections")();
  });
}

// The child's entry, a function of the project's module so that it pickles by name.
const char* kChildEntry = "_run_sql_child";

// Stop a child that is still running and reap it, so that no dbt run of an
// earlier node goes on writing into the target directory beside the next one.
void stop(py::handle process, py::handle time_limit) {
  if (!truthy(process.attr("is_alive")())) {
    process.attr("join")();
    return;
  }
  process.attr("terminate")();
  process.attr("join")(py::arg("timeout") = time_limit);
  if (truthy(process.attr("is_alive")())) {
    process.attr("kill")();
    process.attr("join")();
  }
}

py::object generate_run_sql_files(py::dict a) {
  py::object self = a["self"];
  py::object os_path = import_module("os").attr("path");
  py::object time_limit = a["time_limit"];
  py::object time_increment = a["time_increment"];

  self.attr("mount_manifest")(py::arg("force_run") = true);
  py::list command;
  command.append(py::str("run"));
  if (truthy(a["prevent_recursion"])) command.append(py::str("-f"));

  py::object node_ids = a["node_ids"];
  if (truthy(node_ids))
    node_ids = self.attr("get_node_list")(node_ids, a["predecessor_depth"], a["successor_depth"]);
  else
    node_ids = py::list(self.attr("manifest")["nodes"].attr("keys")());

  if (py::object(self.attr("dialect")).equal(py::str("duckdb"))) release_duckdb();
  py::dict outcomes;
  for (auto node : node_ids) {
    py::object node_id = py::reinterpret_borrow<py::object>(node);
    py::object sql_path = self.attr("get_compiled_sql_path")(node_id, py::arg("get_run_sql") = true);
    // A node the manifest does not know has no file to wait for.
    if (sql_path.is_none()) {
      outcomes[node_id] = py::bool_(false);
      continue;
    }
    // Only a file written by this run counts.
    if (truthy(os_path.attr("exists")(sql_path))) import_module("os").attr("remove")(sql_path);

    // A list of its own: py::list(command) would share `command`, and each
    // node's run would also select every node before it.
    py::list command_it = command.attr("copy")();
    command_it.append(py::str("-s"));
    command_it.append(vq::project::selection_name(node_id));
    py::dict work;
    work["project"] = self;
    work["manifest_obj"] = py::getattr(self, "manifest_obj", py::none());
    work["command"] = command_it;
    work["write_json"] = a["write_json"];
    work["dbt_cache"] = a["dbt_cache"];
    py::object payload = write_payload(work, work["manifest_obj"]);
    py::dict kwargs;
    kwargs["payload"] = payload;
    py::object entry = vq::project::globals(kChildEntry);
    py::object process = import_module("multiprocessing").attr("get_context")("spawn").attr("Process")(
        py::arg("target") = entry, py::arg("kwargs") = kwargs);
    bool started = false;
    outcomes[node_id] = with_cleanup(
        [&]() -> py::object {
          vq::cli_utils_files_and_directories::starting_processes_from(self.attr("dbt_root_path"),
                                                                       [&] { return process.attr("start")(); });
          started = true;
          process.attr("join")(py::arg("timeout") = time_limit);
          py::object time_count = py::int_(0);
          while (true) {
            if (truthy(os_path.attr("exists")(sql_path))) return py::bool_(true);
            // Python's own operators: the counter starts as an int and grows by a float.
            if (time_count > time_limit || !truthy(process.attr("is_alive")())) return py::bool_(false);
            time_count = time_count + time_increment;
            import_module("time").attr("sleep")(time_increment);
          }
        },
        [&] {
          // Whatever ends the wait, the child is stopped and its payload goes.
          if (started) stop(process, time_limit);
          import_module("os").attr("unlink")(payload);
        });
  }

  if (truthy(a["update_manifest"])) self.attr("mount_manifest")(py::arg("force_read") = true);
  bool all_true = truthy(builtin("all")(outcomes.attr("values")()));
  return py::make_tuple(import_module("json").attr("dumps")(outcomes), py::str(""), py::bool_(all_true));
}

}  // namespace vq::project_run_sql

namespace vq::project {

void add_run_sql_methods(pybind11::object cls) {
  namespace py = pybind11;
  const Typing& t = typing();
  py::object opt_list = t.Optional[t.List[t.str]];
  py::object opt_int = t.Optional[t.int_];
  py::object tuple_result = t.Tuple[py::make_tuple(t.str, t.str, t.bool_)];
  py::object fn = def_method(
      cls, "generate_run_sql_files", &vq::project_run_sql::generate_run_sql_files,
      {ann("node_ids", opt_list, py::none()), ann("write_json", t.bool_, py::bool_(true)),
       ann("dbt_cache", t.bool_, py::bool_(false)), ann("predecessor_depth", opt_int, py::int_(0)),
       ann("successor_depth", opt_int, py::int_(0)), arg("update_manifest", py::bool_(false)),
       arg("prevent_recursion", py::bool_(false)), arg("time_limit", py::int_(10)),
       arg("time_increment", py::float_(0.1))});
  set_return_annotation(fn, tuple_result);
  make_bound_function(globals.module(), vq::project_run_sql::kChildEntry, &vq::project_run_sql::run_in_child,
                      {arg("payload")});
}

}  // namespace vq::project
