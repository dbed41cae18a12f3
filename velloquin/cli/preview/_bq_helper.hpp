// The price of the bytes a query processes, shared by the BigQuery dry run and
// the Snowflake plan of validation.
#pragma once

#include "extension/idioms.hpp"

namespace vq::bq_cost {

// 5 per 10^12 bytes, multiplied in this order with Python's arithmetic: the
// integer product first, then the float factor (5e-12 at once rounds otherwise).
inline pybind11::object cost_of(pybind11::handle bytes_processed) {
  namespace py = pybind11;
  return (py::reinterpret_borrow<py::object>(bytes_processed) * py::int_(5)) * py::float_(1e-12);
}

}  // namespace vq::bq_cost
