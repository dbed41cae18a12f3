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

// The node classes the walk needs besides those preparation uses.
struct WalkNames {
  py::object Subquery, Filter, AggFunc, Unnest, Lateral, And, Is, Not, Null, Except, Func;
};

const WalkNames& wn() {
  static const WalkNames* n = [] {
    py::module_ exp = import_module("sqlglot.expressions");
    auto* out = new WalkNames;  // never freed: lives as long as sqlglot's modules
    out->Subquery = exp.attr("Subquery");
    out->Filter = exp.attr("Filter");
    out->AggFunc = exp.attr("AggFunc");
    out->Unnest = exp.attr("Unnest");
    out->Lateral = exp.attr("Lateral");
    out->And = exp.attr("And");
    out->Is = exp.attr("Is");
    out->Not = exp.attr("Not");
    out->Null = exp.attr("Null");
    out->Except = exp.attr("Except");
    out->Func = exp.attr("Func");
    return out;
  }();
  return *n;
}

// A named source: the name its output columns are qualified by, the branch that
// defines them, and, for a branch of a set operation, the output name of each
// of its projections (None: the projections' own names). A branch on the right
// of an EXCEPT only removes rows: `removes_from` is the operation's name and
// `removes_columns` its output names, whose rows the branch's columns filter
// (both None for any other branch).
struct Branch {
  py::object name, node, outputs;
  py::object removes_from = py::none(), removes_columns = py::none();
};

// The branches of the set operation (UNION, INTERSECT, EXCEPT) that `ast` is, or
// holds as its body, with the set operations in breadth-first order, each
// operation's left branch before its right. A parenthesised branch stands for
// what it holds. A set operation elsewhere in the query (inside a predicate's
// subquery, say) belongs to that subquery, not to the query's output columns.
// A set operation's output columns are those of its leftmost branch, and each
// branch's columns map to them by position (by name for UNION BY NAME).
std::vector<Branch> set_operation_branches(py::object ast, py::object name) {
  const auto& s = sg();
  const auto& w = wn();
  std::vector<py::object> unions, queue{ast};
  // The nodes (by id) on the right of an EXCEPT, at any depth.
  py::set removing;
  py::object id = builtin("id");
  for (std::size_t i = 0; i < queue.size(); ++i) {
    py::object node = queue[i];
    bool removes = removing.contains(id(node));
    if (py::isinstance(node, s.Union)) {
      unions.push_back(node);
      queue.push_back(node.attr("left"));
      queue.push_back(node.attr("right"));
      if (removes) removing.add(id(node.attr("left")));
      if (removes || py::isinstance(node, w.Except)) removing.add(id(node.attr("right")));
    } else if (node.is(ast) || py::isinstance(node, w.Subquery)) {
      // The body of a CTE (or of the query's own wrapper), or a parenthesised branch.
      py::object body = node.attr("this");
      if (!body.is_none() && (py::isinstance(body, s.Union) || py::isinstance(body, w.Subquery))) {
        queue.push_back(body);
        if (removes) removing.add(id(body));
      }
    }
  }
  std::vector<Branch> out;
  if (unions.empty()) {
    py::object body = ast.attr("this");
    out.push_back({name, py::isinstance(body, s.Select) ? body : ast, py::none()});
    return out;
  }
  bool by_name = false;
  for (const py::object& u : unions) by_name = by_name || truthy(u.attr("args").attr("get")("by_name"));
  py::list names;
  for (py::handle sel : unions.front().attr("selects")) names.append(sel.attr("alias_or_name"));
  for (const py::object& u : unions)
    for (const char* side : {"left", "right"}) {
      py::object branch = u.attr(side);
      bool removes = removing.contains(id(branch));
      while (py::isinstance(branch, w.Subquery)) {
        branch = branch.attr("this");
        removes = removes || removing.contains(id(branch));
      }
      if (branch.is_none() || py::isinstance(branch, s.Union)) continue;
      if (removes) {
        out.push_back({name, branch, py::none(), name, names});
        continue;
      }
      // A branch whose projections cannot be matched by position (an unexpanded
      // star) keeps its own names.
      bool positional = !by_name && py::hasattr(branch, "selects") &&
                        py::len(branch.attr("selects")) == py::len(names);
      out.push_back({name, branch, positional ? py::object(names) : py::object(py::none())});
    }
  return out;
}

