// The logger of the CI runs: every record goes to standard output and, when a
// log-shipping source token is configured, to the log-shipping service as
// well, tagged with the organisation id.
#include "extension/idioms.hpp"
#include "velloquin/cli/lib/logger.hpp"
#include "velloquin/cloud/api.hpp"

namespace vq::cli_lib_logger {
namespace py = pybind11;

const Globals globals{"velloquin.cli.lib.logger"};

// The log-shipping service is reached only with a token from the environment;
// without one nothing leaves the machine. The endpoint may be set too.
const char* const kTokenVariable = "VELLOQUIN_LOGTAIL_SOURCE_TOKEN";
const char* const kHostVariable = "VELLOQUIN_LOGTAIL_HOST";

struct Logger {};  // all state lives in the instance __dict__

py::object shipping_token() {
  py::object token = vq::environ().attr("get")(kTokenVariable);
  return vq::truthy(token) ? token : py::none();
}

// Records are shipped by a background thread. It is a daemon, so that a
// service that is slow or gone (each upload retried for more than a minute)
// never keeps the process from ending; what is still queued at exit gets the
// flush's few seconds (SHIPPING_FLUSH_TIMEOUT), then is dropped.
py::object ensure_flush_thread_alive(py::dict a) {
  py::object self = a["self"];
  py::object thread = self.attr("flush_thread");
  if (truthy(thread) && truthy(thread.attr("is_alive")())) return py::none();
  thread = import_module("logtail.flusher")
               .attr("FlushWorker")(self.attr("uploader"), self.attr("pipe"), self.attr("buffer_capacity"),
                                    self.attr("flush_interval"), self.attr("check_interval"));
  thread.attr("daemon") = true;
  self.attr("flush_thread") = thread;
  thread.attr("start")();
  return py::none();
}

// The log-shipping handler class, made on first use and kept in the module.
py::object shipping_handler_class() {
  py::module_ m = globals.module();
  if (py::hasattr(m, "_ShippingHandler")) return m.attr("_ShippingHandler");
  py::object base = import_module("logtail").attr("LogtailHandler");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "_ShippingHandler";
  py::object cls = builtin("type")("_ShippingHandler", py::make_tuple(base), ns);
  def_method(cls, "ensure_flush_thread_alive", &ensure_flush_thread_alive, {});
  m.attr("_ShippingHandler") = cls;
  return cls;
}

// A record as it may leave the process: its message, and the traceback it
// carries (rendered here, so that it travels as text alone), without any
// secret of the live scopes. Runs as a filter of the shared logger, before
// any handler sees the record.
bool hide_secrets(py::object record) {
  if (!cloud_api::any_live_secrets()) return true;
  record.attr("msg") = cloud_api::redact_secrets(record.attr("getMessage")());
  record.attr("args") = py::none();
  py::object exc_info = record.attr("exc_info");
  if (truthy(exc_info)) {
    py::object text = import_module("logging").attr("Formatter")().attr("formatException")(exc_info);
    record.attr("exc_text") = cloud_api::redact_secrets(text);
    record.attr("exc_info") = py::none();
  } else if (truthy(record.attr("exc_text"))) {
    record.attr("exc_text") = cloud_api::redact_secrets(record.attr("exc_text"));
  }
  return true;
}

void init(py::object self, py::object org) {
  self.attr("org") = org;
  py::module_ logging = vq::import_module("logging");
  py::object logger = logging.attr("getLogger")("velloquin.cli.lib.logger");
  self.attr("logger") = logger;
  logger.attr("setLevel")(logging.attr("INFO"));
  // The records are written here, once: not again by the root logger, on which
  // dbt leaves a handler once it has run in the process.
  logger.attr("propagate") = false;
  logger.attr("addFilter")(globals("_hide_secrets"));  // added once: the filter is one object
  // Each construction configures the one shared logger anew; earlier handlers go.
  logger.attr("handlers") = py::list();
  py::object token = shipping_token();
  if (!token.is_none()) {
    py::dict options;
    options["source_token"] = token;
    py::object host = vq::environ().attr("get")(kHostVariable);
    if (vq::truthy(host)) options["host"] = host;
    options["timeout"] = globals("SHIPPING_TIMEOUT");
    options["flush_timeout"] = globals("SHIPPING_FLUSH_TIMEOUT");
    logger.attr("addHandler")(shipping_handler_class()(**options));
  }
  logger.attr("addHandler")(logging.attr("StreamHandler")(vq::import_module("sys").attr("stdout")));
}

// Hands `message` to the shared logger inside the log-shipping context that
// carries the organisation id. The message is never %-formatted. An
// `exception` record made while no error is being handled is a plain ERROR
// record: there is no traceback to add ("NoneType: None").
void log(py::object self, const char* method, py::object message, bool exc_info) {
  if (exc_info && import_module("sys").attr("exception")().is_none()) {
    method = "error";
    exc_info = false;
  }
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
  // Seconds an upload to the log-shipping service may take (to connect, then
  // to read the reply), and the most the exit waits for queued records.
  m.attr("SHIPPING_TIMEOUT") = py::make_tuple(3, 5);
  m.attr("SHIPPING_FLUSH_TIMEOUT") = 3;
  m.attr("_hide_secrets") = py::cpp_function(&ns::hide_secrets, py::arg("record"));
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
