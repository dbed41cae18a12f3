"""The pull-request bot on GitHub's bad days, against our GitHub API made to
misbehave: rate limits that ask for long waits (or say something that is no
wait), creates that GitHub made but answered badly or lists only later,
updates that fail once or whose replies never come, a run stopped or killed
midway, two runs on one commit at once, a second push whose build fails
before it reports, and GitHub echoing a token in its errors."""
import contextlib
import email.utils
import json
import os
import signal
import subprocess
import time

import pytest

from fakes.cloud_service import CloudService
from fakes.github_api import BOT_LOGIN, SECONDARY_RATE_LIMIT, GithubApi
from fakes.log_shipping import LogShipping
from support import write_files
from test_ci_cancel import SLOW_MODEL, postgres_cancel, shop, start_slim_ci, wait_until_busy  # noqa: F401
from test_ci_github import CLOUD_TOKEN, LOG_TOKEN, ORG, PullRequestJob, make_bot, step_class

import velloquin.cli.ci.github_bot as github_bot
from velloquin.cli.ci.github_bot import HEADER
from velloquin.cli.ci.github_models import GithubCheckConclusion
from velloquin.cloud.api import MAX_QUOTED_REPLY

KEY = ("acme-co", "dbt.models", 7)
# What a run may wait for GitHub in all: a minute or two.
MOST_WAITED = 120


@pytest.fixture
def api():
    with GithubApi(page_size=2) as server:
        server.add_pull_request(*KEY)
        yield server


@pytest.fixture(autouse=True)
def no_throttle(monkeypatch):
    """PyGithub spaces its writes a second apart; the tests do not wait."""
    import github.Requester

    monkeypatch.setattr(github.Requester.Requester, "_Requester__deferRequest", lambda self, verb: None)


@pytest.fixture
def waits(monkeypatch):
    """The waits asked of time.sleep, noted instead of slept."""
    asked = []
    monkeypatch.setattr(time, "sleep", lambda seconds: asked.append(seconds))
    return asked


def states(api):
    return [(r["name"], r["status"], r["conclusion"]) for r in api.check_runs.values()]


def bot_comments(api):
    return [body for login, body in api.comment_bodies(*KEY) if login == BOT_LOGIN]


def commenting(self, create_comment):
    self.on_start()
    create_comment("results")
    self.on_success()


def done(self):
    self.on_start()
    self.on_complete(GithubCheckConclusion.SKIPPED)


# ---------------------------------------------------------------------------
# Rate limits


IN_AN_HOUR = {"Retry-After": "3600"}


@pytest.mark.parametrize("method, path, status, payload, headers", [
    ("POST", r".*/issues/7/comments", 403, SECONDARY_RATE_LIMIT, IN_AN_HOUR),
    ("POST", r".*/issues/7/comments", 403, SECONDARY_RATE_LIMIT, {}),
    ("POST", r".*/issues/7/comments", 503, {"message": "Service Unavailable"}, IN_AN_HOUR),
    ("POST", r".*/issues/7/comments", 429, {"message": "Too Many Requests"}, IN_AN_HOUR),
    ("PATCH", r".*/check-runs/\d+", 403, {"message": "API rate limit exceeded for installation ID 1."},
     {"X-RateLimit-Remaining": "0", "X-RateLimit-Reset": str(int(time.time()) + 3600)}),
], ids=["secondary, retry after an hour", "secondary", "503 retry after an hour", "429", "primary"])
def test_a_rate_limited_run_waits_little_says_so_and_completes_its_checks(api, waits, method, path, status, payload,
                                                                          headers):
    # GitHub goes on refusing until the run has given up.
    api.misbehave(method, path, status, payload, headers, times=None)
    bot = make_bot(api, steps=[step_class("Slim", commenting), step_class("Later", done)])
    with pytest.raises(Exception, match="GitHub is rate limiting") as info:
        bot.run_steps(create_comment=bot.create_or_update_comment)
    assert sum(waits) <= MOST_WAITED, waits
    assert "wait" in str(info.value)
    if method == "POST":
        # The check runs are completed: the step that was cut short failed.
        assert states(api) == [("Slim", "completed", "failure"), ("Later", "completed", "cancelled")]
        assert bot_comments(api) == []


