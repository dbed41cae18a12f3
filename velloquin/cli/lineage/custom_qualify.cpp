// A qualification pipeline for sqlglot syntax trees that qualifies columns with
// its own pass, so that USING joins come out as explicit ON conditions between
// source-qualified columns and merged columns as a COALESCE over their sources.
//
// This module binds sqlglot's names when it loads. That is acceptable only
// because nothing imports it at start-up: it is an entry point for code that
// imports it itself, never reached by a command.
#include "extension/idioms.hpp"

namespace vq::cli_lineage_custom_qualify {
namespace py = pybind11;

// exp, alias, OptimizeError and the sqlglot passes are looked up by name in this module, which the
// block at the end fills when it loads.
const vq::Globals globals{"velloquin.cli.lineage.custom_qualify"};

// Adds `key` to a dict used as an insertion-ordered set.
void add_ordered(py::dict set, py::handle key) {
  // The values stay None, and only membership and insertion order matter: a table already present
  // keeps its first position.
  if (!set.contains(key)) set[key] = py::none();
}

// Rewrites every USING join of `scope` as a join ON equalities of the earlier
// source's column and the joined source's column, then replaces each
// unqualified reference to a merged column by a COALESCE over the sources that
// hold it. Returns the merged column names, each with its sources in order.
py::object expand_using(py::dict a) {
  py::object scope = a["scope"];
  py::object resolver = a["resolver"];
  py::object exp = globals("exp");

  // Every Join under the scope is collected once; the USING loop below and the names set both use
  // this list.
  py::list joins(scope.attr("find_all")(exp.attr("Join")));
  py::set names;
  for (py::handle join : joins) names.add(join.attr("alias_or_name"));
  // ordered starts with the selected sources that are not joined (the FROM side). Each USING join
  // appends its own source after it is handled, so later joins treat it as an earlier source.
  py::list ordered;
  for (py::handle key : scope.attr("selected_sources"))
    if (!names.contains(key)) ordered.append(key);

  py::dict column_tables;
  for (py::handle join : joins) {
    py::object using_ = join.attr("args").attr("get")("using");
    // A join without USING is left as it is and is not added to ordered.
    if (!truthy(using_)) continue;
    py::object join_table = join.attr("alias_or_name");

    // Every column an earlier source offers, owned by the first source offering it.
    py::dict columns;
    // selected_sources is walked in the scope's order, so a column offered by two earlier sources
    // belongs to the first. Example: FROM a JOIN b USING (id) JOIN c USING (id). For b, id belongs
    // to a; for c, ordered is [a, b] and id still belongs to a.
    for (py::handle source_name : scope.attr("selected_sources")) {
      if (!ordered.contains(source_name)) continue;
      for (py::handle column_name : resolver.attr("get_source_columns")(source_name))
        if (!columns.contains(column_name)) columns[column_name] = source_name;
    }
    ordered.append(join_table);

    py::list conditions;
    for (py::handle entry : using_) {
      py::object identifier = entry.attr("name");
      py::object table = columns.attr("get")(identifier);
      // Raised when no earlier source offers the column, e.g. USING (x) where only the joined
      // table has x.
      if (!(truthy(table) && truthy(identifier) && truthy(join_table)))
        raise_object(globals("OptimizeError")(py::str("Cannot automatically join: {}.").format(identifier)));
      py::object column = exp.attr("column");
      conditions.append(exp.attr("condition")(exp.attr("EQ")(
          py::arg("this") = column(identifier, py::arg("table") = table),
          py::arg("expression") = column(identifier, py::arg("table") = join_table))));
      // setdefault returns the stored dict, so one map grows across joins. In the example above,
      // column_tables["id"] collects a and b from the first join. From the second it collects c,
      // since a is already there. It ends as a, b, c in that order.
      py::dict tables = column_tables.attr("setdefault")(identifier, py::dict());
      add_ordered(tables, table);
      add_ordered(tables, join_table);
    }
    // "using" is removed before ON is set, so the join carries only the ON condition. and_ with
    // copy=False chains the built EQ nodes without copying them.
    join.attr("args").attr("pop")("using");
    join.attr("set")("on", exp.attr("and_")(*conditions, py::arg("copy") = false));
  }

  // With no USING join in the scope, no column reference is touched.
  if (!column_tables.empty()) {
    for (py::handle column : scope.attr("columns")) {
      // A qualified reference such as b.id names one source and stays as it is; only bare names
      // stand for the merged column.
      if (truthy(column.attr("table"))) continue;
      py::object name = column.attr("name");
      if (!column_tables.contains(name)) continue;
      py::list coalesce;
      for (py::handle table : column_tables[name]) coalesce.append(exp.attr("column")(name, py::arg("table") = table));
      // rest holds every source but the first, so sources [a, b, c] give COALESCE(a.id, b.id,
      // c.id).
      py::list rest(coalesce[py::slice(1, static_cast<py::ssize_t>(py::len(coalesce)), 1)]);
      py::object replacement = exp.attr("Coalesce")(py::arg("this") = coalesce[0], py::arg("expressions") = rest);
      // A merged column standing directly in the select list keeps its output name.
      if (py::isinstance(column.attr("parent"), exp.attr("Select")))
        replacement = globals("alias")(replacement, py::arg("alias") = name, py::arg("copy") = false);
      // The swap goes through the scope, so the scope's own column bookkeeping sees the
      // replacement too.
      scope.attr("replace")(column, replacement);
    }
  }
  // The map is what qualify_columns_func_custom hands to _expand_stars for this scope.
  return std::move(column_tables);
}

// Each scope from traverse_scope gets its own Resolver. The passes run in a fixed order, each
// working on the tree that the one before has left.
py::object qualify_columns_func_custom(py::dict a) {
  py::object expression = a["expression"];
  py::object expand_alias_refs = a["expand_alias_refs"];
  py::object infer_schema = a["infer_schema"];
  py::object exp = globals("exp");

  py::object schema = globals("ensure_schema")(a["schema"]);
  // When infer_schema is None, inference is on exactly when the schema holds no tables.
  if (infer_schema.is_none()) infer_schema = schema.attr("empty");
  // get_or_raise raises for a dialect it does not know; the pseudocolumns go to _expand_stars.
  py::object pseudocolumns = globals("Dialect").attr("get_or_raise")(schema.attr("dialect")).attr("PSEUDOCOLUMNS");

  for (py::handle scope : globals("traverse_scope")(expression)) {
    py::object resolver = globals("Resolver")(scope, schema, py::arg("infer_schema") = infer_schema);
    // Column aliases of CTEs and derived tables are dropped before the USING rewrite, which reads
    // source columns through the resolver.
    globals("_pop_table_column_aliases")(scope.attr("ctes"));
    globals("_pop_table_column_aliases")(scope.attr("derived_tables"));
    // This goes through the module name _expand_using, which the block below binds to
    // expand_using, so the custom rewrite runs here.
    py::object using_column_tables = globals("_expand_using")(scope, resolver);

    // Alias references are expanded before qualification when the schema knows
    // no columns, after it otherwise.
    if (truthy(schema.attr("empty")) && truthy(expand_alias_refs)) globals("_expand_alias_refs")(scope, resolver);
    globals("_qualify_columns")(scope, resolver);
    // When expand_alias_refs is set, exactly one of the two alias expansions runs, before or after
    // qualification depending on schema.empty. When it is not set, neither runs.
    if (!truthy(schema.attr("empty")) && truthy(expand_alias_refs)) globals("_expand_alias_refs")(scope, resolver);

    // For a UDTF scope, star expansion and output naming are skipped; GROUP BY and ORDER BY are
    // still expanded.
    if (!py::isinstance(scope.attr("expression"), exp.attr("UDTF"))) {
      globals("_expand_stars")(scope, resolver, using_column_tables, pseudocolumns);
      globals("qualify_outputs")(scope);
    }
    globals("_expand_group_by")(scope);
    globals("_expand_order_by")(scope, resolver);
  }
  // The tree passed in is returned, changed in place.
  return expression;
}

py::object qualify(py::dict a) {
  py::object dialect = a["dialect"];
  // One schema object, built with the dialect, is shared by table qualification, isolation and
  // column qualification.
  py::object schema = globals("ensure_schema")(a["schema"], py::arg("dialect") = dialect);
  // Normalization comes first, so every later step sees identifiers in the dialect's normalized
  // form.
  py::object expression = globals("normalize_identifiers")(a["expression"], py::arg("dialect") = dialect);
  expression = globals("qualify_tables")(expression, py::arg("db") = a["db"], py::arg("catalog") = a["catalog"],
                                         py::arg("schema") = schema);
  if (truthy(a["isolate_tables"])) expression = globals("isolate_table_selects")(expression, py::arg("schema") = schema);
  // The call goes through the bound function qualify_columns_func_custom, with schema passed
  // positionally.
  if (truthy(a["qualify_columns"]))
    expression = globals("qualify_columns_func_custom")(expression, schema,
                                                         py::arg("expand_alias_refs") = a["expand_alias_refs"],
                                                         py::arg("infer_schema") = a["infer_schema"]);
  // Quoting comes after qualification, so the columns that qualification adds are quoted as well.
  if (truthy(a["quote_identifiers"]))
    expression = globals("quote_identifiers_func")(expression, py::arg("dialect") = dialect,
                                                   py::arg("identify") = a["identify"]);
  // Validation runs last, on the finished tree; its return value is not used.
  if (truthy(a["validate_qualify_columns"])) globals("validate_qualify_columns_func")(expression);
  return expression;
}

// This is the docstring that make_bound_function attaches to qualify.
const char* const QUALIFY_DOC = R"(Rewrite sqlglot AST to have normalized and qualified tables and columns.

