"""The pull-request side of CI: the Actions event model, GitHub's check
vocabulary, the check-step framework, the placeholder checks and the bot,
against a GitHub API of our own on 127.0.0.1 reached through PyGithub."""
import inspect
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from fakes.cloud_service import CloudService
from fakes.github_api import BOT_LOGIN, MAX_CHECK_RUN_TEXT, MAX_COMMENT_BODY, GithubApi
from fakes.log_shipping import LogShipping
from support import QUIET_DBT_ENV, build_main_branch, write_duckdb_profile, write_numbers_project

import velloquin.cli.ci.github_models as models
from velloquin.cli.ci.github_bot import HEADER, CIConfig, GithubCIBot
from velloquin.cli.ci.github_models import (GithubCheckConclusion, GithubCheckStatus, GithubEvent,
                                            MergeStateStatus)
from velloquin.cli.ci.steps.base import BaseCIStep
from velloquin.cli.ci.steps.breaking_changes import BreakingChangesCheck
from velloquin.cli.ci.steps.cost_optimization import CostOptimizationCheck
from velloquin.cli.ci.steps.slim_ci import SlimCICheck

API = "https://api.github.com/repos"


def test_ci_modules_load_without_pydantic_or_github():
    code = (
        "import sys\n"
        "import velloquin.cli.ci.github_bot, velloquin.cli.ci.steps.slim_ci, velloquin.cli.ci.checks.dbt_health\n"
        "import velloquin.cli.ci.steps.breaking_changes, velloquin.cli.ci.steps.cost_optimization\n"
        "from velloquin.cli.ci import github_models as g\n"
        "print(sorted({'pydantic', 'github', 'pandas', 'dbt'} & {k.split('.')[0] for k in sys.modules}))\n"
        "g.PullRequestInfo\n"
        "print('pydantic' in sys.modules, 'PullRequestInfo' in vars(g))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["[]", "True True"]


# ---------------------------------------------------------------------------
# Event model

REVIEW = {"review": {"pull_request_url": f"{API}/o/r/pulls/1"}}
ISSUE = {"issue": {"pull_request": {"url": f"{API}/o/r/pulls/2"}}}
PULL = {"pull_request": {"_links": {"self": {"href": f"{API}/o/r/pulls/3"}}}}


@pytest.mark.parametrize(
    "payload, flags, url",
    [
        # review, comment, comment added, pull request, pull request closed
        ({**REVIEW, **PULL}, (True, False, False, True, False), f"{API}/o/r/pulls/1"),
        ({"comment": {"body": "hi"}, **ISSUE}, (False, True, True, False, False), f"{API}/o/r/pulls/2"),
        ({"comment": {"body": "hi"}, "action": "deleted", **ISSUE}, (False, True, False, False, False),
         f"{API}/o/r/pulls/2"),
        ({"comment": {"body": "hi"}, **PULL}, (False, True, True, True, False),
         Exception('Unable to determine pull request url: "issue" is missing from the GitHub Actions event')),
        ({"pull_request": {"_links": {}}}, (False, False, False, True, False),
         Exception('Unable to determine pull request url: "pull_request._links.self" is missing from the GitHub '
                   'Actions event')),
        ({"pull_request": {"number": 3}}, (False, False, False, True, False),
         Exception('Unable to determine pull request url: "pull_request._links" is missing from the GitHub '
                   'Actions event')),
        ({"review": {"pull_request_url": 17}}, (True, False, False, False, False),
         Exception('Unable to determine pull request url: "review.pull_request_url" is not a text in the GitHub '
                   'Actions event')),
        ({"comment": {"body": ""}, **ISSUE}, (False, False, False, False, False),
         Exception("Unable to determine pull request url")),
        ({"action": "closed", **PULL}, (False, False, False, True, True), f"{API}/o/r/pulls/3"),
        ({"action": "closed", "pull_request": {}}, (False, False, False, False, False),
         Exception("Unable to determine pull request url")),
        ({"pull_request": {"_links": None}}, (False, False, False, True, False),
         Exception('Unable to determine pull request url: "pull_request._links" is null in the GitHub Actions '
                   'event')),
        ({"issue": [], "comment": {"body": "hi"}}, (False, True, True, False, False),
         Exception('Unable to determine pull request url: "issue" is not an object in the GitHub Actions event')),
    ],
)
def test_event_kinds_and_pull_request_url(payload, flags, url):
    event = GithubEvent.from_obj(payload)
    assert (event.is_review, event.is_comment, event.is_comment_added, event.is_pull_request,
            event.is_pull_request_closed) == flags
    assert event.pull_request_comment_body == ("hi" if flags[2] else None)
    if isinstance(url, Exception):
        with pytest.raises(type(url)) as info:
            event.pull_request_url
        assert str(info.value) == str(url)
        assert event._pull_request_info is None
    else:
        assert event.pull_request_url == url


@pytest.mark.parametrize(
    "url, expected",
    [
        ("https://api.github.com/repos/my-org/data.repo/pulls/12", ("my-org", "data.repo", 12)),
        ("https://api.github.com/repos/o/r//007", ("o", "r", 7)),
        # GitHub Enterprise Server: the API lies under /api/v3.
        ("https://github.acme.example/api/v3/repos/my-org/data.repo/pulls/12", ("my-org", "data.repo", 12)),
        ("https://github.acme.example/api/v3/repos/o/r/pulls/x", ValueError("invalid literal for int()")),
        ("https://api.github.com/repos/o/r/pulls/12/", ValueError("too many values to unpack (expected 8)")),
        ("https://api.github.com/o/r/pulls/12", ValueError("not enough values to unpack (expected 8, got 7)")),
        ("https://api.github.com/repos/o/r/pulls/twelve", ValueError("invalid literal for int()")),
    ],
)
def test_pull_request_info_from_url(url, expected):
    if isinstance(expected, Exception):
        with pytest.raises(ValueError, match=str(expected).replace("(", r"\(").replace(")", r"\)")):
            models.PullRequestInfo.create_from_pull_request_url(url)
        return
    info = models.PullRequestInfo.create_from_pull_request_url(url)
    assert (info.owner, info.repo, info.pr_number) == expected
    assert info.full_repo_path == f"{expected[0]}/{expected[1]}"
    assert info.pr_id == f"{expected[0]}_{expected[1]}_{expected[2]}"


def test_pull_request_info_is_a_validated_pydantic_model():
    import pydantic

    cls = models.PullRequestInfo
    assert issubclass(cls, pydantic.BaseModel) and list(cls.model_fields) == ["owner", "repo", "pr_number"]
    assert cls.__doc__.startswith("Contains information related to a pull request")
    with pytest.raises(pydantic.ValidationError):
        cls(owner="o", repo="r", pr_number="x")
    with pytest.raises(pydantic.ValidationError):
        cls(owner="o", repo="r")


def test_event_from_file_and_environment_builds_the_calling_class(tmp_path, monkeypatch):
    path = tmp_path / "event.json"
    path.write_text(json.dumps(PULL), encoding="utf-8")

    class MyEvent(GithubEvent):
        pass

    for given in (str(path), pathlib.Path(path)):
        event = MyEvent.from_path(given)
        assert type(event) is MyEvent and event.payload == PULL
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
    event = MyEvent.from_env()
    assert type(event) is MyEvent
    info = event.pull_request_info
    assert event.pull_request_info is info and info.pr_number == 3
    monkeypatch.delenv("GITHUB_EVENT_PATH")
    with pytest.raises(Exception) as missing:
        GithubEvent.from_env()
    assert str(missing.value).startswith("GITHUB_EVENT_PATH environment variable not set")


# ---------------------------------------------------------------------------
# Check vocabulary

def test_check_vocabulary():
    assert [m.value for m in GithubCheckStatus] == ["queued", "in_progress", "completed"]
    assert len(list(GithubCheckConclusion)) == 7 and len(list(MergeStateStatus)) == 8
    assert GithubCheckStatus.COMPLETED == "completed" and GithubCheckConclusion.TIMED_OUT == "timed_out"
    assert GithubCheckConclusion("action_required") is GithubCheckConclusion.ACTION_REQUIRED
    assert GithubCheckStatus.QUEUED.is_queued and not GithubCheckStatus.QUEUED.is_completed
    assert MergeStateStatus.HAS_HOOKS.is_has_hooks and MergeStateStatus.UNKNOWN.is_unknown
    for enum in (GithubCheckStatus, GithubCheckConclusion, MergeStateStatus):
        for member in enum:
            flags = [getattr(member, f"is_{other.value}") for other in enum]
            assert flags.count(True) == 1 and getattr(member, f"is_{member.value}")
    assert issubclass(models.TestFailure, Exception)


# ---------------------------------------------------------------------------
# Check steps

class RecordingCheckRun:
    def __init__(self, fail_on=None):
        self.edits = []
        self.fail_on = fail_on

    def edit(self, **kwargs):
        if self.fail_on and self.fail_on in kwargs:
            raise RuntimeError("GitHub said no")
        self.edits.append(kwargs)


def test_base_step_lifecycle_and_output():
    step = BaseCIStep(id="x", name="X")
    assert vars(step) == {"id": "x", "name": "X", "title": None, "summary": None, "text": None, "check_run": None}
    with pytest.raises(NotImplementedError) as info:
        step.run()
    assert str(info.value) == ""
    first, run = RecordingCheckRun(), RecordingCheckRun()
    step.register_check_run(first)
    step.register_check_run(run)
    step.on_start()
    step.update_github_check_output(title="T", summary="S", text="")
    step.update_github_check_output(title="T1", summary="S1", text="long text")
    step.update_github_check_output(title="T2", summary="S2")
    step.on_complete(GithubCheckConclusion.SKIPPED)
    step.on_success()
    step.on_fail()
    assert first.edits == []
    assert run.edits == [
        {"status": "in_progress"},
        {"output": {"title": "T", "summary": "S"}},
        {"output": {"title": "T1", "summary": "S1", "text": "long text"}},
        {"output": {"title": "T2", "summary": "S2"}},
        {"status": "completed", "conclusion": "skipped"},
        {"status": "completed", "conclusion": "success"},
        {"status": "completed", "conclusion": "failure"},
    ]
    assert (step.title, step.summary, step.text) == ("T2", "S2", "long text")


@pytest.mark.parametrize(
    "cls, id_, name, first, wait, final",
    [
        (BreakingChangesCheck, "breaking_changes", "Breaking Changes", "Running check for breaking changes...", 5,
         "Enable Breaking Changes in the Velloquin Cloud dashboard"),
        (CostOptimizationCheck, "cost_optimization", "Cost Optimization", "Analyzing for cost improvements", 30,
         "Enable cost optimization in the Velloquin Cloud dashboard"),
    ],
)
def test_placeholder_checks(monkeypatch, cls, id_, name, first, wait, final):
    module = sys.modules[cls.__module__]
    run = RecordingCheckRun()
    waits = []
    monkeypatch.setattr(module.time, "sleep", lambda s: waits.append((s, list(run.edits))))
    step = cls()
    assert isinstance(step, BaseCIStep) and (step.id, step.name) == (id_, name)
    assert inspect.getfullargspec(step.run).args == ["self"]
    step.register_check_run(run)
    step.run()
    assert run.edits == [{"status": "in_progress"}, {"output": {"title": name, "summary": first}},
                         {"output": {"title": name, "summary": final}},
                         {"status": "completed", "conclusion": "skipped"}]
    # The wait comes after the first output and before the final one.
    assert waits == [(wait, run.edits[:2])]

    failing = cls()
    failing.register_check_run(RecordingCheckRun(fail_on="output"))
    waits.clear()
    with pytest.raises(RuntimeError):
        failing.run()
    assert waits == []


# ---------------------------------------------------------------------------
# The bot against our GitHub API

@pytest.fixture
def api():
    with GithubApi(page_size=2) as server:
        server.add_pull_request("acme-co", "dbt.models", 7)
        yield server


@pytest.fixture(autouse=True)
def no_throttle(monkeypatch):
    """PyGithub spaces its writes a second apart, and the bot pauses before it
    tries a failed request again; the tests do not wait."""
    import types

    import github.Requester

    import velloquin.cli.ci.github_bot as github_bot

    monkeypatch.setattr(github.Requester.Requester, "_Requester__deferRequest", lambda self, verb: None)
    monkeypatch.setattr(github_bot, "time", types.SimpleNamespace(sleep=lambda seconds: None))


def make_bot(api, owner="acme-co", repo="dbt.models", number=7, steps=(), **kwargs):
    event = GithubEvent.from_obj(api.pull_request_event(owner, repo, number))
    return GithubCIBot(token=api.token, config=CIConfig(steps=list(steps)), event=event, github_api_url=api.url,
                       **kwargs)


def writes(api):
    return [(r.method, r.path) for r in api.requests if r.method != "GET"]


def test_bot_finds_the_pull_request_and_names_its_schema(api, tmp_path, monkeypatch):
    bot = make_bot(api)
    assert bot.ci_schema == "velloquin_ci_acme_co_dbt_models_7"
    assert bot._pull_request.head.sha == api.pulls[("acme-co", "dbt.models", 7)].head_sha
    assert bot.queued_ci_steps == [] and bot._token == api.token
    assert ("GET", "/repos/acme-co/dbt.models/pulls/7") in [(r.method, r.path) for r in api.requests]
    assert all(r.authorization.endswith(api.token) for r in api.requests)

    # Without an event the job's event file is read.
    event_file = tmp_path / "event.json"
    event_file.write_text(json.dumps(api.pull_request_event("acme-co", "dbt.models", 7)), encoding="utf-8")
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(event_file))
    assert GithubCIBot(token=api.token, config=CIConfig(steps=[]), github_api_url=api.url).ci_schema == bot.ci_schema


