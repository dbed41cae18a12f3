// What the batches of preview, validation and describe share: their per-model
// record classes and the worker pool that runs per-model tasks.
//
// A batch runs its tasks in the calling process (one model, or DuckDB, whose
// database file one process holds at a time) or in a pool of worker processes
// started with "spawn": each worker is a fresh interpreter that gets its own
// copy of the project and loads the task by its module and name, so a task is
// always a module-level function.
//
// Before the workers get their tasks, the calling process does everything that
// would make a worker write into the project's target directory (parsing the
// project, compiling a model whose compiled file is missing): workers share
// that directory and must only read it. Models that cannot be handed over
// ready get their record in the calling process. dbt's parsed manifest goes to
// the workers with the project, so that their dbt runs do not parse the
// project again (see manifest_for_workers and Pool).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cli/dbt/macros.hpp"
#include "velloquin/cli/preview/node_messages.hpp"
#include "velloquin/cli/preview/statements.hpp"
#include "velloquin/cli/project.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::preview_batch {
namespace py = pybind11;

// A plain per-model record class `name` of module `m` (no base class, so its
// instances pickle by reference to the class and their attribute dictionary):
// its constructor takes `fields` in order and stores them unchanged; `to_dict`
// gives them in the same order, with "errors" as the list of the error
// records' maps (an empty list when it is None).
inline py::object make_record_class(py::module_& m, const char* name, const std::vector<std::string>& fields,
                                    py::dict annotations) {
  py::dict body;
  body["__module__"] = m.attr("__name__");
  body["__qualname__"] = name;
  body["__annotations__"] = annotations;
  py::object cls = builtin("type")(name, py::tuple(), body);
  std::vector<Param> params;
  for (const auto& field : fields) params.push_back(arg(field));
  def_method(
      cls, "__init__",
      [fields](py::dict a) -> py::object {
        py::object self = a["self"];
        for (const auto& field : fields) self.attr(field.c_str()) = a[field.c_str()];
        return py::none();
      },
      params);
  py::object to_dict = def_method(
      cls, "to_dict",
      [fields](py::dict a) -> py::object {
        py::object self = a["self"];
        py::dict out;
        for (const auto& field : fields) {
          py::object value = self.attr(field.c_str());
          if (field == "errors") {
            py::list maps;
            if (!value.is_none())
              for (py::handle error : value) maps.append(error.attr("to_dict")());
            value = maps;
          }
          out[field.c_str()] = value;
        }
        return out;
      },
      {});
  const Typing& t = typing();
  set_return_annotation(to_dict, t.Dict[py::make_tuple(t.str, t.Any)]);
  m.attr(name) = cls;
  return cls;
}

// task(proj, *item) for each item, one after another, in this process.
inline py::list run_here(py::handle proj, py::handle task, py::handle items) {
  py::list results;
  for (py::handle item : items) results.append(task(proj, *py::reinterpret_borrow<py::tuple>(item)));
  return results;
}

// dbt's parsed manifest object of the project, pickled here once for all the
// workers: the one the project holds, else one parsed now without writing any
// artifact. Every run of a temporary macro would otherwise have dbt parse the
// whole project again to find the new file (most of the run's time on a large
// project) and rewrite dbt's partial-parse state in the shared target directory
// from several workers at once. None without an in-process dbt or when the parse
// fails: the workers' runs then parse as they would alone.
inline py::object manifest_for_workers(py::handle proj) {
  if (!truthy(proj.attr("dbt1_5"))) return py::none();
  py::object manifest = py::getattr(proj, "manifest_obj", py::none());
  if (manifest.is_none()) {
    py::list parse;
    parse.append(py::str("parse"));
    py::object command = proj.attr("generate_run_dbt_command")(parse);
    py::object parsed = with_context(import_module("velloquin.cli.utils.functions").attr("suppress_stdout")(),
                                     [&] { return proj.attr("dbt_runner")(command); });
    if (!truthy(parsed[py::int_(2)])) return py::none();
    manifest = parsed[py::int_(3)];
  }
  py::module_ pickle = import_module("pickle");
  return pickle.attr("dumps")(manifest, pickle.attr("HIGHEST_PROTOCOL"));
}

