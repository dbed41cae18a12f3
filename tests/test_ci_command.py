"""The `ci` command end to end, as a GitHub Actions job on a pull request runs
it: main's artifacts from the fake cloud service, a real dbt build of the
changed models in the pull request's schema (DuckDB and the PostgreSQL test
server), check runs and the bot's comment on our GitHub API, and the schema
dropped at the end. The command runs as `python -m velloquin ci ...` would,
with the dbt installer replaced and the placeholder checks' waits taken out
(tests/fakes/ci_without_waits.py)."""
import io
import json
import os
import re
import shutil
import subprocess
import sys
import uuid
import zipfile
from pathlib import Path

import pytest

from fakes.cloud_service import CloudService
from fakes.github_api import BOT_LOGIN, GithubApi
from support import QUIET_DBT_ENV, Warehouse, build_main_branch, write_numbers_project

from velloquin.cli.ci.github_bot import HEADER

RUNNER = Path(__file__).resolve().parent / "fakes" / "ci_without_waits.py"
TOKEN = "cloud-S3CRET-token"
ORG = "acme"
OWNER, REPO, NUMBER = "Acme-Co", "shop.dbt", 7
SCHEMA = "velloquin_ci_Acme_Co_shop_dbt_7"


def archive_of(directory):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for path in Path(directory).rglob("*"):
            if path.is_file():
                archive.write(path, path.relative_to(directory))
    return buffer.getvalue()


class Job:
    """One pull request's CI job: its checkout, our GitHub API and cloud
    service, and the warehouse that main was built into."""

    def __init__(self, dialect, tmp_path, api, service, owner=OWNER, repo=REPO, number=NUMBER):
        self.dialect = dialect
        self.api = api
        self.service = service
        self.wh = Warehouse(dialect, tmp_path)
        self.main_root = main_root = write_numbers_project(tmp_path / "main")
        self.wh.profile(main_root)
        build_main_branch(main_root)
        service.add_archive("main-1", archive_of(main_root / "target"), org=ORG)

        self.checkout = write_numbers_project(tmp_path / "checkout")
        self.wh.profile(self.checkout)
        (self.checkout / "models" / "doubled.sql").write_text(
            "select n, n * 3 as d from {{ ref('raw_numbers') }}\n", encoding="utf-8")
        self.event = tmp_path / "event.json"
        self.for_pull_request(owner, repo, number)

    def for_pull_request(self, owner, repo, number):
        """Later runs are of this pull request."""
        self.key = (owner, repo, number)
        if self.key not in self.api.pulls:
            self.api.add_pull_request(*self.key)
        self.event.write_text(json.dumps(self.api.pull_request_event(*self.key)), encoding="utf-8")

    def command(self, **env):
        """The `ci` command line of this job, and its environment."""
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("DBT_", "VELLOQUIN_", "GITHUB_", "ARTIFACTS_PATH", "DIALECT"))}
        full_env.update(QUIET_DBT_ENV)
        full_env.update({
            "VELLOQUIN_CLOUD_API_URL": self.service.url, "GITHUB_API_URL": self.api.url,
            "GITHUB_EVENT_PATH": str(self.event), "DBT_VERSION": "1.9", "DIALECT": self.dialect,
            # The downloaded artifacts come without a profile: dbt finds the job's.
            "DBT_PROFILES_DIR": str(self.checkout)})
        full_env.update(env)
        full_env = {k: v for k, v in full_env.items() if v is not None}  # None: not set at all
        argv = [sys.executable, str(RUNNER), "ci", "--org-id", ORG, "--github-token", self.api.token, "--token", TOKEN]
        return argv, full_env

    def run(self, **env):
        argv, full_env = self.command(**env)
        return subprocess.run(argv, cwd=self.checkout, env=full_env, capture_output=True, text=True, timeout=900,
                              stdin=subprocess.DEVNULL)

    def start(self, **env):
        argv, full_env = self.command(**env)
        return subprocess.Popen(argv, cwd=self.checkout, env=full_env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)

    def check_runs(self):
        return [(r["name"], r["status"], r["conclusion"]) for r in self.api.check_runs.values()]

    def assert_no_secret_anywhere(self, proc):
        texts = [proc.stdout, proc.stderr, json.dumps(self.api.comment_bodies(*self.key)),
                 json.dumps([r["output"] for r in self.api.check_runs.values()])]
        for secret in (self.api.token, TOKEN):
            for text in texts:
                assert secret not in text
            for path in self.checkout.rglob("*"):
                if path.is_file() and path.suffix != ".duckdb":
                    assert secret.encode() not in path.read_bytes(), path