def test_bot_on_a_github_enterprise_server():
    with GithubApi(path_prefix="/api/v3") as server:
        server.add_pull_request("acme-co", "dbt.models", 7)
        bot = make_bot(server)
        assert bot.ci_schema == "velloquin_ci_acme_co_dbt_models_7"
        bot.create_or_update_comment("hello")
        assert server.comment_bodies("acme-co", "dbt.models", 7) == [(BOT_LOGIN, HEADER + "hello")]


@pytest.mark.parametrize("owner, repo", [
    ("evil'; drop schema x cascade; --", "r"),
    ("o", "{{ env_var('GITHUB_TOKEN') }}"),
    ("o", "r\"x"),
    ("o", "caf\u00e9"),
])
def test_bot_refuses_a_pull_request_id_that_is_no_plain_schema_name(api, owner, repo):
    api.add_pull_request(owner, repo, 3)
    with pytest.raises(ValueError, match="Invalid schema name"):
        make_bot(api, owner=owner, repo=repo, number=3)
    assert writes(api) == []


def test_bot_keeps_one_comment_of_its_own_across_pages(api):
    key = ("acme-co", "dbt.models", 7)
    # Another account's comment starts with the same header; several pages of
    # other comments come before the bot's own.
    api.add_comment(*key, HEADER + "impostor", login="someone")
    for i in range(4):
        api.add_comment(*key, f"chatter {i}", login="someone")
    bot = make_bot(api)
    bot.create_or_update_comment("first")
    assert api.comment_bodies(*key)[-1] == (BOT_LOGIN, HEADER + "first")
    bot.create_or_update_comment("second")
    bot.create_or_update_comment("")
    bodies = api.comment_bodies(*key)
    assert bodies[0] == ("someone", HEADER + "impostor")
    assert [b for b in bodies if b[0] == BOT_LOGIN] == [(BOT_LOGIN, HEADER)]
    assert len(bodies) == 6
    # The listing was followed to its last page (three pages of two).
    pages = [r.query.get("page", ["1"])[0] for r in api.requests
             if r.method == "GET" and r.path.endswith("/issues/7/comments")]
    assert pages[-3:] == ["1", "2", "3"]