    Identifiers are normalized and tables qualified; then, each under its own
    switch, table selects are isolated, columns are qualified (USING joins become
    ON conditions, see qualify_columns_func_custom), identifiers are quoted and
    the qualification is validated. The tree is changed in place.

    Args:
        expression: Expression to qualify.
        dialect: Dialect of the identifiers, for the schema, normalization and quoting.
        db: Default database name for tables.
        catalog: Default catalog name for tables.
        schema: Schema to infer column names and types.
        expand_alias_refs: Whether to expand references to aliases.
        infer_schema: Whether to infer the schema if missing (None: when the schema is empty).
        isolate_tables: Whether to isolate table selects.
        qualify_columns: Whether to qualify columns.
        validate_qualify_columns: Whether to validate columns.
        quote_identifiers: Whether to run the quote_identifiers step.
        identify: If True, quote all identifiers, else only necessary ones.

    Returns:
        The qualified expression.
    )";

// This is the docstring attached to qualify_columns_func_custom.
const char* const QUALIFY_COLUMNS_DOC = R"(Rewrite sqlglot AST to have fully qualified columns.

    Every scope gets its table column aliases dropped, its USING joins turned
    into ON conditions between source-qualified columns (an unqualified merged
    column becomes a COALESCE over its sources), its columns qualified, alias
    references and stars expanded, outputs named, and GROUP BY and ORDER BY
    expanded. The tree is changed in place.

    Args:
        expression: Expression to qualify.
        schema: Database schema.
        expand_alias_refs: Whether to expand references to aliases.
        infer_schema: Whether to infer the schema if missing (None: when the schema is empty).

    Returns:
        The qualified expression.
    )";

}  // namespace vq::cli_lineage_custom_qualify

