// Deep merging of maps.
#include "extension/idioms.hpp"

namespace vq::cli_utils_dictionaries {
namespace py = pybind11;

// Merges from the right into the first map, which is returned.
py::object merge_dicts(py::args dicts) {
  py::ssize_t n = static_cast<py::ssize_t>(dicts.size());
  if (n == 0) return py::dict();
  py::object merger = vq::import_module("deepmerge").attr("always_merger");
  py::object merged = dicts[n - 1];
  for (py::ssize_t i = n - 2; i >= 0; --i) merged = merger.attr("merge")(dicts[i], merged);
  return merged;
}

}  // namespace vq::cli_utils_dictionaries

VQ_MODULE("velloquin.cli.utils.dictionaries") {
  m.def("merge_dicts", &vq::cli_utils_dictionaries::merge_dicts,
        "Deep-merge the maps into the first one, the later winning a conflict; returns the first.");
}