def test_bot_comment_matching_needs_the_whole_header(api):
    key = ("acme-co", "dbt.models", 7)
    api.add_comment(*key, HEADER.rstrip("\n") + "\nold", login=BOT_LOGIN)
    make_bot(api).create_or_update_comment("new")
    assert api.comment_bodies(*key) == [(BOT_LOGIN, HEADER.rstrip("\n") + "\nold"), (BOT_LOGIN, HEADER + "new")]


def test_bot_with_an_actions_token_edits_the_actions_account_comment(api):
    key = ("acme-co", "dbt.models", 7)
    actions_token = "ghs_actions_job_token_abcdef"
    api.accounts[actions_token] = None  # GitHub refuses this token the user lookup
    api.add_comment(*key, HEADER + "old", login="github-actions[bot]")
    event = GithubEvent.from_obj(api.pull_request_event(*key))
    bot = GithubCIBot(token=actions_token, config=CIConfig(steps=[]), event=event, github_api_url=api.url)
    bot.create_or_update_comment("new")
    assert api.comment_bodies(*key) == [("github-actions[bot]", HEADER + "new")]


@pytest.mark.parametrize("others", [
    [],
    # A human copied the bot's comment, header and all, before the bot's first run.
    [("octocat", HEADER + "copied")],
    # Another app's bot account wrote a comment with the header too.
    [("octocat", HEADER + "copied"), ("github-actions[bot]", "no header")],
])
def test_bot_with_an_installation_token_keeps_one_comment_and_leaves_humans_alone(api, others):
    key = ("acme-co", "dbt.models", 7)
    token = "ghs_installation_token_0123456789"
    api.add_installation_token(token, app_slug="velloquin-app")
    for login, body in others:
        api.add_comment(*key, body, login=login)
    event = GithubEvent.from_obj(api.pull_request_event(*key))
    for run in ("first", "second", "third"):
        # Each CI run makes its own bot.
        GithubCIBot(token=token, config=CIConfig(steps=[]), event=event, github_api_url=api.url
                    ).create_or_update_comment(run)
    bodies = api.comment_bodies(*key)
    assert bodies == others + [("velloquin-app[bot]", HEADER + "third")]
    assert ("GET", "/user") in [(r.method, r.path) for r in api.requests]


