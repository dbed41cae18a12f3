"""Lineage of large selections in worker processes: the result is the one of
the one-process walk (nodes, links, kinds, records and their order), on the
lineage tests' projects and on a generated project of a few hundred models; a
model that fails in a worker gives the record it gives in process; an
interrupt leaves no worker behind."""
import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import networkx as nx
import pytest

from support import QUIET_DBT_ENV

import velloquin.cli.lineage.lineage as lineage
from velloquin.cli.project import DBTProject
from test_lineage import lin, project  # noqa: F401 (lin: the lineage tests' project, a fixture)
from test_lineage_parse import DIALECTS, MART, STG, write_project

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from make_project import make_project  # noqa: E402


def result_of(proj, node_ids, pred=0, succ=0, filters=()):
    col, table, errors, paths = lineage.get_lineage(proj, node_ids, pred, succ, list(filters))
    return {"lineage": col, "table_lineage": table, "errors": [e.to_dict() for e in errors], "paths": paths}


def in_process(monkeypatch, proj, *args, **kwargs):
    monkeypatch.setattr(lineage, "_POOL_MIN_MODELS", 10**9)
    return result_of(proj, *args, **kwargs)


def in_workers(monkeypatch, proj, *args, workers=2, **kwargs):
    monkeypatch.setattr(lineage, "_POOL_MIN_MODELS", 0)
    monkeypatch.setattr(lineage, "_POOL_MODELS_PER_WORKER", 1)
    monkeypatch.setattr(lineage, "_POOL_MAX_WORKERS", workers)
    return result_of(proj, *args, **kwargs)


def same(a, b):
    # Byte for byte, orders included (kinds too: they are kept in order of entry).
    assert json.dumps(a, default=str) == json.dumps(b, default=str)


def models_of(proj):
    return [k for k, n in proj.manifest["nodes"].items() if n["resource_type"] == "model"]


@pytest.mark.parametrize("pred,succ,filters", [(0, 0, ()), (1, 1, ()), (0, 0, ("filter", "join_key"))])
def test_workers_give_the_one_process_result_on_the_lineage_project(lin, monkeypatch, pred, succ, filters):
    proj = project(lin)
    ids = models_of(proj)
    expected = in_process(monkeypatch, proj, ids, pred, succ, filters)
    # Records of each kind are there: parse, qualification (and cycle, with every kind of link).
    kinds = {e["type"] for e in expected["errors"]}
    assert kinds >= {"ParseError", "OptimizeError"} and ("CycleError" in kinds or filters)
    assert expected["lineage"]["links"]
    same(in_workers(monkeypatch, project(lin), ids, pred, succ, filters), expected)


def test_a_failing_model_gives_the_same_record_in_a_worker(lin, monkeypatch):
    proj = project(lin)
    ids = [f"model.lin.{name}" for name in ("broken_parse", "broken_qualify", "cte_cycle", "k_filter")]
    expected = in_process(monkeypatch, proj, ids)
    got = in_workers(monkeypatch, project(lin), ids, workers=4)
    assert got["errors"] == expected["errors"]
    assert sorted((e["type"], e["node_id"]) for e in got["errors"]) == [
        ("CycleError", "model.lin.cte_cycle"), ("OptimizeError", "model.lin.broken_qualify"),
        ("ParseError", "model.lin.broken_parse")]
    same(got, expected)


@pytest.mark.parametrize("dialect,relations,sql,catalog,schema_keys,source_columns", DIALECTS,
                         ids=[d[0] for d in DIALECTS])
def test_workers_keep_each_dialects_naming(tmp_path, monkeypatch, dialect, relations, sql, catalog, schema_keys,
                                           source_columns):
    proj = write_project(tmp_path, dialect, relations, sql, catalog)
    expected = in_process(monkeypatch, proj, [STG, MART])
    assert len(expected["lineage"]["links"]) == 5
    same(in_workers(monkeypatch, proj, [STG, MART]), expected)


class CountedContext:
    """multiprocessing's "spawn" context, counting the processes it starts."""

    def __init__(self, context, started):
        self.context, self.started = context, started

    def Pipe(self, *args, **kwargs):
        return self.context.Pipe(*args, **kwargs)

    def Process(self, *args, **kwargs):
        self.started.append(kwargs["name"])
        return self.context.Process(*args, **kwargs)


@pytest.mark.parametrize("cores,selection,per_worker,workers", [
    (32, "few", 1, 0),    # under the threshold: in process
    (32, "all", 1, 8),    # never more than 8, whatever the machine has
    (3, "all", 1, 3),     # as many as the usable cores
    (32, "all", 6, 3),    # each worker its share of the models
    (1, "all", 1, 0),     # one core: in process
])
def test_small_selections_stay_in_process_and_large_ones_use_the_cores(lin, monkeypatch, cores, selection,
                                                                       per_worker, workers):
    import multiprocessing
    started, walked_here = [], []
    spawn = multiprocessing.get_context("spawn")
    monkeypatch.setattr(multiprocessing, "get_context", lambda method: CountedContext(spawn, started))
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cores)))
    real = lineage.polyparse
    monkeypatch.setattr(lineage, "polyparse", lambda *a, **k: walked_here.append(1) or real(*a, **k))
    monkeypatch.setattr(lineage, "_POOL_MIN_MODELS", 10)
    monkeypatch.setattr(lineage, "_POOL_MODELS_PER_WORKER", per_worker)
    proj = project(lin)
    ids = models_of(proj) if selection == "all" else ["model.lin.k_join", "model.lin.k_filter"]
    col, table, errors, paths = lineage.get_lineage(proj, ids, 0, 0)
    assert len(started) == workers
    assert walked_here == ([] if workers else [1])
    assert col["links"]