py::list union_helper(py::object ast, py::object name_override) {
  py::object name = name_override.is_none() ? py::object(ast.attr("alias")) : name_override;
  py::list out;
  for (const Branch& b : set_operation_branches(ast, name)) out.append(py::make_tuple(b.name, b.node));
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
    py::list both;  // a new list: the edge's own may be shared with the caller
    both.attr("extend")(data["ntype"]);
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

// The named sources of a model: each CTE (detached from the tree), what remains
// of the model's own query, one source per branch of a set operation, then the
// subqueries of LATERAL joins (named by their aliases; they stay in the tree,
// so that their references to the outer query are resolved with it). Also the
// names of the recursive CTEs: those that read themselves.
struct Sources {
  std::vector<Branch> list;
  py::set recursive;
};

Sources named_sources(py::handle model_name, py::object model_ast) {
  const auto& s = sg();
  const auto& w = wn();
  Sources out;
  int removing = 0;
  auto add = [&](std::vector<Branch> branches) {
    for (Branch& b : branches) {
      // A branch that removes rows has columns of its own, under a name that
      // no relation or CTE can have (nor a project relation's "_____").
      if (!b.removes_from.is_none()) b.name = py::str("(except {})").format(++removing);
      out.list.push_back(std::move(b));
    }
  };
  // The search goes on below each detached CTE, so nested CTEs come after their parent.
  for (py::handle cte_h : model_ast.attr("find_all")(s.CTE)) {
    py::object cte = py::reinterpret_borrow<py::object>(cte_h);
    py::object alias = cte.attr("alias");
    py::object with = cte.attr("parent");
    if (!with.is_none() && truthy(with.attr("args").attr("get")("recursive"))) {
      for (py::handle t : cte.attr("this").attr("find_all")(s.Table))
        if (py::object(t.attr("name")).equal(alias)) {
          out.recursive.add(alias);
          break;
        }
    }
    add(set_operation_branches(cte, alias));
    cte.attr("pop")();
  }
  for (py::handle with : model_ast.attr("find_all")(s.With)) with.attr("pop")();
  add(set_operation_branches(model_ast, py::reinterpret_borrow<py::object>(model_name)));
  py::set seen;
  for (std::size_t i = 0; i < out.list.size(); ++i) {
    py::object node = out.list[i].node;
    for (py::handle lateral : node.attr("find_all")(w.Lateral)) {
      py::object key = builtin("id")(lateral);
      py::object body = lateral.attr("this");
      py::object alias = lateral.attr("alias");
      if (seen.contains(key) || !py::isinstance(body, w.Subquery) || !truthy(alias)) continue;
      seen.add(key);
      add(set_operation_branches(body, alias));
    }
  }
  return out;
}

WalkContext::WalkContext(py::object dialect_, py::object table_dag_) : dialect(dialect_), table_dag(table_dag_) {
  py::object Dialect = import_module("sqlglot.dialects.dialect").attr("Dialect");
  dialect_generator = Dialect.attr("get_or_raise")(dialect).attr("generator")(py::arg("comments") = false);
  default_generator = Dialect.attr("get_or_raise")(py::none()).attr("generator")();
}

// Whether `node` is a table that names a relation: not a table function in
// FROM (`generate_series(...) AS g(n)`), whose columns are its own.
bool is_relation(py::handle node) {
  return py::isinstance(node, sg().Table) && !py::isinstance(node.attr("this"), wn().Func);
}

// Resolves each column qualifier of `source` in the column's own scope (and
// those around it): a qualifier that names a table there becomes the table's
// name. False when the source has no scope.
bool requalify_by_scope(py::handle source) {
  cli_lineage_parse::ScopeSources scopes(source);
  if (!scopes.built()) return false;
  for (py::handle col : source.attr("find_all")(sg().Column)) {
    py::object q = col.attr("table");
    if (!truthy(q)) continue;
    py::object found = scopes.source_of(col);
    if (is_relation(found) && !py::object(found.attr("name")).equal(q)) col.attr("set")("table", found.attr("name"));
  }
  return true;
}

// Column qualifiers that name a local alias become the name of the relation or
// CTE behind it, and each table's alias becomes its name. A qualifier that names
// a selected model or an earlier source (not the one just before) stays.
//
// The columns are grouped by qualifier once: every column with one qualifier is
// treated alike, so moving a group is what trying each column against each
// table would do. Neither change adds or removes a table or a column, so one
// search finds both. Where that is not so (two tables of the source share an
// alias, or an alias is also the name of a CTE or model that the qualifier
// could mean) each column is resolved in its own scope instead.
void requalify(std::vector<Branch>& sources, py::handle table_dag) {
  const auto& s = sg();
  py::tuple kinds = py::make_tuple(s.Column, s.Table);
  py::set earlier;  // names of the sources before the one just before
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i >= 2) earlier.add(sources[i - 2].name);
    py::object name = sources[i].name;
    py::object source = sources[i].node;
    py::dict by_qualifier;
    py::list tables;
    for (py::handle node : source.attr("find_all")(*kinds)) {
      if (!py::isinstance(node, s.Column)) {
        if (is_relation(node)) tables.append(node);
        continue;
      }
      py::object q = node.attr("table");
      if (!by_qualifier.contains(q)) by_qualifier[q] = py::list();
      by_qualifier[q].attr("append")(node);
    }
    py::dict named;  // alias -> table name
    bool ambiguous = false;
    for (py::handle tbl : tables) {
      py::object alias = tbl.attr("alias");
      py::object tbl_name = tbl.attr("name");
      py::object key = truthy(alias) ? alias : tbl_name;
      if (named.contains(key) && !py::object(named[key]).equal(tbl_name)) ambiguous = true;
      named[key] = tbl_name;
      if (!truthy(alias) || alias.equal(tbl_name)) continue;
      if (table_dag.contains(alias) || (earlier.contains(alias) && !alias.equal(name))) ambiguous = true;
    }
    if (ambiguous && requalify_by_scope(source)) {
      for (py::handle tbl : tables) {
        py::object alias = tbl.attr("alias");
        if (truthy(alias) && !alias.equal(tbl.attr("name"))) tbl.attr("set")("alias", tbl.attr("name"));
      }
      continue;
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

// The columns of a table function in FROM (`unnest(...) AS t(x)`, a LATERAL
// that is not a subquery, or a function in a comma join, which is as lateral)
// as edges from each of its output columns, qualified by its alias, to the
// columns it is made of.
void table_function_edges(py::object g, py::handle udtfs, const WalkContext& cx) {
  const auto& w = wn();
  for (py::handle udtf : udtfs) {
    py::object alias = udtf.attr("args").attr("get")("alias");
    if (alias.is_none() || !truthy(alias.attr("name"))) continue;
    py::object qualifier = alias.attr("name");
    py::list parts;  // the expressions the columns come from
    bool lateral = py::isinstance(udtf, w.Lateral) || py::isinstance(udtf, sg().Table);
    if (lateral) {
      py::object body = udtf.attr("this");
      if (py::isinstance(body, w.Subquery)) continue;  // a named source of its own
      parts.append(body);
    } else {
      for (py::handle e : udtf.attr("expressions")) parts.append(e);
    }
    py::list columns;
    for (py::handle c : alias.attr("columns")) columns.append(c.attr("name"));
    if (py::len(columns) == 0 && py::len(parts) == 1 && py::isinstance(parts[0], sg().Column))
      columns.append(parts[0].attr("name"));
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(columns)); ++i) {
      // Column i comes from expression i when there is one each; otherwise from all.
      py::list from;
      if (py::len(parts) == py::len(columns)) from.append(parts[i]);
      else from = parts;
      py::object out = (py::str(qualifier) + py::str(".") + py::str(columns[i])).attr("replace")("\"", "");
      for (py::handle part : from) {
        py::str kind(py::isinstance(part, sg().Column) && lateral ? "as_is" : "transform");
        for (py::handle col : part.attr("find_all")(sg().Column)) add_column_edge(g, out, cx.column_text(col), one(kind));
      }
    }
  }
}