def test_bot_never_posts_its_token(api):
    bot = make_bot(api)
    bot.create_or_update_comment(f"dbt said: {api.token}")
    assert api.token not in json.dumps(api.comment_bodies("acme-co", "dbt.models", 7))


def long_dbt_output(lines=1500):
    """What a failing dbt build prints when it builds many models: its error
    comes last."""
    started = "".join(f"12:00:{i % 60:02d}  {i} of {lines} START sql table model main.model_{i} ..... [RUN]\n"
                      for i in range(lines))
    return started + "12:01:00  Compilation Error in model orders (models/orders.sql)\n  'no_such_macro' is undefined"


@pytest.mark.parametrize("size", [MAX_CHECK_RUN_TEXT - 6, MAX_CHECK_RUN_TEXT - 5, 200_000])
def test_check_run_output_fits_github_and_keeps_the_end(api, size):
    dbt_out = long_dbt_output()
    dbt_out = ("x" * max(0, size - len(dbt_out)) + dbt_out)[-size:]
    fenced = "```" + dbt_out + "```"

    def failing(self):
        self.on_start()
        self.update_github_check_output(title="Slim CI failed", summary=fenced, text=fenced)
        self.on_fail()

    make_bot(api, steps=[step_class("Slim", failing)]).run_steps()
    [run] = api.check_runs.values()
    assert (run["status"], run["conclusion"]) == ("completed", "failure")
    for shown in (run["output"]["summary"], run["output"]["text"]):
        assert len(shown) <= MAX_CHECK_RUN_TEXT
        if len(fenced) <= MAX_CHECK_RUN_TEXT:
            assert shown == fenced
            continue
        # The error at the end is kept, the code block stays closed, and the
        # text says that part of it was left out.
        assert shown.endswith("'no_such_macro' is undefined```") and shown.startswith(fenced[:40])
        assert "characters left out" in shown and "65535" in shown


