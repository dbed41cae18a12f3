"""Several commands at once on one project, as an editor runs them: real dbt on
DuckDB and PostgreSQL. Every call prints its one JSON line and succeeds, the
artifacts in the target directory stay valid JSON whatever runs, is killed or
fails meanwhile, and the user's own run_results.json stays theirs."""
import json
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from support import QUIET_DBT_ENV, copy_example, copy_example_to_postgres, postgres_sql, result_line, run_cli

# The `dbt` command runs the `dbt` program of this environment.
ENV = {"PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")}
ARTIFACTS = ("manifest.json", "catalog.json", "run_results.json", "graph_summary.json", "semantic_manifest.json")
ORDERS = "model.jaffle_shop.orders"
CUSTOMERS = "model.jaffle_shop.customers"


def options(project, dialect="duckdb"):
    return ["--project-dir", str(project), "--target-dir", str(project / "target"), "--dialect", dialect,
            "--version", "1.9"]


# What an editor sends on one project: each entry is a command line without the
# project options.
EDITOR_CALLS = {
    "parse": ["parse"],
    "compile": ["compile", ORDERS],
    "docs-generate": ["docs-generate"],
    "preview": ["preview", ORDERS, "--limit", "3"],
    "validate": ["validate", ORDERS],
    "describe": ["describe", CUSTOMERS, "--no-update"],
    "lineage": ["lineage", ORDERS],
}


def start(project, call, dialect="duckdb"):
    env = dict(os.environ, **QUIET_DBT_ENV, **ENV)
    return subprocess.Popen([sys.executable, "-m", "velloquin", *call, *options(project, dialect)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                            env=env)


def failures_of(name, proc):
    """What went wrong with one finished call: no line, a failed line, or a
    model record with errors."""
    out, err = proc.communicate(timeout=600)
    try:
        line = json.loads(out)
    except ValueError:
        return [f"{name}: no JSON line: {out[-300:]!r} {err[-1500:]}"]
    if out.count("\n") != 1:
        return [f"{name}: more than one line: {out[-300:]!r}"]
    if line["success"] is not True:
        return [f"{name}: {line['stderr'][-800:] or str(line['stdout'])[-800:]}"]
    stdout = line["stdout"]
    records = stdout if isinstance(stdout, list) else []
    if isinstance(stdout, dict):
        records = [{"errors": stdout.get("errors")}]
    return [f"{name}: {r['errors']}" for r in records if r.get("errors")]


def invalid_artifacts(target: Path):
    bad = []
    for name in ARTIFACTS:
        path = target / name
        if path.exists():
            try:
                json.loads(path.read_text(encoding="utf-8"))
            except ValueError as e:
                bad.append(f"{name}: {e}")
    return bad


def run_rounds(project, names, rounds, dialect="duckdb"):
    for round_ in range(rounds):
        procs = [(name, start(project, EDITOR_CALLS[name], dialect)) for name in names]
        failures = [f for name, proc in procs for f in failures_of(name, proc)]
        assert failures == [], f"round {round_}: {failures}"
        assert invalid_artifacts(project / "target") == [], f"round {round_}"


@pytest.fixture
def jaffle(tmp_path, clean_dbt_env):
    """The example project built on DuckDB, its catalog generated."""
    root = copy_example(tmp_path)
    for call in (["dbt", "seed"], ["dbt", "run"], ["parse"], ["docs-generate"]):
        line = result_line(run_cli(*call, *options(root), env=ENV))
        assert line["success"] is True, line
    return root


@pytest.mark.parametrize("names, rounds", [
    (["preview", "validate"], 3),
    (list(EDITOR_CALLS), 2),
])
def test_commands_at_once_on_one_duckdb_project_all_succeed(jaffle, names, rounds):
    # DuckDB lets one process at a time open the database: the calls that
    # reach it wait for each other instead of failing.
    run_rounds(jaffle, names, rounds)


def test_commands_at_once_on_one_postgres_project_all_succeed(tmp_path, clean_dbt_env):
    schema = f"vq_concurrent_{uuid.uuid4().hex[:8]}"
    root = copy_example_to_postgres(tmp_path, schema)
    try:
        for command in ("seed", "run"):
            line = result_line(run_cli("dbt", command, *options(root, "postgres"), env=ENV))
            assert line["success"] is True, line
        run_rounds(root, ["preview", "validate", "compile", "parse"], 2, "postgres")
    finally:
        postgres_sql(f'drop schema if exists "{schema}" cascade')


def write_models(root: Path, count: int):
    """`count` more models, each with a documented column: a manifest of a few
    megabytes, which takes dbt a while to write."""
    models = root / "models" / "many"
    models.mkdir(parents=True)
    schema = ["version: 2", "models:"]
    for i in range(count):
        (models / f"many_{i:04d}.sql").write_text(f"select {i} as n, 'x' as label\n", encoding="utf-8")
        schema += [f"  - name: many_{i:04d}", f"    description: model {i} " + "of many " * 40,
                   "    columns:", "      - name: n", "        description: " + "the number " * 40]
    (models / "schema.yml").write_text("\n".join(schema) + "\n", encoding="utf-8")


def test_a_parse_killed_while_it_writes_leaves_a_whole_manifest(tmp_path, clean_dbt_env):
    root = copy_example(tmp_path)
    write_models(root, 600)
    assert result_line(run_cli("parse", *options(root)))["success"] is True
    target = root / "target"
    manifest = target / "manifest.json"
    old = manifest.read_bytes()
    # A changed project, so that the next parse writes a different manifest.
    (root / "models" / "many" / "many_0000.sql").write_text("select 0 as n, 'changed' as label\n", encoding="utf-8")

    killed_while_writing = 0
    for _ in range(4):
        before = manifest.stat()
        proc = start(root, ["parse"])
        deadline = time.monotonic() + 300
        # The moment the new manifest is being written: its temporary file
        # exists, or the file itself has started to change.
        while proc.poll() is None and time.monotonic() < deadline:
            writing = any(p.name.startswith(".manifest.json.") for p in target.iterdir())
            now = manifest.stat()
            if writing or (now.st_mtime_ns, now.st_size) != (before.st_mtime_ns, before.st_size):
                break
            time.sleep(0.001)
        if proc.poll() is None:
            killed_while_writing += 1
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)
        text = manifest.read_text(encoding="utf-8")
        json.loads(text)  # the old manifest or the new one, never a part
        if text.encode("utf-8") != old:
            break
    assert killed_while_writing > 0
    # What a killed write left behind (once it is a minute old) goes with the next run.
    for leftover in target.glob(".*.tmp"):
        os.utime(leftover, (time.time() - 120, time.time() - 120))
    assert result_line(run_cli("parse", *options(root)))["success"] is True
    assert list(target.glob(".*.tmp")) == []
    json.loads(manifest.read_text(encoding="utf-8"))


