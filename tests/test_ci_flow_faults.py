"""The `ci` command on the bad days of the services around it: a cloud
service that is slow, drips or answers with huge bodies, an event that is no
pull request's, GitHub refusing the pull request, main's state that is not a
manifest, and two runs of one pull request at once. Each run is a real `ci`
process against the fakes of tests/fakes, as in test_ci_command.py, with the
cloud client's time limits made short where a case needs it
(tests/fakes/with_limits.py)."""
import copy
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import uuid
from pathlib import Path
from urllib.parse import quote, quote_plus

import pytest

from fakes.cloud_service import CloudService
from fakes.github_api import BOT_LOGIN, GithubApi
from fakes.log_shipping import LogShipping
from support import QUIET_DBT_ENV
from test_ci_command import ORG, RUNNER, TOKEN, Job, archive_of, lines_in_order

from velloquin.cli.ci.github_bot import HEADER
from velloquin.cloud.api import MAX_QUOTED_REPLY

WITH_LIMITS = Path(__file__).resolve().parent / "fakes" / "with_limits.py"


class LimitedJob(Job):
    """A CI job whose cloud client uses the time limits `limits` (module
    settings of velloquin.cloud.api)."""

    limits = {}

    def command(self, **env):
        argv, full_env = super().command(**env)
        if self.limits:
            argv = [argv[0], str(WITH_LIMITS), *argv[1:]]
            full_env["VELLOQUIN_TEST_LIMITS"] = json.dumps(self.limits)
        return argv, full_env


@pytest.fixture
def services():
    with GithubApi(page_size=2) as api, CloudService(tokens={TOKEN: ORG}) as service:
        yield api, service


def bot_comments(job):
    return [body for login, body in job.api.comment_bodies(*job.key) if login == BOT_LOGIN]


# ---------------------------------------------------------------------------
# A slow cloud service

def test_a_slow_workflow_run_record_is_logged_and_the_run_goes_on(tmp_path, services):
    job = LimitedJob("duckdb", tmp_path, *services)
    job.limits = {"WORKFLOW_RUN_TIMEOUT": [2, 0.5]}
    job.service.reply("workflow_run", 201, "{}", delay=4, times=1)
    proc = job.run()
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    first, second = proc.stdout.splitlines()[:2]
    assert first.startswith("Could not create the CI_JOB workflow run: "
                            "The Velloquin Cloud service did not answer in time (POST ")
    assert second == "Failed to create CI workflow run"
    lines_in_order(proc.stdout, ["setting up dbt...", "Running CI Checks...", "CI Checks Done"])
    assert job.check_runs()[0] == ("Slim CI", "completed", "success")
    job.assert_no_secret_anywhere(proc)


def test_a_download_that_makes_no_progress_ends_the_run_naming_it(tmp_path, services):
    job = LimitedJob("duckdb", tmp_path, *services)
    job.limits = {"STALL_TIMEOUT": 1}
    archive = job.service.archives["main-1"][1]
    job.service.reply("latest", 200, archive, content_type="application/zip", stall_after=100, stall_for=20)
    proc = job.run()
    assert proc.returncode == 1
    assert (f"CI Failed: The Velloquin Cloud service made no progress for 1 s (GET {job.service.url}"
            f"/ci/job/artifacts/latest?token=***&org_id={ORG}): the archive stopped arriving after 100 bytes"
            in proc.stdout.splitlines())
    assert "setting up dbt..." not in proc.stdout and job.api.check_runs == {}


@pytest.mark.parametrize("trickle, limits, failure", [
    # The headers a byte every 0.2 s, each within the read limit, then the archive.
    (dict(drip=(1, 0.2), drip_from="headers"), {"REQUEST_TIMEOUT": [2, 1]},
     "did not answer in time ({latest}): the reply's headers had not all come 3 s after the request began"),
    # The archive a byte every 0.05 s, for 20 s.
    (dict(drip=(1, 0.05), stall_after=400, stall_for=10), {"STALL_TIMEOUT": 1, "MIN_TRANSFER_RATE": 64},
     "moved <n> bytes in 1 s, fewer than the 64 a transfer must move ({latest}): "
     "the archive was arriving too slowly after <n> bytes"),
], ids=["the headers", "the archive"])
def test_a_download_that_trickles_in_ends_the_run_naming_it(tmp_path, services, trickle, limits, failure):
    job = LimitedJob("duckdb", tmp_path, *services)
    job.limits = limits
    archive = job.service.archives["main-1"][1]
    job.service.reply("latest", 200, archive, content_type="application/zip", **trickle)
    proc = job.run()
    assert proc.returncode == 1, proc.stdout[-3000:] + proc.stderr[-3000:]
    latest = f"GET {job.service.url}/ci/job/artifacts/latest?token=***&org_id={ORG}"
    expected = "CI Failed: The Velloquin Cloud service " + failure.format(latest=latest)
    assert any(re.fullmatch(re.escape(expected).replace("<n>", r"\d+"), line) for line in proc.stdout.splitlines()), \
        proc.stdout[-3000:]
    assert "setting up dbt..." not in proc.stdout and job.api.check_runs == {}


