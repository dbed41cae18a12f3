// Column-level lineage: for the models around the requested nodes, which
// upstream columns each output column comes from and how, with the table graph
// around them.
//
// Each model's qualified tree (from polyparse) is walked into a graph of its
// own, with edges from an output column to the columns it depends on. The
// CTE-level columns are then collapsed away, so that only columns of project
// relations remain, and the model's graph is merged into the project's. The
// graph of one model depends on that model's tree alone (and on the filters,
// the dialect and the names of the selected models), so large selections walk
// their models in worker processes (lineage_workers.cpp) and merge the graphs
// here in the same order.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cli/lineage/lineage.hpp"
#include "velloquin/cli/lineage/parse.hpp"

namespace vq::cli_lineage_lineage {
namespace py = pybind11;

const Globals globals{kModule};

using lineage_sqlglot::node_link_data;
const lineage_sqlglot::Names& sg() { return lineage_sqlglot::names(); }

// The node classes whose presence alone keeps a projection a plain pass-through.
const char* const kAsIs[] = {"Select", "Alias", "Column", "Identifier", "DataType"};

// ---------------------------------------------------------------------------
// Select-level helpers

py::list union_helper(py::object ast, py::object name_override) {
  const auto& s = sg();
  py::object name = name_override.is_none() ? py::object(ast.attr("alias")) : name_override;
  py::list unions(ast.attr("find_all")(s.Union));
  py::list out;
  if (py::len(unions) > 0) {
    for (py::handle u : unions)
      for (const char* side : {"left", "right"}) {
        py::object branch = u.attr(side);
        if (!branch.is_none() && !py::isinstance(branch, s.Union)) out.append(py::make_tuple(name, branch));
      }
    return out;
  }
  py::object body = ast.attr("this");
  out.append(py::make_tuple(name, py::isinstance(body, s.Select) ? body : ast));
  return out;
}

py::object lineage_select(py::object expression, py::object sel) {
  if (py::isinstance(expression, sg().Select))
    return expression.attr("select")(sel, py::arg("append") = false, py::arg("copy") = false);
  return expression.attr("expression");
}

py::object find_characters_between_equal_and_parenthesis(py::object text) {
  static PyObject* pattern =
      py::module_::import("re").attr("compile")(R"((?:^|(?<==))([^\s]*?)(?=\())").release().ptr();
  return py::reinterpret_borrow<py::object>(pattern).attr("findall")(text);
}

// The node of the output column `sel` of `tbl_name` in a model's graph.
py::object output_column(py::handle tbl_name, py::handle sel) {
  return (py::str(tbl_name) + py::str(".") + py::str(sel.attr("alias_or_name"))).attr("replace")("\"", "");
}

// An edge from an output column to a column it depends on, with the kinds
// `ntype`; added to the kinds of the edge already there, never a self-loop.
void add_column_edge(py::handle g, py::object from_, py::object to_, py::object ntype) {
  if (truthy(g.attr("has_edge")(from_, to_))) {
    py::object data = g.attr("edges")[py::make_tuple(from_, to_)];
    // Each kind once; the order (the edge's kinds, then the new ones) is kept
    // so that a model's graph is the same in every process.
    py::list both(data["ntype"]);
    both.attr("extend")(ntype);
    data["ntype"] = py::list(builtin("dict").attr("fromkeys")(both));
  } else if (!from_.equal(to_)) {
    g.attr("add_edge")(from_, to_, py::arg("ntype") = ntype);
  }
}

void add_sel_edge(py::object g, py::handle tbl_name, py::handle sel, py::object to_, py::object ntype) {
  add_column_edge(g, output_column(tbl_name, sel), to_, ntype);
}

// ---------------------------------------------------------------------------
// The column graph of one model

py::list one(py::handle kind) {
  py::list l;
  l.append(kind);
  return l;
}

// The named sources of a model: each CTE (detached from the tree) and what
// remains of the model's own query, one source per UNION branch.
py::list named_sources(py::handle model_name, py::object model_ast) {
  const auto& s = sg();
  py::list sources;
  // The search goes on below each detached CTE, so nested CTEs come after their parent.
  for (py::handle cte : model_ast.attr("find_all")(s.CTE)) {
    sources.attr("extend")(union_helper(py::reinterpret_borrow<py::object>(cte), py::none()));
    cte.attr("pop")();
  }
  for (py::handle with : model_ast.attr("find_all")(s.With)) with.attr("pop")();
  sources.attr("extend")(union_helper(model_ast, py::reinterpret_borrow<py::object>(model_name)));
  return sources;
}

WalkContext::WalkContext(py::object filters, py::object dialect_, py::object table_dag_)
    : gate{filters, py::len(filters) == 0}, dialect(dialect_), table_dag(table_dag_) {
  py::object Dialect = import_module("sqlglot.dialects.dialect").attr("Dialect");
  dialect_generator = Dialect.attr("get_or_raise")(dialect).attr("generator")(py::arg("comments") = false);
  default_generator = Dialect.attr("get_or_raise")(py::none()).attr("generator")();
}

// Column qualifiers that name a local alias become the name of the relation or
// CTE behind it, and each table's alias becomes its name. A qualifier that names
// a selected model or an earlier source (not the one just before) stays.
//
// The columns are grouped by qualifier once: every column with one qualifier is
// treated alike, so moving a group is what trying each column against each
// table would do. Neither change adds or removes a table or a column, so one
// search finds both.
void requalify(py::list sources, py::handle table_dag) {
  const auto& s = sg();
  py::tuple kinds = py::make_tuple(s.Column, s.Table);
  py::set earlier;  // names of the sources before the one just before
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(sources)); ++i) {
    if (i >= 2) earlier.add(sources[i - 2][py::int_(0)]);
    py::object name = sources[i][py::int_(0)];
    py::object source = sources[i][py::int_(1)];
    py::dict by_qualifier;
    py::list tables;
    for (py::handle node : source.attr("find_all")(*kinds)) {
      if (!py::isinstance(node, s.Column)) {
        tables.append(node);
        continue;
      }
      py::object q = node.attr("table");
      if (!by_qualifier.contains(q)) by_qualifier[q] = py::list();
      by_qualifier[q].attr("append")(node);
    }
    for (py::handle tbl : tables) {
      py::object alias = tbl.attr("alias");
      py::object tbl_name = tbl.attr("name");
      bool blocked = table_dag.contains(alias) || (earlier.contains(alias) && !alias.equal(name));
      if (!blocked && by_qualifier.contains(alias)) {
        py::list moved = by_qualifier.attr("pop")(alias);
        for (py::handle col : moved) col.attr("set")("table", tbl_name);
        if (!by_qualifier.contains(tbl_name)) by_qualifier[tbl_name] = py::list();
        by_qualifier[tbl_name].attr("extend")(moved);
      }
      if (truthy(alias) && !alias.equal(tbl_name)) tbl.attr("set")("alias", tbl_name);
    }
  }
}

