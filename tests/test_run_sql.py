"""Run-SQL generation: each node gets a real dbt run in a child process that is
stopped once dbt has written the node's run SQL file."""
import json
import multiprocessing
import os
import subprocess
import sys
import time

import pytest

from support import make_project

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTProject

MODELS = {
    "models/a.sql": "select 1 as x\n",
    "models/b.sql": "select x + 1 as y from {{ ref('a') }}\n",
    # Fails while dbt compiles it for the run, before any run SQL is written.
    "models/broken.sql": "{% if execute %}{{ exceptions.raise_compiler_error('broken on purpose') }}{% endif %}\n"
                         "select 1 as z\n",
    "models/schema.yml": "version: 2\nmodels:\n  - name: a\n    columns:\n      - name: x\n        tests: [not_null]\n",
}


def tiny_project(root, cls=DBTProject):
    """The project of the models above, with a DuckDB database of its own."""
    make_project(root, "tiny", MODELS)
    return cls(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)


@pytest.fixture
def project(tmp_path):
    return tiny_project(tmp_path / "tiny")


def run_file(proj, node_id):
    return proj.get_compiled_sql_path(node_id, get_run_sql=True)


def test_every_node_is_run_and_reported(project, tmp_path):
    # An in-process run on another DuckDB database first: its client must not
    # leak into the children (a forked child crashed on it).
    other = tiny_project(tmp_path / "other")
    assert other.run_dbt_command(["run", "-s", "a"])[2]
    # A stale file of an earlier run must not count for the broken model.
    stale = os.path.join(project.run_sql_path, "tiny", "models", "broken.sql")
    os.makedirs(os.path.dirname(stale))
    with open(stale, "w", encoding="utf-8") as f:
        f.write("select 'stale'")

    stdout, stderr, success = project.generate_run_sql_files(time_limit=60)
    outcomes = json.loads(stdout)
    test_id = next(n for n in outcomes if n.startswith("test."))
    assert outcomes == {"model.tiny.a": True, "model.tiny.b": True, "model.tiny.broken": False, test_id: False}
    assert list(outcomes) == list(project.manifest["nodes"])
    assert (stderr, success) == ("", False)
    with open(run_file(project, "model.tiny.b"), encoding="utf-8") as f:
        assert "x + 1" in f.read()
    assert not os.path.exists(stale)
    assert multiprocessing.active_children() == []


@pytest.mark.parametrize(
    "node_ids, expected",
    [
        (["model.tiny.b"], {"model.tiny.b": True}),
        (["model.tiny.nowhere"], {"model.tiny.nowhere": False}),
    ],
    ids=["one node, depths ignored", "unknown node"],
)
def test_selected_nodes(project, node_ids, expected):
    stdout, stderr, success = project.generate_run_sql_files(node_ids, predecessor_depth=2, successor_depth=2,
                                                             time_limit=60, update_manifest=True)
    assert json.loads(stdout) == expected
    assert success == all(expected.values())
    assert not os.path.exists(run_file(project, "model.tiny.a"))
    assert multiprocessing.active_children() == []


class HeldRun(DBTProject):
    """A real project whose dbt run, in the child, starts only once the file
    `go_file` exists: the run SQL then appears while the parent is polling."""

    def run_dbt_command(self, command, *args, **kwargs):
        while not os.path.exists(self.go_file):
            time.sleep(0.05)
        return super().run_dbt_command(command, *args, **kwargs)


@pytest.mark.parametrize("time_limit, time_increment", [(1, 0.1), (1.0, 0.5), (1, 1)],
                         ids=["int limit, float step", "float limit", "int limit, int step"])
def test_file_written_while_polling_counts(tmp_path, monkeypatch, time_limit, time_increment):
    """The poll counter mixes ints and floats as Python's arithmetic does: the
    wait goes on after the first join until the counter passes the limit."""
    proj = tiny_project(tmp_path / "held", HeldRun)
    proj.go_file = str(tmp_path / "go")
    node = "model.tiny.a"
    real_sleep = time.sleep
    polls = []

    def sleep(seconds):
        # The parent's polling sleeps: the second one lets the child's run start
        # and returns once dbt has written the file (or the run has ended).
        polls.append(seconds)
        if len(polls) == 2:
            with open(proj.go_file, "w", encoding="utf-8"):
                pass
            path = run_file(proj, node)
            for _ in range(2400):
                if os.path.exists(path) or not multiprocessing.active_children():
                    break
                real_sleep(0.05)

    monkeypatch.setattr(time, "sleep", sleep)
    stdout, stderr, success = proj.generate_run_sql_files([node], time_limit=time_limit,
                                                          time_increment=time_increment)
    assert json.loads(stdout) == {node: True}
    assert success is True
    assert polls[:2] == [time_increment, time_increment]
    assert multiprocessing.active_children() == []


class RecordedRun(DBTProject):
    """A real project that notes, in the child, what its dbt run was asked to do."""

    def run_dbt_command(self, command, *args, **kwargs):
        with open(self.record_file, "a", encoding="utf-8") as f:
            f.write(json.dumps({"command": list(command), "args": list(args), "kwargs": kwargs,
                                "manifest_obj": hasattr(self, "manifest_obj")}) + "\n")
        return super().run_dbt_command(command, *args, **kwargs)


