// Rounding to significant digits that keeps the whole digits of large figures.
#include "extension/idioms.hpp"

namespace vq::cli_utils_numbers {
namespace py = pybind11;

// Python's own round, so that the result keeps the type of `x` and ties go to even.
py::object adjusted_round(py::object x, py::object sig) {
  py::object round = vq::builtin("round");
  if (x.equal(py::int_(0))) return py::int_(0);
  py::object limit = py::reinterpret_steal<py::object>(PyNumber_Power(py::int_(10).ptr(), sig.ptr(), Py_None));
  if (!limit) throw py::error_already_set();
  if (x > limit) return round(x, 0);
  py::module_ math = vq::import_module("math");
  py::object exponent = vq::builtin("int")(math.attr("floor")(math.attr("log10")(vq::builtin("abs")(x))));
  return round(x, sig - exponent - py::int_(1));
}

}  // namespace vq::cli_utils_numbers

VQ_MODULE("velloquin.cli.utils.numbers") {
  namespace py = pybind11;
  m.def("adjusted_round", &vq::cli_utils_numbers::adjusted_round, py::arg("x"), py::arg("sig") = 2,
        "`x` rounded to `sig` significant digits, keeping every whole digit of a positive figure above 10**sig.");
}
