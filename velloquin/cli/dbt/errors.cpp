// dbt reports a failed run in its output under a few fixed headings, often on
// standard output. DBTError knows those headings and moves such an error into
// "stderr" of a command result.
#include "extension/idioms.hpp"

namespace vq::cli_dbt_errors {
namespace py = pybind11;

const vq::Globals globals{"velloquin.cli.dbt.errors"};

// The markers in the order they are tested: the order decides which one is
// reported, not their position in the text.
const char* const kMarkerNames[] = {"RUNTIME", "COMPILATION", "DEPENDENCY", "DATABASE"};

bool has_dbt_error(py::object cls, py::object text) {
  if (!vq::truthy(text)) return false;
  for (const char* name : kMarkerNames)
    if (text.contains(cls.attr(name))) return true;
  return false;
}

py::object extract_dbt_error(py::object cls, py::object text) {
  if (!vq::truthy(text)) return py::none();
  for (const char* name : kMarkerNames) {
    py::object marker = cls.attr(name);
    if (text.contains(marker))
      return globals("get_text_after")(text, marker).attr("strip")();
  }
  return py::none();
}

py::dict adj_dbt_output(py::object cls, py::object success, py::object stdout_, py::object stderr_) {
  py::dict out;
  out["success"] = success;
  if (!vq::truthy(success) && !vq::truthy(stderr_) && vq::truthy(cls.attr("has_dbt_error")(stdout_))) {
    out["stdout"] = py::str("");
    out["stderr"] = cls.attr("extract_dbt_error")(stdout_);
  } else {
    out["stdout"] = stdout_;
    out["stderr"] = stderr_;
  }
  return out;
}

}  // namespace vq::cli_dbt_errors

VQ_MODULE("velloquin.cli.dbt.errors") {
  namespace py = pybind11;
  namespace ns = vq::cli_dbt_errors;
  vq::import_names(m, "velloquin.cli.utils.text", {"get_text_after"});
  py::object classmethod = vq::builtin("classmethod");
  py::dict body;
  body["__module__"] = m.attr("__name__");
  body["__qualname__"] = "DBTError";
  body["__doc__"] = "The headings under which dbt reports a failed run.";
  body["RUNTIME"] = "Runtime Error";
  body["COMPILATION"] = "Compilation Error";
  body["DEPENDENCY"] = "Dependency Error";
  body["DATABASE"] = "Database Error";
  body["has_dbt_error"] = classmethod(py::cpp_function(&ns::has_dbt_error, py::name("has_dbt_error"),
                                                       py::arg("cls"), py::arg("text")));
  body["extract_dbt_error"] = classmethod(py::cpp_function(&ns::extract_dbt_error, py::name("extract_dbt_error"),
                                                           py::arg("cls"), py::arg("text")));
  body["adj_dbt_output"] = classmethod(py::cpp_function(&ns::adj_dbt_output, py::name("adj_dbt_output"),
                                                        py::arg("cls"), py::arg("success"), py::arg("stdout"),
                                                        py::arg("stderr")));
  m.attr("DBTError") = vq::builtin("type")("DBTError", py::tuple(), body);
}