def test_waits_github_asks_for_are_kept_while_they_fit_the_runs_limit(api, waits):
    api.misbehave("PATCH", r".*/check-runs/\d+", 503, {"message": "Service Unavailable"}, {"Retry-After": "30"},
                  times=2)
    api.misbehave("POST", r".*/issues/7/comments", 403, SECONDARY_RATE_LIMIT, {"Retry-After": "40"}, times=1)
    bot = make_bot(api, steps=[step_class("Slim", commenting), step_class("Later", done)])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    assert sorted(w for w in waits if w >= 30) == [30, 30, 40]
    assert states(api) == [("Slim", "completed", "success"), ("Later", "completed", "skipped")]
    assert bot_comments(api) == [HEADER + "results"]


def http_date_in(seconds):
    return email.utils.formatdate(time.time() + seconds, usegmt=True)


# Retry-After is a number of seconds (ASCII digits) or an HTTP date; anything
# else says nothing, and the request is tried again as it would be without it:
# a 503 after a pause of a second, a rate limit's refusal after a minute.
@pytest.mark.parametrize("status, payload, headers, first_wait", [
    (503, {"message": "Service Unavailable"}, {"Retry-After": "7"}, 7),
    (503, {"message": "Service Unavailable"}, {"Retry-After": "\u00b2"}, 1),
    (503, {"message": "Service Unavailable"}, {"Retry-After": "-5"}, 1),
    (503, {"message": "Service Unavailable"}, {"Retry-After": "soon"}, 1),
    (503, {"message": "Service Unavailable"}, {"Retry-After": "1.5"}, 1),
    (503, {"message": "Service Unavailable"}, {"Retry-After": ""}, 1),
    (403, SECONDARY_RATE_LIMIT, {"Retry-After": "\u00b2"}, 60),
    (403, SECONDARY_RATE_LIMIT, {"Retry-After": "soon"}, 60),
], ids=["seconds", "superscript two", "negative", "a word", "a fraction", "empty", "rate limit, superscript two",
        "rate limit, a word"])
def test_a_retry_after_that_is_no_seconds_or_date_is_no_hint(api, waits, status, payload, headers, first_wait):
    api.misbehave("PATCH", r".*/check-runs/\d+", status, payload, headers)
    bot = make_bot(api, steps=[step_class("Slim", commenting)])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    assert states(api) == [("Slim", "completed", "success")]
    assert waits == [first_wait]


def test_a_retry_after_date_is_waited_until(api, waits):
    api.misbehave("PATCH", r".*/check-runs/\d+", 503, {"message": "Service Unavailable"},
                  {"Retry-After": http_date_in(30)})
    bot = make_bot(api, steps=[step_class("Slim", commenting)])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    [wait] = waits
    assert 25 <= wait <= 31


def test_a_run_gives_up_once_its_waits_add_up_to_the_limit(api, waits):
    # Each wait fits on its own; together they would not.
    api.misbehave("PATCH", r".*/check-runs/\d+", 503, {"message": "Service Unavailable"}, {"Retry-After": "50"},
                  times=None)
    bot = make_bot(api, steps=[step_class("Slim", commenting)])
    with pytest.raises(Exception, match="GitHub is rate limiting"):
        bot.run_steps(create_comment=bot.create_or_update_comment)
    assert 50 <= sum(waits) <= MOST_WAITED, waits


# ---------------------------------------------------------------------------
# Creates and updates that GitHub answers badly


@pytest.fixture
def short_timeout(monkeypatch):
    """The bot's client gives up on a reply after a second."""
    monkeypatch.setattr(github_bot, "GITHUB_TIMEOUT", 1, raising=False)


@pytest.mark.parametrize("path", [r"/repos/acme-co/dbt\.models/check-runs", r".*/issues/7/comments"],
                         ids=["check run", "comment"])
@pytest.mark.parametrize("how", ["made, then 502", "made, answered late", "502 before making it"])
def test_a_create_github_answered_badly_is_made_once(api, waits, short_timeout, path, how):
    if how == "made, then 502":
        api.misbehave("POST", path, 502, perform=True)
    elif how == "made, answered late":
        api.misbehave("POST", path, None, delay=3)
    else:
        api.misbehave("POST", path, 502)
    bot = make_bot(api, steps=[step_class("Slim", commenting), step_class("Later", done)])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    assert states(api) == [("Slim", "completed", "success"), ("Later", "completed", "skipped")]
    assert bot_comments(api) == [HEADER + "results"]


