"""Column-lineage benchmark on a generated, realistic DuckDB project.

Usage: python bench/lineage.py [models] [--dir DIR] [--runs N]
Generates the project of `make_project(..., realistic=True)` (default 1000
models), builds it once with dbt (seed, run, docs generate: compiled SQL and a
catalog of every column), then prints, each measured in a fresh interpreter:
- whole-project column lineage: `get_lineage` with every model requested, in
  one process (no worker processes; bench/lineage_scale.py measures those), wall
  time (and how much of it is preparation, i.e. parse, qualify and optimize)
  and the peak memory of the process; sqlglot and networkx are imported before
  the clock starts, as the floor's are;
- the floor: sqlglot's own parse + qualify + optimize (the same ten optimizer
  rules) of the same compiled SQL, each model with the catalog schema of the
  relations it reads; and the ratio of the two (target: at most 1.5x);
- one model with the default depths, as a whole `python -m velloquin lineage`
  process (target: under 2 s);
With --dir the project is made (or reused, when already built) there. The two
whole-project figures are the best of N runs (default 3, alternating), since
other work on the machine only ever adds to them.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_project import make_project  # noqa: E402

QUIET = {"DO_NOT_TRACK": "1", "DBT_SEND_ANONYMOUS_USAGE_STATS": "false"}

WHOLE = r"""
import json, resource, sys, time
import networkx, sqlglot
from sqlglot.optimizer import optimize
from sqlglot.optimizer.qualify import qualify
from velloquin.cli.project import DBTProject
from velloquin.cli.lineage.parse import RULES
import velloquin.cli.lineage.lineage as lineage
root = sys.argv[1]
proj = DBTProject(dbt_root_path=root, target_path=root + "/target", dialect="duckdb", version="1.9",
                  manifest_req=True, catalog_req=True)
ids = [k for k, n in proj.manifest["nodes"].items() if n["resource_type"] == "model"]
# The one-process walk, which polyparse prepares: the floor below is one process too.
lineage._POOL_MIN_MODELS = 10**9
spent = {}
prepare = lineage.polyparse
def timed_polyparse(*a, **k):
    start = time.perf_counter()
    try:
        return prepare(*a, **k)
    finally:
        spent["prepare"] = time.perf_counter() - start
lineage.polyparse = timed_polyparse
start = time.perf_counter()
col, table, errors, paths = lineage.get_lineage(proj, ids, 0, 0)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "prepare": spent["prepare"], "nodes": len(col["nodes"]),
                  "links": len(col["links"]), "errors": [e.to_dict()["msg"][:200] for e in errors],
                  "models": len(ids), "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""

