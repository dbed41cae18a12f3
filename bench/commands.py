"""The editor's parse and compile commands on a generated 1,000-model DuckDB
project against dbt's own command line doing the same work.

Usage: python bench/commands.py [runs] [models] [BUILD ...]
Each BUILD is a directory that holds the package (a build's output directory,
put on PYTHONPATH for its runs); by default the one this interpreter imports.
Runs alternate between dbt and the builds, each in a fresh process, and the
medians are printed with their ratios to dbt's (targets: at most 1.1x).
- parse: `python -m velloquin parse` against `dbt parse`, both full parses
  (dbt's partial-parse file is removed before each run);
- compile: `python -m velloquin compile` of every model's id against
  `dbt compile -s` of every model, with the project parsed (dbt parses
  partially, as after an editor's parse). The tool also checks afterwards
  that every id was compiled.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_project import make_project  # noqa: E402

QUIET = {"DO_NOT_TRACK": "1", "DBT_SEND_ANONYMOUS_USAGE_STATS": "false"}


def dbt_program():
    beside = os.path.join(os.path.dirname(sys.executable), "dbt")
    return beside if os.path.isfile(beside) else "dbt"


def own_build():
    import velloquin

    return os.path.dirname(os.path.dirname(os.path.abspath(velloquin.__file__)))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    models = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    builds = [os.path.abspath(b) for b in sys.argv[3:]] or [own_build()]
    with tempfile.TemporaryDirectory() as tmp:
        root = make_project(os.path.join(tmp, "bench"), models)
        target = os.path.join(root, "target")
        names = [f"m{i:04d}" for i in range(models)]
        ids = [f"model.bench.{n}" for n in names]
        options = ["--project-dir", root, "--target-dir", target, "--dialect", "duckdb", "--version", "1.9"]
        dbt_env = {**os.environ, **QUIET, "DBT_PROFILES_DIR": root, "DBT_TARGET_PATH": target}
        dbt_flags = [dbt_program(), "--no-use-colors", "--no-populate-cache"]

        def forget_partial_parse():
            path = os.path.join(target, "partial_parse.msgpack")
            if os.path.exists(path):
                os.remove(path)

        def dbt(*words):
            return lambda: subprocess.run([*dbt_flags, *words, "--target-path", target], cwd=root, env=dbt_env,
                                          check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        def tool(build, *words):
            env = {**os.environ, **QUIET, "PYTHONPATH": build}

            def run():
                proc = subprocess.run([sys.executable, "-m", "velloquin", *words, *options], env=env, cwd=tmp,
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL)
                assert '"success": true' in proc.stdout, proc.stdout[-2000:] + proc.stderr[-2000:]
            return run

        cases = {
            "parse": ([("dbt parse", dbt("parse"))] + [(b, tool(b, "parse")) for b in builds], forget_partial_parse),
            "compile": ([("dbt compile", dbt("compile", "-s", *names))] +
                        [(b, tool(b, "compile", *ids)) for b in builds], None),
        }
        dbt("parse")()  # warm the file cache and create the target directory
        print(f"models: {models}, runs: {runs}")
        for name, (contenders, before) in cases.items():
            times = {label: [] for label, _ in contenders}
            for label, run in contenders:  # once each, unmeasured: caches and the partial-parse file
                if before:
                    before()
                run()
            for _ in range(runs):
                for label, run in contenders:
                    if before:
                        before()
                    start = time.perf_counter()
                    run()
                    times[label].append(time.perf_counter() - start)
            baseline = statistics.median(times[contenders[0][0]])
            for label, _ in contenders:
                median = statistics.median(times[label])
                print(f"{name:8} {label:50} {median * 1000:9.1f} ms  {median / baseline:5.2f}x")


if __name__ == "__main__":
    main()