bool is_as_is(py::handle select_) {
  static PyObject* as_is = [] {
    py::set names;
    for (const char* k : kAsIs) names.add(py::str(k));
    return py::frozenset(names).release().ptr();
  }();
  for (py::handle cls : find_characters_between_equal_and_parenthesis(builtin("repr")(select_)))
    if (!py::reinterpret_borrow<py::frozenset>(as_is).contains(cls)) return false;
  return true;
}

void walk_source(py::object g, py::handle name, py::handle source, const WalkContext& cx) {
  const auto& s = sg();
  const WalkContext::Gates& gate = cx.gate;
  py::object scope = s.build_scope(source);
  if (scope.is_none()) return;

  // The clause nodes of the scope, each kind in the order one search of the
  // scope meets it.
  py::list wheres, havings, qualifies, groupbys, joins, windows;
  for (py::handle node : scope.attr("find_all")(s.Where, s.Having, s.Qualify, s.Group, s.Join, s.Window)) {
    if (py::isinstance(node, s.Where)) wheres.append(node);
    else if (py::isinstance(node, s.Having)) havings.append(node);
    else if (py::isinstance(node, s.Qualify)) qualifies.append(node);
    else if (py::isinstance(node, s.Group)) groupbys.append(node);
    else if (py::isinstance(node, s.Join)) joins.append(node);
    else windows.append(node);
  }
  py::list non_select, non_select_type;
  // Ordered as the kinds are listed: WHERE, GROUP BY, HAVING, QUALIFY, join keys.
  struct Clause {
    py::list* nodes;
    const char* kind;
    const char* gate;
  } clauses[] = {{&wheres, "filter", "filter"}, {&groupbys, "group_by", "group_by"}, {&havings, "having", "filter"},
                 {&qualifies, "qualify", "filter"}, {&joins, "join_key", "join_key"}};
  for (const Clause& clause : clauses) {
    if (!gate(clause.gate)) continue;
    py::str kind(clause.kind);
    bool on_only = clause.nodes == &joins;
    for (py::handle node : *clause.nodes) {
      py::object under = on_only ? py::object(node.attr("args").attr("get")("on")) : py::reinterpret_borrow<py::object>(node);
      if (under.is_none()) continue;
      for (py::handle col : under.attr("find_all")(s.Column)) {
        non_select.append(cx.column_str(col).attr("replace")("\"", ""));
        non_select_type.append(kind);
      }
    }
  }

  py::dict named_windows_cols;
  for (py::handle window : windows) {
    py::object window_name = window.attr("name");
    if (!truthy(window_name)) continue;
    py::list texts;
    for (py::handle col : window.attr("find_all")(s.Column)) texts.append(cx.column_text(col));
    named_windows_cols[window_name] = texts;
  }

  py::object expression = scope.attr("expression");
  if (!py::hasattr(expression, "selects")) return;
  py::list projections(expression.attr("selects"));
  py::str transform("transform");
  bool windows_named = py::len(named_windows_cols) > 0;
  for (py::handle sel_h : projections) {
    py::object sel = py::reinterpret_borrow<py::object>(sel_h);
    py::object helper = lineage_select(expression, sel);
    if (helper.is_none() || !py::hasattr(helper, "selects")) continue;
    py::object selects = helper.attr("selects");
    if (!truthy(selects)) continue;
    py::object select_ = selects[py::int_(0)];
    py::str select_type(is_as_is(select_) ? "as_is" : "transform");
    bool column_edges = gate(select_type), window_edges = windows_named && gate("transform");
    py::list columns, used_windows;
    if (column_edges && window_edges) {
      for (py::handle node : select_.attr("find_all")(s.Column, s.Window))
        (py::isinstance(node, s.Column) ? columns : used_windows).append(node);
    } else if (column_edges) {
      columns = py::list(select_.attr("find_all")(s.Column));
    } else if (window_edges) {
      used_windows = py::list(select_.attr("find_all")(s.Window));
    }
    // Every edge of this projection starts at the same output column.
    py::object from_ = output_column(name, sel);
    for (py::handle col : columns) add_column_edge(g, from_, cx.column_text(col), one(select_type));
    for (py::handle window : used_windows) {
      py::object alias = window.attr("alias");
      if (!truthy(alias) || !named_windows_cols.contains(alias)) continue;
      for (py::handle text : named_windows_cols[alias])
        add_column_edge(g, from_, py::reinterpret_borrow<py::object>(text), one(transform));
    }
    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(non_select)); ++k)
      add_column_edge(g, from_, non_select[k], one(non_select_type[k]));
  }
}