// The optimizer turns a subquery in a condition or a projection into a join of
// a derived table named `_u_<n>`: a scalar subquery into a one-row table joined
// to every row; a correlated one (and the list of an IN) into a table grouped
// by its correlation keys (or the list's value) and left-joined on them, with
// `NOT _u_<n>.key IS NULL` where the query asked EXISTS or IN. What those
// parts stand for in the SQL as written is told by the walk below. Which names
// are the rewrite's is known from the processing of the model, not from the
// name alone: a CTE of the user's may have a name of that form too.
class SubqueryRewrites {
 public:
  explicit SubqueryRewrites(py::handle model_ast)
      : marked_(model_ast.attr("meta").attr("get")(cli_lineage_parse::kSubqueryRewrites)) {}
  bool operator()(py::handle name) const {
    return marked_.is_none() ? cli_lineage_parse::has_rewrite_form(name) : truthy(marked_.attr("__contains__")(name));
  }

 private:
  py::object marked_;  // the names recorded on the tree, or None: every name of the rewrite's form
};

// `NOT col IS NULL` on a key of a subquery's rewrite: the EXISTS or IN test.
bool is_existence_test(py::handle col, const SubqueryRewrites& is_subquery_rewrite) {
  const auto& w = wn();
  if (!is_subquery_rewrite(col.attr("table"))) return false;
  py::object is = col.attr("parent");
  return py::isinstance(is, w.Is) && py::isinstance(is.attr("expression"), w.Null) &&
         py::isinstance(is.attr("parent"), w.Not);
}

// The meta key under which each column of a join condition keeps the alias it
// had before the walk made qualifiers name relations: a table joined to itself
// has two sides under one name.
const char* const kJoinSide = "join_side";

void remember_join_sides(py::handle source) {
  const auto& s = sg();
  for (py::handle join : source.attr("find_all")(s.Join)) {
    py::object on = join.attr("args").attr("get")("on");
    if (on.is_none()) continue;
    for (py::handle col : on.attr("find_all")(s.Column)) col.attr("meta")[kJoinSide] = col.attr("table");
  }
}

// The kind of the columns of each part of a join's ON condition. A part that
// relates columns of two sources is a join key. A part that reads one source
// only filters, where the join keeps no unmatched rows (an inner join): there
// it means what it would in WHERE, and the optimizer moves WHERE conditions
// of such joins into their ON. A one-row table that stands for a scalar
// subquery is no side of a join: a comparison with it is a filter.
void join_condition_kinds(py::handle join, py::handle scalar_tables, py::list& texts, py::list& kinds,
                          const WalkContext& cx) {
  const auto& s = sg();
  py::object on = join.attr("args").attr("get")("on");
  if (on.is_none()) return;
  bool inner = !truthy(join.attr("args").attr("get")("side"));
  py::list parts = py::isinstance(on, wn().And) ? py::list(on.attr("flatten")()) : py::list();
  if (py::len(parts) == 0) parts.append(on);
  for (py::handle part : parts) {
    py::list columns(part.attr("find_all")(s.Column));
    py::set sides;
    for (py::handle col : columns) {
      py::object side = col.attr("meta").attr("get")(kJoinSide, col.attr("table"));
      if (!scalar_tables.contains(side)) sides.add(side);
    }
    py::str kind(inner && py::len(sides) <= 1 ? "filter" : "join_key");
    for (py::handle col : columns) {
      texts.append(cx.column_str(col).attr("replace")("\"", ""));
      kinds.append(kind);
    }
  }
}