// A worker ends without tearing its interpreter down: freeing dbt's modules
// and objects takes a second or more, and the calling process waits for every
// worker to end before its batch returns. It runs as the worker's first exit
// handler, when the worker has delivered its results and multiprocessing has
// done its own clean-up; dbt has closed its connections at the end of each run.
// Only ever in a process that multiprocessing started: a calling process ends
// as usual. Returns whether this is such a worker. Such a worker also ends
// with the calling process, and at once when that one cancels the batch.
inline bool end_worker_at_exit() {
  py::object parent = import_module("multiprocessing").attr("parent_process")();
  if (parent.is_none()) return false;
  static bool registered = false;
  if (registered) return true;
  registered = true;
  vq::cli_dbt_macros::end_worker_with_parent(parent.attr("pid").cast<long>());
  py::module_ sys = py::module_::import("sys");
  import_module("atexit").attr("register")(py::cpp_function([sys] {
    for (const char* stream : {"stdout", "stderr"}) {
      py::object s = sys.attr(stream);
      if (!s.is_none()) s.attr("flush")();
    }
    if (sys.attr("modules").contains("logging")) import_module("logging").attr("shutdown")();
    import_module("os").attr("_exit")(0);
  }));
  return true;
}

// What a worker does as soon as it has started (an apply task of its own, the
// pool's first): it loads dbt, while the calling process still prepares what
// the workers get with the map (see Pool).
inline py::object load_dbt(py::dict) {
  if (end_worker_at_exit()) import_module("dbt.cli.main");
  return py::none();
}

// A worker's step before its first task of the map (the map's worker_init):
// its empty project, the pool's shared object, takes the state of the calling
// process's project; with a manifest pickled by manifest_for_workers, it also
// takes that manifest object, and the worker's macro runs start from it.
inline py::object start_worker(py::dict a) {
  py::module_ pickle = import_module("pickle");
  py::object proj = a["proj"];
  proj.attr("__dict__").attr("update")(pickle.attr("loads")(a["project"]).attr("__dict__"));
  if (!end_worker_at_exit()) return py::none();
  if (!a["manifest"].is_none()) {
    proj.attr("manifest_obj") = pickle.attr("loads")(a["manifest"]);
    vq::cli_dbt_macros::start_runs_from_manifest();
  }
  return py::none();
}

// The worker pool of a batch of several models (not on DuckDB): spawned
// workers, as many as the batch has models up to proj.max_threads, started as
// soon as the batch begins, so that their start overlaps what the calling
// process prepares before it hands the work over with `map` (the compile step,
// the models' SQL, the parse for the workers). Each worker loads dbt at once.
//
// The workers start with an empty copy of the project as the pool's shared
// object and receive the project itself with the map (start_worker): the
// project as it is once prepared. And mpire writes each worker's start-up data
// through a pipe that takes only 64 KiB before the worker reads it, which it
// does only once it has imported mpire: a project with its loaded manifest in
// that data would make the workers start one after another.
class Pool {
 public:
  explicit Pool(py::object pool) : pool_(std::move(pool)) {}

  // task(proj, *item) for each item, in the workers; the results in item order.
  // When the tasks run temporary macros through dbt, the workers get dbt's
  // parsed manifest with the project.
  py::list map(py::handle proj, py::handle task, py::handle items, bool runs_macros) const {
    py::module_ pickle = import_module("pickle");
    py::object project = pickle.attr("dumps")(proj, pickle.attr("HIGHEST_PROTOCOL"));
    py::object manifest = runs_macros ? manifest_for_workers(proj) : py::none();
    py::object init = import_module("functools").attr("partial")(
        import_module("velloquin.cli.preview.query").attr("_start_worker"), project, manifest);
    // mpire warns that a worker_init given to workers that already run does not
    // run again in them; here it has never run in them, and runs before their
    // first task of the map.
    py::module_ warnings = import_module("warnings");
    return with_context(warnings.attr("catch_warnings")(), [&] {
      warnings.attr("filterwarnings")("ignore", py::arg("message") = "You're changing either the worker_init",
                                      py::arg("category") = builtin("RuntimeWarning"));
      return py::list(pool_.attr("map")(task, items, py::arg("worker_init") = init));
    });
  }

 private:
  py::object pool_;
};