// The raw column graph of one model: edges from each output column (of the
// model and of its CTEs) to the columns it depends on. Consumes the tree.
py::object raw_model_graph(py::handle model_name, py::object model_ast, const WalkContext& cx) {
  py::list sources = named_sources(model_name, model_ast);
  requalify(sources, cx.table_dag);
  py::object g = import_module("networkx").attr("DiGraph")();
  for (py::handle pair : sources) walk_source(g, pair[py::int_(0)], pair[py::int_(1)], cx);
  return g;
}

// The model's graph on project columns only: unqualified columns dropped, and
// CTE-level columns (and columns of relations outside the project) bypassed, the
// kinds along each bypassed chain united. A cycle among them gives the text of
// one cycle instead, and no graph.
ModelGraph collapsed_model_graph(py::object g) {
  py::list unqualified, local;
  for (py::handle n : g) if (!truthy(n.attr("__contains__")("."))) unqualified.append(n);
  g.attr("remove_nodes_from")(unqualified);
  for (py::handle n : g) if (!truthy(n.attr("__contains__")(cli_lineage_parse::kJoin))) local.append(n);
  py::object subgraph_to_remove = g.attr("subgraph")(local);
  py::module_ networkx = import_module("networkx");
  py::list order;
  try {
    order = py::list(networkx.attr("lexicographical_topological_sort")(subgraph_to_remove));
  } catch (py::error_already_set& e) {
    if (!e.matches(networkx.attr("NetworkXUnfeasible"))) throw;
    return {py::none(), py::str(networkx.attr("find_cycle")(subgraph_to_remove))};
  }
  py::object reconnect = globals("remove_node_and_reconnect");
  for (py::handle node : order) g = reconnect(g, node, py::arg("preserve_ntype") = true);
  return {g, py::none()};
}

