// The pull-request bot: finds the pull request of the running Actions job,
// opens one GitHub check run per configured step on its head commit (all of
// them queued before the first step runs), runs the steps, keeps one comment
// of its own on the pull request and names the pull request's CI schema.
// PyGithub is imported when the bot connects. Every request to GitHub goes
// through github_call (github_calls.hpp), which rides out GitHub's bad moments.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cli/ci/github_calls.hpp"
#include "velloquin/cli/ci/steps/base.hpp"
#include "velloquin/cli/dbt/utils.hpp"
#include "velloquin/cloud/api.hpp"

namespace vq::cli_ci_github_bot {
namespace py = pybind11;

const Globals globals{"velloquin.cli.ci.github_bot"};

// The first line of the bot's comment, then an empty line.
const char* const kHeader = "# Velloquin CI \xF0\x9F\x92\xBF\n\n";

using ci_github::Call;
using ci_github::github_call;

struct Config {};  // all state lives in the instance __dict__
struct Bot {};

// The check runs the bot opens carry the external id "velloquin-ci:<run>:<n>"
// (<run> names the bot's run, <n> counts its check runs), followed, in a
// GitHub Actions job, by ":actions-<run id>-<attempt>", the attempt of the
// Actions run the bot runs in. A check run whose create GitHub answered badly
// is found again by it; and a later run tells the check runs that an ended run
// left unfinished from anyone else's (an Actions job's own check run may bear
// a step's name) and from those of a run still going (two runs on one commit).
const char* const kExternalIdPrefix = "velloquin-ci:";

// "actions-<run id>-<attempt>" of the Actions run this process runs in, from
// the variables GitHub Actions sets; empty outside Actions.
std::string actions_run_here() {
  py::object environ = vq::environ();
  py::object run = environ.attr("get")("GITHUB_RUN_ID", "");
  py::object attempt = environ.attr("get")("GITHUB_RUN_ATTEMPT", "1");
  if (!ascii_digits(run) || !ascii_digits(attempt)) return "";
  return "actions-" + py::str(py::int_(run)).cast<std::string>() + "-" + py::str(py::int_(attempt)).cast<std::string>();
}

std::string quoted_name(py::handle check) { return "\"" + py::str(check.attr("name")).cast<std::string>() + "\""; }

void init_bot(py::dict a) {
  py::object self = a["self"];
  py::object token = a["token"];
  ci_github::waited() = 0;
  self.attr("_token") = token;
  if (truthy(a["client"])) {
    self.attr("_client") = a["client"];
  } else {
    py::dict options;
    options["login_or_token"] = token;
    if (truthy(a["github_api_url"])) options["base_url"] = a["github_api_url"];
    // The bot retries by itself: the client's own retries would wait out any
    // Retry-After (an hour, ten times over) and send a create again blindly.
    options["timeout"] = globals("GITHUB_TIMEOUT");
    options["retry"] = py::none();
    self.attr("_client") = import_module("github").attr("Github")(**options);
  }
  self.attr("_event") = truthy(a["event"]) ? py::object(a["event"]) : globals("GithubEvent").attr("from_env")();
  py::object event = self.attr("_event");
  self.attr("_repo") = self.attr("_client").attr("get_repo")(event.attr("pull_request_info").attr("full_repo_path"),
                                                             py::arg("lazy") = true);
  py::object number = event.attr("pull_request_info").attr("pr_number");
  py::object repo = self.attr("_repo");
  std::string pull = "pull request #" + py::str(number).cast<std::string>();
  self.attr("_pull_request") =
      github_call("looking up " + pull, Call::Read, [&] { return repo.attr("get_pull")(number); });
  self.attr("_issue") =
      github_call("looking up the issue of " + pull, Call::Read, [&] { return repo.attr("get_issue")(number); });
  self.attr("config") = a["config"];
  self.attr("queued_ci_steps") = py::list();
  self.attr("_run_id") = import_module("uuid").attr("uuid4")().attr("hex");
  self.attr("_actions_run") = actions_run_here();
  // What was sent twice because GitHub answered its create badly, and may
  // have been made twice: the steps whose check run, and the comment.
  self.attr("_check_runs_sent_twice") = py::list();
  self.attr("_comment_sent_twice") = false;
  // A pull request whose id makes no plain schema name is refused here, before
  // any check run is opened and before the name reaches dbt or SQL.
  py::object checked = self.attr("ci_schema");
}

// "velloquin_ci_" and the pull request's id with "-" and "." made "_"; only a
// plain identifier is accepted, since the name goes into profiles.yml (which
// dbt renders as Jinja) and into the DROP SCHEMA of the CI run's clean-up.
//
// PostgreSQL cuts names at 63 bytes, so a long name would be shared by pull
// requests of one repository (and PR 1234 cut to PR 123's). A name longer than
// kMaxCiSchemaLength keeps its start, then a digest of the full pull-request
// id and the whole pull-request number: distinct per repository and pull
// request, and short enough that dbt's custom schemas on top of it
// ("<schema>_marts", "<schema>_dbt_test__audit") still fit.
constexpr py::ssize_t kMaxCiSchemaLength = 47;

py::object ci_schema(py::object self) {
  py::object info = self.attr("_event").attr("pull_request_info");
  py::object pr_id = info.attr("pr_id");
  py::object name = py::str("velloquin_ci_") + pr_id.attr("replace")("-", "_").attr("replace")(".", "_");
  cli_dbt_utils::check_schema_name(name);
  if (py::len(name) <= kMaxCiSchemaLength) return name;
  py::object digest =
      import_module("hashlib").attr("sha256")(pr_id.attr("encode")("utf-8")).attr("hexdigest")()[py::slice(0, 10, 1)];
  py::object tail = py::str("_") + digest + py::str("_") + py::str(info.attr("pr_number"));
  py::ssize_t keep = kMaxCiSchemaLength - py::len(tail);
  return py::object(name[py::slice(0, keep, 1)]) + tail;
}

// Which comments the bot wrote: those of the account its token acts as. A
// GitHub App installation token (an Actions job's own token is one) may not
// look that account up (GitHub answers 403); its comments are written by the
// app's bot account, so then only a comment of a bot account can be the bot's.
// A human's comment is never taken for the bot's, whatever its body.
class OwnComments {
 public:
  explicit OwnComments(py::object client) : client_(std::move(client)) {}

