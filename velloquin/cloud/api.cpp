// The client of the Velloquin Cloud service: artifact archive upload and
// download, and workflow runs. One HTTP request per call through `requests`;
// every request method returns the library's response object, and the caller
// decides what a reply means.
//
// The service takes the access token in the query string of its downloads, so
// the token is part of those URLs. Whatever leaves this module as an error text
// shows such a URL with the token replaced by "***".
#include "extension/idioms.hpp"

#include "velloquin/cloud/api.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vq::cloud_api {
namespace py = pybind11;

const Globals globals{"velloquin.cloud.api"};

// Where the hosted service lives; VELLOQUIN_CLOUD_API_URL points the client elsewhere.
const char* const kDefaultApiUrl = "https://api.velloquin.cloud";
const char* const kApiUrlVariable = "VELLOQUIN_CLOUD_API_URL";

struct CloudAPI {};  // all state lives in the instance __dict__

// Every form in which `secret` can travel: as given, URL-encoded for a path or
// a query, escaped inside JSON. None for no secret.
py::list secret_forms(py::handle secret) {
  py::list forms;
  if (secret.is_none()) return forms;
  py::str raw = py::str(secret);
  if (py::len(raw) == 0) return forms;
  py::module_ parse = import_module("urllib.parse");
  py::object json = py::module_::import("json");
  py::object quoted_json = json.attr("dumps")(raw);
  forms.append(raw);
  forms.append(parse.attr("quote")(raw, py::arg("safe") = ""));
  forms.append(parse.attr("quote_plus")(raw, py::arg("safe") = ""));
  forms.append(parse.attr("quote")(raw));
  forms.append(quoted_json[py::slice(1, -1, 1)]);
  forms.append(json.attr("dumps")(raw, py::arg("ensure_ascii") = false)[py::slice(1, -1, 1)]);
  return forms;
}

py::str redact(py::handle text, py::handle secret) {
  py::str out = py::str(text);
  for (py::handle form : secret_forms(secret)) out = out.attr("replace")(form, "***");
  return out;
}

// `text`, the start of a body that stopped arriving, with its end hidden as
// "***" when that end is the start of a form of `secret` cut off there. Ends
// of one or two characters are left: they show nothing of a secret.
py::str hide_cut_secret(py::str text, py::handle secret) {
  constexpr py::ssize_t kShortest = 3;
  py::ssize_t length = static_cast<py::ssize_t>(py::len(text));
  for (py::handle form : secret_forms(secret)) {
    py::str whole = py::reinterpret_borrow<py::str>(form);
    for (py::ssize_t n = std::min(length, static_cast<py::ssize_t>(py::len(whole)) - 1); n >= kShortest; --n) {
      if (truthy(text.attr("endswith")(whole[py::slice(0, n, 1)])))
        return py::str(text[py::slice(0, length - n, 1)]) + py::str("***");
    }
  }
  return text;
}

// The secrets of the live scopes, one entry per scope that holds it.
std::vector<std::string>& live_secrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

SecretScope::SecretScope(const std::vector<py::object>& secrets) {
  for (const py::object& secret : secrets) {
    if (secret.is_none()) continue;
    std::string text = py::cast<std::string>(py::str(secret));
    if (text.empty()) continue;
    live_secrets().push_back(text);
    held_.push_back(std::move(text));
  }
}

SecretScope::~SecretScope() {
  std::vector<std::string>& live = live_secrets();
  for (const std::string& secret : held_) {
    auto found = std::find(live.rbegin(), live.rend(), secret);
    if (found != live.rend()) live.erase(std::next(found).base());
  }
}

bool any_live_secrets() { return !live_secrets().empty(); }

py::str redact_secrets(py::handle text) {
  py::str out = py::str(text);
  // Longest first, so that a secret holding another is hidden whole.
  std::vector<std::string> secrets = live_secrets();
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) out = redact(out, py::str(secret));
  return out;
}

