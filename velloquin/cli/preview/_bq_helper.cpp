// BigQuery asked directly, through the client of the project's adapter
// connection: a table's schema, and the bytes a query would process (a dry run,
// which plans the query without reading data) with their cost.
#include "velloquin/cli/preview/_bq_helper.hpp"

namespace vq::cli_preview_bq_helper {
namespace py = pybind11;

const Globals globals{"velloquin.cli.preview._bq_helper"};

// Where the client's error text names the request before the reason.
const char* const kRequestMarker = "prettyPrint=false: ";

// The reason of a client error: its text up to the first blank line, and of
// that what follows the request the client names.
py::object bq_error_parse(py::dict a) {
  py::object text = py::str(a["error"]);
  py::object kept = text.attr("split")("\n\n", 1)[py::int_(0)];
  py::ssize_t at = kept.attr("rfind")(kRequestMarker).cast<py::ssize_t>();
  if (at < 0) return kept;
  py::ssize_t from = at + static_cast<py::ssize_t>(std::char_traits<char>::length(kRequestMarker));
  return kept[py::slice(py::int_(from), py::none(), py::none())];
}

py::object client_of(py::handle proj) { return proj.attr("connection").attr("handle"); }

py::object bq_dry_run(py::dict a) {
  py::object proj = a["proj"];
  py::object query = a["query"];
  proj.attr("get_dbt_connection")();
  py::object bigquery = import_module("google.cloud.bigquery");
  if (!truthy(query)) return py::make_tuple(py::str("No compiled sql found."), py::none(), py::none());
  py::object job_config = bigquery.attr("QueryJobConfig")(py::arg("dry_run") = true, py::arg("use_query_cache") = false);
  try {
    py::object job = client_of(proj).attr("query")(query, py::arg("job_config") = job_config);
    py::object bytes_processed = job.attr("total_bytes_processed");
    py::object cost = vq::bq_cost::cost_of(bytes_processed);
    return py::make_tuple(py::none(), bytes_processed, cost);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    return py::make_tuple(globals("bq_error_parse")(e.value()), py::none(), py::none());
  }
}

// The top-level columns of a table; a record column is one entry, its
// sub-fields none.
py::object bq_describe(py::dict a) {
  py::object proj = a["proj"];
  proj.attr("get_dbt_connection")();
  try {
    py::object table_id = py::str(a["relation_name"]).attr("replace")("`", "");
    py::object table = client_of(proj).attr("get_table")(table_id);
    py::list records;
    for (py::handle field : table.attr("schema")) {
      py::dict entry;
      entry["name"] = field.attr("name");
      entry["type"] = field.attr("field_type");
      records.append(entry);
    }
    return py::make_tuple(py::str(""), records);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    return py::make_tuple(globals("bq_error_parse")(e.value()), py::none());
  }
}

}  // namespace vq::cli_preview_bq_helper

VQ_MODULE("velloquin.cli.preview._bq_helper") {
  namespace bq = vq::cli_preview_bq_helper;
  namespace py = pybind11;
  using vq::ann;
  const vq::Typing& t = vq::typing();
  vq::import_names(m, "typing", {"Dict", "List", "Optional", "Tuple"});
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  py::object project = m.attr("DBTProject");

  vq::set_return_annotation(
      vq::make_bound_function(m, "bq_error_parse", &bq::bq_error_parse, {ann("error", vq::builtin("Exception"))}),
      t.str);
  vq::make_bound_function(m, "bq_dry_run", &bq::bq_dry_run,
                          {ann("proj", project), ann("query", t.Optional[t.str])});
  py::object describe_result =
      t.Tuple[py::make_tuple(t.str, t.Optional[t.List[t.Dict[py::make_tuple(t.str, t.str)]]])];
  vq::set_return_annotation(vq::make_bound_function(m, "bq_describe", &bq::bq_describe,
                                                    {ann("proj", project), ann("relation_name", t.str)}),
                            describe_result);
}
