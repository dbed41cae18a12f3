"""One preview against `dbt show --limit 5` of the same model, as an editor
calls it: separate processes, run in turn (dbt show, then the preview of each
build named, then the validation of the same model by each build), so that a
load on the machine falls on every side alike.

Usage: eval "$(bash .ci/postgres.sh)"
       python bench/preview_show.py [runs] [models] [NAME=BUILD_DIR ...]
Each NAME=BUILD_DIR runs the tool from that build directory (put first on
PYTHONPATH), e.g. before=/path/to/old/build-dev after=build-dev; with none,
the tool as this interpreter finds it. The project is the generated one of
bench/make_project.py (default 1000 models) on the test PostgreSQL server, in
a schema of its own; the model previewed is a view over views of it. Prints
the median seconds of each side and its ratio to dbt show (target: at most 1.2),
and the median seconds of each build's validation, with its ratio to the first
build named.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from preview import call_failures, cli, make_postgres_project  # noqa: E402
from support import QUIET_DBT_ENV  # noqa: E402  (tests/, put on the path by make_project)

NODE = "model.bench.m0010"


def timed_run(command, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start, done


def main():
    if not os.environ.get("VELLOQUIN_TEST_PG_HOST"):
        sys.exit('No PostgreSQL server: run eval "$(bash .ci/postgres.sh)" first.')
    args = sys.argv[1:]
    runs = int(args.pop(0)) if args and args[0].isdigit() else 7
    models = int(args.pop(0)) if args and args[0].isdigit() else 1000
    builds = dict(a.split("=", 1) for a in args) or {"preview": None}
    os.environ.update(QUIET_DBT_ENV)

    from velloquin.cli.dbt.utils import delete_schema
    from velloquin.cli.project import DBTProject

    schema = f"vq_bench_{uuid.uuid4().hex[:8]}"
    with tempfile.TemporaryDirectory() as tmp:
        root = make_postgres_project(os.path.join(tmp, "bench"), models, schema)
        proj = DBTProject(dbt_root_path=root, dialect="postgres", version="1.9")
        try:
            for command in (["seed"], ["run", "-s", "+" + NODE.split(".")[-1]]):
                out, err, ok = proj.run_dbt_command(command, write_json=True)
                if not ok:
                    sys.exit(out[-2000:] + err[-2000:])
            show = [os.path.join(os.path.dirname(sys.executable), "dbt"), "show", "-s", NODE.split(".")[-1],
                    "--limit", "5"]
            times = {"dbt show": [], **{name: [] for name in builds}}
            validations = {name: [] for name in builds}
            calls = ((times, ["preview", NODE, "--limit", "5"]), (validations, ["validate", NODE]))
            for _ in range(runs):
                t, done = timed_run(show, cwd=root, env=dict(os.environ, DBT_PROFILES_DIR=root))
                if done.returncode != 0:
                    sys.exit(done.stdout[-2000:])
                times["dbt show"].append(t)
                for figures, call in calls:
                    for name, build in builds.items():
                        env = dict(os.environ)
                        if build:
                            env["PYTHONPATH"] = os.path.abspath(build) + os.pathsep + env.get("PYTHONPATH", "")
                        t, done = timed_run(cli(root, call, "postgres"), env=env)
                        failed = call_failures(call, done.stdout, done.stderr)
                        if failed:
                            sys.exit(f"{name}: {failed[0]}")
                        figures[name].append(t)
        finally:
            delete_schema(proj, schema)

    print(f"project: {models} models, {runs} runs alternated, {os.cpu_count()} CPUs; model {NODE}")
    floor = statistics.median(times["dbt show"])
    for name, values in times.items():
        median = statistics.median(values)
        ratio = "" if name == "dbt show" else (
            f"  / dbt show {median / floor:.2f} (target <= 1.20: {'met' if median / floor <= 1.2 else 'NOT met'})")
        print(f"{name:10s} {median:6.2f} s{ratio}  (runs: {', '.join(f'{v:.2f}' for v in values)})")
    first = statistics.median(next(iter(validations.values())))
    for name, values in validations.items():
        median = statistics.median(values)
        print(f"validate {name:10s} {median:6.2f} s  / {next(iter(validations))} {median / first:.2f}"
              f"  (runs: {', '.join(f'{v:.2f}' for v in values)})")


if __name__ == "__main__":
    main()