@pytest.fixture
def services():
    with GithubApi(page_size=2) as api, CloudService(tokens={TOKEN: ORG}) as service:
        yield api, service


@pytest.fixture(params=["duckdb", "postgres"])
def job(request, tmp_path, services):
    made = Job(request.param, tmp_path, *services)
    made.wh.made.append(SCHEMA)
    yield made
    made.wh.drop_made()


def lines_in_order(text, expected):
    lines = text.splitlines()
    at = 0
    for line in expected:
        while at < len(lines) and lines[at] != line:
            at += 1
        assert at < len(lines), f"{line!r} missing or out of order in:\n{text}"
        at += 1


def test_ci_builds_reports_and_cleans_up(job):
    # Another account's comment that starts with the same header, and chatter
    # that pushes the bot's comment to a later page.
    job.api.add_comment(*job.key, HEADER + "not the bot's", login="someone")
    for i in range(3):
        job.api.add_comment(*job.key, f"comment {i}", login="someone")

    # First run: the CI schema is kept, so that what slim CI built can be seen.
    proc = job.run(VELLOQUIN_DELETE_CI_SCHEMA="False ")
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    lines_in_order(proc.stdout, ["setting up dbt...", "", "dbt-%s 1.9 is already installed" % job.dialect,
                                 "Hydrating dev environment...", "Running CI Checks...", "CI Checks Done"])
    assert "Deleting ci schema in database..." not in proc.stdout
    assert [r.path for r in job.service.requests] == ["/workflow/run", "/ci/job/artifacts/latest"]
    assert (job.checkout / "artifacts" / "root" / "target" / "manifest.json").exists()
    assert proc.stderr.count("(a wait of 5 s)") == 1 and proc.stderr.count("(a wait of 30 s)") == 1

    # Only the changed model and what depends on it, in the pull request's schema.
    assert job.wh.tables_in(SCHEMA) == ["doubled", "total"]
    assert job.wh.query(f'select total from "{SCHEMA}".total') == [(18,)]
    assert job.wh.query(f"select total from {job.wh.base}.total") == [(12,)]

    assert job.check_runs() == [("Slim CI", "completed", "success"),
                                ("Breaking Changes", "completed", "skipped"),
                                ("Cost Optimization", "completed", "skipped")]
    slim = next(iter(job.api.check_runs.values()))
    assert slim["head_sha"] == job.api.pulls[job.key].head_sha
    assert slim["output"]["title"] == "Slim CI"
    assert slim["output"]["summary"].startswith("> [!Note]\n> - Run succeeded in ")
    comments = job.api.comment_bodies(*job.key)
    assert comments[0] == ("someone", HEADER + "not the bot's")
    ours = [body for login, body in comments if login == BOT_LOGIN]
    assert ours == [HEADER + "Slim CI Results:\n" + slim["output"]["summary"]]
    job.assert_no_secret_anywhere(proc)
    results = json.loads((job.checkout / "velloquin-target" / "run_results.json").read_text(encoding="utf-8"))
    assert results["args"]["invocation_command"].endswith("--github-token *** --token ***")

    # Second run: the same comment is edited, and the schema is dropped.
    first_check_runs = len(job.api.check_runs)
    proc = job.run()
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    lines_in_order(proc.stdout, ["CI Checks Done", "Deleting ci schema in database..."])
    assert SCHEMA not in job.wh.schemas() and SCHEMA.lower() not in job.wh.schemas()
    assert len(job.api.check_runs) == 2 * first_check_runs
    comments = job.api.comment_bodies(*job.key)
    assert len(comments) == 5 and comments[0] == ("someone", HEADER + "not the bot's")
    assert len([1 for login, _ in comments if login == BOT_LOGIN]) == 1
    job.assert_no_secret_anywhere(proc)


def test_ci_with_a_failing_build_reports_failure_and_goes_on(tmp_path, services):
    job = Job("duckdb", tmp_path, *services)
    (job.checkout / "models" / "total.sql").write_text(
        "select sum(d) as total from {{ ref('doubled') }} where no_such_column > 0\n", encoding="utf-8")
    proc = job.run()
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert job.check_runs() == [("Slim CI", "completed", "failure"),
                                ("Breaking Changes", "completed", "skipped"),
                                ("Cost Optimization", "completed", "skipped")]
    slim = next(iter(job.api.check_runs.values()))
    assert slim["output"]["title"] == "Slim CI failed"
    assert slim["output"]["summary"].startswith("```") and "no_such_column" in slim["output"]["summary"]
    (_, comment), = [c for c in job.api.comment_bodies(*job.key) if c[0] == BOT_LOGIN]
    assert comment.startswith(HEADER + "Slim CI Results:\n> [!Warning]\n> - Run failed in ")
    assert SCHEMA.lower() not in {s.lower() for s in job.wh.schemas()}


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
@pytest.mark.parametrize("owner, repo", [("acme", "x; drop schema main cascade; --"),
                                         ("acme", "{{ env_var('HOME') }}")])