inline bool is_dialect(py::handle proj, const char* name) {
  return py::object(proj.attr("dialect")).equal(py::str(name));
}

// body(pool) with the batch's pool, which ends when body returns or fails; or
// body(nullptr) when the batch runs in the calling process: one model (or
// none), or DuckDB, whose database file one process holds at a time.
//
// Temporary files that killed runs left in the project go first: dbt's compile
// and parse would read a macro file that a killed run left half written.
template <class Body>
py::object with_batch_pool(py::handle proj, py::handle node_ids, Body body) {
  vq::cli_dbt_macros::remove_orphans(proj);
  if (py::len(node_ids) < 2 || is_dialect(proj, "duckdb")) return body(static_cast<const Pool*>(nullptr));
  // The pool's processes (its workers, and those mpire starts to drain its
  // queues) start in the project root when the working directory was removed.
  return cli_utils_files_and_directories::starting_processes_from(proj.attr("dbt_root_path"), [&]() -> py::object {
    py::object processes = builtin("min")(py::len(node_ids), proj.attr("max_threads"));
    py::object empty = import_module("copy").attr("copy")(proj);
    empty.attr("__dict__").attr("clear")();
    py::object pool = import_module("mpire").attr("WorkerPool")(
        py::arg("n_jobs") = processes, py::arg("shared_objects") = empty, py::arg("start_method") = "spawn");
    return with_context(pool, [&] {
      // One apply task per worker, which starts them: mpire hands these out in
      // turn before any result is back, and each worker takes its tasks in order.
      py::object load_dbt = import_module("velloquin.cli.preview.query").attr("_load_dbt");
      for (py::ssize_t i = 0, n = processes.cast<py::ssize_t>(); i < n; ++i) pool.attr("apply_async")(load_dbt);
      const Pool started(pool);
      // Workers that got no map (the batch failed or had nothing to hand over)
      // are told to end once they have loaded dbt: ended from outside, by the
      // pool's exit, they would take seconds (mpire drains each queue through a
      // process of its own). After a map they have ended already.
      py::object result;
      try {
        result = body(&started);
      } catch (py::error_already_set& e) {
        if (caught_by_except_exception(e)) pool.attr("stop_and_join")();
        throw;
      }
      pool.attr("stop_and_join")();
      return result;
    });
  });
}

// Whether a worker's record failed on another worker's temporary macro: a dbt
// run that parses the project (in a worker that got no parsed manifest) reads
// every macro file of the project, and the macro runner puts each run's
// temporary macro there, so a run that lists another run's macro and reads it
// just after that run has removed it fails on a file that was never its own.
inline bool lost_another_runs_macro(py::handle record) {
  py::object errors = record.attr("errors");
  if (errors.is_none()) return false;
  for (py::handle error : errors) {
    py::object msg = error.attr("msg");
    if (py::isinstance<py::str>(msg) && truthy(msg.attr("__contains__")("No such file or directory")) &&
        truthy(msg.attr("__contains__")(".velloquin.sql")))
      return true;
  }
  return false;
}

// A batch about to go to the pool: the records the calling process already
// made, and the items left for the workers with their positions.
class PoolBatch {
 public:
  explicit PoolBatch(py::ssize_t size) : results_(size) {
    for (py::ssize_t i = 0; i < size; ++i) results_[i] = py::none();
  }
  void done(py::ssize_t position, py::object record) { results_[position] = std::move(record); }
  void hand_over(py::ssize_t position, py::object item) {
    positions_.push_back(position);
    pending_.append(std::move(item));
  }
  // Runs what was handed over and gives every record in item order. A model
  // that failed only because another worker's run removed its macro is run
  // again here, once the pool has ended and no other run can interfere.
  py::list finish(const Pool& pool, py::handle proj, py::handle task, bool runs_macros) {
    if (!positions_.empty()) {
      py::list made = pool.map(proj, task, pending_, runs_macros);
      for (std::size_t k = 0; k < positions_.size(); ++k) {
        py::object record = made[k];
        if (lost_another_runs_macro(record))
          record = task(proj, *py::reinterpret_borrow<py::tuple>(pending_[k]));
        results_[positions_[k]] = record;
      }
    }
    return results_;
  }