py::str capped_text(py::handle text, const char* unit, long long left_out) {
  // Secrets go before the cut: one it halved would no longer be found.
  py::str whole = redact_secrets(text);
  py::ssize_t limit = py::cast<py::ssize_t>(globals("MAX_QUOTED_REPLY"));
  py::ssize_t length = static_cast<py::ssize_t>(py::len(whole));
  if (left_out == -2) {
    if (length <= limit) return whole;
    // A text capped before stays as it is.
    py::object ending = import_module("re").attr("search")(R"(\.\.\. \[[^\]]* left out\]$)", whole);
    if (!ending.is_none() && py::cast<py::ssize_t>(ending.attr("start")()) <= limit) return whole;
    left_out = length - limit;
  }
  std::string more = left_out < 0 ? "the rest" : std::to_string(left_out) + " more " + unit;
  return py::str(py::str(whole[py::slice(0, std::min(length, limit), 1)]) +
                 py::str("... [" + more + " left out]"));
}

// The request that `response` answers, as a message names it ("GET <url>"),
// the token redacted.
std::string request_named(py::handle response, py::handle token) {
  return py::cast<std::string>(py::str(response.attr("request").attr("method"))) + " " +
         py::cast<std::string>(redact(response.attr("url"), token));
}

py::str quoted_reply(py::handle response, py::handle token) {
  py::ssize_t limit = py::cast<py::ssize_t>(globals("MAX_QUOTED_REPLY"));
  py::object encoding = response.attr("encoding");
  if (encoding.is_none()) encoding = py::str("utf-8");
  py::bytes data;
  long long total = -1;  // the body's size in bytes, when known
  std::string missing;   // for a body that stopped coming before what is quoted of it: what is said of the rest
  if (py::getattr(response, "_content_consumed", py::bool_(true)).cast<bool>() ||
      !py::getattr(response, "_content", py::none()).is(py::bool_(false))) {
    data = response.attr("content");
    total = static_cast<long long>(py::len(data));
  } else {
    // Enough bytes for `limit` characters of any encoding, and for the token
    // (in any of its forms) that may straddle the end of what is shown.
    py::ssize_t wanted = 4 * limit + 12 * py::len(py::str(token)) + 64;
    py::list pieces;
    py::ssize_t got = 0;
    bool ended = false;
    try {
      // The reply is only quoted: it is not waited for longer than a stall.
      TransferWatch watch(TransferWatch::Limit::whole);
      while (got < wanted) {
        py::bytes piece = next_piece(response, wanted - got);
        if (py::len(piece) == 0) {
          ended = true;
          break;
        }
        got += static_cast<py::ssize_t>(py::len(piece));
        pieces.append(piece);
      }
    } catch (py::error_already_set& e) {
      py::object exceptions = import_module("requests").attr("exceptions");
      if (is_stall(e))
        missing = "within " + py::cast<std::string>(builtin("format")(globals("STALL_TIMEOUT"), "g")) + " s";
      else if (e.matches(exceptions.attr("Timeout")))
        missing = "in time";
      else if (!e.matches(exceptions.attr("RequestException")))
        throw;
      missing = "the rest did not arrive" + (missing.empty() ? "" : " " + missing) + " (" +
                request_named(response, token) + ")";
    }
    data = py::bytes("").attr("join")(pieces);
    py::object length = response.attr("headers").attr("get")("Content-Length");
    if (ended)
      total = static_cast<long long>(got);
    else if (!length.is_none() && ascii_digits(py::str(length)))
      total = py::cast<long long>(py::int_(length));
  }
  py::str text = py::str(data.attr("decode")(encoding, "replace"));
  text = redact(text, token);
  py::ssize_t length = static_cast<py::ssize_t>(py::len(text));
  if (!missing.empty() && length <= limit)
    return py::str(hide_cut_secret(text, token) + py::str("... [" + missing + "]"));
  long long read = static_cast<long long>(py::len(data));
  if (length <= limit && total == read) return text;
  py::str rest = py::str(text[py::slice(std::min(length, limit), length, 1)]);
  long long rest_bytes = static_cast<long long>(py::len(rest.attr("encode")(encoding, "replace")));
  return capped_text(text, "bytes", total < 0 ? -1 : total - read + rest_bytes);
}

bool is_success(py::handle response) {
  py::object status = response.attr("status_code");
  return py::int_(200) <= status && status < py::int_(300);
}

std::string status_text(py::handle response) {
  return "HTTP status " + py::cast<std::string>(py::str(response.attr("status_code")));
}

// ---------------------------------------------------------------------------
// Progress watch

// The watched transfer: one at a time, as the CI commands make one request
// after another on their main thread.
struct WatchState {
  bool armed = false;
  bool whole = false;  // the limit is on the whole transfer: progress does not extend it
  bool quiet = false;  // the request has gone out: its reply is the read limit's to wait for
  double limit = 0;
  std::chrono::steady_clock::time_point last_progress;
};