def test_ci_refuses_a_hostile_pull_request_before_any_sql(tmp_path, services, dialect, owner, repo):
    job = Job(dialect, tmp_path, *services, owner=owner, repo=repo)
    try:
        schemas = {s for s in job.wh.schemas() if s.startswith(("velloquin_ci", "Velloquin"))}
        profile = (job.checkout / "profiles.yml").read_bytes()
        proc = job.run()
        assert proc.returncode == 1
        assert "CI Failed: Invalid schema name" in proc.stdout
        assert "CI Checks Done" not in proc.stdout
        assert job.api.check_runs == {} and job.api.comment_bodies(*job.key) == []
        assert not (job.checkout / "velloquin-target" / "run_results.json").exists()
        assert (job.checkout / "profiles.yml").read_bytes() == profile
        # No schema named after the hostile text (other tests on the server may
        # make plain CI schemas meanwhile).
        made = {s for s in job.wh.schemas() if s.startswith(("velloquin_ci", "Velloquin"))} - schemas
        assert not [s for s in made if not re.fullmatch(r"\w+", s)]
        assert job.wh.tables_in(job.wh.base) == ["doubled", "raw_numbers", "total", "untouched"]
    finally:
        job.wh.drop_made()


@pytest.mark.parametrize("name, value", [("DBT_VERSION", ""), ("DBT_VERSION", None), ("DIALECT", None),
                                         ("GITHUB_API_URL", None), ("GITHUB_API_URL", "")])
def test_ci_failure_before_the_checks_is_logged_and_raised(tmp_path, services, name, value):
    """A setting the run needs, empty or not set at all, ends it before dbt runs."""
    job = Job("duckdb", tmp_path, *services)
    proc = job.run(**{name: value})
    assert proc.returncode == 1
    lines_in_order(proc.stdout, [f"{name} environment variable not set",
                                 f"CI Failed: {name} environment variable not set"])
    assert "setting up dbt..." not in proc.stdout
    assert job.api.requests == []
    job.assert_no_secret_anywhere(proc)


def test_ci_with_local_artifacts_hydrates_them_and_survives_a_refused_workflow_run(tmp_path, services):
    job = Job("duckdb", tmp_path, *services)
    job.service.reply("workflow_run", 500, "down")
    main_log = job.main_root / "logs" / "dbt.log"
    logged_before = main_log.read_text(encoding="utf-8")
    proc = job.run(ARTIFACTS_PATH=str(job.main_root / "target"))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    lines_in_order(proc.stdout, ["Failed to create CI workflow run", "setting up dbt...",
                                 "Hydrating dev environment...", "Running CI Checks...", "CI Checks Done"])
    # Nothing downloaded; main's project was run where its artifacts lie.
    assert [r.route for r in job.service.requests] == ["workflow_run"]
    assert not (job.checkout / "artifacts").exists()
    hydration = main_log.read_text(encoding="utf-8")[len(logged_before):]
    assert "Finished running 3 table models, 1 seed" not in hydration
    assert "Finished running 3 table models" in hydration
    assert job.check_runs()[0] == ("Slim CI", "completed", "success")


def columns_of(wh, schema, table):
    return sorted(r[0] for r in wh.query(
        "select column_name from information_schema.columns "
        f"where table_schema = '{schema}' and table_name = '{table}'"))