# ---------------------------------------------------------------------------
# Huge replies are quoted capped

def huge_download_error(job):
    job.service.reply("latest", 502, "<html>" + "bad gateway " * 450_000 + "</html>", content_type="text/html")
    return "CI Failed: Error downloading artifacts: <html>bad gateway"


def huge_github_error(job):
    job.api.fail[("POST", r".*/check-runs")] = (422, {"message": "unprocessable " * 400_000})
    return 'CI Failed: 422 {"message": "unprocessable unprocessable'


@pytest.mark.parametrize("misbehave", [huge_download_error, huge_github_error])
def test_a_huge_error_reply_is_quoted_capped_in_the_log(tmp_path, services, misbehave):
    """A 5 MB error body reaches the log (and the log service) as a quote of
    2000 characters that says how much was left out, once per record."""
    job = Job("duckdb", tmp_path, *services)
    failure = misbehave(job)
    proc = job.run()
    assert proc.returncode == 1
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("CI Failed: ")]
    assert line.startswith(failure) and len(line) < 2200
    assert re.search(r"\.\.\. \[\d+ more (bytes|characters) left out\]", line)
    assert len(proc.stdout) + len(proc.stderr) < 60_000


# ---------------------------------------------------------------------------
# Secrets in every form, at every cut: a reply that quotes a secret of the
# run (the cloud token, the GitHub token, the log-shipping token) in any form
# shows none of it, whole or cut off where the quote ends. The run fails at
# the download, before any dbt work.

# The middle byte of each is the first of the two of "é", where a reply cut
# in half stops.
CUT_SECRETS = {"cloud token": "cl0ud+T0kéo/en=acme", "GitHub token": "ghp_G1t+Héub/t0k=en",
               "log token": "L0gSh1p+té0k/en=src"}
SECRET_FORMS = {
    "as given": lambda s: s,
    "percent-encoded": lambda s: quote(s, safe=""),
    "percent-encoded in lower case": lambda s: re.sub(r"%[0-9A-F]{2}", lambda m: m[0].lower(), quote(s, safe="")),
    "form-encoded in lower case": lambda s: re.sub(r"%[0-9A-F]{2}", lambda m: m[0].lower(), quote_plus(s, safe="")),
    "in JSON": lambda s: json.dumps(s)[1:-1],
    "in JSON, escapes in upper case": lambda s: re.sub(r"\\u([0-9a-f]{4})", lambda m: "\\u" + m[1].upper(),
                                                       json.dumps(s)[1:-1]),
}


def quote_cut_at_the_cap(form):
    """The form whole, then again where the quote is capped."""
    before = "<p>" + form + "</p>" + "x" * (MAX_QUOTED_REPLY - 13)
    reply = dict(body=before + form + "y" * 5000)
    shown = "<p>***</p>" + "x" * (MAX_QUOTED_REPLY - 13) + "***"
    return reply, re.escape(shown) + r"\.\.\. \[\d+ more bytes left out\]"