@pytest.mark.parametrize(
    "options, command, kwargs",
    [
        ({}, ["run", "-s", "b"], {"write_json": True, "dbt_cache": False}),
        ({"prevent_recursion": True, "write_json": False, "dbt_cache": True}, ["run", "-f", "-s", "b"],
         {"write_json": False, "dbt_cache": True}),
    ],
    ids=["defaults", "no recursion, no json, cache"],
)
def test_each_child_runs_the_node_from_the_parsed_manifest(tmp_path, options, command, kwargs):
    proj = tiny_project(tmp_path / "rec", RecordedRun)
    proj.record_file = str(tmp_path / "runs.jsonl")
    stdout, _, success = proj.generate_run_sql_files(["model.tiny.b"], time_limit=60, **options)
    assert (json.loads(stdout), success) == ({"model.tiny.b": True}, True)
    with open(proj.record_file, encoding="utf-8") as f:
        runs = [json.loads(line) for line in f]
    assert runs == [{"command": command, "args": [], "kwargs": {**kwargs, "use_manifest_obj": True},
                     "manifest_obj": True}]


SHOP = {
    "seeds/raw_orders.csv": "id,amount\n1,10\n2,20\n",
    "models/sources.yml": "version: 2\nsources:\n  - name: raw\n    schema: main\n    tables:\n      - name: raw_orders\n",
    "models/a_stg.sql": "select id, amount from {{ source('raw', 'raw_orders') }}\n",
    "models/b_broken.sql": MODELS["models/broken.sql"],
    "models/c_total.sql": "{{ config(materialized='table') }}\nselect sum(amount) as total from {{ ref('a_stg') }}\n",
    # A versioned model: its id ends in "v2", which alone selects nothing.
    "models/d_rate.sql": "select 1 as rate\n",
    "models/d_rate_v2.sql": "select 2 as rate\n",
    "models/versions.yml": "version: 2\nmodels:\n  - name: d_rate\n    latest_version: 1\n    versions:\n"
                           "      - v: 1\n        defined_in: d_rate\n      - v: 2\n",
}


@pytest.mark.parametrize("seeded_here", [False, True], ids=["fresh project", "after an in-process dbt run"])
def test_several_models_each_child_runs_its_own(tmp_path, seeded_here):
    """Several models with a source and a ref, a failing one in the middle: each
    child runs exactly its own model from the parsed manifest, and reports its
    own outcome. An in-process dbt run on the same DuckDB database before must
    not keep the children out of it."""
    root = make_project(tmp_path / "shop", "shop", SHOP)
    proj = RecordedRun(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)
    proj.record_file = str(tmp_path / "runs.jsonl")
    if seeded_here:
        out, err, ok = DBTProject.run_dbt_command(proj, ["seed"], write_json=True)
        assert ok, out[-3000:] + err[-3000:]
    ids = ["model.shop.a_stg", "model.shop.b_broken", "model.shop.c_total", "model.shop.d_rate.v2"]

    stdout, stderr, success = proj.generate_run_sql_files(ids, time_limit=60)

    assert json.loads(stdout) == {"model.shop.a_stg": True, "model.shop.b_broken": False, "model.shop.c_total": True,
                                  "model.shop.d_rate.v2": True}
    assert (stderr, success) == ("", False)
    with open(proj.record_file, encoding="utf-8") as f:
        commands = [json.loads(line)["command"] for line in f]
    assert sorted(commands) == [["run", "-s", "a_stg"], ["run", "-s", "b_broken"], ["run", "-s", "c_total"],
                                ["run", "-s", "d_rate.v2"]]
    with open(run_file(proj, "model.shop.a_stg"), encoding="utf-8") as f:
        assert '"main"."raw_orders"' in f.read()
    assert multiprocessing.active_children() == []
    # The process can still run dbt on its database afterwards.
    out, err, ok = DBTProject.run_dbt_command(proj, ["seed"], write_json=True)
    assert ok, out[-3000:] + err[-3000:]


DEAD_CHILD = """
import json, multiprocessing, sys
from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTProject
project = DBTProject(dbt_root_path=sys.argv[1], dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)
project.mount_manifest(force_run=True)
# Children are started with an interpreter that does not exist: each one is
# dead before it reads anything its parent hands it.
multiprocessing.set_executable("/nonexistent/python")
print(json.dumps(project.generate_run_sql_files(["model.tiny.a", "model.tiny.b"], time_limit=5)))
"""


def test_child_that_dies_before_it_starts_is_a_failed_node(tmp_path):
    root = tmp_path / "tiny"
    tiny_project(root)
    temp = tmp_path / "temp"
    temp.mkdir()
    proc = subprocess.run([sys.executable, "-c", DEAD_CHILD, str(root)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "TMPDIR": str(temp)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    stdout, stderr, success = json.loads(proc.stdout.splitlines()[-1])
    assert json.loads(stdout) == {"model.tiny.a": False, "model.tiny.b": False}
    assert (stderr, success) == ("", False)
    assert os.listdir(temp) == []  # what each child was to be handed is gone too
