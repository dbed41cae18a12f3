// Validation: whether the warehouse accepts a model's SQL and what running it
// would cost. BigQuery answers a dry run through its client; the other
// warehouses an EXPLAIN run through dbt, whose plan comes back as JSON rows.
// On request the SQL analyser of lineage adds its findings.
#include "velloquin/cli/preview/_bq_helper.hpp"
#include "velloquin/cli/preview/query.hpp"

namespace vq::cli_preview_validate {
namespace py = pybind11;
namespace batch = vq::preview_batch;
using batch::is_dialect;

const Globals globals{"velloquin.cli.preview.validate"};

// The text of the first row of a Databricks plan that failed; its message is
// the first value of the second row.
const char* const kDatabricksPlanningError = "Error occurred during query planning: ";
const char* const kNoSql = "No compiled sql found.";
const char* const kNoResult = "The warehouse returned no result for the statement.";

// The check of a SQL text already looked up: a dry run on BigQuery, otherwise
// an EXPLAIN of the SQL as compiled (a re-indented line could sit inside a
// multi-line string literal). Without SQL nothing is sent to the warehouse.
// SQL that is not one statement is refused before it reaches the warehouse,
// also by a dry run: its message comes back in the place of dbt's output.
py::object check_sql(py::handle proj, py::handle sql) {
  py::object text = py::reinterpret_borrow<py::object>(sql);
  py::object checked = text;
  if (truthy(text)) {
    auto [statement, refusal] = batch::one_statement(proj, text);
    if (!refusal.is_none()) return py::make_tuple(refusal, py::none(), text);
    checked = statement;
  }
  if (is_dialect(proj, "bigquery")) return py::make_tuple(globals("bq_dry_run")(proj, checked), py::none(), text);
  if (!truthy(text)) return py::make_tuple(py::str(""), py::none(), text);
  py::str prefix(is_dialect(proj, "snowflake") ? "EXPLAIN USING JSON (\n" : "EXPLAIN (\n");
  py::object statement = prefix + checked + py::str("\n)\n");
  // PostgreSQL reads "EXPLAIN (" as the start of its options: a statement that
  // is not a query (a run's CREATE TABLE AS) is explained unwrapped.
  if (is_dialect(proj, "postgres") && truthy(text.attr("lstrip")().attr("lower")().attr("startswith")("create")))
    statement = py::str("EXPLAIN ") + checked + py::str("\n");
  py::object result = globals("generate_and_execute_macro")(
      proj, py::arg("macro_name_prefix") = "validate", py::arg("macro_file_prefix") = "validate",
      py::arg("macro_contents") = statement, py::arg("macro_template") = globals("QUERY_PREVIEW_TEMPLATE"),
      py::arg("save_path") = proj.attr("target_path"), py::arg("save_file_prefix") = "test",
      py::arg("save_file_suffix") = "json");
  auto [out, saved] = unpack<2>(result);
  return py::make_tuple(out, saved, text);
}

py::object validate_dialect(py::dict a) {
  py::object proj = a["proj"];
  return check_sql(proj, batch::model_sql(proj, a["node_id"], a["compiled_sql"]));
}

// The first value of a result row (a map of column name to value).
py::object first_value(py::handle row) {
  return builtin("next")(builtin("iter")(py::reinterpret_borrow<py::object>(row).attr("values")()));
}

py::object process_validation_dialect(py::dict a) {
  py::object proj = a["proj"];
  auto [out, saved, sql] = unpack<3>(a["output"]);
  py::object kinds = globals("VelloquinErrorType");
  py::object kind = kinds.attr("DATABASE_ERROR");
  py::object msg = py::none(), bytes_processed = py::none(), cost = py::none();
  if (batch::is_refusal(out)) {
    kind = kinds.attr("MISCELLANEOUS_ERROR");
    msg = out;
  } else if (is_dialect(proj, "bigquery")) {
    auto [m, b, c] = unpack<3>(out);
    msg = m;
    bytes_processed = b;
    cost = c;
  } else if (!truthy(sql)) {
    msg = batch::node_without_sql(proj, a["node_id"]);
    if (msg.is_none())
      msg = py::str(kNoSql);
    else
      kind = kinds.attr("FILE_NOT_FOUND");
  } else if (saved.is_none() && !batch::project_parse_error(out).is_none()) {
    // The statement never ran: its SQL is not what failed.
    kind = kinds.attr("PARSE_ERROR");
    msg = batch::project_parse_error(out);
    sql = py::none();
  } else if (saved.is_none()) {
    msg = globals("DBTError").attr("extract_dbt_error")(out);
    if (truthy(msg)) {
      msg = msg.attr("strip")();
      if (is_dialect(proj, "snowflake")) msg = msg.attr("split")(": ", 1)[py::int_(-1)];
    } else {
      // No result and no dbt error heading: the statement did not come back
      // accepted, so the model is not reported valid.
      kind = kinds.attr("MISCELLANEOUS_ERROR");
      msg = truthy(out) ? out : py::str(kNoResult);
    }
  } else if (is_dialect(proj, "snowflake")) {
    py::object json = import_module("json");
    py::object row = json.attr("loads")(saved)[py::int_(0)];
    py::object plan = json.attr("loads")(row["content"]);
    bytes_processed = plan["GlobalStats"]["bytesAssigned"];
    cost = vq::bq_cost::cost_of(bytes_processed);
  } else if (is_dialect(proj, "databricks")) {
    // The macro saves the plan's rows as JSON (null, true, false), which a
    // Python literal reader refuses.
    py::object rows = import_module("json").attr("loads")(saved);
    if (first_value(rows[py::int_(0)]).equal(py::str(kDatabricksPlanningError)))
      msg = first_value(rows[py::int_(1)]);
  }

  py::object output_cls = globals("ValidationOutput");
  if (!truthy(msg)) return output_cls(py::none(), bytes_processed, cost);
  py::object error = globals("VelloquinCliError")(a["node_id"], kind, msg, proj.attr("dialect"));
  if (truthy(sql)) error.attr("attach_context")(sql, py::tuple(), py::arg("format_sql") = false);
  py::list errors;
  errors.append(error);
  return output_cls(errors, bytes_processed, cost);
}

py::object get_validation_dialect(py::dict a) {
  py::object proj = a["proj"];
  py::object node_id = a["node_id"];
  return globals("process_validation_dialect")(proj, node_id,
                                                globals("validate_dialect")(proj, node_id, a["compiled_sql"]));
}

py::object get_validation(py::dict a) {
  py::object proj = a["proj"];
  py::object node_id = a["node_id"];
  py::object checked = globals("get_validation_dialect")(proj, node_id, a["compiled_sql"]);
  if (truthy(checked.attr("errors"))) return checked;
  py::list one;
  one.append(node_id);
  py::object parsed = globals("polyparse")(proj, one, 0, 0, py::arg("use_for_lineage") = true);
  return globals("ValidationOutput")(parsed[py::int_(5)], checked.attr("bytes_processed"), checked.attr("cost"));
}

py::object get_validation_parallel(py::dict a) {
  py::object proj = a["proj"];
  py::object node_ids = a["node_ids"];
  return batch::with_batch_pool(proj, node_ids, [&](const batch::Pool* pool) -> py::object {
    py::object failed = batch::compile_first(proj, node_ids, a["recompile"], a["defer"]);
    if (!failed.is_none()) return failed;

    py::list items = batch::paired_with_sql(node_ids, a["compiled_sql_list"]);
    bool analyse = !truthy(a["only_check_database"]);
    py::object task = globals(analyse ? "get_validation" : "get_validation_dialect");
    // The analyser reads the catalog: loaded here once (generating it when there
    // is none), so that each worker's copy of the project carries it.
    if (analyse) proj.attr("mount_catalog")();
    if (pool == nullptr) return batch::described(batch::run_here(proj, task, items));

    // A BigQuery check is a dry run through the client: no temporary macro.
    bool runs_macros = !is_dialect(proj, "bigquery");
    return batch::described(batch::run_with_sql_in_pool(
        *pool, proj, task, items, runs_macros,
        [](py::handle node_id, py::handle sql) { return py::make_tuple(node_id, sql); },
        [&](py::handle node_id, py::handle sql) {
          return globals("process_validation_dialect")(proj, node_id, check_sql(proj, sql));
        }));
  });
}

}  // namespace vq::cli_preview_validate