def test_comment_fits_github_and_keeps_the_end(api):
    key = ("acme-co", "dbt.models", 7)
    bot = make_bot(api)
    contents = "Slim CI Results:\n> [!Warning]\n" + long_dbt_output(3000)
    bot.create_or_update_comment(contents)
    bot.create_or_update_comment(contents + " again")
    [(login, body)] = api.comment_bodies(*key)
    assert len(body) <= MAX_COMMENT_BODY
    assert body.startswith(HEADER + "Slim CI Results:\n> [!Warning]\n") and body.endswith("is undefined again")
    assert "characters left out" in body


def test_no_output_a_step_sends_shows_the_bots_token(api):
    echoed = f"401 from the warehouse: Authorization: token {api.token}"

    def failing(self):
        self.on_start()
        self.update_github_check_output(title=f"failed for {api.token}", summary=echoed, text=echoed)
        self.on_fail()

    bot = make_bot(api, steps=[step_class("Slim", failing)])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    [run] = api.check_runs.values()
    shown = json.dumps(run["output"])
    assert api.token not in shown and "Authorization: token ***" in shown


def step_class(name, run):
    def __init__(self):
        BaseCIStep.__init__(self, id=name.lower(), name=name)

    return type(name, (BaseCIStep,), {"__init__": __init__, "run": run})


