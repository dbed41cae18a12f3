// What other modules use of the cloud service client beyond its Python names.
#pragma once

#include <string>
#include <vector>

#include "extension/idioms.hpp"

namespace vq::cloud_api {
namespace py = pybind11;

// `text` with every form in which `secret` can travel (as given, URL-encoded
// for a path or a query, escaped inside JSON; the hex digits of an escape in
// either case) replaced by "***". An empty or None secret hides nothing.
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

// `text` with every secret of the live scopes, and `also`, redacted as
// `redact` does.
py::str redact_secrets(py::handle text, py::handle also = py::none());

// Whether any scope holds a secret now.
bool any_live_secrets();

// Watches one transfer with the cloud service. A read's time limit alone
// never ends a reply that drips (a byte every few seconds keeps every read
// within it), nor a wait for a reply whose headers drip. While a TransferWatch
// lives, the transfer is interrupted with the module's `TransferStalled` error:
// - `stalls`: once no byte of it (see `note_progress`) moved for STALL_TIMEOUT
//   seconds, and at a piece that ends STALL_TIMEOUT seconds in which fewer
//   than MIN_TRANSFER_RATE x STALL_TIMEOUT bytes moved (a trickle). For an
//   upload, `reply_limit` > 0 then bounds the wait for the reply's headers
//   once the body has gone out (see `await_reply`);
// - `whole`: STALL_TIMEOUT seconds after it began, however it moves (an error
//   reply, which is only quoted);
// - `reply`: `reply_limit` seconds after it began (the wait for a reply's
//   headers, however they drip).
// The watch is a SIGALRM timer, so it works on the main thread only, and only
// when no other timer is set; else the reads' time limits are all there is.
// Watches do not nest: an inner one watches nothing.
class TransferWatch {
 public:
  enum class Limit { stalls, whole, reply };
  explicit TransferWatch(Limit kind = Limit::stalls, double reply_limit = 0);
  ~TransferWatch();
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

 private:
  bool armed_ = false;
  pybind11::object previous_handler_;
};

// The watched transfer moved on by `bytes`: a piece of a request body went
// out to the connection, or a piece of a reply's body came in. Raises the
// watch's `TransferStalled` for a piece of a trickle.
void note_progress(long long bytes);

// The watched upload has gone out whole: from now on the watch waits for the
// reply's headers, for its `reply_limit` at most.
void await_reply();

// The next piece of the body of the unread (streamed) reply `response`: what
// has arrived, at most `most` bytes, as soon as anything has; empty at the
// body's end. Each piece is progress of the watched transfer. The library's
// errors are raised as requests words them when it reads a body.
py::bytes next_piece(py::handle response, py::ssize_t most = 64 * 1024);

// True for the error with which a TransferWatch interrupts a stalled transfer.
bool is_stall(const py::error_already_set& e);

// Raises requests' Timeout for a transfer that a `stalls` watch interrupted:
// `target` is the request ("GET <url>", the token redacted); `subject` ("the
// archive") was `moving` ("arriving", "going out") and had moved `done` ("40960
// bytes"; empty: nothing yet) when it stopped or crawled.
[[noreturn]] void raise_stalled(const std::string& target, const std::string& subject, const std::string& moving,
                                const std::string& done);

// `text` without the secrets of the live scopes (see `redact_secrets`), cut to
// MAX_QUOTED_REPLY characters, followed, when anything was cut, by
// "... [<n> more <unit> left out]": what is quoted of a service's reply in a
// log record or an error message. `left_out` overrides the count (a reply
// not read to its end); a negative one says "the rest".
py::str capped_text(py::handle text, const char* unit = "characters", long long left_out = -2);

// The body of the reply `response`, as an error message quotes it: without the
// access token `token` or a secret of the live scopes, and capped as
// `capped_text` does. A body that has not been read (a download, an error
// reply) is read no further than needed, and for STALL_TIMEOUT seconds at most:
// what has come by then is quoted, saying that the rest did not arrive and
// naming the request, with a secret that it ends in the middle of hidden too.
py::str quoted_reply(py::handle response, py::handle token);

// True for an HTTP reply whose status lies in 200..299.
bool is_success(py::handle response);

// "HTTP status 500" style suffix naming the reply's status.
std::string status_text(py::handle response);

}  // namespace vq::cloud_api
