// Preview: the first rows of a model's result, fetched by wrapping its compiled
// SQL in a limited outer query that runs in the warehouse through dbt (a
// temporary macro saves the rows as JSON). One model, or a batch of models.
#include "velloquin/cli/preview/query.hpp"
#include "velloquin/cli/preview/preview_values.hpp"

namespace vq::cli_preview_query {
namespace py = pybind11;
namespace batch = vq::preview_batch;

const Globals globals{"velloquin.cli.preview.query"};

// Exact text of the no-SQL output: get_preview returns it with no rows, query_preview_parallel
// builds the same pair for models without SQL, and process_preview_output compares against it to
// choose FILE_NOT_FOUND, so all three must keep the same string.
const char* const kNoSql = "Could not get compiled sql for model";

// The statement that fetches the rows: the model's SQL goes in exactly as
// compiled (a re-indented line could sit inside a multi-line string literal),
// on lines of its own so that a trailing comment cannot swallow the closing part.
py::str preview_statement(py::handle sql, py::handle limit) {
  // For example, "select 1 -- note" with limit 100 becomes "select * from (\nselect 1 -- note\n)
  // as qp limit 100\n"; the comment ends at its newline and leaves the closing part intact.
  py::str statement = py::str("select * from (\n") + py::reinterpret_borrow<py::object>(sql) + py::str("\n");
  // With no limit, there is no limit clause, so every row of the model is fetched.
  if (limit.is_none()) return statement + py::str(") as qp \n");
  // format(limit, "") turns the int into its decimal text, so 100 gives "100".
  return statement + py::str(") as qp limit ") + builtin("format")(limit, "") + py::str("\n");
}

// An empty compiled file is no SQL either: the statement would hold nothing to
// select from.
py::object get_preview(py::dict a) {
  py::object proj = a["proj"];
  py::object sql = batch::model_sql(proj, a["node_id"], a["compiled_sql"]);
  // A None second element is how process_preview_output tells that no rows were saved.
  if (!truthy(sql)) return py::make_tuple(py::str(kNoSql), py::none());
  auto [statement, refusal] = batch::one_statement(proj, sql);
  // A refusal from one_statement becomes the output text, with no rows, and no macro is run.
  if (!refusal.is_none()) return py::make_tuple(refusal, py::none());
  py::object result = vq::preview_values::with_readable_values(proj, [&] {
    return globals("generate_and_execute_macro")(
        proj, py::arg("macro_name_prefix") = "preview", py::arg("macro_file_prefix") = "preview",
        py::arg("macro_contents") = preview_statement(statement, a["limit"]),
        py::arg("macro_template") = globals("QUERY_PREVIEW_TEMPLATE"),
        py::arg("save_path") = os_path().attr("dirname")(proj.attr("manifest_path")),
        py::arg("save_file_prefix") = "preview", py::arg("save_file_suffix") = "json");
  });
  // The macro run gives a pair: dbt's output text, and the saved rows (None when nothing was
  // saved).
  auto [out, saved] = unpack<2>(result);
  return py::make_tuple(out, vq::preview_values::strict_json(saved));
}

py::object process_preview_output(py::dict a) {
  py::object proj = a["proj"];
  auto [out, saved] = unpack<2>(a["output"]);
  py::object output_cls = globals("PreviewOutput");
  // Saved rows count as success whatever the output text holds.
  if (!saved.is_none()) return output_cls(py::arg("errors") = py::none(), py::arg("preview") = saved);
  py::object kinds = globals("VelloquinErrorType");
  py::object dbt_error = globals("DBTError");
  // The checks run in a fixed order: missing SQL, then a project parse error, then a dbt database
  // error, and anything else is miscellaneous.
  py::object type, msg, parse_error = batch::project_parse_error(out);
  if (out.equal(py::str(kNoSql))) {
    type = kinds.attr("FILE_NOT_FOUND");
    msg = batch::node_without_sql(proj, a["node_id"]);
    // node_without_sql may explain more precisely why the node has no SQL; without that, the plain
    // no-SQL text stays.
    if (msg.is_none()) msg = out;
  } else if (!parse_error.is_none()) {
    type = kinds.attr("PARSE_ERROR");
    msg = parse_error;
  } else if (truthy(dbt_error.attr("has_dbt_error")(out))) {
    type = kinds.attr("DATABASE_ERROR");
    msg = dbt_error.attr("extract_dbt_error")(out);
  } else {
    type = kinds.attr("MISCELLANEOUS_ERROR");
    msg = out;
  }
  py::object record = globals("VelloquinCliError")(a["node_id"], py::arg("type") = type, py::arg("msg") = msg,
                                                   py::arg("dialect") = proj.attr("dialect"));
  py::list errors;
  errors.append(record);
  // A failed preview always carries exactly one error record.
  return output_cls(py::arg("errors") = errors, py::arg("preview") = py::none());
}

py::object query_preview(py::dict a) {
  py::object proj = a["proj"];
  py::object node_id = a["node_id"];
  // Both steps are called through the module's attributes, so a worker process that loads this
  // task by name runs the same path.
  return globals("process_preview_output")(
      proj, node_id, globals("get_preview")(proj, node_id, a["compiled_sql"], a["limit"]));
}

py::object query_preview_parallel(py::dict a) {
  py::object proj = a["proj"];
  py::object node_ids = a["node_ids"];
  py::object limit = a["limit"];
  return batch::with_batch_pool(proj, node_ids, [&](const batch::Pool* pool) -> py::object {
    // A failed compile ends the batch with its own result dict, and no per-model records are made.
    py::object failed = batch::compile_first(proj, node_ids, a["recompile"], a["defer"]);
    if (!failed.is_none()) return failed;

    py::list pairs = batch::paired_with_sql(node_ids, a["compiled_sql_list"]);
    py::object task = globals("query_preview");
    if (pool == nullptr) {
      py::list items;
      // Each item matches query_preview's parameters after proj: (node_id, compiled_sql, limit).
      for (py::handle pair : pairs) items.append(py::make_tuple(pair[py::int_(0)], pair[py::int_(1)], limit));
      return batch::described(batch::run_here(proj, task, items));
    }

    // runs_macros is true, because every preview runs a temporary macro, so the workers get dbt's
    // parsed manifest.
    return batch::described(batch::run_with_sql_in_pool(
        *pool, proj, task, pairs, true,
        [&](py::handle node_id, py::handle sql) { return py::make_tuple(node_id, sql, limit); },
        [&](py::handle node_id, py::handle) {
          // A model without SQL gets its record in the calling process, the same record
          // get_preview's no-SQL case would give.
          return globals("process_preview_output")(proj, node_id, py::make_tuple(py::str(kNoSql), py::none()));
        }));
  });
}

}  // namespace vq::cli_preview_query