def test_run_steps_queues_every_check_run_then_runs_each_with_its_keywords(api):
    seen = []

    def first(self, transition, ci_schema, retry, create_comment):
        seen.append(("first", transition, ci_schema, retry, create_comment,
                     [r["status"] for r in api.check_runs.values()]))
        self.on_start()
        self.on_success()

    def second(self):
        seen.append(("second",))
        self.on_complete(GithubCheckConclusion.SKIPPED)

    def third(self, ci_schema, *, retry=None, **rest):
        seen.append(("third", ci_schema, retry, rest))
        self.on_success()

    bot = make_bot(api, steps=[step_class("First", first), step_class("Second", second),
                               step_class("Third", third)])
    sentinel = object()
    assert bot.run_steps(transition=sentinel, retry=False, create_comment=print, ci_schema="mine",
                         unused=1) is None
    assert seen == [
        ("first", sentinel, "velloquin_ci_acme_co_dbt_models_7", False, print, ["queued"] * 3),
        ("second",),
        ("third", "velloquin_ci_acme_co_dbt_models_7", None, {}),
    ]
    runs = list(api.check_runs.values())
    head = api.pulls[("acme-co", "dbt.models", 7)].head_sha
    assert [(r["name"], r["head_sha"], r["status"], r["conclusion"]) for r in runs] == [
        ("First", head, "completed", "success"), ("Second", head, "completed", "skipped"),
        ("Third", head, "completed", "success")]
    assert [type(s).__name__ for s in bot.queued_ci_steps] == ["First", "Second", "Third"]


@pytest.mark.parametrize("where", ["start", "after_start", "schema"])
def test_a_failing_step_completes_every_check_run(api, where):
    def failing(self):
        if where != "start":
            self.on_start()
        raise RuntimeError("boom")

    def never(self):
        raise AssertionError("must not run")

    bot = make_bot(api, steps=[step_class("Ok", lambda self: self.on_success()), step_class("Bad", failing),
                               step_class("Later", never), step_class("Last", never)])
    if where == "schema":
        # The pull request's id turns hostile after the bot was made.
        bot._event._pull_request_info = bot._event.pull_request_info.model_copy(update={"owner": "x;y"})
    with pytest.raises((RuntimeError, ValueError)):
        bot.run_steps()
    states = [(r["name"], r["status"], r["conclusion"]) for r in api.check_runs.values()]
    if where == "schema":
        assert states == [("Ok", "completed", "failure"), ("Bad", "completed", "cancelled"),
                          ("Later", "completed", "cancelled"), ("Last", "completed", "cancelled")]
    else:
        assert states == [("Ok", "completed", "success"), ("Bad", "completed", "failure"),
                          ("Later", "completed", "cancelled"), ("Last", "completed", "cancelled")]


def test_a_failure_while_queueing_cancels_the_check_runs_already_opened(api):
    class Broken(BaseCIStep):
        def __init__(self):
            raise RuntimeError("cannot make")

    bot = make_bot(api, steps=[step_class("A", lambda self: None), step_class("B", lambda self: None), Broken])
    with pytest.raises(RuntimeError, match="cannot make"):
        bot.run_steps()
    assert [(r["name"], r["status"], r["conclusion"]) for r in api.check_runs.values()] == [
        ("A", "completed", "cancelled"), ("B", "completed", "cancelled")]