WatchState& watch_state() {
  static WatchState state;
  return state;
}

double seconds_since_progress() {
  std::chrono::duration<double> since = std::chrono::steady_clock::now() - watch_state().last_progress;
  return since.count();
}

void set_alarm(double seconds) {
  py::module_ signal = import_module("signal");
  signal.attr("setitimer")(signal.attr("ITIMER_REAL"), seconds);
}

// SIGALRM: interrupts the transfer when it has gone `limit` seconds without
// progress; else sets the timer again for the time that is left.
void on_alarm(py::object, py::object) {
  WatchState& state = watch_state();
  if (!state.armed || state.quiet) return;
  double left = state.limit - seconds_since_progress();
  if (left > 0.001) {
    set_alarm(left);
    return;
  }
  raise_object(globals("TransferStalled")());
}

TransferWatch::TransferWatch(Limit kind) {
  WatchState& state = watch_state();
  if (state.armed) return;
  py::module_ threading = import_module("threading");
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
  py::module_ signal = import_module("signal");
  py::tuple running = signal.attr("getitimer")(signal.attr("ITIMER_REAL"));
  if (py::cast<double>(running[0]) > 0) return;  // a timer of someone else's
  double limit = py::cast<double>(globals("STALL_TIMEOUT"));
  if (!(limit > 0)) return;
  previous_handler_ = signal.attr("signal")(signal.attr("SIGALRM"), globals("_on_alarm"));
  state.armed = armed_ = true;
  state.whole = kind == Limit::whole;
  state.quiet = false;
  state.limit = limit;
  state.last_progress = std::chrono::steady_clock::now();
  set_alarm(limit);
}

TransferWatch::~TransferWatch() {
  if (!armed_) return;
  watch_state() = WatchState{};
  try {
    py::module_ signal = import_module("signal");
    set_alarm(0);
    signal.attr("signal")(signal.attr("SIGALRM"),
                          previous_handler_.is_none() ? py::object(signal.attr("SIG_DFL")) : previous_handler_);
  } catch (py::error_already_set&) {
    // Nothing to do about it here; the timer is off and the watch disarmed.
  }
}

void note_progress() {
  WatchState& state = watch_state();
  if (state.armed && !state.whole) state.last_progress = std::chrono::steady_clock::now();
}

void await_reply() {
  WatchState& state = watch_state();
  if (!state.armed || state.quiet) return;
  state.quiet = true;
  set_alarm(0);
}

py::bytes next_piece(py::handle response, py::ssize_t most) {
  py::object piece;
  try {
    piece = response.attr("raw").attr("read1")(most, py::arg("decode_content") = true);
  } catch (py::error_already_set& e) {
    // The library's errors as requests words them when it reads a body
    // (Response.iter_content), but a read that timed out is a time-out.
    static const char* const kWorded[][2] = {{"ProtocolError", "ChunkedEncodingError"},
                                            {"DecodeError", "ContentDecodingError"},
                                            {"ReadTimeoutError", "ReadTimeout"},
                                            {"SSLError", "SSLError"}};
    py::object library = import_module("urllib3").attr("exceptions");
    py::object exceptions = import_module("requests").attr("exceptions");
    for (const auto& [from, to] : kWorded)
      if (e.matches(library.attr(from))) raise_from(exceptions.attr(to)(e.value()), e.value());
    throw;
  }
  if (piece.is_none() || py::len(piece) == 0) return py::bytes("");
  note_progress();
  return piece;
}

bool is_stall(const py::error_already_set& e) { return e.matches(globals("TransferStalled")); }

[[noreturn]] void raise_stalled(const std::string& target, const std::string& what) {
  std::string limit = py::cast<std::string>(builtin("format")(globals("STALL_TIMEOUT"), "g"));
  py::object error = import_module("requests").attr("exceptions").attr("Timeout")(
      "The Velloquin Cloud service made no progress for " + limit + " s (" + target + "): " + what);
  error.attr("__cause__") = py::none();
  error.attr("__suppress_context__") = true;
  raise_object(error);
}