  bool wrote(py::handle comment) {
    py::object user = comment.attr("user");
    if (user.is_none()) return false;
    if (!resolved_) resolve();
    if (login_) return py::object(user.attr("login")).equal(login_);
    return py::object(user.attr("type")).equal(py::str("Bot"));
  }

 private:
  void resolve() {
    try {
      login_ = client_.attr("get_user")().attr("login");
    } catch (py::error_already_set& e) {
      py::object refused = import_module("github").attr("GithubException");
      if (!e.matches(refused) || !py::getattr(e.value(), "status", py::none()).equal(py::int_(403))) throw;
    }
    resolved_ = true;
  }

  py::object client_;
  py::object login_;  // null while unknown
  bool resolved_ = false;
};

// `body`, whose failure is logged and dropped: bookkeeping that must not fail
// the checks.
void as_bookkeeping(const std::string& what, const std::function<void()>& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    ci_github::log_warning("Could not " + what + ": " + ci_github::quoted(e.value()));
  }
}

// The bot's own comments: those written by the bot (see OwnComments) that
// start with the header, oldest first (all pages of comments are looked at).
py::list own_comments(py::object self, py::object header) {
  py::list own;
  github_call("reading the pull request's comments", Call::Read, [&]() -> py::object {
    own = py::list();
    OwnComments by_bot(self.attr("_client"));
    for (py::handle comment : self.attr("_issue").attr("get_comments")()) {
      py::object text = comment.attr("body");
      if (!py::isinstance<py::str>(text) || !truthy(text.attr("startswith")(header))) continue;
      if (by_bot.wrote(comment)) own.append(comment);
    }
    return py::none();
  });
  return own;
}