def test_the_step_error_wins_when_github_is_gone_too(api):
    def failing(self):
        api.fail[("PATCH", r".*/check-runs/\d+")] = (500, {"message": "down"})
        raise RuntimeError("the step's own error")

    import github

    # No retries of our server's 500s.
    client = github.Github(login_or_token=api.token, base_url=api.url, retry=None)
    bot = make_bot(api, steps=[step_class("Bad", failing), step_class("Later", lambda self: None)], client=client)
    with pytest.raises(RuntimeError, match="the step's own error"):
        bot.run_steps()


def test_slim_ci_step_declares_the_four_keywords():
    step = SlimCICheck()
    assert (step.id, step.name) == ("slim_ci", "Slim CI")
    assert inspect.getfullargspec(step.run).args == ["self", "transition", "ci_schema", "retry", "create_comment"]


@pytest.mark.parametrize("url, expected", [("http://127.0.0.1:9/api", {"base_url": "http://127.0.0.1:9/api"}),
                                           ("", {}), (None, {})])
def test_bot_client_from_token_and_api_url(api, monkeypatch, url, expected):
    import github

    real = github.Github(login_or_token=api.token, base_url=api.url)
    made = []

    def fake_github(**kwargs):
        made.append(kwargs)
        return real

    monkeypatch.setattr(github, "Github", fake_github)
    event = GithubEvent.from_obj(api.pull_request_event("acme-co", "dbt.models", 7))
    bot = GithubCIBot(token="tok", config=CIConfig(steps=[]), event=event, github_api_url=url)
    # The bot retries by itself; its client does not.
    assert made == [{"login_or_token": "tok", **expected, "timeout": 15, "retry": None}] and bot._client is real
    # A client given is used as it is.
    made.clear()
    bot = GithubCIBot(token="tok", config=CIConfig(steps=[]), event=event, github_api_url=url, client=real)
    assert made == [] and bot._client is real and bot._token == "tok"


# ---------------------------------------------------------------------------
# The `ci` command against our GitHub API and cloud service, with a real dbt
# build on DuckDB

CI_RUNNER = pathlib.Path(__file__).resolve().parent / "fakes" / "ci_without_waits.py"
CLOUD_TOKEN = "cloud-S3CRET-token-of-acme"
# As a log-shipping source token is: 24 letters and digits.
LOG_TOKEN = "L0gSh1pp1ngS0urceT0ken24"
ORG = "acme"
CI_SCHEMA = "velloquin_ci_acme_co_dbt_models_7"


class PullRequestJob:
    """A CI job of pull request 7 of acme-co/dbt.models: main built into a
    DuckDB file and its artifacts on the cloud service, the pull request's
    checkout beside it."""

    def __init__(self, tmp_path, api, service):
        self.api, self.service = api, service
        self.db = tmp_path / "warehouse.duckdb"
        main = write_numbers_project(tmp_path / "main")
        write_duckdb_profile(main, "numbers", self.db)
        build_main_branch(main)
        archive = shutil.make_archive(str(tmp_path / "main-artifacts"), "zip", main / "target")
        service.add_archive("main-1", pathlib.Path(archive).read_bytes(), org=ORG)
        self.checkout = write_numbers_project(tmp_path / "checkout")
        write_duckdb_profile(self.checkout, "numbers", self.db)
        self.event = tmp_path / "event.json"
        self.event.write_text(json.dumps(api.pull_request_event("acme-co", "dbt.models", 7)), encoding="utf-8")

    def command(self, **env):
        """The `ci` command line of this job, and the keywords that run it."""
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("DBT_", "VELLOQUIN_", "GITHUB_", "ARTIFACTS_PATH", "DIALECT"))}
        full_env.update(QUIET_DBT_ENV)
        full_env.update({"VELLOQUIN_CLOUD_API_URL": self.service.url, "GITHUB_API_URL": self.api.url,
                         "GITHUB_EVENT_PATH": str(self.event), "DBT_VERSION": "1.9", "DIALECT": "duckdb",
                         "DBT_PROFILES_DIR": str(self.checkout), **env})
        full_env = {k: v for k, v in full_env.items() if v is not None}   # None: leave the variable out
        argv = [sys.executable, str(CI_RUNNER), "ci", "--org-id", ORG, "--github-token", self.api.token,
                "--token", CLOUD_TOKEN]
        return argv, {"cwd": self.checkout, "env": full_env, "text": True, "stdin": subprocess.DEVNULL}

    def run(self, **env):
        argv, options = self.command(**env)
        return subprocess.run(argv, capture_output=True, timeout=900, **options)

    def check_runs(self):
        return [(r["name"], r["status"], r["conclusion"]) for r in self.api.check_runs.values()]

    def schemas(self):
        import duckdb

        with duckdb.connect(str(self.db), read_only=True) as conn:
            return {r[0] for r in conn.execute("select schema_name from information_schema.schemata").fetchall()}