@pytest.fixture
def clock(api, monkeypatch):
    """Time that passes only when the bot waits (its waits noted in
    `clock.waits`, none slept) or a test lets it pass; our GitHub API's lists
    go by it."""
    class Clock:
        def __init__(self):
            self.now = time.monotonic()
            self.waits = []

        def sleep(self, seconds):
            self.waits.append(seconds)
            self.now += seconds

        def advance(self, seconds):
            self.now += seconds

    made = Clock()
    monkeypatch.setattr(time, "sleep", made.sleep)
    api.clock = lambda: made.now
    return made


@pytest.mark.parametrize("path", [r"/repos/acme-co/dbt\.models/check-runs", r".*/issues/7/comments"],
                         ids=["check run", "comment"])
@pytest.mark.parametrize("lag", [3, 12])
def test_a_create_github_made_but_lists_only_seconds_later_is_made_once(api, clock, path, lag):
    api.list_lag = lag
    api.misbehave("POST", path, 502, perform=True)
    bot = make_bot(api, steps=[step_class("Slim", commenting), step_class("Later", done)])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    assert states(api) == [("Slim", "completed", "success"), ("Later", "completed", "skipped")]
    assert bot_comments(api) == [HEADER + "results"]
    assert sum(clock.waits) <= MOST_WAITED


def latest_of_each_name(api):
    """What GitHub shows of the commit's checks: the newest check run of each name."""
    shown = {}
    for cid, run in sorted(api.check_runs.items()):
        shown[run["name"]] = (run["status"], run["conclusion"], run["output"]["summary"])
    return shown


def test_a_duplicate_made_while_github_lagged_is_completed_and_removed_once_it_shows(api, clock):
    # GitHub lists what it made only long after: the bot makes the check run
    # and the comment anew, and the first ones show up while the run goes on.
    api.list_lag = 100
    api.misbehave("POST", r"/repos/acme-co/dbt\.models/check-runs", 502, perform=True)
    api.misbehave("POST", r".*/issues/7/comments", 502, perform=True)

    def reporting(self, create_comment):
        self.on_start()
        self.update_github_check_output(title="Slim", summary="all good")
        create_comment("results")
        self.on_success()

    def slow(self):
        self.on_start()
        clock.advance(150)
        self.on_complete(GithubCheckConclusion.SKIPPED)

    bot = make_bot(api, steps=[step_class("Slim", reporting), step_class("Later", slow)])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    assert all(run["status"] == "completed" for run in api.check_runs.values()), states(api)
    assert latest_of_each_name(api) == {"Slim": ("completed", "success", "all good"),
                                        "Later": ("completed", "skipped", None)}
    assert bot_comments(api) == [HEADER + "results"]


def test_a_duplicate_comment_that_shows_only_after_the_run_goes_at_the_next(api, clock):
    api.list_lag = 1000
    api.misbehave("POST", r".*/issues/7/comments", 502, perform=True)
    make_bot(api).create_or_update_comment("Run succeeded")
    assert bot_comments(api) == [HEADER + "Run succeeded"] * 2
    clock.advance(2000)
    # The next push: one comment, saying what the new run says.
    make_bot(api).create_or_update_comment("Run failed")
    assert bot_comments(api) == [HEADER + "Run failed"]


# A try whose reply never comes costs the run the client's whole time-out: it
# counts toward the run's limit as a wait does.
def test_time_lost_to_replies_that_never_come_counts_toward_the_runs_limit(api, waits, short_timeout, monkeypatch):
    monkeypatch.setattr(github_bot, "GITHUB_WAIT_LIMIT", 10)
    # GitHub makes each update, but its reply comes after the client gave up.
    fault = api.misbehave("PATCH", r".*/check-runs/\d+", None, delay=3, times=None)
    bot = make_bot(api, steps=[step_class("Slim", commenting), step_class("Later", done)])
    with pytest.raises(Exception):
        bot.run_steps(create_comment=bot.create_or_update_comment)
    timed_out = fault.hits * github_bot.GITHUB_TIMEOUT
    # Past the limit, the run tries once more to complete each check run.
    assert sum(waits) + timed_out <= github_bot.GITHUB_WAIT_LIMIT + github_bot.GITHUB_TIMEOUT * (1 + 2), (
        waits, fault.hits)