// Removes the bot's comments after its first: copies that a create GitHub
// answered badly made (listed only later), which would go on showing an
// earlier run's report.
void remove_copies(py::list own) {
  for (py::ssize_t i = 1; i < py::len(own); ++i) {
    py::object copy = own[i];
    as_bookkeeping("remove a copy of the bot's comment", [&] {
      github_call("removing a copy of the bot's comment", Call::Update, [&] { return copy.attr("delete")(); });
    });
  }
}

// Edits the bot's own comment, or creates one. The body goes without the
// bot's token or any other live secret, and within GitHub's limit.
py::object create_or_update_comment(py::dict a) {
  py::object self = a["self"];
  py::object header = globals("HEADER");
  cloud_api::SecretScope token({self.attr("_token")});
  py::object body = ci_steps::for_github(header + a["contents"], ci_steps::kMaxCommentBody);
  py::list own = own_comments(self, header);
  py::object comment;
  if (py::len(own) == 0) {
    // A create GitHub may have made without saying so: the comment found
    // afterwards is the one made, or one a run beside this one made.
    int sent = 0;
    comment = github_call(
        "writing the bot's comment", Call::Create,
        [&] {
          ++sent;
          return self.attr("_issue").attr("create_comment")(body);
        },
        [&]() -> py::object {
          py::list found = own_comments(self, header);
          return py::len(found) == 0 ? py::none() : py::object(found[0]);
        });
    if (sent > 1) self.attr("_comment_sent_twice") = true;
    if (py::object(comment.attr("body")).equal(body)) return py::none();
  } else {
    comment = own[0];
  }
  github_call("updating the bot's comment", Call::Update, [&] { return comment.attr("edit")(body); });
  remove_copies(own);
  return py::none();
}

bool is_completed(py::handle check_run) {
  return py::getattr(check_run, "status", py::none()).equal(globals("GithubCheckStatus").attr("COMPLETED"));
}

// Completes the check run of `step` with `conclusion`, unless it has none or
// it concluded already (what it reported stands). A failure to reach GitHub
// here is dropped: the error that ended the steps is the one that matters.
void close_check_run(py::handle step, const char* conclusion) {
  try {
    py::object check_run = step.attr("check_run");
    if (check_run.is_none() || is_completed(check_run)) return;
    py::object status = globals("GithubCheckStatus");
    py::object conclusions = globals("GithubCheckConclusion");
    github_call("completing the check run " + quoted_name(step), Call::Update, [&] {
      return check_run.attr("edit")(py::arg("status") = status.attr("COMPLETED"),
                                    py::arg("conclusion") = conclusions.attr(conclusion));
    });
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
  }
}

// After an error: the step at `failed` (when there is one) completes as failed,
// or as cancelled when the run was stopped, and the steps from `first_not_run`
// on as cancelled, so that no check run the bot opened stays queued or in
// progress and blocks the pull request.
void close_after_error(py::list steps, py::ssize_t failed, py::ssize_t first_not_run, bool stopped) {
  if (failed >= 0) close_check_run(steps[failed], stopped ? "CANCELLED" : "FAILURE");
  for (py::ssize_t i = first_not_run; i < py::len(steps); ++i) close_check_run(steps[i], "CANCELLED");
}

// What a run tells of the run that opened a check run it finds unfinished.
enum class Opener {
  Ended,           // GitHub's Actions API shows that run ended
  Live,            // it shows it still going, or could not be asked this time
  Refused,         // it does not show that run to this run's token
  OutsideActions,  // that run named no Actions run: nothing to ask about
};

struct OpenerAnswer {
  Opener opener = Opener::Live;
  std::string named;  // "the Actions run 4001 (attempt 1)"
  std::string reply;  // GitHub's refusal, "403 Resource not accessible by integration"
};