// The short cause of a failed connection ("[Errno 111] Connection refused")
// when the library's text holds one, else the whole (redacted) text.
py::str connection_detail(py::str text) {
  py::object found = py::module_::import("re").attr("search")(R"(\[Errno -?\d+\][^'"()]*)", text);
  if (found.is_none()) return text;
  return py::str(found.attr("group")(0)).attr("strip")();
}

// Re-raise a failed request as an error of the same class whose text names
// the request with its URL redacted, and which carries neither the library's
// original error nor its chain (both hold the URL with the token).
[[noreturn]] void raise_request_error(const py::error_already_set& e, const char* method, py::handle url,
                                      py::handle token) {
  py::module_ exceptions = import_module("requests").attr("exceptions");
  py::object value = e.value();
  py::str original = redact(py::str(value), token);
  bool is_request_error = truthy(builtin("isinstance")(value, exceptions.attr("RequestException")));
  if (!is_request_error && original.equal(py::str(value))) throw e;  // not the transport's, and holds no secret

  std::string target = std::string(method) + " " + py::cast<std::string>(redact(url, token));
  std::string message;
  if (truthy(builtin("isinstance")(value, exceptions.attr("Timeout"))))
    message = "The Velloquin Cloud service did not answer in time (" + target + "): " + py::cast<std::string>(original);
  else if (truthy(builtin("isinstance")(value, exceptions.attr("ConnectionError"))))
    message = "Could not connect to the Velloquin Cloud service (" + target +
              "): " + py::cast<std::string>(connection_detail(original));
  else
    message = "Request to the Velloquin Cloud service failed (" + target + "): " + py::cast<std::string>(original);

  py::object replacement;
  try {
    replacement = py::type::of(value)(message);
  } catch (py::error_already_set&) {
    replacement = exceptions.attr("RequestException")(message);
  }
  // `raise replacement from None`
  replacement.attr("__cause__") = py::none();
  replacement.attr("__suppress_context__") = true;
  raise_object(replacement);
}

// The body of a reply of 2xx read whole, under the stall watch, as requests
// would have read it for a request that is not streamed.
void read_reply_body(py::object response, const char* method, py::handle url, py::handle token) {
  py::list pieces;
  long long got = 0;
  try {
    TransferWatch watch;
    for (;;) {
      py::bytes piece = next_piece(response);
      if (py::len(piece) == 0) break;
      got += static_cast<long long>(py::len(piece));
      pieces.append(piece);
    }
  } catch (py::error_already_set& e) {
    if (is_stall(e)) {
      response.attr("close")();
      raise_stalled(request_named(response, token),
                    "the reply (" + status_text(response) + ") stopped arriving after " + std::to_string(got) + " bytes");
    }
    if (!caught_by_except_exception(e)) throw;
    raise_request_error(e, method, url, token);
  }
  response.attr("_content") = py::bytes("").attr("join")(pieces);
  response.attr("_content_consumed") = true;
  response.attr("close")();
}

// One request through the module-level function `requests.<method>`, with the
// time limits of REQUEST_TIMEOUT unless `kwargs` gives some. An upload's body
// (a `ProgressReader`) is watched for progress while it goes out
// (TransferWatch); the wait for the reply is then the read limit's, as it is
// for every other request. The reply's headers are read here; its body, when
// the caller does not stream it, only for a reply of 2xx: the body of another
// is left for the caller to quote (see quoted_reply), which reads no more of it
// than it shows. A POST carries the token in its body, which a 307/308 would
// have sent again to whatever address the reply names: POSTs follow no
// redirect, and the 3xx reply is the caller's failure like any other status
// outside 2xx.
py::object send(py::handle self, const char* method, py::object url, py::dict kwargs) {
  py::object body = kwargs.contains("data") ? py::object(kwargs["data"]) : py::none();
  bool uploads = py::isinstance(body, globals("ProgressReader"));
  if (!kwargs.contains("timeout")) {
    py::object limits = globals("REQUEST_TIMEOUT");
    // The library holds each block of a body that goes out to the connection's
    // time limit; the watch is what gives up a body that stops going out, so
    // the socket waits a stall longer.
    if (uploads && py::isinstance<py::tuple>(limits) && py::len(limits) == 2)
      limits = py::make_tuple(py::object(limits[py::int_(0)]) + globals("STALL_TIMEOUT"), limits[py::int_(1)]);
    kwargs["timeout"] = limits;
  }
  if (std::string_view(method) == "post") kwargs["allow_redirects"] = false;
  bool streamed = kwargs.contains("stream") && truthy(kwargs["stream"]);
  kwargs["stream"] = true;
  std::string upper = method;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  py::object token = self.attr("token");
  py::object response;
  try {
    std::optional<TransferWatch> watch;
    if (uploads) watch.emplace();
    response = import_module("requests").attr(method)(url, **kwargs);
  } catch (py::error_already_set& e) {
    if (is_stall(e)) {
      py::object sent = body.attr("tell")();
      raise_stalled(upper + " " + py::cast<std::string>(redact(url, token)),
                    sent.equal(py::int_(0)) ? std::string("the upload did not start going out")
                                            : "the upload stopped going out after " + py::cast<std::string>(py::str(sent)) +
                                                  " of " + std::to_string(py::len(body.attr("getbuffer")())) + " bytes");
    }
    if (!caught_by_except_exception(e)) throw;
    raise_request_error(e, upper.c_str(), url, token);
  }
  if (!streamed && is_success(response)) read_reply_body(response, upper.c_str(), url, token);
  return response;
}

