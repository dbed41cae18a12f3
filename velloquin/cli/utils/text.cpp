// Small text helpers for dbt output and generated SQL.
#include "extension/idioms.hpp"

namespace vq::cli_utils_text {
namespace py = pybind11;

// The rest of `string` after the first occurrence of `text`; "" when it does not occur.
py::object get_text_after(py::object string, py::object text) {
  py::ssize_t at = string.attr("find")(text).cast<py::ssize_t>();
  if (at < 0) return py::str("");
  py::ssize_t from = at + static_cast<py::ssize_t>(py::len(text));
  return string[py::slice(py::int_(from), py::none(), py::none())];
}

// Every line of `sql` indented by four blanks, for embedding in a wrapping query.
py::object indent_sql(py::object sql) {
  if (!vq::truthy(sql)) return py::none();
  py::list lines;
  for (py::handle line : sql.attr("splitlines")()) lines.append(py::str("    ") + py::reinterpret_borrow<py::object>(line));
  return py::str("\n").attr("join")(lines);
}

}  // namespace vq::cli_utils_text

VQ_MODULE("velloquin.cli.utils.text") {
  namespace py = pybind11;
  m.def("get_text_after", &vq::cli_utils_text::get_text_after, py::arg("string"), py::arg("text"));
  m.def("indent_sql", &vq::cli_utils_text::indent_sql, py::arg("sql"));
}
