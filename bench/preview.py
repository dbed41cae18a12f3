"""Preview and validation of 8 models on PostgreSQL: the worker pool against the
same work run one model after another, in one process. Describe, which uses the
same pool, is measured beside them (no target of its own). Then two figures of
the command line as an editor uses it:

- an editor burst: 8 mixed commands (parse, compile, preview, validate,
  describe, lineage) started at once on one project, as separate processes,
  on PostgreSQL and on a DuckDB build of the same project (where the calls
  that open the database wait for each other); its wall time beside the same 8
  commands run one after another, and the calls that failed (no JSON line, a
  failed line, a model record with errors, an artifact left invalid);
- one preview against `dbt show` of the same model, run alternately side by
  side as processes (target: preview within 1.2x of dbt show).

Usage: eval "$(bash .ci/postgres.sh)"; python bench/preview.py [runs] [models]
The project is the generated one of bench/make_project.py (default 1000
models, so that each dbt run-operation parses a project of a realistic size),
built into a schema of its own on the test PostgreSQL server; the 8 models
previewed and validated are views over views of it. Both sides start from the
same compiled project in the same warm process (the pool's workers start cold,
which is part of what it costs). Prints medians over the runs and the ratio
pool / serial (target: at most 0.6 for preview and validation).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_project import make_project  # noqa: E402
from support import QUIET_DBT_ENV, postgres_profile, write_files  # noqa: E402  (tests/, put on the path by make_project)

ARTIFACTS = ("manifest.json", "catalog.json", "run_results.json", "graph_summary.json", "semantic_manifest.json")

def make_postgres_project(dest, models, schema):
    root = make_project(dest, models)
    write_files(root, {"profiles.yml": postgres_profile("bench", schema, threads=4)})
    sources = os.path.join(root, "models", "sources.yml")
    with open(sources, encoding="utf-8") as f:
        text = f.read().replace("schema: main", f"schema: {schema}")
    with open(sources, "w", encoding="utf-8") as f:
        f.write(text)
    return root


def editor_calls(ids):
    """The 8 command lines of one editor burst (without the project options)."""
    return [["parse"], ["compile", ids[0]], ["preview", ids[1], "--limit", "10"], ["preview", ids[2], ids[3]],
            ["validate", ids[4]], ["validate", ids[5], ids[6]], ["describe", ids[7], "--no-update"],
            ["lineage", ids[7]]]


def cli(root, call, dialect):
    return [sys.executable, "-m", "velloquin", *call, "--project-dir", root, "--target-dir",
            os.path.join(root, "target"), "--dialect", dialect, "--version", "1.9"]


def call_failures(call, out, err):
    try:
        line = json.loads(out)
    except ValueError:
        return [f"{call[0]}: no JSON line ({err.strip().splitlines()[-1:]})"]
    if not line["success"]:
        return [f"{call[0]}: {str(line['stderr'] or line['stdout'])[-300:]}"]
    stdout = line["stdout"]
    records = stdout if isinstance(stdout, list) else [stdout] if isinstance(stdout, dict) else []
    return [f"{call[0]}: {r['errors']}" for r in records if r.get("errors")][:1]


def invalid_artifacts(root):
    bad = []
    for name in ARTIFACTS:
        path = os.path.join(root, "target", name)
        if os.path.exists(path):
            try:
                with open(path, encoding="utf-8") as f:
                    json.load(f)
            except ValueError:
                bad.append(f"{name} invalid")
    return bad


def burst(root, calls, dialect, together):
    """Wall time and failures of `calls`, all started at once or one after another."""
    start = time.perf_counter()
    failures = []
    if together:
        procs = [(c, subprocess.Popen(cli(root, c, dialect), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True)) for c in calls]
        for c, p in procs:
            failures += call_failures(c, *p.communicate())
    else:
        for c in calls:
            done = subprocess.run(cli(root, c, dialect), capture_output=True, text=True, stdin=subprocess.DEVNULL)
            failures += call_failures(c, done.stdout, done.stderr)
    wall = time.perf_counter() - start
    return wall, failures + invalid_artifacts(root)


def editor_burst(root, ids, dialect, runs):
    calls = editor_calls(ids)
    together, serial, failures = [], [], []
    for _ in range(runs):
        t, f = burst(root, calls, dialect, together=False)
        serial.append(t)
        failures += f
        t, f = burst(root, calls, dialect, together=True)
        together.append(t)
        failures += f
    return statistics.median(together), statistics.median(serial), failures


def show_floor(root, node_id, runs):
    """Median seconds of `dbt show` and of one preview of the same model, run
    alternately as processes (each with its compile, as an editor's call has)."""
    name = node_id.split(".")[-1]
    dbt = [os.path.join(os.path.dirname(sys.executable), "dbt"), "show", "-s", name, "--limit", "100"]
    env = dict(os.environ, DBT_PROFILES_DIR=root)
    show, preview = [], []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(dbt, cwd=root, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        show.append(time.perf_counter() - start)
        if done.returncode != 0:
            sys.exit(done.stdout[-2000:])
        start = time.perf_counter()
        done = subprocess.run(cli(root, ["preview", node_id, "--limit", "100"], "postgres"), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)
        preview.append(time.perf_counter() - start)
        failed = call_failures(["preview"], done.stdout, done.stderr)
        if failed:
            sys.exit(failed[0])
    return statistics.median(show), statistics.median(preview)


def build_duckdb_copy(dest, models, ids):
    """The generated project on DuckDB, with the 8 models and what they need
    built. Built by separate processes: a process that has run dbt on DuckDB
    keeps the database file open, which would lock the burst's calls out."""
    root = make_project(dest, models)
    for call in (["dbt", "seed"], ["dbt", "run", "-s", *("+" + i.split(".")[-1] for i in ids)], ["parse"],
                 ["docs-generate"]):
        done = subprocess.run(cli(root, call, "duckdb"), capture_output=True, text=True, stdin=subprocess.DEVNULL)
        failed = call_failures(call, done.stdout, done.stderr)
        if failed:
            sys.exit(failed[0])
    return root


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def check(records, what):
    failed = [r["errors"] for r in records if r["errors"]]
    if failed:
        sys.exit(f"{what} failed: {failed[0]}")


def main():
    if not os.environ.get("VELLOQUIN_TEST_PG_HOST"):
        sys.exit('No PostgreSQL server: run eval "$(bash .ci/postgres.sh)" first.')
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    models = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    os.environ.update(QUIET_DBT_ENV)

    from velloquin.cli.dbt.utils import delete_schema
    from velloquin.cli.preview.describe import describe, describe_parallel
    from velloquin.cli.preview.query import query_preview, query_preview_parallel
    from velloquin.cli.preview.validate import get_validation_dialect, get_validation_parallel
    from velloquin.cli.project import DBTProject

    schema = f"vq_bench_{uuid.uuid4().hex[:8]}"
    ids = [f"model.bench.m{i:04d}" for i in range(10, 18)]
    # m0015 is ephemeral (no relation to describe): its built parent m0009 stands in.
    described = [i for i in ids if i != "model.bench.m0015"] + ["model.bench.m0009"]
    with tempfile.TemporaryDirectory() as tmp:
        root = make_postgres_project(os.path.join(tmp, "bench"), models, schema)
        proj = DBTProject(dbt_root_path=root, dialect="postgres", version="1.9")
        try:
            for command in (["seed"], ["run", "-s", *("+" + i.split(".")[-1] for i in ids)]):
                out, err, ok = proj.run_dbt_command(command, write_json=True)
                if not ok:
                    sys.exit(out[-2000:] + err[-2000:])
            out, err, ok = proj.dbt_compile(ids, update_manifest=True)
            if not ok:
                sys.exit(out[-2000:] + err[-2000:])
            query_preview(proj, ids[0], None, 100)  # this process's first dbt run is not part of either side

            figures = {f"{what} {how}": [] for what in ("preview", "validate", "describe") for how in ("serial", "pool")}
            for _ in range(runs):
                t, records = timed(lambda: [query_preview(proj, i, None, 100).to_dict() for i in ids])
                check(records, "preview")
                figures["preview serial"].append(t)
                t, result = timed(lambda: query_preview_parallel(proj, ids, limit=100))
                check(result["stdout"], "preview")
                figures["preview pool"].append(t)
                t, records = timed(lambda: [get_validation_dialect(proj, i).to_dict() for i in ids])
                check(records, "validate")
                figures["validate serial"].append(t)
                t, result = timed(lambda: get_validation_parallel(proj, ids))
                check(result["stdout"], "validate")
                figures["validate pool"].append(t)
                t, records = timed(lambda: [describe(proj, i).to_dict() for i in described])
                check(records, "describe")
                figures["describe serial"].append(t)
                t, result = timed(lambda: describe_parallel(proj, described, update=False))
                check(result["stdout"], "describe")
                figures["describe pool"].append(t)
            out, err, ok = proj.run_dbt_command(["docs", "generate"], write_json=True)
            if not ok:
                sys.exit(out[-2000:] + err[-2000:])
            bursts = {"postgres": editor_burst(root, ids, "postgres", runs)}
            floor = show_floor(root, ids[0], max(runs, 5))
            duck = build_duckdb_copy(os.path.join(tmp, "duck"), models, ids)
            bursts["duckdb"] = editor_burst(duck, ids, "duckdb", runs)
        finally:
            delete_schema(proj, schema)

    median = {k: statistics.median(v) for k, v in figures.items()}
    print(f"project: {models} models, 8 models per batch, {runs} runs, "
          f"{min(len(ids), DBTProject.max_threads)} workers, {os.cpu_count()} CPUs")
    for name, value in median.items():
        print(f"{name:16s} {value:7.2f} s  (runs: {', '.join(f'{v:.2f}' for v in figures[name])})")
    for what in ("preview", "validate", "describe"):
        ratio = median[f"{what} pool"] / median[f"{what} serial"]
        target = f"  (target <= 0.60: {'met' if ratio <= 0.6 else 'NOT met'})" if what != "describe" else ""
        print(f"{what:8s} pool / serial: {ratio:.2f}{target}")
    for dialect, (together, serial, failures) in bursts.items():
        print(f"editor burst on {dialect:8s} (8 commands at once): {together:6.2f} s, one after another "
              f"{serial:6.2f} s; failed calls: {len(failures)} of {8 * 2 * runs}")
        for failure in failures[:5]:
            print(f"    {failure}")
    show, preview = floor
    print(f"dbt show {show:6.2f} s, preview {preview:6.2f} s of the same model: preview / dbt show {preview / show:.2f}"
          f"  (target <= 1.20: {'met' if preview / show <= 1.2 else 'NOT met'})")


if __name__ == "__main__":
    main()