// GitHub's reply when it does not show an Actions run to this token: a 403
// that is no rate limit, as for a job whose workflow's `permissions:` leave
// out `actions: read`, or a 404, as for a private repository's runs.
std::optional<std::string> refusal(const py::error_already_set& e) {
  if (!e.matches(import_module("github").attr("GithubException"))) return std::nullopt;
  py::object status = py::getattr(e.value(), "status", py::none());
  if (!py::isinstance<py::int_>(status)) return std::nullopt;
  int code = py::cast<int>(status);
  if ((code != 403 && code != 404) || ci_github::trouble_of(e, 1)) return std::nullopt;
  return ci_github::reply_text(code, py::getattr(e.value(), "data", py::none()));
}

// What GitHub's Actions API tells of the Actions run attempt that
// `external_id` names; `answers` holds the answers so far, by attempt. Only
// an answer that the run ended lets another run complete its check runs.
const OpenerAnswer& opener_of(py::object self, py::object external_id, std::map<std::string, OpenerAnswer>& answers) {
  py::list parts = external_id.attr("split")(":");
  py::object match = py::len(parts) == 4 ? import_module("re").attr("fullmatch")("actions-([0-9]+)-([0-9]+)", parts[3])
                                         : py::none();
  std::string key = match.is_none() ? std::string() : py::str(parts[3]).cast<std::string>();
  auto [found, fresh] = answers.try_emplace(key);
  OpenerAnswer& answer = found->second;
  if (!fresh) return answer;
  if (match.is_none()) {
    answer.opener = Opener::OutsideActions;
    return answer;
  }
  py::int_ run_id(match.attr("group")(1));
  py::int_ attempt(match.attr("group")(2));
  answer.named = "the Actions run " + py::str(run_id).cast<std::string>() + " (attempt " +
                 py::str(attempt).cast<std::string>() + ")";
  as_bookkeeping("tell whether " + answer.named + " ended", [&] {
    try {
      py::object status = github_call("reading " + answer.named, Call::Read, [&]() -> py::object {
        return self.attr("_repo").attr("get_workflow_run")(run_id).attr("get_attempt")(attempt).attr("status");
      });
      answer.opener = status.equal(py::str("completed")) ? Opener::Ended : Opener::Live;
    } catch (py::error_already_set& e) {
      std::optional<std::string> refused = refusal(e);
      if (!refused) throw;
      answer.opener = Opener::Refused;
      answer.reply = *refused;
    }
  });
  return answer;
}