@pytest.mark.parametrize("how", ["502", "made, then 502", "504", "answered late"])
def test_a_check_run_update_that_fails_once_is_made_again(api, waits, short_timeout, how):
    if how == "answered late":
        api.misbehave("PATCH", r".*/check-runs/\d+", None, delay=3)
    else:
        api.misbehave("PATCH", r".*/check-runs/\d+", int(how.split()[-1]), perform=how.startswith("made"))
    bot = make_bot(api, steps=[step_class("Slim", commenting), step_class("Later", done)])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    assert states(api) == [("Slim", "completed", "success"), ("Later", "completed", "skipped")]


def test_an_update_github_keeps_failing_fails_the_step_after_a_few_tries(api, waits):
    fault = api.misbehave("PATCH", r".*/check-runs/\d+", 502, times=None)
    bot = make_bot(api, steps=[step_class("Slim", commenting)])
    with pytest.raises(Exception, match="502"):
        bot.run_steps(create_comment=bot.create_or_update_comment)
    assert 2 <= fault.hits <= 10 and sum(waits) <= MOST_WAITED


# ---------------------------------------------------------------------------
# Stops and kills


def test_a_stop_cancels_only_the_check_runs_that_had_not_concluded(api):
    def stopped(self):
        self.on_start()
        raise KeyboardInterrupt()

    bot = make_bot(api, steps=[step_class("Slim", commenting), step_class("Breaking", done),
                               step_class("Cost", stopped), step_class("Never", done)])
    with pytest.raises(KeyboardInterrupt):
        bot.run_steps(create_comment=bot.create_or_update_comment)
    assert states(api) == [("Slim", "completed", "success"), ("Breaking", "completed", "skipped"),
                           ("Cost", "completed", "cancelled"), ("Never", "completed", "cancelled")]


def in_actions_run(monkeypatch, run_id, attempt=1):
    """Bots made from here on run in attempt `attempt` of the Actions run `run_id`."""
    monkeypatch.setenv("GITHUB_RUN_ID", str(run_id))
    monkeypatch.setenv("GITHUB_RUN_ATTEMPT", str(attempt))


@pytest.mark.parametrize("same_head", [True, False], ids=["same head commit", "a later push"])
def test_a_run_completes_the_check_runs_a_dead_run_left_on_its_commit(api, waits, monkeypatch, same_head):
    # A run that could not complete its check runs (GitHub refused every
    # update): they stay queued or in progress, as a killed run leaves them.
    def failing(self):
        raise RuntimeError("cut short")

    in_actions_run(monkeypatch, 501)
    api.add_actions_run("acme-co", "dbt.models", 501)
    dead = make_bot(api, steps=[step_class("Slim", failing), step_class("Later", done)])
    api.fail[("PATCH", r".*/check-runs/\d+")] = (500, {"message": "down"})
    with pytest.raises(RuntimeError):
        dead.run_steps()
    del api.fail[("PATCH", r".*/check-runs/\d+")]
    api.end_actions_run("acme-co", "dbt.models", 501)
    first_head = api.pulls[KEY].head_sha
    # An Actions job of the same name, and another check of the bot's that
    # the next run does not open: neither is the next run's to complete.
    job = api.add_check_run("acme-co", "dbt.models", "Slim", first_head, status="in_progress", external_id="job-1")
    in_actions_run(monkeypatch, 502)
    api.add_actions_run("acme-co", "dbt.models", 502, status="completed", conclusion="cancelled")
    other = make_bot(api, steps=[step_class("Other", failing)])
    api.fail[("PATCH", r".*/check-runs/\d+")] = (500, {"message": "down"})
    with pytest.raises(RuntimeError):
        other.run_steps()
    del api.fail[("PATCH", r".*/check-runs/\d+")]
    left = {cid for cid, r in api.check_runs.items() if r["status"] != "completed"} - {job}
    assert len(left) == 3

    if not same_head:
        api.pulls[KEY].head_sha = "f" * 40
    in_actions_run(monkeypatch, 503)
    api.add_actions_run("acme-co", "dbt.models", 503)
    bot = make_bot(api, steps=[step_class("Slim", lambda self: self.on_success()), step_class("Later", done)])
    bot.run_steps()
    runs = api.check_runs
    assert runs[job]["status"] == "in_progress"
    assert [runs[c]["status"] for c in left if runs[c]["name"] == "Other"] == ["queued"]
    for cid in left:
        if runs[cid]["name"] != "Other":
            assert (runs[cid]["status"], runs[cid]["conclusion"]) == (
                ("completed", "cancelled") if same_head else ("queued", None))
    new = [(r["name"], r["status"], r["conclusion"]) for c, r in runs.items() if c > max(left | {job})]
    assert new == [("Slim", "completed", "success"), ("Later", "completed", "skipped")]


