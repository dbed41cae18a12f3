"""Preview and validation of 8 models on PostgreSQL: the worker pool against the
same work run one model after another, in one process. Describe, which uses the
same pool, is measured beside them (no target of its own).

Usage: eval "$(bash .ci/postgres.sh)"; python bench/preview.py [runs] [models]
The project is the generated one of bench/make_project.py (default 1000
models, so that each dbt run-operation parses a project of a realistic size),
built into a schema of its own on the test PostgreSQL server; the 8 models
previewed and validated are views over views of it. Both sides start from the
same compiled project in the same warm process (the pool's workers start cold,
which is part of what it costs). Prints medians over the runs and the ratio
pool / serial (target: at most 0.6 for preview and validation).
"""
import os
import statistics
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_project import make_project  # noqa: E402
from support import QUIET_DBT_ENV, postgres_profile, write_files  # noqa: E402  (tests/, put on the path by make_project)

def make_postgres_project(dest, models, schema):
    root = make_project(dest, models)
    write_files(root, {"profiles.yml": postgres_profile("bench", schema, threads=4)})
    sources = os.path.join(root, "models", "sources.yml")
    with open(sources, encoding="utf-8") as f:
        text = f.read().replace("schema: main", f"schema: {schema}")
    with open(sources, "w", encoding="utf-8") as f:
        f.write(text)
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


if __name__ == "__main__":
    main()