// The columns of GROUP BY ALL: those of every projection that aggregates nothing.
py::list group_by_all_columns(py::handle expression) {
  py::list out;
  for (py::handle sel : expression.attr("selects")) {
    if (!sel.attr("find")(wn().AggFunc).is_none()) continue;
    for (py::handle col : sel.attr("find_all")(sg().Column)) out.append(col);
  }
  return out;
}

// The columns of `node` (a part of the SELECT `select`): a bare name of one of
// its output columns, as ORDER BY and DISTINCT ON may write it, stands for the
// columns of that projection.
py::list columns_by_output(py::handle select, py::handle node) {
  const auto& s = sg();
  py::list out;
  if (node.is_none()) return out;
  py::dict projection_of;
  for (py::handle sel : select.attr("selects")) {
    py::object name = sel.attr("alias_or_name");
    if (!projection_of.contains(name)) projection_of[name] = sel;
  }
  for (py::handle col : node.attr("find_all")(s.Column)) {
    py::object projection = truthy(col.attr("table")) ? py::none() : projection_of.attr("get")(col.attr("name"));
    if (projection.is_none()) {
      out.append(col);
      continue;
    }
    for (py::handle inner : projection.attr("find_all")(s.Column)) out.append(inner);
  }
  return out;
}

// The clause columns that DISTINCT adds. DISTINCT ON keeps the first row of
// each key in the ORDER BY: its key and ORDER BY columns filter every column,
// as a filter on row_number() = 1 over them would. A plain DISTINCT groups by
// every column it returns, as GROUP BY on all of them would; but not in a
// subquery's rewrite, where it changed nothing of what IN or EXISTS finds.
void distinct_columns(py::handle expression, bool rewritten, py::list& non_select, py::list& non_select_type,
                      const WalkContext& cx) {
  const auto& s = sg();
  if (!py::isinstance(expression, s.Select)) return;
  py::object args = expression.attr("args");
  py::object distinct = args.attr("get")("distinct");
  if (distinct.is_none()) return;
  py::object on = distinct.attr("args").attr("get")("on");
  if (rewritten && !truthy(on)) return;
  py::list columns;
  py::str kind(truthy(on) ? "filter" : "group_by");
  if (truthy(on)) {
    columns = columns_by_output(expression, on);
    columns.attr("extend")(columns_by_output(expression, args.attr("get")("order")));
  } else {
    for (py::handle sel : expression.attr("selects"))
      for (py::handle col : sel.attr("find_all")(s.Column)) columns.append(col);
  }
  for (py::handle col : columns) {
    non_select.append(cx.column_str(col).attr("replace")("\"", ""));
    non_select_type.append(kind);
  }
}