// A download: the reply comes back unread (stream=True), for the caller to
// write to disk piece by piece. Redirects are followed here, at most
// MAX_REDIRECTS of them; the access token in the URL goes only where requests
// itself would send an Authorization header (the same host, port and scheme,
// or an upgrade to HTTPS): a redirect elsewhere that carries the token is
// refused. A redirect elsewhere without it (a signed storage URL) is followed.
py::object download(py::handle self, py::object url) {
  py::object token = self.attr("token");
  py::object rules = import_module("requests.sessions").attr("SessionRedirectMixin")();
  py::object follow_to = url;
  py::ssize_t limit = py::cast<py::ssize_t>(globals("MAX_REDIRECTS"));
  for (py::ssize_t hops = 0;; ++hops) {
    py::dict kwargs;
    kwargs["stream"] = true;
    kwargs["allow_redirects"] = false;
    py::object response = send(self, "get", follow_to, kwargs);
    if (!truthy(response.attr("is_redirect"))) return response;
    py::object location = import_module("urllib.parse").attr("urljoin")(follow_to, response.attr("headers")["location"]);
    response.attr("close")();
    std::string shown = py::cast<std::string>(redact(location, token));
    if (hops >= limit)
      raise(PyExc_Exception, "The Velloquin Cloud service redirected the download more than " + std::to_string(limit) +
                                 " times (last to " + shown + ")");
    bool carries_token = !redact(location, token).equal(py::str(location));
    if (carries_token && truthy(rules.attr("should_strip_auth")(url, location)))
      raise(PyExc_Exception, "The Velloquin Cloud service redirected the download to another host with the access "
                             "token in the address; the redirect was not followed: " + shown);
    follow_to = location;
  }
}

// "name=value&..." with every value percent-encoded ("/", "&", "?" included).
py::str query(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::list pairs;
  for (const auto& [name, value] : items) pairs.append(py::make_tuple(name, value));
  py::module_ parse = import_module("urllib.parse");
  return parse.attr("urlencode")(pairs, py::arg("quote_via") = parse.attr("quote"));
}

void init(py::dict a) {
  py::object self = a["self"];
  py::object api_url = environ().attr("get")(kApiUrlVariable, kDefaultApiUrl);
  self.attr("api_url") = api_url;
  self.attr("artifacts_url") = api_url + py::str("/ci/job/artifacts");
  self.attr("workflow_run_url") = api_url + py::str("/workflow/run");
  self.attr("org") = a["org"];
  self.attr("token") = a["token"];
}

// `io.BytesIO` whose every read is progress of the watched transfer: the
// upload's body goes out through it a block at a time, and the read that finds
// its end says that the request has gone out.
py::object progress_reader_read(py::dict a) {
  py::object piece = import_module("io").attr("BytesIO").attr("read")(a["self"], a["size"]);
  if (py::len(piece) > 0)
    note_progress();
  else if (!py::object(a["size"]).equal(py::int_(0)))
    await_reply();
  return piece;
}

