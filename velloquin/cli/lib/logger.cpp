// The logger of the CI runs: every record goes to standard output and, when a
// log-shipping source token is configured, to the log-shipping service as
// well, tagged with the organisation id.
#include "extension/idioms.hpp"

namespace vq::cli_lib_logger {
namespace py = pybind11;

// The log-shipping service is reached only with a token from the environment;
// without one nothing leaves the machine. The endpoint may be set too.
const char* const kTokenVariable = "VELLOQUIN_LOGTAIL_SOURCE_TOKEN";
const char* const kHostVariable = "VELLOQUIN_LOGTAIL_HOST";

struct Logger {};  // all state lives in the instance __dict__

void init(py::object self, py::object org) {
  self.attr("org") = org;
  py::module_ logging = vq::import_module("logging");
  py::object logger = logging.attr("getLogger")("velloquin.cli.lib.logger");
  self.attr("logger") = logger;
  logger.attr("setLevel")(logging.attr("INFO"));
  // Each construction configures the one shared logger anew; earlier handlers go.
  logger.attr("handlers") = py::list();
  py::object token = vq::environ().attr("get")(kTokenVariable);
  if (vq::truthy(token)) {
    py::dict options;
    options["source_token"] = token;
    py::object host = vq::environ().attr("get")(kHostVariable);
    if (vq::truthy(host)) options["host"] = host;
    logger.attr("addHandler")(vq::import_module("logtail").attr("LogtailHandler")(**options));
  }
  logger.attr("addHandler")(logging.attr("StreamHandler")(vq::import_module("sys").attr("stdout")));
}

// Hands `message` to the shared logger inside the log-shipping context that
// carries the organisation id. The message is never %-formatted.
void log(py::object self, const char* method, py::object message, bool exc_info) {
  py::dict org;
  org["id"] = self.attr("org");
  py::object scope = vq::import_module("logtail").attr("context")(py::arg("org") = org);
  scope.attr("__enter__")();
  vq::with_cleanup(
      [&] {
        py::object call = self.attr("logger").attr(method);
        if (exc_info)
          call(message, py::arg("exc_info") = true);
        else
          call(message);
      },
      [&] { scope.attr("__exit__")(py::none(), py::none(), py::none()); });
}

}  // namespace vq::cli_lib_logger

VQ_MODULE("velloquin.cli.lib.logger") {
  namespace py = pybind11;
  namespace ns = vq::cli_lib_logger;
  py::class_<ns::Logger> cls(m, "Logger", py::dynamic_attr());
  cls.doc() = "The logger of the CI runs.";
  cls.def(py::init<>());
  vq::def_python_init(cls, m, {vq::arg("self"), vq::arg("org")},
                      [](py::dict a) { ns::init(a["self"], a["org"]); });
  cls.def("info", [](py::object self, py::object message) { ns::log(self, "info", message, false); },
          py::arg("message"));
  cls.def("error", [](py::object self, py::object message) { ns::log(self, "error", message, false); },
          py::arg("message"));
  cls.def("exception", [](py::object self, py::object message) { ns::log(self, "exception", message, true); },
          py::arg("message"));
}
