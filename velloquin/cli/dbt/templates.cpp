// The dbt macros through which the tool runs its own SQL in the warehouse. The
// macro runner replaces "<macro_name>", "<macro_contents>" and "<save_path>".
#include "extension/idioms.hpp"

VQ_MODULE("velloquin.cli.dbt.templates") {
  // A macro whose body runs its own statements.
  m.attr("BASIC_MACRO_TEMPLATE") = pybind11::str(
      "{% macro <macro_name>() %}\n"
      "<macro_contents>\n"
      "{% endmacro %}");
  // A macro that runs one query and saves the rows it returns as JSON.
  m.attr("QUERY_PREVIEW_TEMPLATE") = pybind11::str(
      "{% macro <macro_name>() %}\n"
      "{% set preview %}\n"
      "<macro_contents>\n"
      "{% endset %}\n"
      "{% set results = run_query(preview) %}\n"
      "{{ results.to_json('<save_path>') }}\n"
      "{% endmacro %}");
}