// The multipart form of the upload is encoded as requests encodes it, then
// sent from a ProgressReader, so that a large archive that keeps going out on
// a slow line counts as progress.
py::object upload_artifacts(py::dict a) {
  py::object self = a["self"];
  py::dict files;
  files["artifacts_zip_file"] = py::make_tuple("artifacts.zip", a["file_buffer"]);
  py::dict data;
  data["org_id"] = self.attr("org");
  data["ref"] = a["ref"];
  data["token"] = self.attr("token");
  auto [body, content_type] = unpack<2>(
      import_module("requests.models").attr("RequestEncodingMixin").attr("_encode_files")(files, data));
  py::dict headers;
  headers["Content-Type"] = content_type;
  py::dict kw;
  kw["data"] = globals("ProgressReader")(body);
  kw["headers"] = headers;
  return send(self, "post", self.attr("artifacts_url"), kw);
}

py::object get_artifacts(py::dict a) {
  py::object self = a["self"];
  py::object segment = import_module("urllib.parse").attr("quote")(py::str(a["artifact_id"]), py::arg("safe") = "");
  py::object url = py::object(self.attr("artifacts_url")) + py::str("/") + segment + py::str("?") +
                   query({{"token", self.attr("token")}});
  return download(self, url);
}

py::object get_latest_artifacts(py::dict a) {
  py::object self = a["self"];
  py::object url = py::object(self.attr("artifacts_url")) + py::str("/latest?") +
                   query({{"token", self.attr("token")}, {"org_id", self.attr("org")}});
  return download(self, url);
}

py::object create_workflow_run(py::dict a) {
  py::object self = a["self"];
  py::dict data;
  data["org_id"] = self.attr("org");
  data["token"] = self.attr("token");
  data["job_key"] = a["job_key"];
  py::dict kw;
  kw["json"] = data;
  kw["timeout"] = globals("WORKFLOW_RUN_TIMEOUT");
  return send(self, "post", self.attr("workflow_run_url"), kw);
}

}  // namespace vq::cloud_api

VQ_MODULE("velloquin.cloud.api") {
  namespace py = pybind11;
  namespace ns = vq::cloud_api;
  using vq::ann;
  using vq::arg;
  const vq::Typing& t = vq::typing();
  m.attr("os") = py::module_::import("os");
  // Seconds to wait for a connection, then for each read of the reply.
  m.attr("REQUEST_TIMEOUT") = py::make_tuple(10, 300);
  // The same for the workflow-run record, which has no archive to move.
  m.attr("WORKFLOW_RUN_TIMEOUT") = py::make_tuple(10, 30);
  // Redirects a download follows at most.
  m.attr("MAX_REDIRECTS") = 10;
  // An upload's body going out, or a reply's body coming in, is given up when
  // no byte of it moves for this many seconds (the wait for a reply's headers
  // is the read limit's). An error reply, which is only quoted, is read for
  // this long at most.
  m.attr("STALL_TIMEOUT") = 60.0;
  // The most characters of a service's reply that a log record or an error
  // message quotes.
  m.attr("MAX_QUOTED_REPLY") = 2000;
  m.attr("TransferStalled") = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "velloquin.cloud.api.TransferStalled",
      "A transfer with the cloud service made no progress in time (raised by the watch's timer).", nullptr, nullptr));
  m.attr("_on_alarm") = py::cpp_function(&ns::on_alarm, py::arg("signum"), py::arg("frame"));
  {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__doc__"] = "A request body whose reads are progress of the watched transfer.";
    py::tuple bases = py::make_tuple(vq::import_module("io").attr("BytesIO"));
    py::object reader = vq::builtin("type")("ProgressReader", bases, body);
    vq::def_method(reader, "read", ns::progress_reader_read, {arg("size", py::int_(-1))});
    m.attr("ProgressReader") = reader;
  }

  py::class_<ns::CloudAPI> cls_(m, "VelloquinCloudAPI", py::dynamic_attr());
  cls_.doc() = "Client of the Velloquin Cloud service for one organisation and access token.";
  cls_.def(py::init<>());
  py::object cls = cls_;
  vq::def_python_init(cls, m, {arg("self"), arg("org"), arg("token")}, ns::init);
  vq::def_method(cls, "upload_artifacts", ns::upload_artifacts, {arg("ref"), arg("file_buffer")});
  vq::def_method(cls, "get_artifacts", ns::get_artifacts, {ann("artifact_id", t.str)});
  vq::def_method(cls, "get_latest_artifacts", ns::get_latest_artifacts, {});
  vq::def_method(cls, "create_workflow_run", ns::create_workflow_run, {ann("job_key", t.str)});
}