 private:
  py::list results_;
  py::list pending_;
  std::vector<py::ssize_t> positions_;
};

// The batch result: {"success": true, "stdout": each record's to_dict(), "stderr": ""}.
inline py::dict described(py::handle records) {
  py::list maps;
  for (py::handle record : records) maps.append(record.attr("to_dict")());
  py::dict out;
  out["success"] = py::bool_(true);
  out["stdout"] = maps;
  out["stderr"] = py::str("");
  return out;
}

// The compile step before a batch, when `recompile` or `defer` asks for it:
// None when it ran well (or did not run), else the batch result of its
// failure, with its output and error texts. Ids that no node can have stay
// out of dbt's selection (their records say so); with none left, nothing is
// compiled.
inline py::object compile_first(py::handle proj, py::handle node_ids, py::handle recompile, py::handle defer) {
  if (!truthy(recompile) && !truthy(defer)) return py::none();
  py::list selected = selectable_node_ids(node_ids);
  if (selected.empty()) return py::none();
  // The user's run_results.json is theirs: this compile is the tool's own.
  auto [out, err, success] = unpack<3>(vq::project::keep_run_results(proj, [&] {
    return proj.attr("dbt_compile")(selected, py::arg("update_manifest") = true, py::arg("defer") = defer);
  }));
  if (truthy(success)) return py::none();
  py::dict result;
  result["success"] = py::bool_(false);
  result["stdout"] = out;
  result["stderr"] = err;
  // A project that dbt could not parse is said to be so, with where it failed.
  py::object parse_error = project_parse_error(out);
  if (!parse_error.is_none() && !truthy(err)) {
    result["stdout"] = py::str("");
    result["stderr"] = parse_error;
  }
  return result;
}

// Pairs (node id, SQL) by position, the SQL None where no list was given;
// they stop at the shorter of the two lists.
inline py::list paired_with_sql(py::handle node_ids, py::handle compiled_sql_list) {
  py::object sql_list = py::reinterpret_borrow<py::object>(compiled_sql_list);
  if (!truthy(sql_list)) {
    py::list nones;
    for (py::ssize_t i = 0, n = py::len(node_ids); i < n; ++i) nones.append(py::none());
    sql_list = nones;
  }
  return py::list(builtin("zip")(node_ids, sql_list));
}

// A model's SQL: the given text, else the compiled file's (compiling the model
// when the file is missing). None or empty when there is none.
inline py::object model_sql(py::handle proj, py::handle node_id, py::handle sql) {
  if (truthy(sql)) return py::reinterpret_borrow<py::object>(sql);
  return proj.attr("get_compiled_sql")(node_id);
}

// The pool path of preview and validation: each (node id, SQL) pair goes to a
// worker with its SQL looked up here, or, when it has none, gets the record
// `without_sql(node_id, sql)` here. `item(node_id, sql)` is the worker's item.
template <class Item, class WithoutSql>
py::list run_with_sql_in_pool(const Pool& pool, py::handle proj, py::handle task, py::handle pairs, bool runs_macros,
                              Item item, WithoutSql without_sql) {
  proj.attr("mount_manifest")();
  PoolBatch work(py::len(pairs));
  py::ssize_t position = 0;
  for (py::handle pair : pairs) {
    py::object node_id = pair[py::int_(0)];
    py::object sql = model_sql(proj, node_id, pair[py::int_(1)]);
    if (truthy(sql))
      work.hand_over(position, item(node_id, sql));
    else
      work.done(position, without_sql(node_id, sql));
    ++position;
  }
  return work.finish(pool, proj, task, runs_macros);
}

// Binds at load the names every batch module works with.
inline void import_batch_names(py::module_& m) {
  import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
  import_names(m, "velloquin.cli.dbt.errors", {"DBTError"});
  import_names(m, "velloquin.cli.dbt.macros", {"generate_and_execute_macro"});
  import_names(m, "velloquin.cli.dbt.templates", {"QUERY_PREVIEW_TEMPLATE"});
  import_names(m, "velloquin.cli.lib.errors", {"VelloquinCliError", "VelloquinErrorType"});
  import_names(m, "velloquin.cli.project", {"DBTProject"});
}

}  // namespace vq::preview_batch