// "the check run "A"", "the check runs "A", "B" and "C"".
std::string check_runs_named(const std::vector<std::string>& names) {
  std::string text = names.size() == 1 ? "the check run " : "the check runs ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// What a run says of the check runs it leaves open because it cannot tell
// whether the run that opened them ended: one sentence per such run.
std::string left_open_text(const OpenerAnswer& answer, const std::vector<std::string>& names) {
  std::string them = check_runs_named(names);
  if (answer.opener == Opener::OutsideActions)
    return "Left open " + them +
           " that a run outside GitHub Actions opened: with no Actions run to ask about, whether it ended cannot "
           "be told.";
  return "Left open " + them + " that " + answer.named + " opened: GitHub does not show this job's token that run (" +
         answer.reply + "), so whether it ended cannot be told. The token needs `actions: read` (in the workflow's "
         "`permissions:`) for a run to complete " + (names.size() == 1 ? "it." : "them.");
}

// The check runs on `head_sha` that another run of this tool opened and left
// unfinished, and whose run has ended: it was killed, or its job cancelled,
// before it could complete them. Those of a run still going are its own.
// Those of a run whose end cannot be told stay too, and `left_open` gets what
// to say of them.
py::list left_unfinished(py::object self, py::object head_sha, std::vector<std::string>& left_open) {
  py::list left;
  std::string own = kExternalIdPrefix + py::str(self.attr("_run_id")).cast<std::string>() + ":";
  as_bookkeeping("read the check runs of the head commit", [&] {
    github_call("reading the check runs of the head commit", Call::Read, [&]() -> py::object {
      left = py::list();
      py::object runs = self.attr("_repo").attr("get_commit")(head_sha).attr("get_check_runs")(py::arg("filter") = "all");
      for (py::handle run : runs) {
        py::object id = run.attr("external_id");
        if (!py::isinstance<py::str>(id) || !truthy(id.attr("startswith")(kExternalIdPrefix))) continue;
        if (truthy(id.attr("startswith")(own)) || is_completed(run)) continue;
        left.append(run);
      }
      return py::none();
    });
  });
  py::list ended_runs;
  std::map<std::string, OpenerAnswer> answers;
  // The check runs left open, by the run that opened them, in the order they
  // were opened (by id: GitHub lists the newest first).
  std::map<const OpenerAnswer*, std::map<long long, std::string>> untold;
  for (py::handle run : left) {
    const OpenerAnswer& answer = opener_of(self, run.attr("external_id"), answers);
    if (answer.opener == Opener::Ended) ended_runs.append(run);
    if (answer.opener == Opener::Refused || answer.opener == Opener::OutsideActions)
      untold[&answer][py::cast<long long>(run.attr("id"))] = quoted_name(run);
  }
  std::map<long long, std::string> said;  // by the first check run each names
  for (auto& [answer, runs] : untold) {
    std::vector<std::string> names;
    for (auto& [id, name] : runs) names.push_back(name);
    said[runs.begin()->first] = left_open_text(*answer, names);
  }
  for (auto& [id, text] : said) left_open.push_back(text);
  return ended_runs;
}

// The note a check run shows under its summary of what `left_open` says.
py::str left_open_note(const std::vector<std::string>& left_open) {
  std::string note = "> [!Warning]\n";
  for (const std::string& said : left_open) note += "> - " + said + "\n";
  return py::str(note);
}

// Completes, as cancelled, the check runs in `left` that bear `step`'s name:
// the step's new check run replaces them.
void complete_left_by_ended_runs(py::list left, py::handle step) {
  py::object name = step.attr("name");
  py::dict output;
  output["title"] = py::str(name) + py::str(" cancelled");
  output["summary"] = py::str(
      "The CI run that opened this check ended before it completed it. A later run of this pull request's checks "
      "replaced it.");
  for (py::handle run : left) {
    if (!py::object(run.attr("name")).equal(name)) continue;
    as_bookkeeping("complete the check run " + quoted_name(run) + " that an ended run left", [&] {
      github_call("completing the check run " + quoted_name(run) + " that an ended run left", Call::Update, [&] {
        return run.attr("edit")(py::arg("status") = globals("GithubCheckStatus").attr("COMPLETED"),
                                py::arg("conclusion") = globals("GithubCheckConclusion").attr("CANCELLED"),
                                py::arg("output") = output);
      });
    });
  }
}

// The check runs on `head_sha` named `name` whose external id is `external_id`.
py::list check_runs_of(py::object self, py::object head_sha, py::object name, py::object external_id) {
  py::list found;
  github_call("looking for the check run \"" + py::str(name).cast<std::string>() + "\"", Call::Read, [&]() -> py::object {
    found = py::list();
    py::object runs = self.attr("_repo").attr("get_commit")(head_sha).attr("get_check_runs")(
        py::arg("check_name") = name, py::arg("filter") = "all");
    for (py::handle run : runs)
      if (py::object(run.attr("external_id")).equal(external_id)) found.append(run);
    return py::none();
  });
  return found;
}

// Opens `step`'s check run, queued, on `head_sha`, with the external id
// `external_id`, and registers it with the step, which joins `queued`.
void open_check_run(py::object self, py::handle step, py::object head_sha, py::object external_id, py::list queued) {
  py::object repo = self.attr("_repo");
  py::object name = step.attr("name");
  auto find_made = [&]() -> py::object {
    py::list found = check_runs_of(self, head_sha, name, external_id);
    return py::len(found) == 0 ? py::none() : py::object(found[0]);
  };
  int sent = 0;
  py::object check_run;
  try {
    check_run = github_call(
        "creating the check run " + quoted_name(step), Call::Create,
        [&] {
          ++sent;
          return repo.attr("create_check_run")(py::arg("name") = name, py::arg("head_sha") = head_sha,
                                               py::arg("status") = globals("GithubCheckStatus").attr("QUEUED"),
                                               py::arg("external_id") = external_id);
        },
        find_made);
  } catch (py::error_already_set& e) {
    // A stop while GitHub was making it: the check run it may have made is
    // looked for, as the end of the run looks, so that the stop completes it
    // with the others.
    if (caught_by_except_exception(e) || ci_stop::received_signal() == 0 || sent == 0) throw;
    ci_stop::Deferred deferred;
    py::object made;
    try {
      made = find_made();
    } catch (py::error_already_set& look) {
      if (!caught_by_except_exception(look)) throw;
    }
    if (made && !made.is_none()) {
      step.attr("register_check_run")(made);
      queued.append(step);
    }
    throw;
  }
  if (sent > 1) py::list(self.attr("_check_runs_sent_twice")).append(step);
  step.attr("register_check_run")(check_run);
  queued.append(step);
}

// The state of `kept` for a copy of it: the same status, conclusion and output.
py::dict same_state_as(py::object kept) {
  py::dict changes;
  changes["status"] = kept.attr("status");
  if (is_completed(kept)) changes["conclusion"] = kept.attr("conclusion");
  py::object output = kept.attr("output");
  if (!output.is_none() && !py::object(output.attr("title")).is_none()) {
    py::dict shown;
    shown["title"] = output.attr("title");
    shown["summary"] = output.attr("summary");
    if (!py::object(output.attr("text")).is_none()) shown["text"] = output.attr("text");
    changes["output"] = shown;
  }
  return changes;
}

// What GitHub made twice because it answered a create badly and listed what
// it made only after the bot had made it anew: a copy of a check run says what
// the step's own check run says (GitHub keeps check runs; which of the two it
// shows, the newest, must not stay queued), and a copy of the comment goes. A
// copy still not listed stays to the next run on the commit, which completes
// the check runs of ended runs and keeps one comment.
void settle_copies(py::object self, py::object head_sha) {
  for (py::handle step : py::list(self.attr("_check_runs_sent_twice"))) {
    py::object kept = step.attr("check_run");
    if (kept.is_none()) continue;
    as_bookkeeping("complete the copies of the check run " + quoted_name(step), [&] {
      for (py::handle copy : check_runs_of(self, head_sha, step.attr("name"), kept.attr("external_id"))) {
        if (py::object(copy.attr("id")).equal(kept.attr("id"))) continue;
        // A completed check run is never set back.
        if (is_completed(copy) && !is_completed(kept)) continue;
        py::dict changes = same_state_as(kept);
        github_call("completing a copy of the check run " + quoted_name(step), Call::Update,
                    [&] { return copy.attr("edit")(**changes); });
      }
    });
  }
  if (truthy(self.attr("_comment_sent_twice")))
    as_bookkeeping("look for copies of the bot's comment", [&] { remove_copies(own_comments(self, globals("HEADER"))); });
}

py::object run_steps(py::dict a) {
  py::object self = a["self"];
  py::dict kwargs = a["kwargs"];
  // Whatever the steps show on their check runs goes without the bot's token.
  cloud_api::SecretScope token({self.attr("_token")});
  py::object head_sha = self.attr("_pull_request").attr("head").attr("sha");
  py::list queued = self.attr("queued_ci_steps");
  std::string actions_run = py::str(self.attr("_actions_run"));

  py::ssize_t first_of_call = py::len(queued);
  try {
    std::vector<std::string> left_open;
    py::list left = left_unfinished(self, head_sha, left_open);
    for (const std::string& said : left_open) ci_github::log_warning(said);
    for (py::handle step_class : self.attr("config").attr("steps")) {
      py::object step = step_class();
      // The first check run of the run says, under whatever it shows, what
      // the run left open: where the pull request's checks are looked at.
      if (!left_open.empty() && py::len(queued) == first_of_call)
        step.attr("_summary_note") = left_open_note(left_open);
      complete_left_by_ended_runs(left, step);
      py::object external_id = py::str("{}{}:{}").format(kExternalIdPrefix, self.attr("_run_id"), py::len(queued));
      if (!actions_run.empty()) external_id = external_id + py::str(":" + actions_run);
      open_check_run(self, step, head_sha, external_id, queued);
    }
  } catch (py::error_already_set& e) {
    close_after_error(queued, -1, first_of_call, !caught_by_except_exception(e));
    settle_copies(self, head_sha);
    throw;
  }

  py::object getfullargspec = globals("inspect").attr("getfullargspec");
  for (py::ssize_t i = 0; i < py::len(queued); ++i) {
    py::object step = queued[i];
    try {
      // A stop that something on the way caught (dbt does) ends the steps here.
      ci_stop::raise_if_stopped();
      py::object run = step.attr("run");
      py::object run_args = getfullargspec(run).attr("args");
      kwargs["ci_schema"] = self.attr("ci_schema");
      py::dict run_kwargs;
      for (auto item : kwargs)
        if (run_args.contains(item.first)) run_kwargs[item.first] = item.second;
      run(**run_kwargs);
    } catch (py::error_already_set& e) {
      close_after_error(queued, i, i + 1, !caught_by_except_exception(e));
      settle_copies(self, head_sha);
      throw;
    }
  }
  settle_copies(self, head_sha);
  return py::none();
}

}  // namespace vq::cli_ci_github_bot