VQ_MODULE("velloquin.cli.preview.query") {
  namespace pq = vq::cli_preview_query;
  namespace py = pybind11;
  using vq::ann;
  const vq::Typing& t = vq::typing();
  // This must come first: the lines below read DBTProject and VelloquinCliError from the module.
  vq::preview_batch::import_batch_names(m);
  py::object project = m.attr("DBTProject");
  py::object none = py::none();

  py::dict annotations;
  annotations["errors"] = t.Optional[t.List[m.attr("VelloquinCliError")]];
  annotations["preview"] = t.Optional[t.str];
  // PreviewOutput has to exist before the functions below annotate their returns with it.
  vq::preview_batch::make_record_class(m, "PreviewOutput", {"errors", "preview"}, annotations);
  // The first steps of a worker in the pool of every batch module (module-level
  // functions, so that a spawned worker loads them by name).
  vq::make_bound_function(m, "_load_dbt", &vq::preview_batch::load_dbt, {vq::arg("proj")});
  // The parameter order matters: Pool::map binds project and manifest with functools.partial, and
  // the pool's shared object comes last as proj.
  vq::make_bound_function(m, "_start_worker", &vq::preview_batch::start_worker,
                          {vq::arg("project"), vq::arg("manifest"), vq::arg("proj")});

  py::object opt_str = t.Optional[t.str];
  py::object opt_int = t.Optional[t.int_];
  vq::set_return_annotation(
      vq::make_bound_function(m, "get_preview", &pq::get_preview,
                              {ann("proj", project), ann("node_id", t.str), ann("compiled_sql", opt_str, none),
                               ann("limit", opt_int, py::int_(100))}),
      t.Tuple[py::make_tuple(opt_str, opt_str)]);
  vq::set_return_annotation(
      vq::make_bound_function(m, "process_preview_output", &pq::process_preview_output,
                              {ann("proj", project), ann("node_id", t.str),
                               ann("output", t.Tuple[py::make_tuple(opt_str, opt_str)])}),
      m.attr("PreviewOutput"));
  vq::set_return_annotation(
      vq::make_bound_function(m, "query_preview", &pq::query_preview,
                              {ann("proj", project), ann("node_id", t.str), ann("compiled_sql", opt_str, none),
                               ann("limit", opt_int, py::int_(100))}),
      m.attr("PreviewOutput"));
  // The batch returns a plain dict: described records, or compile_first's failure result.
  vq::set_return_annotation(
      vq::make_bound_function(m, "query_preview_parallel", &pq::query_preview_parallel,
                              {ann("proj", project), ann("node_ids", t.List[t.str]),
                               ann("compiled_sql_list", t.Optional[t.List[opt_str]], none),
                               ann("limit", opt_int, py::int_(100)), ann("recompile", t.bool_, py::bool_(false)),
                               ann("defer", t.bool_, py::bool_(false))}),
      t.Dict[py::make_tuple(t.str, t.Any)]);
}
