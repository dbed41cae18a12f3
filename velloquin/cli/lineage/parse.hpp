// What the lineage modules share: sqlglot's classes and functions, looked up
// once per process when first needed (never when a module loads), and the
// preparation steps of lineage that run before the per-model work.
#pragma once

#include "extension/idioms.hpp"

namespace vq::lineage_sqlglot {
namespace py = pybind11;

struct Names {
  py::object maybe_parse, qualify, optimize, traverse_scope, build_scope;
  py::object OptimizeError, ParseError;
  py::object Identifier, Table, TableAlias, CTE, With, Column, Select, Union, Where, Having, Qualify, Group, Join,
      Window, Star, Pivot, Anonymous;
};

inline const Names& names() {
  static const Names* n = [] {
    py::module_ exp = import_module("sqlglot.expressions");
    py::module_ optimizer = import_module("sqlglot.optimizer");
    py::module_ errors = import_module("sqlglot.errors");
    auto* out = new Names;  // never freed: lives as long as sqlglot's modules
    out->maybe_parse = import_module("sqlglot").attr("maybe_parse");
    out->qualify = import_module("sqlglot.optimizer.qualify").attr("qualify");
    out->optimize = optimizer.attr("optimize");
    out->traverse_scope = optimizer.attr("traverse_scope");
    out->build_scope = optimizer.attr("build_scope");
    out->OptimizeError = errors.attr("OptimizeError");
    out->ParseError = errors.attr("ParseError");
    out->Identifier = exp.attr("Identifier");
    out->Table = exp.attr("Table");
    out->TableAlias = exp.attr("TableAlias");
    out->CTE = exp.attr("CTE");
    out->With = exp.attr("With");
    out->Column = exp.attr("Column");
    out->Select = exp.attr("Select");
    out->Union = exp.attr("Union");
    out->Where = exp.attr("Where");
    out->Having = exp.attr("Having");
    out->Qualify = exp.attr("Qualify");
    out->Group = exp.attr("Group");
    out->Join = exp.attr("Join");
    out->Window = exp.attr("Window");
    out->Star = exp.attr("Star");
    out->Pivot = exp.attr("Pivot");
    out->Anonymous = exp.attr("Anonymous");
    return out;
  }();
  return *n;
}

// `nx.node_link_data(graph)` in the form lineage results have: links under "links".
inline py::object node_link_data(py::handle graph) {
  return import_module("networkx").attr("node_link_data")(graph, py::arg("edges") = "links");
}

}  // namespace vq::lineage_sqlglot

namespace vq::cli_lineage_parse {
namespace py = pybind11;

// The separator that joins the parts of a relation name into its replacement
// name: a name that holds it stands for a relation of the project.
constexpr const char* kJoin = "_____";

// sqlglot's rewrite of subqueries (unnest_subqueries) names the tables it makes
// `_u_<n>`. Processing moves the user's own names of that form out of its way
// while it runs, so every such name that the rewrite meets is its own; where
// the user's SQL had such names they are put back afterwards and the rewrite's
// names (renamed) are recorded on the tree's root under this meta key.
constexpr const char* kSubqueryRewrites = "subquery_rewrites";
// Whether `name` has the form of the rewrite's names (either case).
bool has_rewrite_form(py::handle name);

// Whether lineage keeps the letter case of quoted names in this dialect, as
// its warehouse does (PostgreSQL): there `"Amount"` and `amount` are two
// columns. Unquoted names fold as the warehouse folds them; in the other
// dialects every name is folded to one case.
bool keeps_quoted_case(py::handle dialect);

// The nodes behind each relation name: which node keeps the relation's
// replacement name where several share it, and the replacement name of every
// node (its relation's, or one of its own for a node that shares it).
struct SharedRelations {
  py::dict owner;    // relation name -> unique id
  py::dict name_of;  // unique id -> replacement name
};
SharedRelations shared_relations(py::handle node_lookup, py::handle find_replace_dict);

// Renames, in a processed tree, the tables (and their aliases and the column
// qualifiers) named by a key of `names` to its value: a shared relation is
// then read as the node that the model depends on.
void read_relations_as(py::handle tree, py::handle names);

// The source that a column's qualifier names in the column's own scope (or in
// those around it), from the scopes of the whole tree, built when first asked.
class ScopeSources {
 public:
  explicit ScopeSources(py::handle tree) : tree_(tree) {}
  // Whether the tree has scopes (a query).
  bool built();
  // The source (a table, or the scope of a CTE or derived table), or None.
  py::object source_of(py::handle col);

 private:
  py::handle tree_;
  bool built_ = false;
  py::object root_ = py::none();
  py::dict scope_of_;  // id of a scope's expression -> the scope
};

// What lineage preparation builds before any model is processed: the selection's
// graphs, the project-wide tables, the compiled SQL of the selected models
// (relation name -> text or None), the names under which each of them reads
// shared relations (relation name -> the map for read_relations_as, only where
// not empty) and the records made so far (missing files).
struct Prepared {
  py::object table_dag, table_dag_with_parents;
  py::list errors;
  py::dict find_replace_dict, node_lookup, paths, schema_replaced, node_lookup_inv, compiled_sql, reads_as;
};

// The project's model graph (with sources) cut down by `filter_model_graph`.
py::object select_models(py::handle proj, py::handle node_ids, py::handle pred, py::handle succ);

// A selection already made for a project, taken by the next `select_models`
// for the same project and the same arguments instead of selecting again
// (get_lineage selects once to choose where models are processed, then calls
// polyparse, which selects too). Held until taken or withdrawn.
void offer_selection(py::handle proj, py::handle node_ids, py::handle pred, py::handle succ, py::handle selection);
void withdraw_selection();
// Every step of `polyparse` but the per-model processing, for that selection
// of the requested `node_ids`.
Prepared prepare(py::handle proj, py::handle node_ids, py::handle selection, py::handle recompile_if_necessary);
// Whether `polyparse` processes a model with this compiled SQL (not None, not empty).
bool has_contents(py::handle sql);

// While one lives, the interpreter's recursion limit is at least this high:
// sqlglot parses, prints and walks a tree recursively, and a long expression
// (a key over hundreds of columns) nests as deep as it is long. Python frames
// do not take the C stack, so the limit only says when to give up.
constexpr int kRecursionRoom = 20000;
class RecursionRoom {
 public:
  RecursionRoom();
  ~RecursionRoom();
  RecursionRoom(const RecursionRoom&) = delete;
  RecursionRoom& operator=(const RecursionRoom&) = delete;

 private:
  int previous_;
};

// The record of a model whose column walk failed (`error`, an exception), with
// the model's SQL as its context; `node_id` is the model's unique id.
py::object walk_failure_record(py::handle node_id, py::handle error, py::handle sql, py::handle dialect);
// Why the columns of a processed tree cannot be traced (a PIVOT, DuckDB's
// COLUMNS(...)), or null: such a model gets a record saying so instead of
// links that would be wrong or missing without a word.
const char* untraceable(py::handle tree, py::handle dialect);
// That record, for the model `node_id` (its unique id) with its SQL as context.
py::object untraceable_record(py::handle node_id, const char* why, py::handle sql, py::handle dialect);
// The unique id of the model whose replacement name is `name` (the name itself
// when none has it).
py::object unique_id_of(py::handle name, py::handle node_lookup, py::handle find_replace_dict);

}  // namespace vq::cli_lineage_parse
