"""CI commands stopped while dbt builds, on the PostgreSQL test server (a model
that sleeps in the warehouse keeps the build busy): a runner's cancel (SIGINT,
then SIGTERM) or a SIGTERM ends `ci` through its clean-ups, and no stop or
kill, not even SIGKILL, leaves the user's profiles.yml changed."""
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from fakes.cloud_service import CloudService
from fakes.github_api import GithubApi
from support import (QUIET_DBT_ENV, Warehouse, build_main_branch, postgres_sql, result_line, write_files,
                     write_numbers_project)
from test_ci_command import TOKEN, ORG, Job

# A model that holds the build in the warehouse until it is stopped.
SLOW_MODEL = "{{ config(schema='marts') }}\nselect 1 as slept from pg_sleep(%d)\n"


def busy_in(schema, seconds):
    """Whether a query of the build into `schema` is running on the server."""
    return postgres_sql("select count(*) from pg_stat_activity where state = 'active' and query like %s "
                        "and query like %s and pid <> pg_backend_pid()",
                        f"%pg_sleep({seconds})%", f"%{schema}%")[0][0] > 0


def wait_until_busy(proc, schema, seconds, limit=600):
    """Waits, a bounded time, until the build's slow query runs."""
    deadline = time.monotonic() + limit
    while not busy_in(schema, seconds):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the build never reached its slow model"
        time.sleep(0.5)


def wait_until_idle(schema, seconds, limit=60):
    deadline = time.monotonic() + limit
    while busy_in(schema, seconds):
        assert time.monotonic() < deadline, "the slow query outlived the command"
        time.sleep(0.5)


@pytest.fixture
def services():
    with GithubApi() as api, CloudService(tokens={TOKEN: ORG}) as service:
        yield api, service


@pytest.mark.parametrize("signals", [["SIGTERM"], ["SIGINT"], ["SIGINT", "SIGTERM"]],
                         ids=["SIGTERM", "SIGINT", "runner cancel"])
def test_a_stopped_ci_run_cancels_its_checks_drops_its_schemas_and_fails(tmp_path, services, signals):
    repo = f"shop{uuid.uuid4().hex[:8]}"
    job = Job("postgres", tmp_path, *services, owner="acme", repo=repo)
    schema = f"velloquin_ci_acme_{repo}_7"
    job.wh.made += [schema, schema + "_marts"]
    try:
        write_files(job.checkout, {"models/slow.sql": SLOW_MODEL % 300})
        profile = (job.checkout / "profiles.yml").read_bytes()
        proc = job.start()
        try:
            wait_until_busy(proc, schema, 300)
            # A runner's cancel sends SIGTERM a while after SIGINT; here it
            # comes while the clean-up runs, or as the command exits.
            for i, name in enumerate(signals):
                if i:
                    time.sleep(0.5)
                proc.send_signal(getattr(signal, name))
            out, err = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        first = getattr(signal, signals[0])
        assert proc.returncode == 128 + first, out[-3000:] + err[-3000:]
        assert f"CI cancelled: {signals[0]} received" in out
        assert "CI Checks Done" not in out
        assert job.check_runs() == [("Slim CI", "completed", "cancelled"),
                                    ("Breaking Changes", "completed", "cancelled"),
                                    ("Cost Optimization", "completed", "cancelled")]
        assert not {schema, schema + "_marts"} & job.wh.schemas()
        assert (job.checkout / "profiles.yml").read_bytes() == profile
        # dbt cancelled its query on the way out.
        wait_until_idle(schema, 300)
        # Main's relations were never touched.
        assert job.wh.query(f"select total from {job.wh.base}.total") == [(12,)]
    finally:
        job.wh.drop_made()


# ---------------------------------------------------------------------------
# slim-ci: the profile it switches stays the user's


@pytest.fixture
def shop(tmp_path):
    wh = Warehouse("postgres", tmp_path)
    main_root = write_numbers_project(tmp_path / "main")
    wh.profile(main_root)
    build_main_branch(main_root)
    pr = write_numbers_project(tmp_path / "pr")
    wh.profile(pr)
    yield wh, main_root / "target", pr
    wh.drop_made()