void walk_source(py::object g, py::handle name, py::handle source, py::handle outputs,
                 const SubqueryRewrites& is_subquery_rewrite, const WalkContext& cx) {
  const auto& s = sg();
  py::object scope = s.build_scope(source);
  if (scope.is_none()) return;
  py::object expression = scope.attr("expression");

  // The clause nodes of the scope, each kind in the order one search of the
  // scope meets it. The WHERE of an aggregate's FILTER belongs to that
  // aggregate's projection, not to the query.
  const auto& w = wn();
  py::list wheres, havings, qualifies, groupbys, joins, windows, udtfs;
  for (py::handle node : scope.attr("find_all")(s.Where, s.Having, s.Qualify, s.Group, s.Join, s.Window, w.Unnest,
                                                w.Lateral, s.Table)) {
    if (py::isinstance(node, s.Table)) {
      if (!is_relation(node)) udtfs.append(node);
    } else if (py::isinstance(node, w.Unnest) || py::isinstance(node, w.Lateral)) udtfs.append(node);
    else if (py::isinstance(node, s.Where)) {
      if (!py::isinstance(node.attr("parent"), w.Filter)) wheres.append(node);
    } else if (py::isinstance(node, s.Having)) havings.append(node);
    else if (py::isinstance(node, s.Qualify)) qualifies.append(node);
    else if (py::isinstance(node, s.Group)) groupbys.append(node);
    else if (py::isinstance(node, s.Join)) joins.append(node);
    else windows.append(node);
  }
  py::list non_select, non_select_type;
  // The keys that a subquery's rewrite groups by are those it projects and
  // joins on: the correlation of the subquery, or the list of an IN, whose
  // role the join on them tells. The SQL groups nothing by them.
  bool rewritten = is_subquery_rewrite(name);
  py::list projected;
  if (rewritten && py::hasattr(expression, "selects"))
    for (py::handle sel : expression.attr("selects")) projected.append(sel.attr("unalias")());
  // Ordered as the kinds are listed: WHERE, GROUP BY, HAVING, QUALIFY, join keys.
  struct Clause {
    py::list* nodes;
    const char* kind;
  } clauses[] = {{&wheres, "filter"}, {&groupbys, "group_by"}, {&havings, "having"}, {&qualifies, "qualify"}};
  for (const Clause& clause : clauses) {
    py::str kind(clause.kind);
    for (py::handle node : *clause.nodes) {
      py::list columns(node.attr("find_all")(s.Column));
      if (clause.nodes == &groupbys && truthy(node.attr("args").attr("get")("all")) && py::hasattr(expression, "selects"))
        columns = group_by_all_columns(expression);
      for (py::handle col : columns) {
        bool correlation = false;
        if (rewritten && clause.nodes == &groupbys)
          for (py::object at = py::reinterpret_borrow<py::object>(col); !correlation && !at.is(node);
               at = at.attr("parent"))
            correlation = projected.contains(at);
        if (correlation) continue;
        non_select.append(cx.column_str(col).attr("replace")("\"", ""));
        non_select_type.append(kind);
      }
    }
  }
  distinct_columns(expression, rewritten, non_select, non_select_type, cx);
  py::set scalar_tables;  // one-row rewrites of scalar subqueries, joined to every row
  for (py::handle join : joins) {
    py::object joined = join.attr("this");
    if (py::isinstance(joined, s.Table) && is_subquery_rewrite(joined.attr("name")) &&
        !truthy(join.attr("args").attr("get")("side")))
      scalar_tables.add(joined.attr("name"));
  }
  for (py::handle join : joins) join_condition_kinds(join, scalar_tables, non_select, non_select_type, cx);

  py::dict named_windows_cols;
  for (py::handle window : windows) {
    py::object window_name = window.attr("name");
    if (!truthy(window_name)) continue;
    py::list texts;
    for (py::handle col : window.attr("find_all")(s.Column)) texts.append(cx.column_text(col));
    named_windows_cols[window_name] = texts;
  }

  table_function_edges(g, udtfs, cx);

  if (!py::hasattr(expression, "selects")) return;
  py::list projections(expression.attr("selects"));
  py::str transform("transform"), filter("filter");
  bool windows_named = py::len(named_windows_cols) > 0;
  bool positional = !outputs.is_none() && py::len(outputs) == py::len(projections);
  py::ssize_t position = -1;
  for (py::handle sel_h : projections) {
    ++position;
    py::object sel = py::reinterpret_borrow<py::object>(sel_h);
    py::object helper = lineage_select(expression, sel);
    if (helper.is_none() || !py::hasattr(helper, "selects")) continue;
    py::object selects = helper.attr("selects");
    if (!truthy(selects)) continue;
    py::object select_ = selects[py::int_(0)];
    py::str select_type(is_as_is(select_) ? "as_is" : "transform");
    py::list columns, used_windows, agg_filters;
    // One search of the projection for what its edges need.
    py::object found = windows_named ? select_.attr("find_all")(s.Column, s.Window, w.Filter)
                                     : select_.attr("find_all")(s.Column, w.Filter);
    for (py::handle node : found) {
      if (py::isinstance(node, s.Column)) columns.append(node);
      else if (py::isinstance(node, s.Window)) used_windows.append(node);
      else agg_filters.append(node);
    }
    // Every edge of this projection starts at the same output column: for a
    // branch of a set operation, the operation's column at the same position.
    py::object from_ = positional ? py::object((py::str(name) + py::str(".") + py::str(outputs[py::int_(position)]))
                                                   .attr("replace")("\"", ""))
                                  : output_column(name, sel);
    // An EXISTS or IN test asks whether some row matched: the key it tests is
    // a condition of the projection, not a value in it.
    for (py::handle col : columns)
      add_column_edge(g, from_, cx.column_text(col),
                      one(is_existence_test(col, is_subquery_rewrite) ? filter : select_type));
    for (py::handle window : used_windows) {
      py::object alias = window.attr("alias");
      if (!truthy(alias) || !named_windows_cols.contains(alias)) continue;
      for (py::handle text : named_windows_cols[alias])
        add_column_edge(g, from_, py::reinterpret_borrow<py::object>(text), one(transform));
    }
    // The condition of an aggregate's FILTER filters that aggregate alone.
    for (py::handle agg_filter : agg_filters) {
      py::object condition = agg_filter.attr("expression");
      if (condition.is_none()) continue;
      for (py::handle col : condition.attr("find_all")(s.Column))
        add_column_edge(g, from_, cx.column_str(col).attr("replace")("\"", ""), one(filter));
    }
    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(py::len(non_select)); ++k)
      add_column_edge(g, from_, non_select[k], one(non_select_type[k]));
  }
}

// The raw column graph of one model: edges from each output column (of the
// model and of its CTEs) to the columns it depends on, and the names of its
// recursive CTEs. Consumes the tree.
struct RawGraph {
  py::object graph;
  py::set recursive;
};

RawGraph raw_model_graph(py::handle model_name, py::object model_ast, const WalkContext& cx) {
  SubqueryRewrites rewrites(model_ast);
  Sources sources = named_sources(model_name, model_ast);
  for (const Branch& b : sources.list) remember_join_sides(b.node);
  requalify(sources.list, cx.table_dag);
  py::object g = import_module("networkx").attr("DiGraph")();
  for (const Branch& b : sources.list) {
    py::list own;  // the branch's output names, before the walk narrows it
    if (!b.removes_from.is_none() && py::hasattr(b.node, "selects"))
      for (py::handle sel : b.node.attr("selects")) own.append(output_column(b.name, sel));
    walk_source(g, b.name, b.node, b.outputs, rewrites, cx);
    // EXCEPT keeps a row only where no row of its right side is equal to it:
    // every column there filters every output column.
    for (py::handle column : b.removes_columns.is_none() ? py::list() : py::list(b.removes_columns)) {
      py::object from_ = (py::str(b.removes_from) + py::str(".") + py::str(column)).attr("replace")("\"", "");
      for (py::handle to_ : own) add_column_edge(g, from_, py::reinterpret_borrow<py::object>(to_), one(py::str("filter")));
    }
  }
  return {g, sources.recursive};
}

