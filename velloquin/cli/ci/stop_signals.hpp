// A stop asked of a CI command: SIGINT, or SIGTERM (a runner's cancel sends
// SIGINT, then SIGTERM). The first such signal raises KeyboardInterrupt where
// the command is, so that it ends through its clean-ups; dbt's in-process
// runner takes that interrupt to cancel its queries and returns a failed run
// instead of passing it on, so code after a dbt run asks `raise_if_stopped()`.
// Later signals are only noted: they do not cut the clean-up short.
#pragma once

#include <string>

#include "extension/idioms.hpp"

namespace vq::ci_stop {

// The signal that asked the command to stop; 0 while none did.
inline int& received_signal() {
  static int signum = 0;
  return signum;
}

// While one lives, a first signal is noted and not raised: for clean-ups that
// must not be cut short. They ask `raise_if_stopped()` afterwards, where the
// stop should still end the command.
inline bool& stops_deferred() {
  static bool deferred = false;
  return deferred;
}

struct Deferred {
  bool outer = stops_deferred();
  Deferred() { stops_deferred() = true; }
  ~Deferred() { stops_deferred() = outer; }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
};

// Its name ("SIGTERM").
inline std::string received_signal_name() {
  return pybind11::str(import_module("signal").attr("Signals")(received_signal()).attr("name"));
}

// KeyboardInterrupt again once a stop was asked: for code that runs after
// something (dbt) that caught the first one.
inline void raise_if_stopped() {
  if (received_signal() != 0) raise(PyExc_KeyboardInterrupt, received_signal_name());
}

// Runs `body` with SIGINT and SIGTERM handled as above, and the handlers that
// were there before put back afterwards, unless a stop came: the process is
// then on its way out, and both signals are ignored from here on, so that a
// runner's SIGTERM after its SIGINT cannot cut the exit short (the interpreter
// puts back default handlers while it finalises, but leaves ignored signals
// ignored). Handlers can only be set on the main thread: elsewhere `body`
// just runs.
template <class Body>
auto with_stop_signals(Body&& body) -> decltype(body()) {
  namespace py = pybind11;
  py::module_ signal = import_module("signal");
  py::module_ threading = import_module("threading");
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return body();
  received_signal() = 0;
  stops_deferred() = false;
  py::cpp_function stop([](py::object signum, py::object) {
    if (received_signal() != 0) return;
    received_signal() = signum.cast<int>();
    if (!stops_deferred()) raise(PyExc_KeyboardInterrupt, received_signal_name());
  });
  py::dict previous;
  for (const char* name : {"SIGINT", "SIGTERM"}) {
    py::object signum = signal.attr(name);
    previous[signum] = signal.attr("signal")(signum, stop);
  }
  return with_cleanup(std::forward<Body>(body), [&] {
    bool stopped = received_signal() != 0;
    for (auto [signum, handler] : previous) {
      py::object restored = handler.is_none() ? signal.attr("SIG_DFL") : py::reinterpret_borrow<py::object>(handler);
      signal.attr("signal")(signum, stopped ? signal.attr("SIG_IGN") : restored);
    }
  });
}

}  // namespace vq::ci_stop