def start_slim_ci(main_target, pr, schema, target="velloquin-target", **env):
    return subprocess.Popen(
        [sys.executable, "-m", "velloquin", "slim-ci", "--project-dir", pr, "--target-dir", pr / target,
         "--artifacts-dir-main", main_target, "--dialect", "postgres", "--version", "1.9", "--pr-id", schema],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
        env={**os.environ, **QUIET_DBT_ENV, **env})


@pytest.mark.parametrize("stop", ["SIGKILL", "SIGTERM"])
def test_slim_ci_stopped_during_the_build_leaves_the_profile_as_it_was(shop, tmp_path, stop):
    wh, main_target, pr = shop
    schema = f"velloquin_ci_{wh.tag}"
    wh.made += [schema, schema + "_marts"]
    write_files(pr, {"models/slow.sql": SLOW_MODEL % 301})
    profile = (pr / "profiles.yml").read_bytes()
    private = tmp_path / "tmp"
    private.mkdir()
    proc = start_slim_ci(main_target, pr, schema, TMPDIR=str(private))
    try:
        wait_until_busy(proc, schema, 301)
        proc.send_signal(getattr(signal, stop))
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (pr / "profiles.yml").read_bytes() == profile
    left = list(private.glob("velloquin-profiles-*"))
    if stop == "SIGKILL":
        # What a killed run leaves is its private copy, readable by this user alone.
        assert len(left) == 1 and left[0].stat().st_mode & 0o077 == 0
        postgres_cancel(schema)
    else:
        # A stop goes through the clean-ups: no copy left, the query
        # cancelled, no result line, and a failed exit.
        assert proc.returncode == 128 + signal.SIGTERM, err[-3000:]
        assert out == "" and "slim-ci cancelled: SIGTERM received" in err
        assert left == []
        wait_until_idle(schema, 301)

    # The next run builds where it is told to, and leaves the profile alone too.
    write_files(pr, {"models/slow.sql": SLOW_MODEL % 0})
    proc = start_slim_ci(main_target, pr, schema)
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, err[-3000:]
    assert result_line(subprocess.CompletedProcess([], 0, out, err))["success"] is True
    assert wh.tables_in(schema + "_marts") == ["slow"]
    assert (pr / "profiles.yml").read_bytes() == profile


def postgres_cancel(schema):
    """Ends what a killed run left running on the server."""
    postgres_sql("select pg_terminate_backend(pid) from pg_stat_activity where query like %s "
                 "and pid <> pg_backend_pid()", f"%{schema}%")


def test_two_schema_switched_runs_at_once_keep_their_own_schemas(shop):
    """Two slim-ci runs on one checkout at once, each in its schema: neither
    builds into the other's (or the base) schema, and the profile stays."""
    wh, main_target, pr = shop
    first, second = f"velloquin_ci_{wh.tag}_a", f"velloquin_ci_{wh.tag}_b"
    wh.made += [first, first + "_marts", second, second + "_marts"]
    (pr / "models" / "doubled.sql").write_text("select n, n * 3 as d from {{ ref('raw_numbers') }}\n",
                                               encoding="utf-8")
    write_files(pr, {"models/slow.sql": SLOW_MODEL % 10})
    profile = (pr / "profiles.yml").read_bytes()
    a = start_slim_ci(main_target, pr, first, target="target-a")
    try:
        wait_until_busy(a, first, 10)
        b = start_slim_ci(main_target, pr, second, target="target-b")
        outputs = [p.communicate(timeout=600) for p in (a, b)]
    finally:
        for p in (a, locals().get("b")):
            if p is not None and p.poll() is None:
                p.kill()
                p.communicate()
    for p, (out, err) in zip((a, b), outputs):
        assert p.returncode == 0, err[-3000:]
        assert result_line(subprocess.CompletedProcess([], 0, out, err))["success"] is True, out[-3000:]
    for schema in (first, second):
        assert wh.tables_in(schema) == ["doubled", "total"]
        assert wh.tables_in(schema + "_marts") == ["slow"]
    assert wh.query(f"select total from {wh.base}.total") == [(12,)]
    assert (pr / "profiles.yml").read_bytes() == profile