// ---------------------------------------------------------------------------
// Kinds along a path

// A set of lineage kinds, one bit each, in the order listed here. The first two
// say that the value flows along a hop (unchanged, or changed); the others that
// the column shapes the rows of the hop's output (a condition, a grouping key,
// a join key) and its value goes no further.
using Kinds = unsigned;
const char* const kKindNames[] = {"as_is", "transform", "filter", "having", "qualify", "group_by", "join_key"};
constexpr int kKindCount = 7;
constexpr Kinds kAsIsKind = 1u << 0, kTransformKind = 1u << 1, kValueKinds = kAsIsKind | kTransformKind;

Kinds kinds_of(py::handle names) {
  static const std::unordered_map<std::string, Kinds> bits = [] {
    std::unordered_map<std::string, Kinds> out;
    for (int i = 0; i < kKindCount; ++i) out.emplace(kKindNames[i], 1u << i);
    return out;
  }();
  Kinds out = 0;
  for (py::handle name : names) out |= bits.at(name.cast<std::string>());
  return out;
}

py::list kind_names(Kinds kinds) {
  py::list out;
  for (int i = 0; i < kKindCount; ++i)
    if (kinds & (1u << i)) out.append(py::str(kKindNames[i]));
  return out;
}

// The kinds of a path of two hops: `outer`, how the downstream column uses the
// column between, and `inner`, how that column uses the upstream one.
// - A value passed unchanged along both hops is as_is; a value that flows along
//   both and is changed on either is transform.
// - Where the upstream column is a key on one hop and its value flows along the
//   other, the path has that key's kind: the column's value reaches the hop
//   that uses it that way.
// - Where a key hop meets a key hop, the path takes the kind of the inner one,
//   the hop nearer the upstream column. That is where the upstream column is
//   used, and how; the outer hop only carries the effect on the rows further.
//   A column that filters a CTE whose key is then joined on filters the
//   result, and is no join key of it; a grouping key of an aggregate that is
//   then filtered on still groups the result.
// So a path's kind is that of its first key hop counted from the upstream end,
// else its value kind. The rule is associative with as_is as its identity: the
// order in which the columns between are bypassed does not change the result.
Kinds compose(Kinds outer, Kinds inner) {
  if (outer == 0 || inner == 0) return 0;
  Kinds out = inner & ~kValueKinds;
  if (inner & kValueKinds) {
    out |= outer & ~kValueKinds;
    if (outer & kValueKinds)
      out |= (inner & kTransformKind) || (outer & kTransformKind) ? kTransformKind : 0;
    if ((inner & kAsIsKind) && (outer & kAsIsKind)) out |= kAsIsKind;
  }
  return out;
}

// The kinds of any number of rounds of a cycle whose one round has the kinds
// `round`, none included (as_is).
Kinds rounds(Kinds round) {
  Kinds all = kAsIsKind;
  for (Kinds more = compose(all, round) | all; more != all; more = compose(more, round) | more) all = more;
  return all;
}

// A model's column graph while its CTE-level columns are bypassed: nodes by
// position, each one's edges in the order they came, the kinds of each edge,
// and the kinds of the paths that lead from a node back to itself.
class Bypass {
 public:
  explicit Bypass(py::handle g) {
    for (py::handle n : g) {
      index_[py::reinterpret_borrow<py::object>(n)] = py::int_(names_.size());
      names_.push_back(py::reinterpret_borrow<py::object>(n));
    }
    out_.resize(names_.size());
    in_.resize(names_.size());
    loops_.assign(names_.size(), 0);
    alive_.assign(names_.size(), true);
    for (py::handle e : g.attr("edges")(py::arg("data") = "ntype"))
      add(at(e[py::int_(0)]), at(e[py::int_(1)]), kinds_of(e[py::int_(2)]));
  }

  // Takes `node` out, linking each node that depends on it to each node it
  // depends on with the kinds of the path through it (going round any cycle
  // at it as often as may be).
  void remove(py::handle node) {
    int x = at(node);
    Kinds star = rounds(loops_[x]);
    std::vector<std::pair<int, Kinds>> preds, succs;
    for (int p : in_[x].order) preds.emplace_back(p, compose(out_[p].kinds.at(x), star));
    for (int q : out_[x].order) succs.emplace_back(q, out_[x].kinds.at(q));
    for (int p : in_[x].order) out_[p].erase(x);
    for (int q : out_[x].order) in_[q].erase(x);
    out_[x] = {};
    in_[x] = {};
    alive_[x] = false;
    for (auto [p, before] : preds)
      for (auto [q, after] : succs) add(p, q, compose(before, after));
  }

  // The graph of the nodes still there (a node's paths back to itself are no
  // link of the result).
  py::object graph() const {
    py::object g = import_module("networkx").attr("DiGraph")();
    py::list nodes, edges;
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (alive_[i]) nodes.append(names_[i]);
    g.attr("add_nodes_from")(nodes);
    for (std::size_t i = 0; i < names_.size(); ++i)
      for (int q : out_[i].order) {
        py::dict data;
        data["ntype"] = kind_names(out_[i].kinds.at(q));
        edges.append(py::make_tuple(names_[i], names_[q], data));
      }
    g.attr("add_edges_from")(edges);
    return g;
  }