ModelGraph model_graph(py::handle model_name, py::object model_ast, const WalkContext& cx) {
  return collapsed_model_graph(raw_model_graph(model_name, model_ast, cx));
}

py::object cycle_record(py::handle model_name, py::handle cycle, py::handle sql, py::handle dialect) {
  py::object record = globals("VelloquinCliError")(
      py::arg("node_id") = model_name, py::arg("type") = globals("VelloquinErrorType").attr("CYCLE_ERROR"),
      py::arg("msg") = py::str("Cycle detected: ") + py::str(cycle), py::arg("dialect") = dialect);
  record.attr("attach_context")(py::arg("sql") = sql, py::arg("func_rules") = py::list(),
                                py::arg("format_sql") = false);
  return record;
}

// In place, as nx.compose(col_graph, g) would build it anew: the model's nodes
// and edges after those already there, its attributes winning.
void merge_into(py::handle col_graph, py::handle nodes, py::handle edges) {
  col_graph.attr("add_nodes_from")(nodes);
  col_graph.attr("add_edges_from")(edges);
}

// ---------------------------------------------------------------------------
// Assembly

// The selected models' graph under replacement names (a model without a
// relation keeps its unique id).
py::object relabelled_dag(py::handle table_dag, py::handle node_lookup, py::handle find_replace_dict) {
  py::dict mapping;
  for (py::handle x : table_dag) {
    py::object relation = node_lookup.attr("get")(x, x);
    mapping[x] = find_replace_dict.attr("get")(relation, x);
  }
  return import_module("networkx").attr("relabel_nodes")(table_dag, mapping);
}

// A deep copy of an attribute value; lists of texts (the kinds) without the
// general machinery.
py::object copied(py::handle value) {
  if (PyList_CheckExact(value.ptr())) {
    bool texts = true;
    for (py::handle item : value) texts = texts && PyUnicode_CheckExact(item.ptr());
    if (texts) return py::list(py::reinterpret_borrow<py::object>(value));
  }
  return import_module("copy").attr("deepcopy")(value);
}

py::dict copied_dict(py::handle d) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(d)) out[item.first] = copied(item.second);
  return out;
}