@pytest.mark.parametrize("opener, ended", [
    ("ended Actions run", True),
    ("ended attempt of a run re-run since", True),
    ("live Actions run", False),
    ("live attempt of a re-run", False),
    ("no Actions run", False),
    ("Actions run GitHub does not show", False),
])
def test_check_runs_of_another_run_are_completed_only_once_it_is_proven_ended(api, waits, monkeypatch, opener,
                                                                             ended):
    # A run left its check run in progress; the Actions run that opened it is
    # named in its external id, and GitHub's Actions API tells whether it ended.
    attempt = 2 if opener == "live attempt of a re-run" else 1
    if opener == "no Actions run":
        monkeypatch.delenv("GITHUB_RUN_ID", raising=False)
        monkeypatch.delenv("GITHUB_RUN_ATTEMPT", raising=False)
    else:
        in_actions_run(monkeypatch, 601, attempt)
    if opener != "Actions run GitHub does not show" and opener != "no Actions run":
        api.add_actions_run("acme-co", "dbt.models", 601, attempt=1,
                            status="completed" if opener != "live Actions run" else "in_progress",
                            conclusion="cancelled" if opener != "live Actions run" else None)
        if opener in ("ended attempt of a run re-run since", "live attempt of a re-run"):
            api.add_actions_run("acme-co", "dbt.models", 601, attempt=2)
    make_bot(api, steps=[step_class("Slim", lambda self: self.on_start())]).run_steps()
    [left] = api.check_runs

    in_actions_run(monkeypatch, 602)
    api.add_actions_run("acme-co", "dbt.models", 602)
    make_bot(api, steps=[step_class("Slim", lambda self: self.on_success())]).run_steps()
    run = api.check_runs[left]
    assert (run["status"], run["conclusion"]) == (("completed", "cancelled") if ended else ("in_progress", None))


def refused(them, run, reply):
    """What a run says of check runs whose opener GitHub does not show it."""
    return (f"Left open {them} that the Actions run {run} (attempt 1) opened: GitHub does not show this job's token "
            f"that run ({reply}), so whether it ended cannot be told. The token needs `actions: read` (in the "
            f"workflow's `permissions:`) for a run to complete {'it' if 'runs' not in them else 'them'}.")