 private:
  struct Adjacent {
    std::vector<int> order;
    std::unordered_map<int, Kinds> kinds;
    void erase(int n) {
      if (kinds.erase(n) > 0) order.erase(std::find(order.begin(), order.end(), n));
    }
  };

  int at(py::handle name) const { return index_[name].cast<int>(); }

  void add(int from, int to, Kinds kinds) {
    if (from == to) {
      loops_[from] |= kinds;
      return;
    }
    auto [it, added] = out_[from].kinds.emplace(to, kinds);
    if (!added) {
      it->second |= kinds;
      return;
    }
    out_[from].order.push_back(to);
    in_[to].order.push_back(from);
    in_[to].kinds.emplace(from, 0);
  }

  std::vector<py::object> names_;
  py::dict index_;
  std::vector<Adjacent> out_, in_;
  std::vector<Kinds> loops_;
  std::vector<bool> alive_;
};

// The order in which to bypass the CTE-level columns `sub` when they hold
// cycles, or false when a cycle is more than a recursive CTE reading itself.
//
// The columns of a recursive CTE depend on each other through its recursive
// member: such a cycle stands for the repeated application of that member, so
// each path that enters it may go round it any number of times before it
// leaves. The bypass composes the kinds of those rounds into each path, so any
// order of the cycle's members will do; this one is fixed so that every run
// gives the same graph.
bool recursive_order(py::object sub, py::handle recursive, py::list& order) {
  py::module_ networkx = import_module("networkx");
  py::object sorted = builtin("sorted");
  py::list components;
  for (py::handle c : networkx.attr("strongly_connected_components")(sub))
    if (py::len(c) > 1) components.append(sorted(c));
  for (py::handle c : components) {
    py::object cte = c.attr("__getitem__")(0).attr("split")(".", 1).attr("__getitem__")(0);
    if (!recursive.contains(cte)) return false;
    for (py::handle n : c)
      if (!n.attr("split")(".", 1).attr("__getitem__")(0).equal(cte)) return false;
  }
  // Components in lexicographic topological order (each named by its first
  // member), the members of each in name order.
  py::object condensed = networkx.attr("condensation")(sub);
  py::dict first, members_of;
  for (py::handle item : condensed.attr("nodes")(py::arg("data") = "members")) {
    py::list members = sorted(item[py::int_(1)]);
    first[item[py::int_(0)]] = members[0];
    members_of[members[0]] = members;
  }
  py::object named = networkx.attr("DiGraph")();
  named.attr("add_nodes_from")(first.attr("values")());
  for (py::handle e : condensed.attr("edges")) named.attr("add_edge")(first[e[py::int_(0)]], first[e[py::int_(1)]]);
  for (py::handle rep : networkx.attr("lexicographical_topological_sort")(named))
    order.attr("extend")(members_of[rep]);
  return true;
}

// The model's graph on project columns only: unqualified columns dropped, and
// CTE-level columns (and columns of relations outside the project) bypassed,
// each link taking the kinds of the paths it stands for. A cycle among them (other than a
// recursive CTE's own) gives the text of one cycle instead, and no graph.
ModelGraph collapsed_model_graph(py::object g, py::handle recursive) {
  py::list unqualified, local;
  // A `*` left unexpanded (its relation's columns are unknown, which the
  // preparation records) names no column either.
  for (py::handle n : g)
    if (!truthy(n.attr("__contains__")(".")) || truthy(n.attr("endswith")(".*"))) unqualified.append(n);
  g.attr("remove_nodes_from")(unqualified);
  for (py::handle n : g) if (!truthy(n.attr("__contains__")(cli_lineage_parse::kJoin))) local.append(n);
  py::object subgraph_to_remove = g.attr("subgraph")(local);
  py::module_ networkx = import_module("networkx");
  py::list order;
  try {
    order = py::list(networkx.attr("lexicographical_topological_sort")(subgraph_to_remove));
  } catch (py::error_already_set& e) {
    if (!e.matches(networkx.attr("NetworkXUnfeasible"))) throw;
    // A copy in name order: the view iterates in an order that varies between
    // runs, and so would the cycle found in it.
    py::object sorted = builtin("sorted");
    py::object sub = networkx.attr("DiGraph")();
    sub.attr("add_nodes_from")(sorted(local));
    sub.attr("add_edges_from")(sorted(subgraph_to_remove.attr("edges")));
    if (!recursive_order(sub, recursive, order))
      return {py::none(), py::str(networkx.attr("find_cycle")(sub))};
  }
  Bypass bypass(g);
  for (py::handle node : order) bypass.remove(node);
  return {bypass.graph(), py::none()};
}

ModelGraph model_graph(py::handle model_name, py::object model_ast, const WalkContext& cx) {
  RawGraph raw = raw_model_graph(model_name, model_ast, cx);
  return collapsed_model_graph(raw.graph, raw.recursive);
}