FAILING_CATALOG = """
{% macro duckdb__get_catalog(information_schema, schemas) %}
  {{ exceptions.raise_compiler_error("the catalog query failed") }}
{% endmacro %}
{% macro duckdb__get_catalog_relations(information_schema, relations) %}
  {{ exceptions.raise_compiler_error("the catalog query failed") }}
{% endmacro %}
"""


def test_a_failed_docs_generation_keeps_the_previous_catalog(jaffle):
    catalog = jaffle / "target" / "catalog.json"
    before = catalog.read_bytes()
    assert json.loads(before)["nodes"]
    (jaffle / "macros").mkdir(exist_ok=True)
    (jaffle / "macros" / "failing_catalog.sql").write_text(FAILING_CATALOG, encoding="utf-8")
    line = result_line(run_cli("docs-generate", *options(jaffle)))
    assert line["success"] is False
    assert "the catalog query failed" in line["stdout"] + line["stderr"]
    assert catalog.read_bytes() == before


FAILING_MODEL = "select * from {{ ref('orders') }} where no_such_column = 1\n"


def users_dbt(project, *args):
    """The user's own dbt command, run in the project as they would run it."""
    dbt = os.path.join(os.path.dirname(sys.executable), "dbt")
    env = dict(os.environ, **QUIET_DBT_ENV, DBT_PROFILES_DIR=str(project))
    return subprocess.run([dbt, *args], cwd=project, env=env, capture_output=True, text=True, timeout=600)


def test_preview_and_validate_leave_the_users_run_results(jaffle):
    (jaffle / "models" / "broken.sql").write_text(FAILING_MODEL, encoding="utf-8")
    assert users_dbt(jaffle, "run").returncode != 0
    run_results = jaffle / "target" / "run_results.json"
    users = run_results.read_bytes()
    assert any(r["status"] == "error" for r in json.loads(users)["results"])

    for call in (["preview", ORDERS, CUSTOMERS], ["validate", ORDERS], ["describe", CUSTOMERS]):
        line = result_line(run_cli(*call, *options(jaffle)))
        assert line["success"] is True and not any(r["errors"] for r in line["stdout"]), line
        assert run_results.read_bytes() == users, call
    # dbt retry still finds the failed model to run again.
    retry = users_dbt(jaffle, "retry")
    assert "Nothing to do" not in retry.stdout and "broken" in retry.stdout, retry.stdout[-2000:]


def truncated(text):
    return text[: len(text) // 2]


def two_writers(text):
    """One manifest followed by the tail of another, as two writers leave it."""
    return text + text[-len(text) // 3:]


@pytest.mark.parametrize("artifact, damage, call", [
    ("manifest.json", truncated, ["lineage", ORDERS]),
    ("catalog.json", two_writers, ["lineage", ORDERS]),
    ("manifest.json", two_writers, ["preview", ORDERS, CUSTOMERS]),
    ("catalog.json", lambda text: "", ["validate", ORDERS, "--no-only-check-database"]),
    ("manifest.json", truncated, ["compile", ORDERS, CUSTOMERS]),
])
def test_an_unreadable_artifact_is_named_in_the_line(jaffle, artifact, damage, call):
    path = jaffle / "target" / artifact
    path.write_text(damage(path.read_text(encoding="utf-8")), encoding="utf-8")
    line = result_line(run_cli(*call, *options(jaffle)))
    assert line["success"] is False and line["stdout"] == ""
    assert line["stderr"].startswith(f"{path} is not valid JSON: "), line
