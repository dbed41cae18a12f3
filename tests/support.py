"""Shared helpers of the test suite: running the real CLI, copying projects,
and reaching the PostgreSQL server that the test script starts."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "jaffle_shop"

# dbt must never wait on the network from a test.
QUIET_DBT_ENV = {"DO_NOT_TRACK": "1", "DBT_SEND_ANONYMOUS_USAGE_STATS": "false"}


def run_cli(*args, cwd=None, env=None, timeout=900, module="velloquin"):
    """Run `python -m velloquin ARGS` in a child process, stdin closed."""
    full_env = dict(os.environ)
    full_env.update(QUIET_DBT_ENV)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-m", module, *[str(a) for a in args]],
        capture_output=True, text=True, cwd=cwd, env=full_env, timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


def result_line(proc):
    """The one JSON line a command printed, parsed; asserts it is one ASCII line."""
    out = proc.stdout
    assert out.endswith("\n") and out.count("\n") == 1, out
    assert out.isascii(), out
    return json.loads(out)


def copy_example(dest: Path) -> Path:
    """A fresh copy of the example project (without build products) under dest."""
    target = dest / "jaffle_shop"
    shutil.copytree(EXAMPLE, target, ignore=shutil.ignore_patterns("target", "logs", "dbt_packages"))
    return target


def postgres_settings():
    """Connection settings of the test PostgreSQL server, or None when it is not
    running. Under CI the server must be there: its absence fails the test."""
    host = os.environ.get("VELLOQUIN_TEST_PG_HOST")
    if not host:
        if os.environ.get("CI"):
            pytest.fail("PostgreSQL test server not configured (VELLOQUIN_TEST_PG_HOST unset)")
        pytest.skip("PostgreSQL test server not running (run: eval \"$(bash .ci/postgres.sh)\")")
    return {
        "host": host,
        "port": int(os.environ["VELLOQUIN_TEST_PG_PORT"]),
        "user": os.environ["VELLOQUIN_TEST_PG_USER"],
        "password": os.environ["VELLOQUIN_TEST_PG_PASSWORD"],
        "dbname": os.environ["VELLOQUIN_TEST_PG_DBNAME"],
    }


def postgres_sql(statement, *params):
    """Run one statement on the test PostgreSQL server (autocommit); its rows,
    or None for a statement that returns none."""
    psycopg2 = pytest.importorskip("psycopg2")
    s = postgres_settings()
    conn = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                            dbname=s["dbname"])
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            cur.execute(statement, params)
            return cur.fetchall() if cur.description else None
    finally:
        conn.close()


def write_postgres_profile(project_dir: Path, profile: str, schema: str) -> Path:
    """Write a profiles.yml for `profile` pointing at the test server."""
    s = postgres_settings()
    text = (
        f"{profile}:\n"
        f"  target: dev\n"
        f"  outputs:\n"
        f"    dev:\n"
        f"      type: postgres\n"
        f"      host: {s['host']}\n"
        f"      port: {s['port']}\n"
        f"      user: {s['user']}\n"
        f"      password: {s['password']}\n"
        f"      dbname: {s['dbname']}\n"
        f"      schema: {schema}\n"
        f"      threads: 1\n"
    )
    path = project_dir / "profiles.yml"
    path.write_text(text, encoding="utf-8")
    return path


def write_duckdb_profile(project_dir: Path, profile: str, database: Path, schema: str = "main") -> Path:
    """Write a profiles.yml for `profile` on the DuckDB file `database`, which
    several projects (a main branch and a pull request) can share as their
    warehouse."""
    text = (
        f"{profile}:\n"
        f"  target: dev\n"
        f"  outputs:\n"
        f"    dev:\n"
        f"      type: duckdb\n"
        f"      path: '{database}'\n"
        f"      schema: {schema}\n"
        f"      threads: 1\n"
    )
    path = project_dir / "profiles.yml"
    path.write_text(text, encoding="utf-8")
    return path


def write_numbers_project(root: Path, profile: str = "numbers") -> Path:
    """A small dbt project: the seed raw_numbers, the models doubled (a view),
    total (a table, with a not_null test) and untouched, which does not depend
    on the others."""
    (root / "seeds").mkdir(parents=True, exist_ok=True)
    (root / "models").mkdir(exist_ok=True)
    (root / "dbt_project.yml").write_text(
        f"name: {profile}\nprofile: {profile}\nconfig-version: 2\nversion: '1.0'\n"
        f"models:\n  {profile}:\n    +materialized: table\n", encoding="utf-8")
    (root / "seeds" / "raw_numbers.csv").write_text("n\n1\n2\n3\n", encoding="utf-8")
    (root / "models" / "doubled.sql").write_text("select n, n * 2 as d from {{ ref('raw_numbers') }}\n",
                                                 encoding="utf-8")
    (root / "models" / "total.sql").write_text("select sum(d) as total from {{ ref('doubled') }}\n",
                                               encoding="utf-8")
    (root / "models" / "untouched.sql").write_text("select 1 as one\n", encoding="utf-8")
    (root / "models" / "schema.yml").write_text(
        "version: 2\nmodels:\n  - name: total\n    columns:\n      - name: total\n"
        "        data_tests:\n          - not_null\n", encoding="utf-8")
    return root
