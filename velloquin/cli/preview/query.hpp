// What the batches of preview, validation and describe share: their per-model
// record classes and the worker pool that runs per-model tasks.
//
// A batch runs its tasks in the calling process (one model, or DuckDB, whose
// database file one process holds at a time) or in a pool of worker processes
// started with "spawn": each worker is a fresh interpreter that gets its own
// copy of the project and loads the task by its module and name, so a task is
// always a module-level function.
//
// Before a pool starts, the calling process does everything that would make a
// worker write into the project's target directory (parsing the project,
// compiling a model whose compiled file is missing): workers share that
// directory and must only read it. Models that cannot be handed over ready get
// their record in the calling process.
#pragma once

#include <string>
#include <vector>

#include "extension/idioms.hpp"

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

// task(proj, *item) for each item in a pool of min(len(items), proj.max_threads)
// spawned workers; the results in item order.
inline py::list run_in_pool(py::handle proj, py::handle task, py::handle items) {
  py::object worker_pool = import_module("mpire").attr("WorkerPool");
  py::object processes = builtin("min")(py::len(items), proj.attr("max_threads"));
  py::object pool = worker_pool(py::arg("n_jobs") = processes, py::arg("shared_objects") = proj,
                                py::arg("start_method") = "spawn");
  return with_context(pool, [&] { return py::list(pool.attr("map")(task, items)); });
}

// Whether a worker's record failed on another worker's temporary macro: dbt
// reads every macro file of the project, and the macro runner puts each run's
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
  py::list finish(py::handle proj, py::handle task) {
    if (!positions_.empty()) {
      py::list made = run_in_pool(proj, task, pending_);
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

// The batch result of a failed preparatory compile: its output and error texts.
inline py::dict compile_failed(py::handle out, py::handle err) {
  py::dict result;
  result["success"] = py::bool_(false);
  result["stdout"] = out;
  result["stderr"] = err;
  return result;
}

// The compile step of preview and validation, when `recompile` or `defer`
// asks for it: None when it ran well (or did not run), else the batch result
// of its failure.
inline py::object compile_first(py::handle proj, py::handle node_ids, py::handle recompile, py::handle defer) {
  if (!truthy(recompile) && !truthy(defer)) return py::none();
  auto [out, err, success] =
      unpack<3>(proj.attr("dbt_compile")(node_ids, py::arg("update_manifest") = true, py::arg("defer") = defer));
  if (truthy(success)) return py::none();
  return compile_failed(out, err);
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

// The model's SQL as a worker would find it: the given text, else the compiled
// file's (compiling the model here when the file is missing). None or empty
// when there is none.
inline py::object sql_for_worker(py::handle proj, py::handle node_id, py::handle sql) {
  if (truthy(sql)) return py::reinterpret_borrow<py::object>(sql);
  return proj.attr("get_compiled_sql")(node_id);
}

// The pool path of preview and validation: each (node id, SQL) pair goes to a
// worker with its SQL looked up here, or, when it has none, gets the record
// `without_sql(node_id, sql)` here. `item(node_id, sql)` is the worker's item.
template <class Item, class WithoutSql>
py::list run_with_sql_in_pool(py::handle proj, py::handle task, py::handle pairs, Item item, WithoutSql without_sql) {
  proj.attr("mount_manifest")();
  PoolBatch work(py::len(pairs));
  py::ssize_t position = 0;
  for (py::handle pair : pairs) {
    py::object node_id = pair[py::int_(0)];
    py::object sql = sql_for_worker(proj, node_id, pair[py::int_(1)]);
    if (truthy(sql))
      work.hand_over(position, item(node_id, sql));
    else
      work.done(position, without_sql(node_id, sql));
    ++position;
  }
  return work.finish(proj, task);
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

inline bool runs_here(py::handle proj, py::handle node_ids) {
  return py::len(node_ids) == 1 || py::object(proj.attr("dialect")).equal(py::str("duckdb"));
}

}  // namespace vq::preview_batch
