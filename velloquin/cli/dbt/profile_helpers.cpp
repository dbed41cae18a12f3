// Per dialect, the profile-target keys that a temporary profile patch sets.
#include "extension/idioms.hpp"

VQ_MODULE("velloquin.cli.dbt.profile_helpers") {
  namespace py = pybind11;
  vq::import_names(m, "velloquin.cli.dbt.dialect", {"DBTDialect"});
  py::object DBTDialect = m.attr("DBTDialect");
  py::object bigquery = DBTDialect.attr("BIGQUERY");

  // Every dialect but BigQuery keeps its schema under "schema"; each gets its
  // own entry so that no two dialects share a map. The values are placeholders
  // that the schema switch fills in on a deep copy.
  py::dict schema_helper;
  for (py::handle member : DBTDialect) {
    if (member.is(bigquery)) continue;
    py::dict entry;
    entry["value"] = py::str("");
    entry["add_if_missing"] = false;
    py::dict keys;
    keys["schema"] = entry;
    schema_helper[member.attr("value")] = keys;
  }
  // BigQuery calls it a dataset, and accepts "schema" as another name for it.
  py::dict bq_entry;
  bq_entry["value"] = py::str("");
  py::list alternatives;
  alternatives.append("schema");
  bq_entry["alternative_keys"] = alternatives;
  bq_entry["add_if_missing"] = false;
  py::dict bq_keys;
  bq_keys["dataset"] = bq_entry;
  schema_helper[bigquery] = bq_keys;
  m.attr("SCHEMA_HELPER") = schema_helper;

  py::dict billed_entry;
  billed_entry["value"] = 1;
  billed_entry["alternative_keys"] = py::list();
  billed_entry["add_if_missing"] = true;
  py::dict billed_keys;
  billed_keys["maximum_bytes_billed"] = billed_entry;
  py::dict maximum_bytes_billed;
  maximum_bytes_billed[bigquery] = billed_keys;
  m.attr("MAXIMUM_BYTES_BILLED") = maximum_bytes_billed;
}