VQ_MODULE("velloquin.cli.ci.github_bot") {
  namespace py = pybind11;
  namespace ns = vq::cli_ci_github_bot;
  using vq::ann;
  using vq::arg;
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("time") = py::module_::import("time");
  // Seconds a CI run waits for GitHub in all (GitHub's Retry-After and rate
  // limit resets, pauses before trying again), and that one request waits
  // for GitHub's reply.
  m.attr("GITHUB_WAIT_LIMIT") = 120;
  m.attr("GITHUB_TIMEOUT") = 15;
  vq::import_names(m, "typing", {"Any", "List", "Optional"});
  vq::import_names(m, "velloquin.cli.ci.github_models", {"GithubCheckConclusion", "GithubCheckStatus", "GithubEvent"});
  vq::import_names(m, "velloquin.cli.ci.steps.base", {"BaseCIStep"});
  m.attr("HEADER") = ns::kHeader;

  const vq::Typing& t = vq::typing();
  py::class_<ns::Config> config_(m, "CIConfig", py::dynamic_attr());
  config_.def(py::init<>());
  py::object config = config_;
  py::dict config_annotations;
  config_annotations["steps"] = t.List[t.Any];
  config.attr("__annotations__") = config_annotations;
  vq::def_python_init(config, m, {arg("self"), arg("steps")}, [](py::dict a) { a["self"].attr("steps") = a["steps"]; });

  py::class_<ns::Bot> bot_(m, "GithubCIBot", py::dynamic_attr());
  bot_.def(py::init<>());
  py::object bot = bot_;
  py::object none = py::none();
  vq::def_python_init(bot, m,
                      {arg("self"), ann("token", t.str), ann("config", config),
                       ann("event", t.Optional[m.attr("GithubEvent")], none),
                       ann("github_api_url", t.Optional[t.str], none), ann("client", t.Optional[py::str("Github")], none)},
                      &ns::init_bot);
  vq::def_property(bot, "ci_schema", &ns::ci_schema);
  vq::def_method(bot, "create_or_update_comment", &ns::create_or_update_comment, {arg("contents")});
  vq::def_method(bot, "run_steps", &ns::run_steps, {vq::varkw("kwargs")});
}