// `nx.node_link_data(nx.relabel_nodes(g, dict(zip(g, names))).reverse())`,
// built in one pass without the two intermediate graphs: nodes in order of the
// first node that takes each new name; the edges of nodes that share a new name
// merged (later attributes winning, in the order `g` lists its edges); the
// links of each node to the nodes it was read from, in node order.
py::dict reverted_node_link_data(py::handle g, py::handle names) {
  py::dict index_of;   // new name -> position
  py::list new_names;
  std::vector<py::object> node_data;
  std::vector<py::ssize_t> position_of_raw;
  py::dict raw_position;  // old name -> position among the old names
  py::list renamed(py::reinterpret_borrow<py::object>(names));
  {
    py::ssize_t i = 0;
    for (auto item : g.attr("nodes").attr("items")()) {
      py::object old_name = item[py::int_(0)];
      // As dict(zip(nodes, names)) maps them: a node past the end keeps its name.
      py::object name = i < static_cast<py::ssize_t>(renamed.size()) ? py::object(renamed[i]) : old_name;
      py::object at = index_of.attr("get")(name);
      py::ssize_t pos;
      if (at.is_none()) {
        pos = static_cast<py::ssize_t>(new_names.size());
        index_of[name] = py::int_(pos);
        new_names.append(name);
        node_data.emplace_back();
      } else {
        pos = at.cast<py::ssize_t>();
      }
      node_data[pos] = py::dict(py::reinterpret_borrow<py::object>(item[py::int_(1)]));  // the last one wins
      raw_position[old_name] = py::int_(i++);
      position_of_raw.push_back(pos);
    }
  }
  // For each new node, the nodes it has edges to (before the reversal), first
  // entry first, with the merged attributes.
  std::vector<std::vector<std::pair<py::ssize_t, std::size_t>>> heads(new_names.size());
  std::unordered_map<unsigned long long, std::size_t> slot_of;
  std::vector<py::dict> edge_data;
  for (py::handle edge : g.attr("edges")(py::arg("data") = true)) {
    py::ssize_t a = position_of_raw[raw_position[edge[py::int_(0)]].cast<std::size_t>()];
    py::ssize_t b = position_of_raw[raw_position[edge[py::int_(1)]].cast<std::size_t>()];
    py::object d = edge[py::int_(2)];
    unsigned long long key = (static_cast<unsigned long long>(a) << 32) | static_cast<unsigned long long>(b);
    auto found = slot_of.find(key);
    if (found == slot_of.end()) {
      slot_of.emplace(key, edge_data.size());
      heads[b].emplace_back(a, edge_data.size());
      edge_data.push_back(py::dict(d));
    } else {
      edge_data[found->second].attr("update")(d);
    }
  }
  py::list nodes, links;
  py::str id("id"), source("source"), target("target");
  for (std::size_t b = 0; b < heads.size(); ++b) {
    py::dict node = copied_dict(node_data[b]);
    node[id] = new_names[b];
    nodes.append(node);
  }
  for (std::size_t b = 0; b < heads.size(); ++b) {
    auto& from = heads[b];
    std::sort(from.begin(), from.end());
    for (auto [a, slot] : from) {
      py::dict link = copied_dict(edge_data[slot]);
      link[source] = new_names[b];
      link[target] = new_names[a];
      links.append(link);
    }
  }
  py::dict out;
  out["directed"] = py::bool_(true);
  out["multigraph"] = py::bool_(false);
  out["graph"] = import_module("copy").attr("deepcopy")(g.attr("graph"));
  out["nodes"] = nodes;
  out["links"] = links;
  return out;
}