# ---------------------------------------------------------------------------
# The renamed node-link form, held to networkx's own


def random_graph(rng, size):
    g = nx.DiGraph()
    names = [f"r{rng.randrange(size)}.c{rng.randrange(4)}" for _ in range(size)]
    for n in names:
        g.add_node(n)
    for _ in range(size * 3):
        u, v = rng.choice(names), rng.choice(names)
        if u != v:
            g.add_edge(u, v, ntype=rng.sample(["as_is", "transform", "filter", "join_key"], rng.randint(1, 3)))
    return g


@pytest.mark.parametrize("seed", range(6))
def test_renamed_node_link_data_is_networkx_relabel_then_reverse(seed):
    rng = random.Random(seed)
    g = random_graph(rng, 40)
    # Renaming merges nodes (and so edges, later attributes winning) and can
    # make self-loops; a short name list leaves the last nodes as they are.
    names = [n.split(".")[0][:2] + "." + n.split(".")[1] if rng.random() < 0.5 else n for n in g][: len(g) - 2]
    expected = nx.node_link_data(nx.relabel_nodes(g, dict(zip(g, names))).reverse(), edges="links")
    assert json.dumps(lineage._reverted_node_link_data(g, names)) == json.dumps(expected)


# ---------------------------------------------------------------------------
# Interrupts


INTERRUPTED = """
import sys
import velloquin.cli.lineage.lineage as lineage
from velloquin.cli.project import DBTProject

if __name__ == "__main__":
    root = sys.argv[1]
    proj = DBTProject(dbt_root_path=root, target_path=root + "/target", dialect="postgres", version="1.9",
                      manifest_req=True, catalog_req=True)
    ids = [k for k, n in proj.manifest["nodes"].items() if n["resource_type"] == "model"]
    lineage._POOL_MIN_MODELS = 0
    lineage._POOL_MODELS_PER_WORKER = 1
    lineage._POOL_MAX_WORKERS = 3
    print("ready", flush=True)
    for _ in range(20):
        lineage.get_lineage(proj, ids, 0, 0)
    print("finished", flush=True)
"""


@pytest.fixture
def chain(tmp_path):
    """A chain of 400 models written by hand (no dbt run): each a few
    milliseconds of lineage."""
    relations, sql = {"source.shop.raw.src": '"db"."sc"."src"'}, {}
    for i in range(400):
        relations[f"model.shop.m{i}"] = f'"db"."sc"."m{i}"'
        upstream = f'"db"."sc"."m{i - 1}"' if i else '"db"."sc"."src"'
        sql[f"m{i}"] = (f"with t as (select a, b + 1 as b from {upstream} where a > {i})\n"
                        f"select a, sum(b) as b from t group by a")
    write_project(tmp_path, "postgres", relations, sql, {"source.shop.raw.src": {"a": "integer", "b": "integer"}})
    return tmp_path


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=["int", "term", "kill"])
def test_an_interrupt_leaves_no_worker(chain, tmp_path, sig):
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED, encoding="utf-8")
    proc = subprocess.Popen([sys.executable, str(script), str(chain)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, **QUIET_DBT_ENV})
    try:
        assert proc.stdout.readline().strip() == "ready"
        workers = []
        deadline = time.monotonic() + 60
        while len(workers) < 3 and time.monotonic() < deadline:
            time.sleep(0.2)
            workers = [c for c in children_of(proc.pid) if "resource_tracker" not in
                       open(f"/proc/{c}/cmdline", "rb").read().decode(errors="replace")]
        assert len(workers) == 3
        time.sleep(0.5)  # at work
        assert all(alive(w) for w in workers)
        proc.send_signal(sig)
        proc.wait(timeout=30)
        assert "finished" not in proc.stdout.read()
        if sig == signal.SIGINT:
            # The caller's own KeyboardInterrupt, and nothing from the workers.
            stderr = proc.stderr.read()
            assert stderr.count("Traceback") == 1 and stderr.rstrip().endswith("KeyboardInterrupt"), stderr
        deadline = time.monotonic() + 10
        while any(alive(w) for w in workers) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not any(alive(w) for w in workers)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# ---------------------------------------------------------------------------
# A generated project of a few hundred models


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    root = make_project(tmp_path_factory.mktemp("generated") / "bench", 200, realistic=True)
    env = {**os.environ, **QUIET_DBT_ENV, "DBT_PROFILES_DIR": root}
    program = os.path.join(os.path.dirname(sys.executable), "dbt")
    for command in (["seed"], ["run"], ["docs", "generate"]):
        subprocess.run([program, *command, "-q"], cwd=root, env=env, check=True, timeout=600,
                       stdin=subprocess.DEVNULL, capture_output=True)
    return Path(root)


def generated_project(root):
    return DBTProject(dbt_root_path=str(root), target_path=str(root / "target"), dialect="duckdb", version="1.9",
                      manifest_req=True, catalog_req=True)


def test_workers_give_the_one_process_result_on_a_generated_project(generated, monkeypatch):
    proj = generated_project(generated)
    ids = models_of(proj)
    expected = in_process(monkeypatch, proj, ids)
    assert len(expected["lineage"]["links"]) > 5000
    same(in_workers(monkeypatch, generated_project(generated), ids, workers=4), expected)
