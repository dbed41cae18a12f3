// The `lineage` command: where the columns of the requested models come from,
// with the table graph around them, as one JSON line.
#include "extension/idioms.hpp"

#include "velloquin/cli/main.hpp"

namespace vq::cli_main {
namespace py = pybind11;

py::object lineage(py::dict a) {
  py::dict loaded;
  loaded["manifest_req"] = true;
  loaded["catalog_req"] = true;
  py::object proj = build_project(a, loaded);
  if (!proj) return py::none();
  print_guarded(
      [&]() -> py::object {
        py::object node_id = a["node_id"];
        py::object upstream = py::object(a["predecessor_depth"]) - py::int_(1);
        py::object result;
        if (truthy(a["table_only"])) {
          result = globals("get_table_lineage_only")(proj, node_id, upstream, a["successor_depth"]);
        } else {
          // Depths 0 and 1 both ask the column path for the selected models alone.
          py::object clamped = builtin("max")(upstream, py::int_(0));
          result = globals("get_lineage")(proj, node_id, clamped, a["successor_depth"], a["filter"]);
        }
        auto [col_lineage, table_lineage, errors, table_nodes_original_file_paths] = unpack<4>(result);
        py::list records;
        for (py::handle e : errors) records.append(e.attr("to_dict")());
        py::dict out;
        out["original_file_paths"] = table_nodes_original_file_paths;
        out["lineage"] = col_lineage;
        out["table_lineage"] = table_lineage;
        out["errors"] = records;
        return command_result(py::bool_(true), out, py::str(""));
      },
      Guarded::encoding_and_printing);
  return py::none();
}

}  // namespace vq::cli_main
