// Production clones: the production tables of a selection of dbt nodes copied
// into a schema of their own with the warehouse's CLONE statements, the views
// of the selection rebuilt there by dbt, and the cost of running the selection.
//
// Everything here writes into the warehouse next to production data, so what a
// statement may touch is checked before anything runs: only the clone schema is
// ever replaced into, never a production relation.
#include "extension/idioms.hpp"

namespace vq::cli_dbt_clone {
namespace py = pybind11;

const Globals globals{"velloquin.cli.dbt.clone"};

// Nodes that exist as tables in the warehouse and can be cloned: tests,
// analyses and ephemeral models have no relation, views are rebuilt instead.
bool is_table_like(py::handle node) {
  py::object resource_type = node.attr("get")("resource_type");
  py::object materialized = node["config"].attr("get")("materialized");
  bool kind = resource_type.equal(py::str("model")) || resource_type.equal(py::str("seed")) ||
              resource_type.equal(py::str("snapshot"));
  return kind && !materialized.equal(py::str("view")) && !materialized.equal(py::str("ephemeral"));
}

// The relation's table name: its alias when it has one.
py::object table_name(py::handle node) {
  py::object alias = node.attr("get")("alias");
  return alias.is_none() ? py::object(node["name"]) : alias;
}

// A node configured with a custom schema lives, with dbt's schema naming, in
// "<target schema>_<custom schema>": in production and in the clone alike.
py::object schema_for(py::handle node, py::handle base) {
  py::object custom = node["config"].attr("get")("schema");
  if (custom.is_none()) return py::str(base);
  return py::str(base) + py::str("_") + py::str(custom);
}

py::object qualified(py::handle proj, py::handle database, py::handle schema, py::handle table) {
  bool quoted = py::object(proj.attr("dialect")).equal(py::str("bigquery"));
  py::list parts;
  for (py::handle part : {database, schema, table}) {
    py::str text(part);
    parts.append(quoted ? py::str("`") + text + py::str("`") : text);
  }
  return py::str(".").attr("join")(parts);
}

// How warehouses compare names that are not quoted: without quotes, in one case.
py::object comparable(py::handle name) {
  return py::str(name).attr("replace")("`", "").attr("replace")("\"", "").attr("lower")();
}

[[noreturn]] void refuse(const std::string& why) {
  raise(PyExc_ValueError, "Refusing to clone: " + why);
}

// Names the view rebuild selects by: the node's full dotted path in its
// package, which matches that node and not a namesake elsewhere.
py::object fqn_selector(py::handle node) { return py::str("fqn:") + py::str(".").attr("join")(node["fqn"]); }

py::object create_clone(py::dict a) {
  py::object proj = a["proj"];
  py::object prod_db = a["prod_db"];
  py::object prod_schema = a["prod_schema"];
  py::object clone_schema = a["clone_schema"];
  if (comparable(clone_schema).equal(comparable(prod_schema)))
    refuse("the clone schema " + py::str(clone_schema).cast<std::string>() + " is the production schema");

  proj.attr("mount_manifest")();
  proj.attr("get_db")();
  py::object full_node_list = proj.attr("get_node_list")(a["node_ids"], a["predecessor_depth"], a["successor_depth"]);
  py::object nodes = proj.attr("manifest")["nodes"];
  bool snowflake = py::object(proj.attr("dialect")).equal(py::str("snowflake"));

  // Every schema that production keeps this project's relations in: no clone
  // statement may write into one of them.
  py::set production_schemas;
  for (py::handle node : nodes.attr("values")()) production_schemas.add(comparable(schema_for(node, prod_schema)));

  py::list clone_lines;
  py::list schemas;  // every schema the clones go into, the plain clone schema first
  schemas.append(clone_schema);
  py::list view_nodes;
  for (py::handle node_id : full_node_list) {
    py::object node = nodes[node_id];
    // A view is rebuilt by dbt, which runs models only.
    if (py::object(node["config"]["materialized"]).equal(py::str("view")) &&
        py::object(node.attr("get")("resource_type")).equal(py::str("model")))
      view_nodes.append(node);
    if (snowflake || !is_table_like(node) || !truthy(node["config"]["enabled"])) continue;
    py::object target_schema = schema_for(node, clone_schema);
    if (production_schemas.contains(comparable(target_schema)))
      refuse("the clone schema " + py::str(target_schema).cast<std::string>() + " holds production relations");
    if (!schemas.contains(target_schema)) schemas.append(target_schema);
    py::object original = qualified(proj, prod_db, schema_for(node, prod_schema), table_name(node));
    py::object clone = qualified(proj, node["database"], target_schema, table_name(node));
    clone_lines.append(py::str("CREATE OR REPLACE TABLE ") + clone + py::str(" CLONE ") + original + py::str(";"));
  }

  std::string contents = "USE DATABASE " + py::str(proj.attr("db")).cast<std::string>() + "\n";
  contents += "{% set schemas_stmt %}\n";
  py::list creates;
  for (py::handle schema : schemas) creates.append(py::str("CREATE SCHEMA IF NOT EXISTS ") + py::str(schema));
  contents += py::str(";\n").attr("join")(creates).cast<std::string>() + "\n";
  contents += "{% endset %}\n";
  contents += "{% set clone_stmt %}\n";
  if (snowflake)
    contents += "CREATE OR REPLACE SCHEMA " + py::str(clone_schema).cast<std::string>() + " CLONE " +
                py::str(prod_db).cast<std::string>() + "." + py::str(prod_schema).cast<std::string>() + ";\n";
  for (py::handle line : clone_lines) contents += py::str(line).cast<std::string>() + "\n";
  contents += "{% endset %}\n";
  if (truthy(a["dry_run"]))
    contents += "{% do log(schemas_stmt, info=true) %}\n{% do log(clone_stmt, info=true) %}\n";
  else
    contents += "{% do run_query(schemas_stmt) %}\n{% do run_query(clone_stmt) %}\n";

  py::object out = globals("generate_and_execute_macro")(proj, "production_clone", "production_clone",
                                                         globals("BASIC_MACRO_TEMPLATE"), py::str(contents))[py::int_(0)];
  if (truthy(globals("DBTError").attr("has_dbt_error")(out))) return py::make_tuple(out, py::str(""), py::bool_(false));
  if (view_nodes.empty()) return py::make_tuple(out, py::str(""), py::bool_(true));

  py::list command;
  command.append("run");
  command.append("-s");
  for (py::handle node : view_nodes) command.append(fqn_selector(node));
  auto [stdout_, stderr_, success] = unpack<3>(proj.attr("run_dbt_command")(command));
  py::object joined = stdout_ + py::str("\n\n") + out;
  // A selection that matches nothing is reported by dbt as a success.
  if (truthy(stdout_.attr("__contains__")("Nothing to do")))
    return py::make_tuple(joined, stderr_ + py::str("No view of the selection was rebuilt in the clone schema"),
                          py::bool_(false));
  return py::make_tuple(joined, stderr_, success);
}

py::object generate_cloned_run_sql_files(py::dict a) {
  return a["proj"].attr("generate_run_sql_files")(a["node_ids"]);
}

// The part of a node's run SQL that the warehouse check explains. dbt runs a
// table or a view as one "create ... as (<select>)" statement, and EXPLAIN
// takes a select on every warehouse but a CREATE on few; PostgreSQL explains
// CREATE TABLE AS, and only unwrapped. So a table on PostgreSQL is checked as
// the statement it is (without its closing semicolon), any other table or view
// by its select, and every other run SQL (several statements, an insert, a
// seed's rows) as it stands, for the warehouse to judge.
py::object explainable(py::handle proj, py::handle sql) {
  py::object original = py::reinterpret_borrow<py::object>(sql);
  if (!py::isinstance<py::str>(sql)) return original;
  py::object tokens;
  try {
    tokens = import_module("sqlglot").attr("tokenize")(sql, py::arg("read") = proj.attr("dialect"));
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    return original;
  }
  auto kind = [&](py::ssize_t i) { return py::str(tokens[py::int_(i)].attr("token_type").attr("name")).cast<std::string>(); };
  auto start = [&](py::ssize_t i) { return tokens[py::int_(i)].attr("start").cast<py::ssize_t>(); };
  auto end = [&](py::ssize_t i) { return tokens[py::int_(i)].attr("end").cast<py::ssize_t>() + 1; };
  py::ssize_t last = static_cast<py::ssize_t>(py::len(tokens)) - 1;
  while (last >= 0 && kind(last) == "SEMICOLON") --last;
  if (last < 0 || kind(0) != "CREATE") return original;

  std::string relation;  // TABLE or VIEW, once named at the top level
  py::ssize_t as_at = -1;
  int depth = 0;
  for (py::ssize_t i = 1; i <= last; ++i) {
    std::string k = kind(i);
    if (k == "L_PAREN") {
      ++depth;
    } else if (k == "R_PAREN") {
      --depth;
    } else if (depth == 0) {
      if (k == "SEMICOLON") return original;  // more than one statement
      if (as_at >= 0) continue;
      if (relation.empty() && (k == "TABLE" || k == "VIEW")) relation = k;
      else if (!relation.empty() && k == "ALIAS") as_at = i;
    }
  }
  if (as_at < 0 || as_at == last) return original;

  py::str text(sql);
  if (relation == "TABLE" && py::object(proj.attr("dialect")).equal(py::str("postgres")))
    return text[py::slice(start(0), end(last), 1)];
  py::ssize_t body = as_at + 1;
  if (kind(body) == "L_PAREN") {
    // The select stands between the parentheses when they hold the whole rest.
    py::ssize_t i = body;
    for (int open = 0; i <= last; ++i) {
      if (kind(i) == "L_PAREN") ++open;
      if (kind(i) == "R_PAREN" && --open == 0) break;
    }
    if (i == last) return text[py::slice(end(body), start(last), 1)].attr("strip")();
  }
  return text[py::slice(start(body), end(last), 1)];
}

// The run SQL is only read here: a node without a run SQL file is reported, not
// produced, since producing it means a dbt run under whatever profile is active
// (production, as a rule) and for every node of the project.
py::object get_run_costs(py::dict a) {
  py::object proj = a["proj"];
  proj.attr("mount_manifest")();
  py::object full_node_list = proj.attr("get_node_list")(a["node_ids"], a["predecessor_depth"], a["successor_depth"]);
  py::list results;
  py::list with_sql, sql_list;
  std::vector<py::ssize_t> positions;
  py::object exists = os_path().attr("exists");
  for (py::handle node_id : full_node_list) {
    py::list errors;
    py::object path = proj.attr("get_compiled_sql_path")(node_id, py::arg("errors") = errors,
                                                          py::arg("get_run_sql") = true);
    if (!path.is_none() && truthy(exists(path))) {
      positions.push_back(static_cast<py::ssize_t>(py::len(results)));
      results.append(py::none());
      with_sql.append(node_id);
      sql_list.append(explainable(proj, proj.attr("get_compiled_sql")(node_id, py::arg("get_run_sql") = true)));
      continue;
    }
    if (errors.empty()) {
      py::object name = node_id.attr("split")(".")[py::int_(-1)];
      errors.append(globals("VelloquinCliError")(node_id, globals("VelloquinErrorType").attr("FILE_NOT_FOUND"),
                                                 py::str("Run SQL not found for ") + py::str(name),
                                                 proj.attr("dialect")));
    }
    results.append(globals("ValidationOutput")(errors, py::none(), py::none()).attr("to_dict")());
  }
  if (!positions.empty()) {
    py::object checked = globals("get_validation_parallel")(proj, with_sql, sql_list)["stdout"];
    for (std::size_t k = 0; k < positions.size(); ++k) results[positions[k]] = checked[py::int_(k)];
  }
  return results;
}

}  // namespace vq::cli_dbt_clone