@pytest.fixture
def job(tmp_path, api):
    with CloudService(tokens={CLOUD_TOKEN: ORG}) as service:
        yield PullRequestJob(tmp_path, api, service)


def test_ci_with_a_long_failing_build_shows_the_end_of_dbts_output(job):
    # The changed model logs a long line before it fails: dbt's output is far
    # over what GitHub takes for a check run's text.
    (job.checkout / "models" / "doubled.sql").write_text(
        "{% if execute %}{% do log('padding ' * 12000, info=True) %}{% endif %}\n"
        "select n, n * 3 as d from {{ ref('raw_numbers') }} where no_such_column > 0\n", encoding="utf-8")
    proc = job.run()
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert job.check_runs() == [("Slim CI", "completed", "failure"), ("Breaking Changes", "completed", "skipped"),
                                ("Cost Optimization", "completed", "skipped")]
    slim = next(iter(job.api.check_runs.values()))
    assert slim["output"]["title"] == "Slim CI failed"
    for shown in (slim["output"]["summary"], slim["output"]["text"]):
        assert len(shown) <= MAX_CHECK_RUN_TEXT and "characters left out" in shown
        assert shown.endswith("```") and "no_such_column" in shown[-3000:]
    assert CI_SCHEMA not in job.schemas()


def test_ci_shows_no_token_that_a_server_echoes_in_its_error(job):
    # GitHub refuses the bot's comment with an error that quotes the request's
    # credentials, and the token the run's logs are shipped with.
    job.api.fail[("POST", r"/repos/acme-co/dbt.models/issues/7/comments")] = (
        422, {"message": f"Refused: Authorization: token {job.api.token}; cloud token {CLOUD_TOKEN}; "
                         f"log token {LOG_TOKEN}"})
    with LogShipping() as shipping:
        proc = job.run(VELLOQUIN_LOGTAIL_SOURCE_TOKEN=LOG_TOKEN, VELLOQUIN_LOGTAIL_HOST=shipping.url)
    assert proc.returncode == 1
    assert "CI Failed: Refused: Authorization: token ***; cloud token ***; log token ***" in proc.stdout
    assert "Traceback (most recent call last)" in proc.stderr and "token ***; cloud token ***" in proc.stderr
    slim = next(iter(job.api.check_runs.values()))
    assert (slim["status"], slim["conclusion"]) == ("completed", "failure")
    assert "Authorization: token ***" in slim["output"]["summary"]
    shipped = [frame["message"] for frame in shipping.frames]
    assert any(m.startswith("CI Failed: Refused: Authorization: token ***; cloud token ***") for m in shipped)
    shown = [proc.stdout, proc.stderr, json.dumps([r["output"] for r in job.api.check_runs.values()]),
             json.dumps(shipping.frames)]
    for secret in (job.api.token, CLOUD_TOKEN, LOG_TOKEN):
        assert not any(secret in text for text in shown)


@pytest.mark.parametrize("event, message", [
    (None, "CI Failed: GITHUB_EVENT_PATH environment variable not set: it names the file of the GitHub Actions "
           "event that tells which pull request to check"),
    ({"action": "opened", "pull_request": {"number": 7}},
     'CI Failed: The GitHub event in {event} names no pull request: Unable to determine pull request url: '
     '"pull_request._links" is missing from the GitHub Actions event'),
])
def test_ci_says_what_is_missing_from_the_event(job, event, message):
    env = {}
    if event is None:
        env["GITHUB_EVENT_PATH"] = None
    else:
        job.event.write_text(json.dumps(event), encoding="utf-8")
    proc = job.run(**env)
    assert proc.returncode == 1
    assert message.replace("{event}", str(job.event)) in proc.stdout.splitlines()
    assert job.api.check_runs == {}