// From the merged column graph to the result: the catalog columns without
// lineage added, names reverted to unique ids, both graphs in node-link form.
py::tuple assemble(py::object col_graph, py::handle schema_replaced, py::handle table_dag_with_parents,
                   py::handle node_lookup, py::handle find_replace_dict, py::object errors, py::object paths) {
  py::set eligible_nodes;
  for (py::handle x : table_dag_with_parents)
    if (node_lookup.contains(x)) eligible_nodes.add(find_replace_dict[node_lookup[x]]);
  py::str dot(".");
  for (py::handle item : schema_replaced.attr("items")()) {
    py::object relation = item[py::int_(0)];
    if (!eligible_nodes.contains(relation)) continue;
    for (py::handle column : item[py::int_(1)]) {
      py::object node = py::str(relation) + dot + py::str(column);
      if (!col_graph.contains(node) && !truthy(column.attr("__contains__")(dot))) col_graph.attr("add_node")(node);
    }
  }

  py::dict find_replace_inv, lookup_node_inv;
  for (auto item : py::dict(py::reinterpret_borrow<py::object>(find_replace_dict))) find_replace_inv[item.second] = item.first;
  for (auto item : py::dict(py::reinterpret_borrow<py::object>(node_lookup)))
    if (table_dag_with_parents.contains(item.first) || !truthy(item.first.attr("startswith")("source.")))
      lookup_node_inv[item.second] = item.first;

  py::list names(col_graph.attr("nodes"));
  py::object reverted = globals("revert_names")(names, find_replace_inv, lookup_node_inv);
  return py::make_tuple(reverted_node_link_data(col_graph, reverted),
                        node_link_data(table_dag_with_parents.attr("reverse")()), errors, paths);
}

// Every model in this process, one after another.
py::tuple lineage_in_process(py::dict a) {
  py::object proj = a["proj"];
  py::object dialect = proj.attr("dialect");
  auto r = unpack<9>(globals("polyparse")(proj, a["node_ids"], a["predecessor_depth"], a["successor_depth"], true,
                                          py::arg("recompile_if_necessary") = a["recompile_if_necessary"]));
  py::object compiled_sql_replaced = r[0], compiled_ast_replaced = r[1], schema_replaced = r[2];
  py::object table_dag = r[3], table_dag_with_parents = r[4], errors = r[5];
  py::object find_replace_dict = r[6], node_lookup = r[7], paths = r[8];

  py::object dag = relabelled_dag(table_dag, node_lookup, find_replace_dict);
  py::list models_filtered;
  for (py::handle n : import_module("networkx").attr("lexicographical_topological_sort")(dag))
    if (compiled_ast_replaced.contains(n)) models_filtered.append(n);

  WalkContext cx(a["lineage_filters"], dialect, dag);
  py::object col_graph = import_module("networkx").attr("DiGraph")();
  for (py::handle model_name : models_filtered) {
    // Each tree is consumed by its walk; nothing reads it again.
    py::object model_ast = compiled_ast_replaced.attr("pop")(model_name);
    ModelGraph m;
    try {
      m = model_graph(model_name, model_ast, cx);
    } catch (py::error_already_set& e) {
      if (!caught_by_except_exception(e)) throw;
      errors.attr("append")(cli_lineage_parse::walk_failure_record(
          cli_lineage_parse::unique_id_of(model_name, node_lookup, find_replace_dict), e.value(),
          compiled_sql_replaced[model_name], dialect));
      continue;
    }
    if (!m.cycle.is_none()) {
      errors.attr("append")(cycle_record(model_name, m.cycle, compiled_sql_replaced[model_name], dialect));
      continue;
    }
    merge_into(col_graph, m.graph.attr("nodes")(py::arg("data") = true), m.graph.attr("edges")(py::arg("data") = true));
  }
  return assemble(col_graph, schema_replaced, table_dag_with_parents, node_lookup, find_replace_dict, errors, paths);
}

// The same, with the per-model work in worker processes.
py::tuple lineage_in_workers(py::dict a, py::object selection, int count) {
  py::object proj = a["proj"];
  py::object dialect = proj.attr("dialect");
  cli_lineage_workers::Workers workers(count);
  return with_cleanup(
      [&]() -> py::tuple {
        cli_lineage_parse::Prepared p = cli_lineage_parse::prepare(proj, a["node_ids"], selection, a["recompile_if_necessary"]);
        py::object dag = relabelled_dag(p.table_dag, p.node_lookup, p.find_replace_dict);
        py::list order(import_module("networkx").attr("lexicographical_topological_sort")(dag));
        py::object col_graph = import_module("networkx").attr("DiGraph")();
        workers.walk(p, dag, order, a["lineage_filters"], dialect, col_graph, p.errors);
        return assemble(col_graph, p.schema_replaced, p.table_dag_with_parents, p.node_lookup, p.find_replace_dict,
                        p.errors, p.paths);
      },
      [&] { workers.stop(); });
}