VQ_MODULE("velloquin.cli.lineage.custom_qualify") {
  namespace cq = vq::cli_lineage_custom_qualify;
  namespace py = pybind11;
  using vq::ann;

  // These imports run when the module loads and put the sqlglot names into this module, where
  // globals reads them.
  vq::import_names(m, "sqlglot", {"alias", "exp"});
  vq::import_names(m, "sqlglot.dialects.dialect", {"Dialect", "DialectType"});
  vq::import_names(m, "sqlglot.errors", {"OptimizeError"});
  vq::import_names(m, "sqlglot.optimizer.isolate_table_selects", {"isolate_table_selects"});
  vq::import_names(m, "sqlglot.optimizer.normalize_identifiers", {"normalize_identifiers"});
  vq::import_names(m, "sqlglot.optimizer.qualify_columns",
                   {"Resolver", "_expand_alias_refs", "_expand_group_by", "_expand_order_by", "_expand_stars",
                    "_pop_table_column_aliases", "_qualify_columns", "qualify_outputs"});
  // These two passes are stored under _func names, so they stay distinct from qualify's boolean
  // parameters quote_identifiers and validate_qualify_columns.
  py::module_ qualify_columns = py::module_::import("sqlglot.optimizer.qualify_columns");
  m.attr("quote_identifiers_func") = qualify_columns.attr("quote_identifiers");
  m.attr("validate_qualify_columns_func") = qualify_columns.attr("validate_qualify_columns");
  vq::import_names(m, "sqlglot.optimizer.qualify_tables", {"qualify_tables"});
  vq::import_names(m, "sqlglot.optimizer.scope", {"Scope", "traverse_scope"});
  vq::import_names(m, "sqlglot.schema", {"Schema", "ensure_schema"});

  // These typing objects serve only as annotations and defaults of the bound functions below.
  const vq::Typing& t = vq::typing();
  py::object none = py::none();
  py::object T = py::bool_(true), F = py::bool_(false);
  py::object expression_t = m.attr("exp").attr("Expression");
  py::object opt_str = t.Optional[t.str];
  py::object opt_bool = t.Optional[t.bool_];
  py::object dict_t = py::module_::import("builtins").attr("dict");

  // The defaults are: dialect, db, catalog, schema and infer_schema None; isolate_tables False;
  // every other switch True.
  py::object qualify = vq::make_bound_function(
      m, "qualify", &cq::qualify,
      {ann("expression", expression_t), ann("dialect", m.attr("DialectType"), none), ann("db", opt_str, none),
       ann("catalog", opt_str, none),
       ann("schema", t.Optional[t.Union[py::make_tuple(dict_t, m.attr("Schema"))]], none),
       ann("expand_alias_refs", t.bool_, T), ann("infer_schema", opt_bool, none), ann("isolate_tables", t.bool_, F),
       ann("qualify_columns", t.bool_, T), ann("validate_qualify_columns", t.bool_, T),
       ann("quote_identifiers", t.bool_, T), ann("identify", t.bool_, T)},
      "", py::str(cq::QUALIFY_DOC));
  vq::set_return_annotation(qualify, expression_t);

  // schema has no default here, so a caller must pass it. qualify passes it positionally.
  py::object qualify_columns_custom = vq::make_bound_function(
      m, "qualify_columns_func_custom", &cq::qualify_columns_func_custom,
      {ann("expression", expression_t), ann("schema", t.Union[py::make_tuple(t.Dict, m.attr("Schema"))]),
       ann("expand_alias_refs", t.bool_, T), ann("infer_schema", opt_bool, none)},
      "", py::str(cq::QUALIFY_COLUMNS_DOC));
  vq::set_return_annotation(qualify_columns_custom, expression_t);

  // It is registered as _expand_using, the name that qualify_columns_func_custom looks up, and its
  // return is annotated as a dict keyed by str.
  py::object expand_using = vq::make_bound_function(
      m, "_expand_using", &cq::expand_using,
      {ann("scope", m.attr("Scope")), ann("resolver", m.attr("Resolver"))});
  vq::set_return_annotation(expand_using, t.Dict[py::make_tuple(t.str, t.Any)]);
}