@pytest.mark.parametrize("artifacts, reason", [
    ("", "The main branch's artifacts (ARTIFACTS_PATH) name no directory"),
    ("empty", "The main branch's artifacts (ARTIFACTS_PATH) hold no manifest.json"),
    ("target", "The main branch's artifacts (ARTIFACTS_PATH) lie in the pull request's own project"),
    ("velloquin-target", "The main branch's artifacts (ARTIFACTS_PATH) are the pull request's own target directory"),
])
def test_ci_refuses_main_artifacts_that_are_not_mains(tmp_path, services, artifacts, reason):
    """Anything but a directory of main's artifacts apart from the pull request
    would hydrate the pull request's own code into the base schema, or compare
    it with itself: a failed run with the reason, and no dbt run at all."""
    job = Job("duckdb", tmp_path, *services)
    (job.checkout / "models" / "doubled.sql").write_text(
        "select n, n * 3 as d, 1 as added from {{ ref('raw_numbers') }}\n", encoding="utf-8")
    for own in ("target", "velloquin-target"):
        (job.checkout / own).mkdir()
        shutil.copy(job.main_root / "target" / "manifest.json", job.checkout / own)
    (tmp_path / "empty").mkdir()
    path = {"": "", "empty": str(tmp_path / "empty")}.get(artifacts, artifacts)
    profile = (job.checkout / "profiles.yml").read_bytes()

    proc = job.run(ARTIFACTS_PATH=path)
    assert proc.returncode == 1, proc.stdout[-3000:]
    assert "CI Failed: " + reason in proc.stdout
    assert "setting up dbt..." not in proc.stdout
    assert job.api.check_runs == {} and job.api.comment_bodies(*job.key) == []
    assert columns_of(job.wh, job.wh.base, "doubled") == ["d", "n"]
    assert job.wh.query(f"select total from {job.wh.base}.total") == [(12,)]
    assert not (job.checkout / "logs").exists()
    assert (job.checkout / "profiles.yml").read_bytes() == profile


def test_ci_refuses_a_downloaded_archive_without_a_manifest(tmp_path, services):
    job = Job("duckdb", tmp_path, *services)
    (job.checkout / "models" / "total.sql").write_text(
        "select sum(d) as total from {{ ref('doubled') }} where no_such_column > 0\n", encoding="utf-8")
    without_manifest = tmp_path / "without_manifest"
    shutil.copytree(job.main_root / "target", without_manifest, ignore=shutil.ignore_patterns("manifest.json"))
    job.service.add_archive("main-2", archive_of(without_manifest), org=ORG)

    proc = job.run()
    assert proc.returncode == 1, proc.stdout[-3000:]
    assert "CI Failed: The main branch's artifacts (downloaded) hold no manifest.json" in proc.stdout
    assert job.api.check_runs == {} and job.api.comment_bodies(*job.key) == []


def test_ci_schemas_of_a_long_repository_name_stay_apart_and_all_go(tmp_path, services):
    """PostgreSQL cuts names at 63 bytes: two pull requests of a repository with
    a long name must not share a schema (PR 1234 cut to PR 123's), and the
    custom schemas dbt builds on a CI schema go with it, also when a check fails."""
    owner, repo = "acme-analytics-engineering", f"warehouse-transformations-{uuid.uuid4().hex[:8]}.dbt-core-models"
    job = Job("postgres", tmp_path, *services, owner=owner, repo=repo, number=123)
    try:
        (job.checkout / "models" / "marts_total.sql").write_text(
            "{{ config(schema='marts') }}\nselect total from {{ ref('total') }}\n", encoding="utf-8")
        schemas = {}
        for number in (123, 1234):
            job.for_pull_request(owner, repo, number)
            # A first run: the directory of an earlier run holds nothing yet.
            proc = job.run(VELLOQUIN_DELETE_CI_SCHEMA="false",
                           VELLOQUIN_ARTIFACTS_DIR_LAST_RUN=str(tmp_path / "last-run"))
            assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
            made = {s for s in job.wh.schemas() if s.startswith("velloquin_ci_acme_analytics")} - {
                s for v in schemas.values() for s in v}
            job.wh.made.extend(made)
            schemas[number] = made
            assert job.check_runs()[-3] == ("Slim CI", "completed", "success")
        for number, made in schemas.items():
            ci, marts = sorted(made)
            assert marts == ci + "_marts" and len(marts.encode()) <= 63
            assert ci.endswith(f"_{number}")
            assert job.wh.tables_in(ci) == ["doubled", "total"] and job.wh.tables_in(marts) == ["marts_total"]

        # PR 123 again, and its check fails (the comment cannot be written):
        # its schemas go, PR 1234's stay.
        job.for_pull_request(owner, repo, 123)
        job.api.fail[("POST", r".*/issues/\d+/comments")] = (500, {"message": "down"})
        job.api.fail[("PATCH", r".*/issues/comments/\d+")] = (500, {"message": "down"})
        proc = job.run()
        assert proc.returncode == 1
        assert "CI Checks Failed " in proc.stdout and "Deleting ci schema in database..." in proc.stdout
        left = job.wh.schemas()
        assert not schemas[123] & left and schemas[1234] <= left
    finally:
        job.wh.drop_made()
