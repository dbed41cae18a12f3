// Rewriting the source files of installed modules for a while, and writing the
// saved texts back afterwards. A rewritten file affects only interpreters that
// import the module after the rewrite.
#include "extension/idioms.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::cli_utils_packages {
namespace py = pybind11;
namespace files = vq::cli_utils_files_and_directories;

void reverse_fix_imports(py::dict reverse_helper) {
  py::object exists = vq::import_module("os").attr("path").attr("exists");
  for (auto item : reverse_helper) {
    py::object path = item.second[py::int_(0)];
    py::object text = item.second[py::int_(1)];
    if (vq::truthy(exists(path))) files::write_text(path, text);
  }
}

// Applies each module's replacement pairs to its source file and returns
// {module name: (file path, source before the rewrite)}. When a module fails
// part way, the files already rewritten are put back before the error passes on.
py::dict fix_imports(py::dict module_dict) {
  py::object import_by_name = vq::import_module("importlib").attr("import_module");
  py::dict modules;
  for (auto item : module_dict) modules[item.first] = import_by_name(item.first);

  py::object getsource = vq::import_module("inspect").attr("getsource");
  py::dict restore;
  bool done = false;
  vq::with_cleanup(
      [&] {
        for (auto item : module_dict) {
          py::object module = modules[item.first];
          py::object source = getsource(module);
          py::object text = source;
          for (py::handle pair : item.second) text = text.attr("replace")(pair[py::int_(0)], pair[py::int_(1)]);
          py::object spec = py::getattr(module, "__spec__", py::none());
          if (!vq::truthy(spec)) continue;
          py::object origin = py::getattr(spec, "origin", py::none());
          if (!vq::truthy(origin)) continue;
          files::write_text(origin, text);
          restore[item.first] = py::make_tuple(origin, source);
        }
        done = true;
      },
      [&] {
        if (!done) reverse_fix_imports(restore);
      });
  return restore;
}

}  // namespace vq::cli_utils_packages

VQ_MODULE("velloquin.cli.utils.packages") {
  namespace py = pybind11;
  namespace ns = vq::cli_utils_packages;
  m.def("fix_imports", &ns::fix_imports, py::arg("module_dict"));
  m.def("reverse_fix_imports", &ns::reverse_fix_imports, py::arg("reverse_helper"));

  // Turns off dbt's skipping of the nodes downstream of a failed node.
  py::str from(
      "\n"
      "            if runner.node.unique_id in self._skipped_children:\n"
      "                cause = self._skipped_children.pop(runner.node.unique_id)\n"
      "                runner.do_skip(cause=cause)\n");
  py::str to(
      "\n"
      "            # if runner.node.unique_id in self._skipped_children:\n"
      "            #     cause = self._skipped_children.pop(runner.node.unique_id)\n"
      "            #     runner.do_skip(cause=cause)\n");
  m.attr("prevent_skipping_on_error_from") = from;
  m.attr("prevent_skpping_on_error_to") = to;
  py::list pairs;
  pairs.append(py::make_tuple(from, to));
  py::dict table;
  table["dbt.task.runnable"] = pairs;
  m.attr("PREVENT_SKIPPING_ON_ERROR") = table;
}