py::tuple get_lineage(py::dict a) {
  cli_lineage_parse::RecursionRoom room;
  py::object proj = a["proj"];
  // Large selections use worker processes; which is decided on the number of
  // models the selection parses. The one-process path gets the same selection
  // through polyparse without making it again.
  py::object selection =
      cli_lineage_parse::select_models(proj, a["node_ids"], a["predecessor_depth"], a["successor_depth"]);
  int count = cli_lineage_workers::workers_for(py::len(selection[py::int_(2)]));
  if (count > 0) return lineage_in_workers(a, selection, count);
  cli_lineage_parse::offer_selection(proj, a["node_ids"], a["predecessor_depth"], a["successor_depth"], selection);
  return with_cleanup([&] { return lineage_in_process(a); }, [] { cli_lineage_parse::withdraw_selection(); });
}

// ---------------------------------------------------------------------------
// Declarations

void define(py::module_& m) {
  const Typing& t = typing();
  py::object E = py::str("E");
  py::object none = py::none();
  py::object list_str = t.List[t.str];

  make_bound_function(
      m, "get_lineage", [](py::dict a) -> py::object { return get_lineage(a); },
      {ann("proj", py::str("DBTProject")), ann("node_ids", t.Optional[list_str], none),
       ann("predecessor_depth", t.int_, py::int_(0)), ann("successor_depth", t.int_, py::int_(1)),
       ann("lineage_filters", list_str, py::list()), ann("recompile_if_necessary", t.bool_, py::bool_(true))});
  // The node-link form of the column graph with its nodes renamed (and merged
  // where names meet), reversed; private, for the tests that hold it to networkx.
  make_bound_function(
      m, "_reverted_node_link_data",
      [](py::dict a) -> py::object { return reverted_node_link_data(a["graph"], a["names"]); },
      {arg("graph"), arg("names")});
  make_bound_function(
      m, "union_helper", [](py::dict a) -> py::object { return union_helper(a["ast"], a["name_override"]); },
      {arg("ast"), ann("name_override", t.Optional[t.str], none)});
  make_bound_function(
      m, "lineage_select", [](py::dict a) { return lineage_select(a["expression"], a["sel"]); },
      {ann("expression", E), ann("sel", E)});
  make_bound_function(
      m, "find_characters_between_equal_and_parenthesis",
      [](py::dict a) { return find_characters_between_equal_and_parenthesis(a["text"]); }, {ann("text", t.str)});
  make_bound_function(
      m, "add_sel_edge",
      [](py::dict a) -> py::object {
        add_sel_edge(a["g"], a["tbl_name"], a["sel"], a["to_"], a["ntype"]);
        return py::none();
      },
      {ann("g", py::str("DiGraph")), ann("tbl_name", t.str), ann("sel", E), ann("to_", t.str),
       ann("ntype", list_str), ann("dialect", py::str("DBTDialect"))});
}

}  // namespace vq::cli_lineage_lineage

VQ_MODULE("velloquin.cli.lineage.lineage") {
  vq::import_names(m, "velloquin.cli.dbt.dialect", {"DBTDialect"});
  vq::import_names(m, "velloquin.cli.lib.errors", {"VelloquinCliError", "VelloquinErrorType"});
  vq::import_names(m, "velloquin.cli.lineage.parse", {"polyparse", "revert_names"});
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  vq::import_names(m, "velloquin.cli.utils.graphs", {"remove_node_and_reconnect"});
  vq::cli_lineage_lineage::define(m);
  vq::cli_lineage_workers::define(m);
}
