// The describe, preview and validate commands: one batch of the preview,
// validation and cost functions over the given nodes, printed as one JSON line.
#include "velloquin/cli/main.hpp"

#include <cstdint>

namespace vq::cli_main {
namespace py = pybind11;

// The batch result with a dbt error that came back on standard output moved
// into "stderr".
py::object adjusted_batch_result(py::handle result) {
  return globals("DBTError").attr("adj_dbt_output")(py::arg("success") = result["success"],
                                                    py::arg("stdout") = result["stdout"],
                                                    py::arg("stderr") = result["stderr"]);
}

// One node needs no manifest before the batch compiles it; several (the model
// graph), or no compile at all, do.
py::bool_ manifest_required(py::dict a) {
  return py::bool_(!truthy(a["recompile"]) || py::len(a["node_id"]) > 1);
}

py::object describe(py::dict a) {
  // Imported at each run, so that loading the command module does not load it.
  py::object describe_parallel = py::module_::import("velloquin.cli.preview.describe").attr("describe_parallel");
  py::dict extra;
  extra["deferral_target_path"] = a["deferral_target_dir"];
  py::object proj = build_project(a, extra);
  print_guarded([&]() -> py::object {
    return adjusted_batch_result(describe_parallel(proj, a["node_id"], py::arg("update") = a["update"],
                                                   py::arg("defer") = py::bool_(truthy(a["deferral_target_dir"]))));
  }, Guarded::encoding_and_printing);
  return py::none();
}

// A row limit the warehouses take: LIMIT is a 64-bit count that is never
// negative. None when `limit` is one, else why not.
py::object limit_refusal(py::handle limit) {
  if (limit.is_none()) return py::none();
  py::int_ value = py::reinterpret_borrow<py::int_>(limit);
  if (value >= py::int_(0) && value <= py::int_(INT64_MAX)) return py::none();
  return py::str("--limit must be a number of rows from 0 to {}, not {}").format(INT64_MAX, value);
}

py::object preview(py::dict a) {
  // Refused before anything runs: no project is read, nothing reaches dbt.
  py::object refusal = limit_refusal(a["limit"]);
  if (!refusal.is_none()) {
    print_result(command_result(py::bool_(false), py::str(""), refusal));
    return py::none();
  }
  py::dict extra;
  extra["deferral_target_path"] = a["deferral_target_dir"];
  extra["manifest_req"] = manifest_required(a);
  py::object proj = build_project(a, extra);
  print_guarded([&]() -> py::object {
    return adjusted_batch_result(globals("query_preview_parallel")(
        proj, a["node_id"], py::arg("limit") = a["limit"], py::arg("recompile") = a["recompile"],
        py::arg("defer") = py::bool_(truthy(a["deferral_target_dir"]))));
  }, Guarded::encoding_and_printing);
  return py::none();
}

py::object validate(py::dict a) {
  py::dict extra;
  extra["deferral_target_path"] = a["deferral_target_dir"];
  extra["manifest_req"] = manifest_required(a);
  extra["catalog_req"] = py::bool_(!truthy(a["only_check_database"]));
  py::object proj = build_project(a, extra);
  print_guarded([&]() -> py::object {
    return adjusted_batch_result(globals("get_validation_parallel")(
        proj, a["node_id"], py::arg("recompile") = a["recompile"],
        py::arg("only_check_database") = a["only_check_database"],
        py::arg("defer") = py::bool_(truthy(a["deferral_target_dir"]))));
  }, Guarded::encoding_and_printing);
  return py::none();
}

}  // namespace vq::cli_main