FLOOR = r"""
import json, os, resource, sys, time
import sqlglot
from sqlglot import exp
from sqlglot.optimizer import optimize
from sqlglot.optimizer.qualify import qualify
from velloquin.cli.lineage.parse import RULES
root = sys.argv[1]
target = os.path.join(root, "target")
manifest = json.load(open(os.path.join(target, "manifest.json")))
catalog = json.load(open(os.path.join(target, "catalog.json")))
columns = {}
for entry in list(catalog["nodes"].values()) + list(catalog["sources"].values()):
    m = entry["metadata"]
    columns[(m["database"], m["schema"], m["name"])] = {c: v["type"] for c, v in entry["columns"].items()}
ids = [k for k, n in manifest["nodes"].items() if n["resource_type"] == "model"]
start = time.perf_counter()
for uid in ids:
    node = manifest["nodes"][uid]
    path = os.path.join(target, "compiled", uid.split(".")[1], node["original_file_path"])
    with open(path, encoding="utf-8") as f:
        sql = f.read()
    tree = sqlglot.maybe_parse(sql, dialect="duckdb")
    schema = {}
    for t in tree.find_all(exp.Table):
        cols = columns.get((t.catalog, t.db, t.name))
        if cols is not None:
            schema.setdefault(t.catalog, {}).setdefault(t.db, {})[t.name] = cols
    tree = qualify(tree, dialect="duckdb", schema=schema)
    optimize(tree, schema=schema, dialect="duckdb", rules=RULES)
print(json.dumps({"seconds": time.perf_counter() - start,
                  "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def child(code, root, env):
    proc = subprocess.run([sys.executable, "-c", code, root], env=env, capture_output=True, text=True, check=True,
                          stdin=subprocess.DEVNULL)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def build(root, env):
    if os.path.exists(os.path.join(root, "target", "catalog.json")):
        return None
    dbt = os.path.join(os.path.dirname(sys.executable), "dbt")
    start = time.perf_counter()
    for command in (["seed"], ["run"], ["docs", "generate"]):
        subprocess.run([dbt, *command, "-q"], cwd=root, env={**env, "DBT_PROFILES_DIR": root}, check=True,
                       stdin=subprocess.DEVNULL)
    return time.perf_counter() - start


def one_model_process(root, node_id, env, runs=3):
    cmd = [sys.executable, "-m", "velloquin", "lineage", node_id, "--project-dir", root, "--target-dir",
           os.path.join(root, "target"), "--dialect", "duckdb", "--version", "1.9"]
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True, stdin=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
        result = json.loads(proc.stdout)
        assert result["success"], result["stderr"]
    return statistics.median(times), result["stdout"]


def main():
    args = sys.argv[1:]
    where, runs = None, 3
    for flag in ("--dir", "--runs"):
        if flag in args:
            at = args.index(flag)
            value = args[at + 1]
            del args[at:at + 2]
            if flag == "--dir":
                where = value
            else:
                runs = int(value)
    models = int(args[0]) if args else 1000
    env = {**os.environ, **QUIET}
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.abspath(where or os.path.join(tmp, "bench"))
        if not os.path.exists(os.path.join(root, "target", "catalog.json")):
            make_project(root, models, realistic=True)
        built = build(root, env)
        wholes, floors = [], []
        for _ in range(runs):
            wholes.append(child(WHOLE, root, env))
            floors.append(child(FLOOR, root, env))
        whole = min(wholes, key=lambda r: r["seconds"])
        floor = min(floors, key=lambda r: r["seconds"])
        whole["peak_kib"] = max(r["peak_kib"] for r in wholes)
        middle = f"model.bench.m{whole['models'] // 2:04d}"
        one_s, one = one_model_process(root, middle, env)

    if built is not None:
        print(f"project: {whole['models']} models, built and compiled once by dbt in {built:.0f} s")
    else:
        print(f"project: {whole['models']} models (reused)")
    listed = lambda rs: ", ".join(f"{r['seconds']:.2f}" for r in rs)  # noqa: E731
    print(f"best of {runs} runs each; every run (s): lineage {listed(wholes)}; floor {listed(floors)}")
    print(f"whole-project lineage (get_lineage, every model) : {whole['seconds']:8.2f} s  "
          f"(preparation {whole['prepare']:.2f} s, walk and assembly {whole['seconds'] - whole['prepare']:.2f} s)")
    print(f"  {whole['nodes']} column nodes, {whole['links']} links, {len(whole['errors'])} error records")
    for msg in whole["errors"][:5]:
        print(f"    {msg}")
    print(f"floor: sqlglot parse + qualify + optimize        : {floor['seconds']:8.2f} s")
    print(f"ratio                                            : {whole['seconds'] / floor['seconds']:8.2f}x "
          f"(target <= 1.5x)")
    print(f"peak memory of the whole-project process         : {whole['peak_kib'] / 1024:8.0f} MiB "
          f"(target < 1024 MiB; the floor's process: {floor['peak_kib'] / 1024:.0f} MiB)")
    print(f"one model, default depths, whole process ({middle}): {one_s:6.2f} s median of 3 "
          f"(target < 2 s; {len(one['lineage']['links'])} links)")


if __name__ == "__main__":
    main()
