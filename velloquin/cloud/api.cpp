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
#include <cmath>
#include <deque>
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

// The hex digits of an escape may come in either case ("%2F" and "%2f",
// "\u00e9" and "\u00E9" say the same): texts and forms are compared with
// those digits in upper case. Nothing moves: a character of the text stands
// where it stood. An escape cut short at the end of a text counts too.
py::str case_blind(py::handle text) {
  py::str out = py::str(text);
  if (!truthy(out.attr("__contains__")("%")) && !truthy(out.attr("__contains__")("\\u"))) return out;
  return import_module("re").attr("sub")(R"(%[0-9A-Fa-f]{1,2}|\\u[0-9A-Fa-f]{1,4})", globals("_upper_match"), out);
}

// Every form of every secret in `secrets`, case-blind, none twice, longest
// first (so that a form holding another is hidden whole).
py::list forms_of(const std::vector<py::object>& secrets) {
  py::list forms;
  py::set seen;
  for (const py::object& secret : secrets)
    for (py::handle form : secret_forms(secret)) {
      py::str blind = case_blind(form);
      if (seen.contains(blind)) continue;
      seen.add(blind);
      forms.append(blind);
    }
  forms.attr("sort")(py::arg("key") = builtin("len"), py::arg("reverse") = true);
  return forms;
}

// `text` with every occurrence of `forms` (see forms_of) replaced by "***".
py::str hide_forms(py::handle text, const py::list& forms) {
  py::str out = py::str(text);
  if (py::len(forms) == 0) return out;
  py::module_ re = import_module("re");
  py::list escaped;
  for (py::handle form : forms) escaped.append(re.attr("escape")(form));
  py::object pattern = py::str("|").attr("join")(escaped);
  py::list parts;
  py::ssize_t at = 0;
  for (py::handle found : re.attr("finditer")(pattern, case_blind(out))) {
    auto [start, end] = unpack<2>(found.attr("span")());
    parts.append(out[py::slice(at, py::cast<py::ssize_t>(start), 1)]);
    parts.append(py::str("***"));
    at = py::cast<py::ssize_t>(end);
  }
  if (py::len(parts) == 0) return out;
  parts.append(out[py::slice(at, static_cast<py::ssize_t>(py::len(out)), 1)]);
  return py::str("").attr("join")(parts);
}

py::str redact(py::handle text, py::handle secret) {
  return hide_forms(text, forms_of({py::reinterpret_borrow<py::object>(secret)}));
}

