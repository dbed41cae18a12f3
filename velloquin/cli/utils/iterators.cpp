// Small helpers over lists and iterables.
#include "extension/idioms.hpp"

namespace vq::cli_utils_iterators {
namespace py = pybind11;

// `item in container`, with Python's own fallbacks and errors.
bool in(py::handle item, py::handle container) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The elements after the first one that contains `text`; [] when none does.
py::list get_values_after(py::object lst, py::object text) {
  py::ssize_t n = static_cast<py::ssize_t>(py::len(lst));
  for (py::ssize_t i = 0; i < n; ++i)
    if (in(text, lst[py::int_(i)]))
      return py::list(lst[py::slice(py::int_(i + 1), py::none(), py::none())]);
  return py::list();
}

// Whether some element after the first is true.
bool has_multiple_elements(py::object iterator) {
  py::tuple pair = vq::import_module("itertools").attr("tee")(iterator);
  py::iterator rest = py::iter(pair[1]);
  if (rest == py::iterator::sentinel()) return false;
  ++rest;
  for (; rest != py::iterator::sentinel(); ++rest)
    if (vq::truthy(*rest)) return true;
  return false;
}

}  // namespace vq::cli_utils_iterators

VQ_MODULE("velloquin.cli.utils.iterators") {
  namespace py = pybind11;
  m.def("get_values_after", &vq::cli_utils_iterators::get_values_after, py::arg("lst"), py::arg("text"));
  m.def("has_multiple_elements", &vq::cli_utils_iterators::has_multiple_elements, py::arg("iterator"));
}
