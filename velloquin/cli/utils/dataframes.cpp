// pandas data frames as one-line HTML tables for Markdown comments.
#include "extension/idioms.hpp"

namespace vq::cli_utils_dataframes {
namespace py = pybind11;

// Line feeds inside text cells become HTML line breaks, in place.
void fix_multiline_df_cells(py::object df, bool html) {
  df.attr("replace")("\n", html ? "<br>" : "<br />", py::arg("regex") = true, py::arg("inplace") = true);
}

py::object generate_html_table(py::object df, py::object index) {
  fix_multiline_df_cells(df, true);
  py::object table = df.attr("to_html")(py::arg("na_rep") = " ", py::arg("border") = 0, py::arg("index") = index,
                                        py::arg("escape") = false);
  py::list lines;
  for (py::handle line : table.attr("splitlines")()) lines.append(line.attr("strip")());
  return py::str("").attr("join")(lines);
}

}  // namespace vq::cli_utils_dataframes

VQ_MODULE("velloquin.cli.utils.dataframes") {
  namespace py = pybind11;
  namespace ns = vq::cli_utils_dataframes;
  m.def("fix_multiline_df_cells", &ns::fix_multiline_df_cells, py::arg("df"), py::arg("html") = false);
  m.def("generate_html_table", &ns::generate_html_table, py::arg("df"), py::arg("index") = false,
        "The frame as HTML table markup on one line; its text cells' line feeds become <br>.");
}