VQ_MODULE("velloquin.cli.dbt.clone") {
  namespace cl = vq::cli_dbt_clone;
  namespace py = pybind11;
  using vq::ann;
  using vq::arg;
  const vq::Typing& t = vq::typing();
  vq::import_names(m, "typing", {"List", "Optional", "Tuple"});
  vq::import_names(m, "velloquin.cli.dbt.errors", {"DBTError"});
  vq::import_names(m, "velloquin.cli.dbt.macros", {"generate_and_execute_macro"});
  vq::import_names(m, "velloquin.cli.dbt.templates", {"BASIC_MACRO_TEMPLATE"});
  vq::import_names(m, "velloquin.cli.lib.errors", {"VelloquinCliError", "VelloquinErrorType"});
  vq::import_names(m, "velloquin.cli.preview.validate", {"ValidationOutput", "get_validation_parallel"});
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  py::object project = m.attr("DBTProject");
  py::object none = py::none();
  py::object opt_list = t.Optional[t.List[t.str]];
  py::object switch_schema = project.attr("set_schema_temporarily")("clone_schema");

  m.attr("create_clone") = switch_schema(vq::make_bound_function(
      m, "create_clone", &cl::create_clone,
      {ann("proj", project), ann("prod_db", t.str), ann("prod_schema", t.str), ann("clone_schema", t.str),
       ann("node_ids", opt_list, none), arg("successor_depth", py::int_(0)), arg("predecessor_depth", py::int_(0)),
       arg("dry_run", py::bool_(false))},
      "", none, false));
  py::object generate = vq::make_bound_function(
      m, "generate_cloned_run_sql_files", &cl::generate_cloned_run_sql_files,
      {ann("proj", project), ann("clone_schema", t.str), ann("node_ids", opt_list, none)}, "", none, false);
  vq::set_return_annotation(generate, t.Tuple[py::make_tuple(t.str, t.str, t.bool_)]);
  m.attr("generate_cloned_run_sql_files") = switch_schema(generate);
  vq::make_bound_function(m, "get_run_costs", &cl::get_run_costs,
                          {arg("proj"), arg("node_ids", none), arg("successor_depth", py::int_(0)),
                           arg("predecessor_depth", py::int_(0)), arg("clone_schema", none)});
}
