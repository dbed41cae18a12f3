// What other modules use of the cloud service client beyond its Python names.
#pragma once

#include <string>
#include <vector>

#include "extension/idioms.hpp"

namespace vq::cloud_api {
namespace py = pybind11;

// `text` with every form in which `secret` can travel (as given, URL-encoded
// for a path or a query, escaped inside JSON) replaced by "***". An empty or
// None secret hides nothing.
py::str redact(py::handle text, py::handle secret);

// While a SecretScope lives, its secrets are hidden from every text that
// leaves the process through `redact_secrets`: log records, check-run output,
// the bot's comment, the error a command ends with. Scopes nest; a secret stays
// hidden until the last scope that holds it ends. Empty secrets are ignored.
class SecretScope {
 public:
  explicit SecretScope(const std::vector<py::object>& secrets);
  ~SecretScope();
  SecretScope(const SecretScope&) = delete;
  SecretScope& operator=(const SecretScope&) = delete;

 private:
  std::vector<std::string> held_;
};

// `text` with every secret of the live scopes redacted as `redact` does.
py::str redact_secrets(py::handle text);

// Whether any scope holds a secret now.
bool any_live_secrets();

// Watches one transfer with the cloud service for progress. A read's time
// limit alone never ends a reply that drips (a byte every few seconds keeps
// every read within it): while a TransferWatch lives, a transfer in which no
// byte moves (see `note_progress`) for STALL_TIMEOUT seconds is interrupted
// with the module's `TransferStalled` error. A watch of the `whole` kind
// interrupts the transfer STALL_TIMEOUT seconds after it began, however it
// moves (an error reply, which is only quoted). The watch is a SIGALRM timer,
// so it works on the main thread only, and only when no other timer is set;
// else the reads' time limits are all there is. Watches do not nest: an inner
// one watches nothing.
class TransferWatch {
 public:
  enum class Limit { stalls, whole };
  explicit TransferWatch(Limit kind = Limit::stalls);
  ~TransferWatch();
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

 private:
  bool armed_ = false;
  pybind11::object previous_handler_;
};

// The watched transfer moved on: a piece of a request body went out, or a
// piece of a reply's body came in.
void note_progress();

// The watched request has gone out whole: the wait for its reply is bounded by
// the read time limit, not by the watch, which stays quiet until it ends.
void await_reply();

// The next piece of the body of the unread (streamed) reply `response`: what
// has arrived, at most `most` bytes, as soon as anything has; empty at the
// body's end. Each piece is progress of the watched transfer. The library's
// errors are raised as requests words them when it reads a body.
py::bytes next_piece(py::handle response, py::ssize_t most = 64 * 1024);

// True for the error with which a TransferWatch interrupts a stalled transfer.
bool is_stall(const py::error_already_set& e);

// Raises requests' Timeout for a stalled transfer: `target` is the request
// ("GET <url>", the token redacted), `what` says what did not complete.
[[noreturn]] void raise_stalled(const std::string& target, const std::string& what);

// `text` without the secrets of the live scopes (see `redact_secrets`), cut to
// MAX_QUOTED_REPLY characters, followed, when anything was cut, by
// "... [<n> more <unit> left out]": what is quoted of a service's reply in a
// log record or an error message. `left_out` overrides the count (a reply
// not read to its end); a negative one says "the rest".
py::str capped_text(py::handle text, const char* unit = "characters", long long left_out = -2);

// The body of the reply `response`, as an error message quotes it: without the
// access token `token`, and capped as `capped_text` does. A body that has not
// been read (a download, an error reply) is read no further than needed, and
// for STALL_TIMEOUT seconds at most: what has come by then is quoted, saying
// that the rest did not arrive and naming the request.
py::str quoted_reply(py::handle response, py::handle token);

// True for an HTTP reply whose status lies in 200..299.
bool is_success(py::handle response);

// "HTTP status 500" style suffix naming the reply's status.
std::string status_text(py::handle response);

}  // namespace vq::cloud_api
