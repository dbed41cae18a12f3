// Warehouse housekeeping run through the macro runner.
#include "velloquin/cli/dbt/utils.hpp"

namespace vq::cli_dbt_utils {
namespace py = pybind11;

// Names such as generate_and_execute_macro, BASIC_MACRO_TEMPLATE and DBTError are read through
// this object by name, so they resolve only once the module block below has imported them.
const Globals globals{"velloquin.cli.dbt.utils"};

void check_schema_name(py::handle schema) {
  // fullmatch needs the whole string to match: "my_schema" passes, while "2x", "a-b", "a;b" and ""
  // fail. A non-str fails at the isinstance test, before the regex runs.
  bool plain = py::isinstance<py::str>(schema) &&
               !import_module("re").attr("fullmatch")("[A-Za-z_][A-Za-z0-9_]*", schema).is_none();
  if (!plain)
    raise(PyExc_ValueError, "Invalid schema name " + py::repr(schema).cast<std::string>() +
                                ": only letters, digits and underscores are allowed, not starting with a digit");
}

py::object delete_schemas(py::handle proj, const py::list& schemas, bool dry_run) {
  // Every name is checked before any SQL is built, so a single bad name fails the whole call and
  // nothing is dropped.
  for (py::handle schema : schemas) check_schema_name(schema);
  std::string contents = "{% set delete_stmt %}\n";
  // Quoted as dbt quotes a schema when it creates one, so that the drop finds
  // the schema dbt built also where quoting keeps the name's case (PostgreSQL).
  for (py::handle schema : schemas)
    contents += "DROP SCHEMA IF EXISTS {{ adapter.quote_as_configured('" + schema.cast<std::string>() +
                "', 'schema') }} CASCADE;\n";
  contents += "{% endset %}\n";
  // With dry_run the rendered statements only go to dbt's log at info level, and the warehouse is
  // never touched.
  contents += dry_run ? "{% do log(delete_stmt, info=true) %}\n" : "{% do run_query(delete_stmt) %}\n";
  py::tuple result = globals("generate_and_execute_macro")(proj, "delete_schema", "delete_schema",
                                                           globals("BASIC_MACRO_TEMPLATE"), py::str(contents));
  py::object out = result[0];
  // Success is read from dbt's output through has_dbt_error, not from an exception. The middle
  // element of the triple is always empty.
  bool failed = truthy(globals("DBTError").attr("has_dbt_error")(out));
  return py::make_tuple(out, py::str(""), py::bool_(!failed));
}

// The Python entry point wraps its one schema in a list, so it gets the same check and quoting as
// delete_schemas.
py::object delete_schema(py::dict a) {
  py::list schemas;
  schemas.append(a["schema"]);
  return delete_schemas(a["proj"], schemas, truthy(a["dry_run"]));
}

}  // namespace vq::cli_dbt_utils

VQ_MODULE("velloquin.cli.dbt.utils") {
  namespace ns = vq::cli_dbt_utils;
  vq::import_names(m, "velloquin.cli.dbt.errors", {"DBTError"});
  vq::import_names(m, "velloquin.cli.dbt.macros", {"generate_and_execute_macro"});
  vq::import_names(m, "velloquin.cli.dbt.templates", {"BASIC_MACRO_TEMPLATE"});
  vq::make_bound_function(m, "delete_schema", &ns::delete_schema,
                          {vq::arg("proj"), vq::arg("schema"), vq::arg("dry_run", pybind11::bool_(false))});
}