VQ_MODULE("velloquin.cli.preview.validate") {
  namespace pv = vq::cli_preview_validate;
  namespace py = pybind11;
  using vq::ann;
  const vq::Typing& t = vq::typing();
  vq::preview_batch::import_batch_names(m);
  vq::import_names(m, "velloquin.cli.lineage.parse", {"polyparse"});
  vq::import_names(m, "velloquin.cli.preview._bq_helper", {"bq_dry_run"});
  py::object project = m.attr("DBTProject");
  py::object none = py::none();
  py::object opt_str = t.Optional[t.str];

  py::dict annotations;
  annotations["errors"] = t.Optional[t.List[m.attr("VelloquinCliError")]];
  annotations["bytes_processed"] = t.Optional[t.int_];
  annotations["cost"] = t.Optional[t.float_];
  py::object output = vq::preview_batch::make_record_class(m, "ValidationOutput",
                                                          {"errors", "bytes_processed", "cost"}, annotations);

  std::vector<vq::Param> per_model = {ann("proj", project), ann("node_id", t.str), ann("compiled_sql", opt_str, none)};
  vq::make_bound_function(m, "validate_dialect", &pv::validate_dialect, per_model);
  vq::set_return_annotation(
      vq::make_bound_function(m, "process_validation_dialect", &pv::process_validation_dialect,
                              {ann("proj", project), ann("node_id", t.str), ann("output", t.Tuple)}),
      output);
  vq::set_return_annotation(
      vq::make_bound_function(m, "get_validation_dialect", &pv::get_validation_dialect, per_model), output);
  vq::set_return_annotation(vq::make_bound_function(m, "get_validation", &pv::get_validation, per_model), output);
  vq::set_return_annotation(
      vq::make_bound_function(m, "get_validation_parallel", &pv::get_validation_parallel,
                              {ann("proj", project), ann("node_ids", t.List[t.str]),
                               ann("compiled_sql_list", t.Optional[t.List[opt_str]], none),
                               ann("recompile", t.bool_, py::bool_(false)),
                               ann("only_check_database", t.bool_, py::bool_(true)),
                               ann("defer", t.bool_, py::bool_(false))}),
      t.Dict[py::make_tuple(t.str, t.Any)]);
}
