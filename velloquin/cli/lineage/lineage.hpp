// What the two files of `velloquin.cli.lineage.lineage` share: the column walk
// of one model (lineage.cpp), which runs in the calling process or in worker
// processes, and the worker pool that runs it for large selections
// (lineage_workers.cpp).
#pragma once

#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cli/lineage/parse.hpp"

namespace vq::cli_lineage_lineage {
namespace py = pybind11;

constexpr const char* kModule = "velloquin.cli.lineage.lineage";

// What the walk of one model needs besides its tree.
struct WalkContext {
  py::object dialect;
  py::object table_dag;  // anything that answers `in` for the selected models' replacement names
  // Column text, as `col.sql(dialect=..., comments=False)` and `str(col)` give
  // it, from one generator each instead of a new one per column.
  py::object dialect_generator, default_generator;

  WalkContext(py::object dialect_, py::object table_dag_);

  // The column text in the dialect, without double quotes.
  py::object column_text(py::handle col) const {
    return dialect_generator.attr("generate")(col).attr("replace")("\"", "");
  }
  // The string form of a column (sqlglot's own dialect).
  py::object column_str(py::handle col) const { return default_generator.attr("generate")(col); }
};

// The model's graph on project columns only, or the text of a cycle among its
// CTE-level columns (graph None).
struct ModelGraph {
  py::object graph;
  py::object cycle;
};

// The column graph of one model from its tree (which the walk consumes).
ModelGraph model_graph(py::handle model_name, py::object model_ast, const WalkContext& cx);

// Adds a model's graph (its nodes, then its edges with their attributes) to the
// project's column graph.
void merge_into(py::handle col_graph, py::handle nodes, py::handle edges);

// The record of a model (`node_id`, its unique id) whose CTE-level columns form a cycle.
py::object cycle_record(py::handle node_id, py::handle cycle, py::handle sql, py::handle dialect);

}  // namespace vq::cli_lineage_lineage

namespace vq::cli_lineage_workers {
namespace py = pybind11;

// How many worker processes a walk of `models` models takes: 0 keeps it in
// the calling process.
int workers_for(py::ssize_t models);

// Worker processes (started with "spawn") for the per-model half of lineage:
// the processing of each model's SQL and its column graph. They start at
// construction, so that they load while the caller prepares; `stop` ends
// whatever still runs and is safe to call on every path. They start in
// `directory` when the working directory was removed.
class Workers {
 public:
  Workers(int count, py::handle directory);
  // Runs every model of `prepared` in the workers. The graphs are merged into
  // `col_graph` in `order` (the one-process walk's order of the models), the
  // processing records are appended to `errors` in the order of
  // `prepared.compiled_sql`, then the cycle records in `order`: what the
  // one-process walk gives. Ends the workers when done.
  void walk(const cli_lineage_parse::Prepared& prepared, py::handle dag, py::handle order, py::handle dialect,
            py::object col_graph, py::list errors);
  void stop();

 private:
  std::vector<py::object> processes_, connections_;
};

// Declares the worker entry and the pool settings in the lineage module.
void define(py::module_& m);

}  // namespace vq::cli_lineage_workers
