// A failure of the CI run's set-up that keeps the slim CI build from running
// at all: the warehouse refusing the connection on which the run waits for its
// turn on the CI schema. The run does not end there: its checks are opened as
// always, and the slim CI check raises the failure where its build would
// start, so that it is reported as every failure before a result is (a failed
// check run, and a comment that says so in place of an earlier run's report).
#pragma once

#include "extension/idioms.hpp"

namespace vq::ci_build {

// The failure held by the live HeldFailure, or null.
inline PyObject*& held_failure() {
  static PyObject* error = nullptr;
  return error;
}

// While one lives, `error` (an exception object; None holds nothing) is what
// keeps the build from running.
class HeldFailure {
 public:
  explicit HeldFailure(pybind11::handle error) : previous_(held_failure()) {
    if (!error.is_none()) held_failure() = error.inc_ref().ptr();
  }
  ~HeldFailure() {
    if (held_failure() != previous_) Py_XDECREF(held_failure());
    held_failure() = previous_;
  }
  HeldFailure(const HeldFailure&) = delete;
  HeldFailure& operator=(const HeldFailure&) = delete;

 private:
  PyObject* previous_;
};

// Raises the held failure, if any: where the build would start.
inline void raise_held_failure() {
  if (held_failure() != nullptr) raise_object(pybind11::reinterpret_borrow<pybind11::object>(held_failure()));
}

}  // namespace vq::ci_build