py::object cycle_record(py::handle node_id, py::handle cycle, py::handle sql, py::handle dialect) {
  py::object record = globals("VelloquinCliError")(
      py::arg("node_id") = node_id, py::arg("type") = globals("VelloquinErrorType").attr("CYCLE_ERROR"),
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
  py::dict name_of = cli_lineage_parse::shared_relations(node_lookup, find_replace_dict).name_of;
  py::dict mapping;
  for (py::handle x : table_dag)
    mapping[x] = name_of.contains(x) ? py::object(name_of[x]) : py::object(find_replace_dict.attr("get")(x, x));
  return import_module("networkx").attr("relabel_nodes")(table_dag, mapping);
}

// A deep copy of an attribute value; lists of texts (the kinds) without the
// general machinery.
py::object copied(py::handle value) {
  if (PyList_CheckExact(value.ptr())) {
    bool texts = true;
    for (py::handle item : value) texts = texts && PyUnicode_CheckExact(item.ptr());
    if (texts) {
      py::list out;
      out.attr("extend")(value);
      return std::move(out);
    }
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

// The kinds that the values of `--filter` select (all when there is none): each
// value its own kind, and "filter" every condition (WHERE, HAVING, QUALIFY).
Kinds selected_kinds(py::handle lineage_filters) {
  if (py::len(lineage_filters) == 0) return ~Kinds{0};
  Kinds out = 0;
  for (py::handle value : lineage_filters)
    for (int i = 0; i < kKindCount; ++i)
      if (py::str(value).equal(py::str(kKindNames[i]))) out |= 1u << i;
  if (lineage_filters.contains(py::str("filter"))) out |= kinds_of(py::make_tuple("having", "qualify"));
  return out;
}

// The links of the whole answer whose kinds include a selected one. The
// filter chooses links, it does not change them: a link is the same, kinds and
// all, with or without it, and every column is still a node.
void keep_selected_links(py::dict node_link, py::handle lineage_filters) {
  Kinds selected = selected_kinds(lineage_filters);
  if (selected == ~Kinds{0}) return;
  py::list kept;
  for (py::handle link : node_link["links"])
    if (kinds_of(link[py::str("ntype")]) & selected) kept.append(link);
  node_link["links"] = kept;
}

// From the merged column graph to the result: the catalog columns without
// lineage added, names reverted to unique ids, the links that the filters
// select, both graphs in node-link form.
py::tuple assemble(py::object col_graph, py::handle schema_replaced, py::handle table_dag_with_parents,
                   py::handle node_lookup, py::handle find_replace_dict, py::handle lineage_filters,
                   py::handle dialect, py::object errors, py::object paths) {
  // Each node has a replacement name of its own, also where nodes share a relation.
  py::dict name_of = cli_lineage_parse::shared_relations(node_lookup, find_replace_dict).name_of;
  py::set eligible_nodes;
  for (py::handle x : table_dag_with_parents)
    if (name_of.contains(x)) eligible_nodes.add(name_of[x]);
  py::str dot(".");
  for (py::handle item : schema_replaced.attr("items")()) {
    py::object relation = item[py::int_(0)];
    if (!eligible_nodes.contains(relation)) continue;
    for (py::handle column : item[py::int_(1)]) {
      py::object node = py::str(relation) + dot + py::str(column);
      if (!col_graph.contains(node) && !truthy(column.attr("__contains__")(dot))) col_graph.attr("add_node")(node);
    }
  }

  // So a replacement name leads to its node by itself: the relation step of
  // the revert is the node's own unique id.
  py::dict node_of_name, node_of_id;
  for (auto item : name_of) {
    node_of_name[item.second] = item.first;
    node_of_id[item.first] = item.first;
  }

  py::list names(col_graph.attr("nodes"));
  // Column names are those of the warehouse already where it keeps the case of quoted ones.
  py::object reverted = globals("revert_names")(names, node_of_name, node_of_id,
                                                 !cli_lineage_parse::keeps_quoted_case(dialect));
  py::dict col_graph_out = reverted_node_link_data(col_graph, reverted);
  keep_selected_links(col_graph_out, lineage_filters);
  return py::make_tuple(col_graph_out,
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

  WalkContext cx(dialect, dag);
  py::object col_graph = import_module("networkx").attr("DiGraph")();
  for (py::handle model_name : models_filtered) {
    // Each tree is consumed by its walk; nothing reads it again.
    py::object model_ast = compiled_ast_replaced.attr("pop")(model_name);
    if (const char* why = cli_lineage_parse::untraceable(model_ast, dialect)) {
      errors.attr("append")(cli_lineage_parse::untraceable_record(
          cli_lineage_parse::unique_id_of(model_name, node_lookup, find_replace_dict), why,
          compiled_sql_replaced[model_name], dialect));
      continue;
    }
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
      errors.attr("append")(cycle_record(cli_lineage_parse::unique_id_of(model_name, node_lookup, find_replace_dict),
                                         m.cycle, compiled_sql_replaced[model_name], dialect));
      continue;
    }
    merge_into(col_graph, m.graph.attr("nodes")(py::arg("data") = true), m.graph.attr("edges")(py::arg("data") = true));
  }
  return assemble(col_graph, schema_replaced, table_dag_with_parents, node_lookup, find_replace_dict,
                  a["lineage_filters"], dialect, errors, paths);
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
        workers.walk(p, dag, order, dialect, col_graph, p.errors);
        return assemble(col_graph, p.schema_replaced, p.table_dag_with_parents, p.node_lookup, p.find_replace_dict,
                        a["lineage_filters"], dialect, p.errors, p.paths);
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
