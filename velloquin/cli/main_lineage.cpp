// The `lineage` command: where the columns of the requested models come from,
// with the table graph around them, as one JSON line.
#include "extension/idioms.hpp"

#include "velloquin/cli/main.hpp"

namespace vq::cli_main {
namespace py = pybind11;

// The lineage kinds that --filter may name.
constexpr const char* kKinds[] = {"as_is", "transform", "filter", "having", "qualify", "group_by", "join_key"};

// Options that would give an answer looking like lineage but meaning nothing
// (a misspelt kind keeps no link, a negative depth selects no neighbour) are
// refused, before any artifact is loaded.
void check_options(py::dict a) {
  for (const char* depth : {"predecessor_depth", "successor_depth"}) {
    py::object value = a[depth];
    if (value.cast<long long>() < 0)
      raise(PyExc_ValueError, py::str("--{} must be 0 or more, not {}")
                                  .format(py::str(depth).attr("replace")("_", "-"), value)
                                  .cast<std::string>());
  }
  py::list kinds, unknown;
  for (const char* kind : kKinds) kinds.append(py::str(kind));
  for (py::handle kind : a["filter"])
    if (!kinds.contains(kind)) unknown.append(builtin("repr")(kind));
  if (py::len(unknown) > 0)
    raise(PyExc_ValueError, py::str("Unknown lineage kind{} {} for --filter: the kinds are {}")
                                .format(py::len(unknown) > 1 ? "s" : "", py::str(", ").attr("join")(unknown),
                                        py::str(", ").attr("join")(kinds))
                                .cast<std::string>());
}

py::object lineage(py::dict a) {
  try {
    check_options(a);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    print_result(error_result(e));
    return py::none();
  }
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