def quote_cut_where_the_reply_stops(form):
    """The form whole, then again where the reply stops coming."""
    before = "<p>" + form + "</p>" + "x" * 90
    reply = dict(body=before + form + "y" * 5000,
                 stall_after=len(before.encode()) + len(form.encode()) // 2, stall_for=20)
    shown = "<p>***</p>" + "x" * 90 + "***"
    return reply, re.escape(shown + "... [the rest did not arrive within 1 s (GET ") + ".*"


QUOTE_CUTS = {"at the cap": quote_cut_at_the_cap, "where the reply stops": quote_cut_where_the_reply_stops}


@pytest.mark.parametrize("cut", QUOTE_CUTS)
@pytest.mark.parametrize("form", SECRET_FORMS)
@pytest.mark.parametrize("kind", CUT_SECRETS)
def test_a_quoted_reply_shows_no_part_of_any_secret_in_any_form(tmp_path, kind, form, cut):
    secret = CUT_SECRETS[kind]
    reply, shown = QUOTE_CUTS[cut](SECRET_FORMS[form](secret))
    with CloudService(tokens={CUT_SECRETS["cloud token"]: ORG}) as service, LogShipping() as shipping, \
            GithubApi(token=CUT_SECRETS["GitHub token"]) as api:
        service.reply("latest", 502, content_type="text/html; charset=utf-8", **reply)
        api.add_pull_request("acme-co", "dbt.models", 7)
        event = tmp_path / "event.json"
        event.write_text(json.dumps(api.pull_request_event("acme-co", "dbt.models", 7)), encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBT_", "VELLOQUIN_", "GITHUB_"))}
        env.update(QUIET_DBT_ENV, VELLOQUIN_CLOUD_API_URL=service.url, DBT_VERSION="1.9", DIALECT="duckdb",
                   GITHUB_API_URL=api.url, GITHUB_EVENT_PATH=str(event),
                   VELLOQUIN_LOGTAIL_SOURCE_TOKEN=CUT_SECRETS["log token"], VELLOQUIN_LOGTAIL_HOST=shipping.url,
                   VELLOQUIN_TEST_LIMITS=json.dumps({"STALL_TIMEOUT": 1}))
        proc = subprocess.run(
            [sys.executable, str(WITH_LIMITS), str(RUNNER), "ci", "--org-id", ORG,
             "--github-token", CUT_SECRETS["GitHub token"], "--token", CUT_SECRETS["cloud token"]],
            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1, proc.stdout[-3000:] + proc.stderr[-3000:]
    [failure] = [line for line in proc.stdout.splitlines() if line.startswith("CI Failed: ")]
    assert re.fullmatch("CI Failed: Error downloading artifacts: " + shown + re.escape(" (HTTP status 502)"),
                        failure), failure
    shipped = [frame["message"] for frame in shipping.frames]
    assert any(message.startswith(failure) for message in shipped), shipped   # the traceback follows it
    for where, text in {"stdout": proc.stdout, "stderr": proc.stderr, "shipped logs": json.dumps(shipping.frames)}.items():
        for each in CUT_SECRETS.values():
            assert each[:5] not in text, where


# ---------------------------------------------------------------------------
# Main's state that is no manifest

@pytest.mark.parametrize("origin, manifest", [("downloaded", "null"), ("ARTIFACTS_PATH", " [1, 2]\n"),
                                              ("downloaded", '"a manifest"')])
def test_a_main_manifest_that_is_no_json_object_is_refused_as_mains_state(tmp_path, services, origin, manifest):
    """Valid JSON, but no manifest: the run fails before any dbt work, saying
    it is main's state, as a truncated manifest fails; nothing reaches GitHub."""
    job = Job("duckdb", tmp_path, *services)
    state = tmp_path / "main-state"
    shutil.copytree(job.main_root / "target", state)
    (state / "manifest.json").write_text(manifest, encoding="utf-8")
    env = {}
    if origin == "downloaded":
        job.service.add_archive("main-2", archive_of(state), org=ORG)
    else:
        env["ARTIFACTS_PATH"] = str(state)
    proc = job.run(**env)
    assert proc.returncode == 1, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert (f"CI Failed: The main branch's artifacts ({origin}) hold a manifest.json that is not a JSON object: "
            in proc.stdout)
    assert "setting up dbt..." not in proc.stdout
    assert job.api.check_runs == {} and bot_comments(job) == []


# ---------------------------------------------------------------------------
# No pull request to report on: said at once, naming the file or the request

def push_event(job):
    job.event.write_text(json.dumps({"ref": "refs/heads/main", "before": "0" * 40, "commits": []}))
    return {"GITHUB_EVENT_NAME": "push"}, "The GitHub event (push) in {event} names no pull request: " \
                                          "Unable to determine pull request url"


def workflow_dispatch_event(job):
    job.event.write_text(json.dumps({"inputs": {}, "ref": "refs/heads/main", "workflow": ".github/ci.yml"}))
    return {"GITHUB_EVENT_NAME": "workflow_dispatch"}, "The GitHub event (workflow_dispatch) in {event} names " \
                                                       "no pull request: Unable to determine pull request url"


def comment_on_an_issue(job):
    job.event.write_text(json.dumps({"action": "created", "comment": {"body": "hi"}, "issue": {"number": 3}}))
    return {"GITHUB_EVENT_NAME": "issue_comment"}, "The GitHub event (issue_comment) in {event} names no pull " \
                                                   "request: Unable to determine pull request url: \"issue.pull_request\" is missing from the GitHub " \
                                                   "Actions event"


def binary_event_file(job):
    job.event.write_bytes(b"\xff\xfe\x00binary")
    return {}, "Cannot read the GitHub event file {event}: 'utf-8' codec can't decode byte 0xff in position 0: " \
               "invalid start byte"


def event_that_is_a_list(job):
    job.event.write_text("[]")
    return {}, "The GitHub event file {event} does not hold a JSON object"


def unknown_pull_request(job):
    job.api.fail[("GET", r".*/pulls/7")] = (404, {"message": "Not Found"})
    return {}, 'GitHub answered GET /repos/Acme-Co/shop.dbt/pulls/7 with 404: {"message": "Not Found"}'


def refused_token(job):
    job.api.accounts.clear()
    return {}, 'GitHub answered GET /repos/Acme-Co/shop.dbt/pulls/7 with 401: {"message": "Bad credentials"}'


@pytest.mark.parametrize("misstate", [push_event, workflow_dispatch_event, comment_on_an_issue, binary_event_file,
                                      event_that_is_a_list, unknown_pull_request, refused_token])
def test_a_run_without_a_pull_request_ends_before_any_dbt_work_saying_why(tmp_path, services, misstate):
    job = Job("duckdb", tmp_path, *services)
    env, reason = misstate(job)
    proc = job.run(**env)
    assert proc.returncode == 1, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "CI Failed: " + reason.replace("{event}", str(job.event)) in proc.stdout.splitlines()
    assert "setting up dbt..." not in proc.stdout
    # Nothing downloaded, nothing built, nothing written on GitHub.
    assert [r.route for r in job.service.requests] == ["workflow_run"]
    assert not (job.checkout / "velloquin-target").exists()
    assert job.api.check_runs == {} and [r for r in job.api.requests if r.method != "GET"] == []
    job.assert_no_secret_anywhere(proc)


# ---------------------------------------------------------------------------
# Two runs of one pull request at once

def test_two_runs_of_one_pull_request_at_once_both_succeed_one_after_the_other(tmp_path, services):
    """Two quick pushes: two jobs, each with its own checkout, start together
    and would build into, and drop, the same schema. The later waits for the
    first: both succeed, and there is one bot comment."""
    repo = f"shop-{uuid.uuid4().hex[:8]}"
    job = Job("postgres", tmp_path, *services, owner="acme", repo=repo, number=5)
    schema = f"velloquin_ci_acme_{repo.replace('-', '_')}_5"
    job.wh.made.append(schema)
    try:
        # Slow enough that the two builds would overlap.
        (job.checkout / "models" / "doubled.sql").write_text(
            "select n, n * 3 as d from {{ ref('raw_numbers') }} cross join (select pg_sleep(3)) as pause\n",
            encoding="utf-8")
        other = copy.copy(job)
        other.checkout = tmp_path / "checkout-2"
        shutil.copytree(job.checkout, other.checkout)

        runs = [each.start() for each in (job, other)]
        outputs = [run.communicate(timeout=900) for run in runs]
        for run, (out, err) in zip(runs, outputs):
            assert run.returncode == 0, out[-3000:] + err[-3000:]
            lines_in_order(out, ["Running CI Checks...", "CI Checks Done", "Deleting ci schema in database..."])
        slim = [(r["status"], r["conclusion"]) for r in job.api.check_runs.values() if r["name"] == "Slim CI"]
        assert slim == [("completed", "success")] * 2
        assert len(bot_comments(job)) == 1
        waited = [out for out, _ in outputs if f"is using schema {schema}; waiting for it to end..." in out]
        assert len(waited) == 1
        lines_in_order(waited[0], ["Hydrating dev environment...",
                                   f"Another CI run of this pull request is using schema {schema}; "
                                   "waiting for it to end...", "Running CI Checks..."])
        assert schema not in job.wh.schemas()
    finally:
        job.wh.drop_made()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("refusal", ["missing database", "closed port"])
def test_a_warehouse_refusing_the_connection_fails_the_check_and_says_so(tmp_path, services, refusal):
    """A push whose profile names a database that is not there (or a port no
    server listens on): the run fails before any result, and says so on the
    new commit and in the comment, in place of the last run's success."""
    repo = f"shop-{uuid.uuid4().hex[:8]}"
    job = Job("postgres", tmp_path, *services, owner="acme", repo=repo, number=5)
    try:
        proc = job.run()
        assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
        [comment] = bot_comments(job)
        assert "Run succeeded" in comment

        job.api.pulls[job.key].head_sha = "e" * 40
        profile = job.checkout / "profiles.yml"
        text = profile.read_text(encoding="utf-8")
        if refusal == "missing database":
            text = re.sub(r"dbname: .*", "dbname: no_such_database", text)
        else:
            text = re.sub(r"port: .*", f"port: {closed_port()}", text)
        profile.write_text(text, encoding="utf-8")
        proc = job.run()
        assert proc.returncode == 1, proc.stdout[-3000:] + proc.stderr[-3000:]
        new = [(r["name"], r["status"], r["conclusion"]) for r in job.api.check_runs.values()
               if r["head_sha"] == "e" * 40]
        assert new == [("Slim CI", "completed", "failure"), ("Breaking Changes", "completed", "cancelled"),
                       ("Cost Optimization", "completed", "cancelled")]
        [comment] = bot_comments(job)
        assert comment.startswith(HEADER + "Slim CI Results:\n> [!Warning]\n> - Run failed before it reported any "
                                           "result\n\n```")
        assert ("no_such_database" if refusal == "missing database" else "Connection refused") in comment
        assert "CI Failed: " in proc.stdout
    finally:
        job.wh.drop_made()
