// Requests of the CI bot to GitHub, made so that GitHub's bad moments neither
// hang a run nor double what it made.
//
// The bot's client retries nothing itself; every request goes through
// `github_call`, which knows what kind of request it makes:
// - reads and updates are idempotent: a reply 5xx, a timeout or a lost
//   connection is tried again a few times, after a short pause;
// - a create that may have been made (a 5xx, or no reply in time) is never
//   sent again blindly: what was made is looked for first, for a while, since
//   GitHub lists what it made only seconds later at times;
// - a refusal for a rate limit (403 or 429) made nothing and is tried again.
// The run waits for GitHub GITHUB_WAIT_LIMIT seconds at most in all (a setting
// of velloquin.cli.ci.github_bot): its pauses before trying again, the waits
// GitHub asks for (Retry-After, a rate limit's reset) and the time its failed
// tries took (a reply that never came costs the whole time-out). A wait that
// does not fit ends the request at once with an error that says why. Each
// wait is logged. Once the run was asked to stop, each request is made once,
// without waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "extension/idioms.hpp"
#include "velloquin/cli/ci/stop_signals.hpp"
#include "velloquin/cloud/api.hpp"

namespace vq::ci_github {

enum class Call { Read, Update, Create };

// Tries of one request, the first included.
constexpr int kMaxAttempts = 5;
// A secondary rate limit without a Retry-After: GitHub asks for at least a minute.
constexpr double kSecondaryRateLimitWait = 60.0;
// How long after a create GitHub may still not list what it made.
constexpr double kListLag = 15.0;

// Seconds the run has waited for GitHub so far; a new bot starts it at 0.
inline double& waited() {
  static double seconds = 0;
  return seconds;
}

inline pybind11::module_ settings() { return import_module("velloquin.cli.ci.github_bot"); }

inline double wait_limit() { return pybind11::cast<double>(settings().attr("GITHUB_WAIT_LIMIT")); }

// What went wrong with one try of a request, when trying again may help.
struct Trouble {
  std::string reply;          // "403 You have exceeded ...", "no reply within 15 s", ...
  bool refused = false;       // a rate limit's refusal: nothing was done
  bool asked_to_wait = false; // GitHub named the wait (Retry-After, a reset) or refused for a rate limit
  double wait = 0;            // seconds before the next try
};

// GitHub's message as a record quotes it: capped as every quoted reply is,
// saying how much was left out.
inline std::string quoted(pybind11::handle text) { return cloud_api::capped_text(text).cast<std::string>(); }

// The value of the reply header `name` (lower case), or None.
inline pybind11::object header(pybind11::handle headers, const char* name) {
  namespace py = pybind11;
  if (!py::isinstance<py::dict>(headers)) return py::none();
  for (auto [key, item] : py::reinterpret_borrow<py::dict>(headers))
    if (py::str(key).attr("lower")().equal(py::str(name))) return py::reinterpret_borrow<py::object>(item);
  return py::none();
}

// The number a header value of ASCII digits gives, or nothing.
inline std::optional<double> plain_number(pybind11::handle value) {
  namespace py = pybind11;
  if (value.is_none()) return std::nullopt;
  py::str text = py::str(value).attr("strip")();
  if (!ascii_digits(text)) return std::nullopt;
  return py::cast<double>(py::int_(text));
}

// Seconds of a Retry-After header: a number of seconds or an HTTP date.
// Anything else says nothing, and the request is tried again as it would be
// without it.
inline std::optional<double> retry_after(pybind11::handle headers) {
  namespace py = pybind11;
  py::object value = header(headers, "retry-after");
  if (value.is_none()) return std::nullopt;
  if (std::optional<double> seconds = plain_number(value)) return seconds;
  try {
    py::object when = import_module("email.utils").attr("parsedate_to_datetime")(py::str(value).attr("strip")());
    double seconds = py::cast<double>(when.attr("timestamp")()) - py::cast<double>(import_module("time").attr("time")());
    return std::max(0.0, std::ceil(seconds));
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    return std::nullopt;
  }
}

// The message of GitHub's error reply `data` (its decoded body), as text.
inline pybind11::str reply_message(pybind11::handle data) {
  namespace py = pybind11;
  if (!py::isinstance<py::dict>(data)) return py::str("");
  return py::str(data.attr("get")("message", ""));
}

// GitHub's error reply as records quote it: its status and its message
// ("403 Resource not accessible by integration").
inline std::string reply_text(int status, pybind11::handle data) {
  pybind11::str message = reply_message(data);
  return std::to_string(status) + (truthy(message) ? " " + quoted(message) : std::string());
}

// The trouble of a failed try, or nothing when trying again cannot help (a
// 404, a 422, bad credentials, an error of our own).
inline std::optional<Trouble> trouble_of(const pybind11::error_already_set& e, int attempt) {
  namespace py = pybind11;
  double backoff = std::pow(2.0, attempt - 1);
  py::module_ requests = import_module("requests.exceptions");
  if (e.matches(requests.attr("Timeout"))) {
    py::object timeout = settings().attr("GITHUB_TIMEOUT");
    return Trouble{"no reply within " + py::str(timeout).cast<std::string>() + " s", false, false, backoff};
  }
  if (e.matches(requests.attr("ConnectionError")))
    return Trouble{"the connection failed: " + quoted(e.value()), false, false, backoff};
  if (!e.matches(import_module("github").attr("GithubException"))) return std::nullopt;

  py::object status_object = py::getattr(e.value(), "status", py::none());
  if (!py::isinstance<py::int_>(status_object)) return std::nullopt;
  int status = py::cast<int>(status_object);
  py::object headers = py::getattr(e.value(), "headers", py::none());
  py::object data = py::getattr(e.value(), "data", py::none());
  py::str message = reply_message(data);
  Trouble trouble{reply_text(status, data)};
  std::optional<double> asked = retry_after(headers);

  bool limited = false;
  if (status == 429) {
    limited = true;
  } else if (status == 403) {
    py::object requester = import_module("github.Requester").attr("Requester");
    limited = asked.has_value() || truthy(requester.attr("isRateLimitError")(message)) ||
              py::str("0").equal(header(headers, "x-ratelimit-remaining"));
  }
  if (limited) {
    trouble.refused = true;
    trouble.asked_to_wait = true;
    std::optional<double> reset = plain_number(header(headers, "x-ratelimit-reset"));
    if (asked) {
      trouble.wait = *asked;
    } else if (reset) {
      double now = py::cast<double>(import_module("time").attr("time")());
      trouble.wait = std::max(1.0, std::ceil(*reset - now) + 1);
    } else {
      trouble.wait = kSecondaryRateLimitWait;
    }
    return trouble;
  }
  if (status >= 500 && status <= 599) {
    trouble.asked_to_wait = asked.has_value();
    trouble.wait = asked ? *asked : backoff;
    return trouble;
  }
  return std::nullopt;
}

inline void log_warning(const std::string& message) {
  import_module("logging").attr("getLogger")("velloquin.cli.lib.logger").attr("warning")(message);
}

inline std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The error of a request that needs a wait longer than the run has left.
[[noreturn]] inline void raise_out_of_time(const pybind11::error_already_set& e, const std::string& what,
                                           const Trouble& trouble) {
  std::string message;
  if (trouble.asked_to_wait)
    message = "GitHub is rate limiting this run: it asked for a wait of " + seconds_text(trouble.wait) + " s before " +
              what + " (" + trouble.reply + "), more than is left of the " + seconds_text(wait_limit()) +
              " s a CI run waits for GitHub in all";
  else
    message = "GitHub failed " + what + " (" + trouble.reply + "), and this run has waited for GitHub " +
              seconds_text(std::round(waited())) + " s in all, as long as a CI run waits for it (" +
              seconds_text(wait_limit()) + " s)";
  raise_from(builtin("Exception")(message), e.value());
}

// Waits `seconds`, counted against the run's limit.
inline void pause(double seconds) {
  waited() += seconds;
  settings().attr("time").attr("sleep")(seconds);
}

// What a create GitHub answered badly made, looked for until kListLag seconds
// after the failure (a first pause of `first_pause` already waited, then
// pauses that double) or until the run's limit or a stop cuts the looking
// short. `complete` says whether the whole while was looked through.
inline pybind11::object look_again_for(const std::string& what, const std::function<pybind11::object()>& find_made,
                                       double first_pause, bool& complete) {
  namespace py = pybind11;
  double looked = first_pause;
  double next = std::max(1.0, first_pause);
  for (bool said = false;; said = true) {
    py::object made = find_made();
    if (!made.is_none()) return made;
    next = std::min(2 * next, kListLag - looked);
    complete = looked >= kListLag;
    if (complete) return py::none();
    if (ci_stop::received_signal() != 0 || waited() + next > wait_limit()) return py::none();
    if (!said)
      log_warning("GitHub lists nothing yet that " + what + " made; looking again for up to " +
                  seconds_text(kListLag - looked) + " s before trying again");
    pause(next);
    looked += next;
  }
}

// `request()` as the header says. `what` names the request in records and
// errors ("updating the check run \"Slim CI\""). For a create, `find_made`
// returns what the request made, or None when it made nothing.
inline pybind11::object github_call(const std::string& what, Call kind,
                                    const std::function<pybind11::object()>& request,
                                    const std::function<pybind11::object()>& find_made = {}) {
  namespace py = pybind11;
  for (int attempt = 1;; ++attempt) {
    auto started = std::chrono::steady_clock::now();
    try {
      return request();
    } catch (py::error_already_set& e) {
      if (!caught_by_except_exception(e)) throw;
      std::optional<Trouble> trouble = trouble_of(e, attempt);
      if (!trouble) throw;
      waited() += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      bool may_be_made = kind == Call::Create && !trouble->refused && find_made;
      bool stopping = ci_stop::received_signal() != 0;
      bool too_long = waited() + trouble->wait > wait_limit();
      if (stopping || too_long || attempt >= kMaxAttempts) {
        if (may_be_made) {
          // A last look: a create that went through is not lost for a bad reply.
          try {
            py::object made = find_made();
            if (!made.is_none()) return made;
          } catch (py::error_already_set& look) {
            if (!caught_by_except_exception(look)) throw;
          }
        }
        if (too_long && !stopping) raise_out_of_time(e, what, *trouble);
        throw;
      }
      if (trouble->refused || trouble->asked_to_wait)
        log_warning("GitHub is rate limiting this run (" + trouble->reply + " on " + what + "); trying again in " +
                    seconds_text(trouble->wait) + " s");
      else
        log_warning("GitHub failed " + what + " (" + trouble->reply + "); trying again in " +
                    seconds_text(trouble->wait) + " s");
      pause(trouble->wait);
      if (may_be_made) {
        bool complete = false;
        py::object made = look_again_for(what, find_made, trouble->wait, complete);
        if (!made.is_none()) return made;
        // Made anew only once GitHub had the while to list it.
        if (!complete) {
          if (ci_stop::received_signal() == 0) raise_out_of_time(e, what, *trouble);
          throw;
        }
      }
    }
  }
}

}  // namespace vq::ci_github