// `text`, the start of a body that stopped arriving, with its end hidden as
// "***" when that end is the start of one of `forms` cut off there. Ends of
// one or two characters are left: they show nothing of a secret.
py::str hide_cut_secret(py::str text, const py::list& forms) {
  constexpr py::ssize_t kShortest = 3;
  py::ssize_t length = static_cast<py::ssize_t>(py::len(text));
  py::str blind = case_blind(text);
  py::ssize_t cut = 0;
  for (py::handle form : forms) {
    py::str whole = py::reinterpret_borrow<py::str>(form);
    for (py::ssize_t n = std::min(length, static_cast<py::ssize_t>(py::len(whole)) - 1); n >= std::max(kShortest, cut + 1);
         --n) {
      if (truthy(blind.attr("endswith")(whole[py::slice(0, n, 1)]))) {
        cut = n;
        break;
      }
    }
  }
  if (cut == 0) return text;
  return py::str(text[py::slice(0, length - cut, 1)]) + py::str("***");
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

// The secrets of the live scopes and `also`.
std::vector<py::object> secrets_with(py::handle also) {
  std::vector<py::object> secrets;
  for (const std::string& secret : live_secrets()) secrets.push_back(py::str(secret));
  secrets.push_back(py::reinterpret_borrow<py::object>(also));
  return secrets;
}

py::str redact_secrets(py::handle text, py::handle also) { return hide_forms(text, forms_of(secrets_with(also))); }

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
  // The access token and every live secret: the reply may quote any of them.
  std::vector<py::object> secrets = secrets_with(token);
  py::list forms = forms_of(secrets);
  py::bytes data;
  long long total = -1;  // the body's size in bytes, when known
  std::string missing;   // for a body that stopped coming before what is quoted of it: what is said of the rest
  if (py::getattr(response, "_content_consumed", py::bool_(true)).cast<bool>() ||
      !py::getattr(response, "_content", py::none()).is(py::bool_(false))) {
    data = response.attr("content");
    total = static_cast<long long>(py::len(data));
  } else {
    // Enough bytes for `limit` characters of any encoding, and for a secret
    // (in any of its forms) that may straddle the end of what is shown.
    py::ssize_t longest = 0;
    for (const py::object& secret : secrets)
      if (!secret.is_none()) longest = std::max(longest, static_cast<py::ssize_t>(py::len(py::str(secret))));
    py::ssize_t wanted = 4 * limit + 12 * longest + 64;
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
  // A body read in part may end in the middle of a character: what of it came
  // is left out, as the rest of the body is.
  py::object decoder = import_module("codecs").attr("getincrementaldecoder")(encoding)("replace");
  py::str text = decoder.attr("decode")(data, py::arg("final") = total == static_cast<long long>(py::len(data)));
  long long held = static_cast<long long>(py::len(decoder.attr("getstate")()[py::int_(0)]));
  text = hide_forms(text, forms);
  py::ssize_t length = static_cast<py::ssize_t>(py::len(text));
  if (!missing.empty() && length <= limit)
    return py::str(hide_cut_secret(text, forms) + py::str("... [" + missing + "]"));
  long long read = static_cast<long long>(py::len(data));
  if (length <= limit && total == read) return text;
  py::str rest = py::str(text[py::slice(std::min(length, limit), length, 1)]);
  long long rest_bytes = static_cast<long long>(py::len(rest.attr("encode")(encoding, "replace")));
  return capped_text(text, "bytes", total < 0 ? -1 : total - read + held + rest_bytes);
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

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The watched transfer: one at a time, as the CI commands make one request
// after another on their main thread.
struct WatchState {
  bool armed = false;
  TransferWatch::Limit kind = TransferWatch::Limit::stalls;
  double window = 0;       // STALL_TIMEOUT: the span over which progress is counted
  long long floor = 1;     // the bytes that must move within a window
  double reply_limit = 0;  // for an upload: seconds its reply may take once the body is out; 0 for none
  Clock::time_point started;
  Clock::time_point last_progress;
  Clock::time_point deadline;  // of a `whole` or `reply` watch; a `reply` watch without one waits quietly
  bool has_deadline = false;
  // The pieces that moved within the last window, oldest first; of them, no
  // more than it takes to make up `floor` bytes (an older piece can no longer
  // decide anything).
  std::deque<std::pair<Clock::time_point, long long>> pieces;
  long long recent = 0;  // the bytes of `pieces`
};

WatchState& watch_state() {
  static WatchState state;
  return state;
}

// What the last stalled transfer moved in the window that ended it.
long long& moved_in_last_window() {
  static long long moved = 0;
  return moved;
}

// The bytes a transfer must move within STALL_TIMEOUT seconds: MIN_TRANSFER_RATE
// bytes a second, and one byte at least.
long long progress_floor(double window) {
  double rate = py::cast<double>(globals("MIN_TRANSFER_RATE"));
  return std::max(1LL, static_cast<long long>(std::ceil(rate * window)));
}

void set_alarm(double seconds) {
  py::module_ signal = import_module("signal");
  signal.attr("setitimer")(signal.attr("ITIMER_REAL"), seconds);
}

[[noreturn]] void interrupt(long long moved) {
  moved_in_last_window() = moved;
  raise_object(globals("TransferStalled")("stalled"));
}

// SIGALRM: interrupts the transfer once its limit is reached (see
// TransferWatch); else sets the timer again for the time that is left.
void on_alarm(py::object, py::object) {
  WatchState& state = watch_state();
  if (!state.armed) return;
  Clock::time_point now = Clock::now();
  double left;
  if (state.kind == TransferWatch::Limit::stalls) {
    left = state.window - seconds_between(state.last_progress, now);
    if (left <= 0.001) interrupt(0);
  } else {
    if (!state.has_deadline) return;
    left = seconds_between(now, state.deadline);
    if (left <= 0.001)
      raise_object(globals("TransferStalled")(state.kind == TransferWatch::Limit::reply ? "late reply" : "late"));
  }
  set_alarm(left);
}

TransferWatch::TransferWatch(Limit kind, double reply_limit) {
  WatchState& state = watch_state();
  if (state.armed) return;
  py::module_ threading = import_module("threading");
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
  py::module_ signal = import_module("signal");
  py::tuple running = signal.attr("getitimer")(signal.attr("ITIMER_REAL"));
  if (py::cast<double>(running[0]) > 0) return;  // a timer of someone else's
  double window = py::cast<double>(globals("STALL_TIMEOUT"));
  double first = kind == Limit::reply ? reply_limit : window;
  if (!(first > 0)) return;
  previous_handler_ = signal.attr("signal")(signal.attr("SIGALRM"), globals("_on_alarm"));
  state = WatchState{};
  state.armed = armed_ = true;
  state.kind = kind;
  state.window = window;
  state.floor = progress_floor(window);
  state.reply_limit = reply_limit;
  state.started = state.last_progress = Clock::now();
  state.has_deadline = kind != Limit::stalls;
  state.deadline = state.started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(first));
  set_alarm(first);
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

void note_progress(long long bytes) {
  WatchState& state = watch_state();
  if (!state.armed || state.kind != TransferWatch::Limit::stalls || bytes <= 0) return;
  Clock::time_point now = Clock::now();
  state.last_progress = now;
  state.pieces.emplace_back(now, bytes);
  state.recent += bytes;
  while (!state.pieces.empty() && seconds_between(state.pieces.front().first, now) >= state.window) {
    state.recent -= state.pieces.front().second;
    state.pieces.pop_front();
  }
  while (state.pieces.size() > 1 && state.recent - state.pieces.front().second >= state.floor) {
    state.recent -= state.pieces.front().second;
    state.pieces.pop_front();
  }
  // A piece that ends a window in which too little moved: a trickle.
  if (state.recent < state.floor && seconds_between(state.started, now) >= state.window) interrupt(state.recent);
}

void await_reply() {
  WatchState& state = watch_state();
  if (!state.armed || state.kind != TransferWatch::Limit::stalls) return;
  state.kind = TransferWatch::Limit::reply;
  state.pieces.clear();
  state.has_deadline = state.reply_limit > 0;
  set_alarm(0);
  if (!state.has_deadline) return;
  state.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(state.reply_limit));
  set_alarm(state.reply_limit);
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
  note_progress(static_cast<long long>(py::len(piece)));
  return piece;
}

bool is_stall(const py::error_already_set& e) { return e.matches(globals("TransferStalled")); }

bool is_late_reply(const py::error_already_set& e) {
  return is_stall(e) && py::str(e.value()).equal(py::str("late reply"));
}

std::string seconds_text(py::handle seconds) { return py::cast<std::string>(builtin("format")(seconds, "g")); }

// requests' Timeout with `message`, without the chain (the library's errors
// name the URL with the token).
[[noreturn]] void raise_timeout(const char* kind, const std::string& message) {
  py::object error = import_module("requests").attr("exceptions").attr(kind)(message);
  error.attr("__cause__") = py::none();
  error.attr("__suppress_context__") = true;
  raise_object(error);
}

[[noreturn]] void raise_stalled(const std::string& target, const std::string& subject, const std::string& moving,
                                const std::string& done) {
  py::object window = globals("STALL_TIMEOUT");
  long long moved = moved_in_last_window();
  if (moved == 0)
    raise_timeout("Timeout", "The Velloquin Cloud service made no progress for " + seconds_text(window) + " s (" +
                                 target + "): " + subject +
                                 (done.empty() ? " did not start " + moving : " stopped " + moving + " after " + done));
  raise_timeout("Timeout", "The Velloquin Cloud service moved " + std::to_string(moved) + " bytes in " +
                               seconds_text(window) + " s, fewer than the " +
                               std::to_string(progress_floor(py::cast<double>(window))) +
                               " a transfer must move (" + target + "): " + subject + " was " + moving +
                               " too slowly after " + done);
}

[[noreturn]] void raise_late_reply(const std::string& target, double seconds, const std::string& since) {
  raise_timeout("ReadTimeout", "The Velloquin Cloud service did not answer in time (" + target +
                                   "): the reply's headers had not all come " + seconds_text(py::float_(seconds)) +
                                   " s after " + since);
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
      raise_stalled(request_named(response, token), "the reply (" + status_text(response) + ")", "arriving",
                    std::to_string(got) + " bytes");
    }
    if (!caught_by_except_exception(e)) throw;
    raise_request_error(e, method, url, token);
  }
  response.attr("_content") = py::bytes("").attr("join")(pieces);
  response.attr("_content_consumed") = true;
  response.attr("close")();
}