@pytest.mark.parametrize("opener, told", [
    # A token that may not read Actions cannot tell a live run either.
    ("Actions API refuses 403",
     [refused('the check runs "Slim" and "Later"', 601, "403 Resource not accessible by integration"),
      refused('the check run "Slim"', 603, "403 Resource not accessible by integration")]),
    ("Actions API refuses 404",
     [refused('the check runs "Slim" and "Later"', 601, "404 Not Found"),
      refused('the check run "Slim"', 603, "404 Not Found")]),
    ("run outside Actions",
     ['Left open the check runs "Slim" and "Later" that a run outside GitHub Actions opened: with no Actions run to '
      "ask about, whether it ended cannot be told."]),
    ("live Actions run", []),
    ("ended Actions run", []),
])
def test_check_runs_left_open_for_a_run_whose_end_cannot_be_told_are_named(api, waits, monkeypatch, caplog, opener,
                                                                          told):
    # An earlier run left its first check run in progress and its second
    # queued; another run, still going, has its own in progress.
    if opener == "run outside Actions":
        monkeypatch.delenv("GITHUB_RUN_ID", raising=False)
        monkeypatch.delenv("GITHUB_RUN_ATTEMPT", raising=False)
    else:
        in_actions_run(monkeypatch, 601)
        ended = opener == "ended Actions run"
        api.add_actions_run("acme-co", "dbt.models", 601, status="completed" if ended else "in_progress",
                            conclusion="cancelled" if ended else None)
    make_bot(api, steps=[step_class("Slim", lambda self: self.on_start()),
                         step_class("Later", lambda self: None)]).run_steps()
    in_actions_run(monkeypatch, 603)
    api.add_actions_run("acme-co", "dbt.models", 603)
    make_bot(api, steps=[step_class("Slim", lambda self: self.on_start())]).run_steps()
    left = dict(api.check_runs)
    if opener.startswith("Actions API refuses"):
        api.refuse_actions(int(opener[-3:]))

    def reporting(self):
        self.on_start()
        self.update_github_check_output(title="Slim", summary="report")
        self.on_success()

    in_actions_run(monkeypatch, 602)
    api.add_actions_run("acme-co", "dbt.models", 602)
    api.requests.clear()
    caplog.clear()
    bot = make_bot(api, steps=[step_class("Slim", reporting), step_class("Later", done)])
    bot.run_steps()

    # What the earlier runs left stays as it is, unless its run ended.
    for cid, (name, status) in zip(left, [("Slim", "in_progress"), ("Later", "queued"), ("Slim", "in_progress")]):
        run = api.check_runs[cid]
        gone = opener == "ended Actions run" and cid != max(left)
        assert (run["name"], run["status"], run["conclusion"]) == (
            (name, "completed", "cancelled") if gone else (name, status, None))
    new = [api.check_runs[cid] for cid in api.check_runs if cid not in left]
    assert [(r["name"], r["status"], r["conclusion"]) for r in new] == [("Slim", "completed", "success"),
                                                                         ("Later", "completed", "skipped")]
    # The new run's first check run and its log name what it left open and
    # why; a live run's check runs are never among them. The word goes with
    # the step's own output: no request is added for it.
    slim = new[0]
    expected = "report" + ("\n\n> [!Warning]\n" + "".join(f"> - {line}\n" for line in told) if told else "")
    assert slim["output"]["summary"] == expected and bot.queued_ci_steps[0].summary == "report"
    assert len(slim["edits"]) == 3
    said = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert [m for m in said if "Left open" in m] == told and not any("Could not tell" in m for m in said)
    # GitHub is asked once about each run.
    asked = [r.path for r in api.requests if "/actions/" in r.path]
    assert len(asked) == len(set(asked))
    assert {path.split("/")[6] for path in asked} == ({"603"} if opener == "run outside Actions" else {"601", "603"})


def test_two_live_runs_on_one_commit_leave_each_others_check_runs_alone(api, waits, monkeypatch):
    """Two runs on one head commit that share no lock (two pull requests with
    one head, or a warehouse without locks): the second runs whole while the
    first is in its first check."""
    def overlapping(self, create_comment):
        self.on_start()
        second.run_steps(create_comment=second.create_or_update_comment)
        create_comment("results")
        self.on_success()

    in_actions_run(monkeypatch, 701)
    api.add_actions_run("acme-co", "dbt.models", 701)
    first = make_bot(api, steps=[step_class("Slim", overlapping), step_class("Later", done)])
    in_actions_run(monkeypatch, 702)
    api.add_actions_run("acme-co", "dbt.models", 702)
    second = make_bot(api, steps=[step_class("Slim", commenting), step_class("Later", done)])
    first.run_steps(create_comment=first.create_or_update_comment)
    assert states(api) == [("Slim", "completed", "success"), ("Later", "completed", "skipped")] * 2
    assert all(edit.get("conclusion") != "cancelled" for run in api.check_runs.values() for edit in run["edits"])


# ---------------------------------------------------------------------------
# The `ci` command


@pytest.fixture
def job(tmp_path, api):
    with CloudService(tokens={CLOUD_TOKEN: ORG}) as service:
        yield PullRequestJob(tmp_path, api, service)


def start(job, **env):
    argv, options = job.command(**env)
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)


