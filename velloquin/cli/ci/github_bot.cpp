// The pull-request bot: finds the pull request of the running Actions job,
// opens one GitHub check run per configured step on its head commit (all of
// them queued before the first step runs), runs the steps, keeps one comment
// of its own on the pull request and names the pull request's CI schema.
// PyGithub is imported when the bot connects.
#include <string>

#include "extension/idioms.hpp"
#include "velloquin/cli/ci/steps/base.hpp"
#include "velloquin/cli/dbt/utils.hpp"
#include "velloquin/cloud/api.hpp"

namespace vq::cli_ci_github_bot {
namespace py = pybind11;

const Globals globals{"velloquin.cli.ci.github_bot"};

// The first line of the bot's comment, then an empty line.
const char* const kHeader = "# Velloquin CI \xF0\x9F\x92\xBF\n\n";

struct Config {};  // all state lives in the instance __dict__
struct Bot {};

void init_bot(py::dict a) {
  py::object self = a["self"];
  py::object token = a["token"];
  self.attr("_token") = token;
  if (truthy(a["client"])) {
    self.attr("_client") = a["client"];
  } else {
    py::object github = import_module("github").attr("Github");
    if (truthy(a["github_api_url"]))
      self.attr("_client") = github(py::arg("login_or_token") = token, py::arg("base_url") = a["github_api_url"]);
    else
      self.attr("_client") = github(py::arg("login_or_token") = token);
  }
  self.attr("_event") = truthy(a["event"]) ? py::object(a["event"]) : globals("GithubEvent").attr("from_env")();
  py::object event = self.attr("_event");
  self.attr("_repo") = self.attr("_client").attr("get_repo")(event.attr("pull_request_info").attr("full_repo_path"),
                                                             py::arg("lazy") = true);
  py::object number = event.attr("pull_request_info").attr("pr_number");
  self.attr("_pull_request") = self.attr("_repo").attr("get_pull")(number);
  self.attr("_issue") = self.attr("_repo").attr("get_issue")(number);
  self.attr("config") = a["config"];
  self.attr("queued_ci_steps") = py::list();
  // A pull request whose id makes no plain schema name is refused here, before
  // any check run is opened and before the name reaches dbt or SQL.
  py::object checked = self.attr("ci_schema");
}

// "velloquin_ci_" and the pull request's id with "-" and "." made "_"; only a
// plain identifier is accepted, since the name goes into profiles.yml (which
// dbt renders as Jinja) and into the DROP SCHEMA of the CI run's clean-up.
py::object ci_schema(py::object self) {
  py::object pr_id = self.attr("_event").attr("pull_request_info").attr("pr_id");
  py::object name = py::str("velloquin_ci_") + pr_id.attr("replace")("-", "_").attr("replace")(".", "_");
  cli_dbt_utils::check_schema_name(name);
  return name;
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

// Edits the bot's own comment, the first comment written by the bot (see
// OwnComments) that starts with the header (all pages of comments are looked
// at), or creates one. The body goes without the bot's token or any other
// live secret, and within GitHub's limit.
py::object create_or_update_comment(py::dict a) {
  py::object self = a["self"];
  py::object header = globals("HEADER");
  cloud_api::SecretScope token({self.attr("_token")});
  py::object body = ci_steps::for_github(header + a["contents"], ci_steps::kMaxCommentBody);
  OwnComments own(self.attr("_client"));
  for (py::handle comment : self.attr("_issue").attr("get_comments")()) {
    py::object text = comment.attr("body");
    if (!py::isinstance<py::str>(text) || !truthy(text.attr("startswith")(header))) continue;
    if (!own.wrote(comment)) continue;
    comment.attr("edit")(body);
    return py::none();
  }
  self.attr("_issue").attr("create_comment")(body);
  return py::none();
}

// Completes the check run of `step` with `conclusion`, when it has one. A
// failure to reach GitHub here is dropped: the error that ended the steps is
// the one that matters.
void close_check_run(py::handle step, const char* conclusion) {
  try {
    py::object check_run = step.attr("check_run");
    if (check_run.is_none()) return;
    py::object status = globals("GithubCheckStatus");
    py::object conclusions = globals("GithubCheckConclusion");
    check_run.attr("edit")(py::arg("status") = status.attr("COMPLETED"),
                           py::arg("conclusion") = conclusions.attr(conclusion));
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
  }
}

// After an error: the step at `failed` (when there is one) completes as failed,
// the steps from `first_not_run` on as cancelled, so that no check run the bot
// opened stays queued or in progress and blocks the pull request.
void close_after_error(py::list steps, py::ssize_t failed, py::ssize_t first_not_run) {
  if (failed >= 0) close_check_run(steps[failed], "FAILURE");
  for (py::ssize_t i = first_not_run; i < py::len(steps); ++i) close_check_run(steps[i], "CANCELLED");
}

py::object run_steps(py::dict a) {
  py::object self = a["self"];
  py::dict kwargs = a["kwargs"];
  // Whatever the steps show on their check runs goes without the bot's token.
  cloud_api::SecretScope token({self.attr("_token")});
  py::object head_sha = self.attr("_pull_request").attr("head").attr("sha");
  py::list queued = self.attr("queued_ci_steps");

  py::ssize_t first_of_call = py::len(queued);
  try {
    for (py::handle step_class : self.attr("config").attr("steps")) {
      py::object step = step_class();
      py::object check_run = self.attr("_repo").attr("create_check_run")(
          py::arg("name") = step.attr("name"), py::arg("head_sha") = head_sha,
          py::arg("status") = globals("GithubCheckStatus").attr("QUEUED"));
      step.attr("register_check_run")(check_run);
      queued.append(step);
    }
  } catch (py::error_already_set&) {
    close_after_error(queued, -1, first_of_call);
    throw;
  }

  py::object getfullargspec = globals("inspect").attr("getfullargspec");
  for (py::ssize_t i = 0; i < py::len(queued); ++i) {
    py::object step = queued[i];
    try {
      py::object run = step.attr("run");
      py::object run_args = getfullargspec(run).attr("args");
      kwargs["ci_schema"] = self.attr("ci_schema");
      py::dict run_kwargs;
      for (auto item : kwargs)
        if (run_args.contains(item.first)) run_kwargs[item.first] = item.second;
      run(**run_kwargs);
    } catch (py::error_already_set&) {
      close_after_error(queued, i, i + 1);
      throw;
    }
  }
  return py::none();
}

}  // namespace vq::cli_ci_github_bot

VQ_MODULE("velloquin.cli.ci.github_bot") {
  namespace py = pybind11;
  namespace ns = vq::cli_ci_github_bot;
  using vq::ann;
  using vq::arg;
  m.attr("inspect") = py::module_::import("inspect");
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