// The seconds of a requests time limit, (connect, read): a pair, or one
// number for both; 0 where there is none.
std::pair<double, double> limit_seconds(py::handle limits) {
  auto seconds = [](py::handle value) { return value.is_none() ? 0.0 : py::cast<double>(value); };
  if (py::isinstance<py::tuple>(limits) && py::len(limits) == 2)
    return {seconds(py::tuple(py::reinterpret_borrow<py::object>(limits))[0]),
            seconds(py::tuple(py::reinterpret_borrow<py::object>(limits))[1])};
  return {seconds(limits), seconds(limits)};
}

// One request through the module-level function `requests.<method>`, with the
// time limits of REQUEST_TIMEOUT unless `kwargs` gives some. An upload's body
// (a `ProgressReader`) is watched for progress while it goes out
// (TransferWatch). The reply's headers must then have come within the read
// limit, counted from when the body has gone out; for a request without a
// body to watch, within the connection's and the read limit together, counted
// from the start: headers that drip in a byte at a time do not hold the
// request for longer. The reply's headers are read here; its body, when
// the caller does not stream it, only for a reply of 2xx: the body of another
// is left for the caller to quote (see quoted_reply), which reads no more of it
// than it shows. A POST carries the token in its body, which a 307/308 would
// have sent again to whatever address the reply names: POSTs follow no
// redirect, and the 3xx reply is the caller's failure like any other status
// outside 2xx.
py::object send(py::handle self, const char* method, py::object url, py::dict kwargs) {
  py::object body = kwargs.contains("data") ? py::object(kwargs["data"]) : py::none();
  bool uploads = py::isinstance(body, globals("ProgressReader"));
  if (!kwargs.contains("timeout")) kwargs["timeout"] = globals("REQUEST_TIMEOUT");
  auto [connect_limit, read_limit] = limit_seconds(kwargs["timeout"]);
  // The library holds each block of a body that goes out to the connection's
  // time limit; the watch is what gives up a body that stops going out, so
  // the socket waits a stall longer.
  if (uploads && connect_limit > 0)
    kwargs["timeout"] = py::make_tuple(py::float_(connect_limit) + globals("STALL_TIMEOUT"),
                                       read_limit > 0 ? py::object(py::float_(read_limit)) : py::none());
  if (std::string_view(method) == "post") kwargs["allow_redirects"] = false;
  bool streamed = kwargs.contains("stream") && truthy(kwargs["stream"]);
  kwargs["stream"] = true;
  std::string upper = method;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  py::object token = self.attr("token");
  auto target = [&] { return upper + " " + py::cast<std::string>(redact(url, token)); };
  py::object response;
  try {
    std::optional<TransferWatch> watch;
    if (uploads)
      watch.emplace(TransferWatch::Limit::stalls, read_limit);
    else if (read_limit > 0)
      watch.emplace(TransferWatch::Limit::reply, connect_limit + read_limit);
    response = import_module("requests").attr(method)(url, **kwargs);
  } catch (py::error_already_set& e) {
    if (is_late_reply(e))
      uploads ? raise_late_reply(target(), read_limit, "the upload had gone out")
              : raise_late_reply(target(), connect_limit + read_limit, "the request began");
    if (is_stall(e)) {
      py::object sent = body.attr("tell")();
      raise_stalled(target(), "the upload", "going out",
                    sent.equal(py::int_(0)) ? std::string()
                                            : py::cast<std::string>(py::str(sent)) + " of " +
                                                  std::to_string(py::len(body.attr("getbuffer")())) + " bytes");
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
    note_progress(static_cast<long long>(py::len(piece)));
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
  // Seconds to wait for a connection, then for each read of the reply; the
  // reply's headers must all have come within the read limit.
  m.attr("REQUEST_TIMEOUT") = py::make_tuple(10, 300);
  // The same for the workflow-run record, which has no archive to move.
  m.attr("WORKFLOW_RUN_TIMEOUT") = py::make_tuple(10, 30);
  // Redirects a download follows at most.
  m.attr("MAX_REDIRECTS") = 10;
  // An upload's body going out, or a reply's body coming in, is given up when
  // fewer than MIN_TRANSFER_RATE bytes a second of it moved over the last
  // STALL_TIMEOUT seconds: 3840 bytes a minute. An error reply, which is only
  // quoted, is read for STALL_TIMEOUT seconds at most.
  m.attr("STALL_TIMEOUT") = 60.0;
  m.attr("MIN_TRANSFER_RATE") = 64;
  // The most characters of a service's reply that a log record or an error
  // message quotes.
  m.attr("MAX_QUOTED_REPLY") = 2000;
  m.attr("TransferStalled") = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "velloquin.cloud.api.TransferStalled",
      "A transfer with the cloud service made no progress in time (raised by the watch's timer).", nullptr, nullptr));
  m.attr("_on_alarm") = py::cpp_function(&ns::on_alarm, py::arg("signum"), py::arg("frame"));
  m.attr("_upper_match") = py::cpp_function([](py::object match) { return match.attr("group")(0).attr("upper")(); },
                                            py::arg("match"));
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