@contextlib.contextmanager
def ended_at_last(proc):
    """`proc`, killed on the way out if it still runs."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def wait_for(path, proc, limit=600):
    deadline = time.monotonic() + limit
    while not path.exists():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the run never reached its wait"
        time.sleep(0.2)


def test_ci_rate_limited_on_its_comment_fails_soon_and_says_why(job):
    job.api.misbehave("POST", r".*/issues/7/comments", 403, SECONDARY_RATE_LIMIT, IN_AN_HOUR, times=None)
    with ended_at_last(start(job)) as proc:
        out, err = proc.communicate(timeout=600)
    assert proc.returncode == 1, out[-3000:] + err[-3000:]
    assert "CI Failed: GitHub is rate limiting" in out
    assert "(a wait of 3600" not in err
    assert job.check_runs() == [("Slim CI", "completed", "failure"), ("Breaking Changes", "completed", "cancelled"),
                                ("Cost Optimization", "completed", "cancelled")]


@pytest.mark.parametrize("stop", ["SIGTERM", "SIGINT"])
def test_ci_stopped_in_a_later_check_keeps_the_results_already_reported(job, tmp_path, stop):
    marker = tmp_path / "waiting"
    with ended_at_last(start(job, CI_TEST_REAL_WAIT=f"cost_optimization:{marker}")) as proc:
        wait_for(marker, proc)
        proc.send_signal(getattr(signal, stop))
        out, err = proc.communicate(timeout=300)
    assert proc.returncode == 128 + getattr(signal, stop), out[-3000:] + err[-3000:]
    assert job.check_runs() == [("Slim CI", "completed", "success"), ("Breaking Changes", "completed", "skipped"),
                                ("Cost Optimization", "completed", "cancelled")]


@pytest.mark.parametrize("actions", ["readable", "refused"])
def test_ci_after_a_killed_run_completes_what_the_killed_run_left(job, tmp_path, actions):
    marker = tmp_path / "waiting"
    job.api.add_actions_run("acme-co", "dbt.models", 801)
    with ended_at_last(start(job, CI_TEST_REAL_WAIT=f"cost_optimization:{marker}", GITHUB_RUN_ID="801",
                             GITHUB_RUN_ATTEMPT="1")) as proc:
        wait_for(marker, proc)
        proc.kill()
        proc.communicate(timeout=60)
    assert job.check_runs() == [("Slim CI", "completed", "success"), ("Breaking Changes", "completed", "skipped"),
                                ("Cost Optimization", "in_progress", None)]
    # GitHub ends the Actions run of the killed job; the next job's token may
    # not read Actions, where its workflow's `permissions:` leave that out.
    job.api.end_actions_run("acme-co", "dbt.models", 801)
    job.api.add_actions_run("acme-co", "dbt.models", 802)
    if actions == "refused":
        job.api.refuse_actions(403)
    proc = job.run(GITHUB_RUN_ID="802", GITHUB_RUN_ATTEMPT="1")
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert job.check_runs() == [("Slim CI", "completed", "success"), ("Breaking Changes", "completed", "skipped"),
                                ("Cost Optimization", "completed" if actions == "readable" else "in_progress",
                                 "cancelled" if actions == "readable" else None),
                                ("Slim CI", "completed", "success"), ("Breaking Changes", "completed", "skipped"),
                                ("Cost Optimization", "completed", "skipped")]
    # The new run's Slim CI check run and its log say what it left open, and why.
    said = refused('the check run "Cost Optimization"', 801, "403 Resource not accessible by integration")
    slim = list(job.api.check_runs.values())[3]
    assert slim["output"]["summary"].startswith("> [!Note]\n> - Run succeeded")
    if actions == "refused":
        assert slim["output"]["summary"].endswith("\n\n> [!Warning]\n> - " + said + "\n")
        assert said in proc.stdout
    else:
        assert "[!Warning]" not in slim["output"]["summary"] and "Left open" not in proc.stdout


def test_ci_stopped_while_github_makes_a_check_run_leaves_none_open(job):
    # GitHub makes the check run but its reply has not come when the stop does.
    job.api.misbehave("POST", r".*/check-runs", None, delay=120)
    with ended_at_last(start(job)) as proc:
        deadline = time.monotonic() + 600
        while not job.api.check_runs:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the run never opened a check run"
            time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=300)
    assert proc.returncode == 128 + signal.SIGTERM, out[-3000:] + err[-3000:]
    assert job.check_runs() == [("Slim CI", "completed", "cancelled")]


@pytest.mark.parametrize("secret", ["GitHub token", "cloud token", "log token"])
@pytest.mark.parametrize("method, path, status", [
    ("POST", r".*/issues/7/comments", 422),
    ("PATCH", r".*/check-runs/\d+", 502),
    ("GET", r".*/pulls/7", 401),
], ids=["422 on the comment", "502 on an update", "401 on the pull request"])
def test_ci_shows_no_part_of_a_token_github_echoes_where_a_quote_is_cut(job, secret, method, path, status):
    token = {"GitHub token": job.api.token, "cloud token": CLOUD_TOKEN, "log token": LOG_TOKEN}[secret]
    # GitHub's message fills what a record quotes of it but for the token's
    # last character.
    job.api.misbehave(method, path, status, {"message": "x" * (MAX_QUOTED_REPLY - len(token) + 1) + token},
                      times=None)
    with LogShipping() as shipping:
        proc = job.run(VELLOQUIN_LOGTAIL_SOURCE_TOKEN=LOG_TOKEN, VELLOQUIN_LOGTAIL_HOST=shipping.url)
    assert proc.returncode == 1, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "x" * 40 + "***" in proc.stdout and "x" * 40 + "***" in proc.stderr
    shipped = json.dumps([frame["message"] for frame in shipping.frames])
    assert "CI Failed: " in shipped and "x" * 40 + "***" in shipped
    shown = {"stdout": proc.stdout, "stderr": proc.stderr,
             "check runs": json.dumps([r["output"] for r in job.api.check_runs.values()]),
             "comments": json.dumps(job.api.comment_bodies(*KEY)), "shipped logs": json.dumps(shipping.frames)}
    for where, text in shown.items():
        assert token[:6] not in text, where


def test_slim_ci_after_a_killed_run_removes_the_profiles_copy_it_left(shop, tmp_path):  # noqa: F811
    wh, main_target, pr = shop
    schema = f"velloquin_ci_{wh.tag}"
    wh.made += [schema, schema + "_marts"]
    write_files(pr, {"models/slow.sql": SLOW_MODEL % 302})
    private = tmp_path / "tmp"
    private.mkdir()
    with ended_at_last(start_slim_ci(main_target, pr, schema, TMPDIR=str(private))) as proc:
        wait_until_busy(proc, schema, 302)
        proc.kill()
        proc.communicate(timeout=60)
    postgres_cancel(schema)
    [left] = private.glob("velloquin-profiles-*")
    assert "password" in (left / "profiles.yml").read_text(encoding="utf-8")
    # A while later, the next run in the same temporary directory.
    an_hour_ago = time.time() - 3600
    for path in (left / "profiles.yml", left):
        os.utime(path, (an_hour_ago, an_hour_ago))
    write_files(pr, {"models/slow.sql": SLOW_MODEL % 0})
    proc = start_slim_ci(main_target, pr, schema, TMPDIR=str(private))
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, err[-3000:]
    assert list(private.glob("velloquin-profiles-*")) == []


def test_ci_whose_later_build_fails_before_reporting_does_not_keep_claiming_success(job):
    proc = job.run()
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    [comment] = bot_comments(job.api)
    assert "Run succeeded" in comment
    # The next push breaks the project's YAML: nothing is built or reported.
    (job.checkout / "models" / "schema.yml").write_text("version: 2\nmodels:\n  - name: [total\n", encoding="utf-8")
    proc = job.run()
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert job.check_runs()[3] == ("Slim CI", "completed", "failure")
    [comment] = bot_comments(job.api)
    assert "Run succeeded" not in comment
    assert comment.startswith(HEADER + "Slim CI Results:\n> [!Warning]\n> - Run failed")


@pytest.mark.parametrize("where", ["build", "comment"])
def test_a_slim_ci_step_that_errs_says_the_run_failed_once(monkeypatch, where):
    from types import SimpleNamespace

    import velloquin.cli.ci.steps.slim_ci as step_module
    from velloquin.cli.ci.steps.slim_ci import SlimCICheck

    class CheckRun:
        def edit(self, **kwargs):
            pass

    results = {"results": [], "elapsed_time": 1.0, "metadata": {}, "args": {}}
    after = SimpleNamespace(get_run_results=lambda: results, run_results=results)
    if where == "build":
        def build(*a, **k):
            raise RuntimeError("dbt exploded")
    else:
        def build(*a, **k):
            return "built", "", True
    monkeypatch.setattr(step_module, "run_slim_ci", build)
    monkeypatch.setattr(step_module, "get_slim_ci_summary", lambda *a, **k: "the report")
    comments = []

    def comment(text):
        comments.append(text)
        if where == "comment":
            raise RuntimeError("GitHub said no")

    step = SlimCICheck()
    step.register_check_run(CheckRun())
    with pytest.raises(RuntimeError):
        step.run(transition=SimpleNamespace(after=after), ci_schema="s", retry=False, create_comment=comment)
    if where == "build":
        # An earlier run's report must not stand for this run.
        assert comments == ["Slim CI Results:\n> [!Warning]\n> - Run failed before it reported any result\n\n"
                            "```dbt exploded```"]
    else:
        # The comment that failed is not tried again.
        assert comments == ["Slim CI Results:\nthe report"]
