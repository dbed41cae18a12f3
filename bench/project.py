"""Project benchmarks on a generated 1,000-model DuckDB project.

Usage: python bench/project.py [runs] [models]
Prints medians over the runs and their ratios:
- dbt parse through DBTProject.dbt_parse against `dbt parse` on the command line
  (target: at most 1.05x), each in a fresh interpreter (what one command pays),
  and, for information, dbt_parse again inside one warm process;
- DBTProject(...) + mount_manifest + build_model_graph on the parsed manifest.
Every parse is a full parse (dbt's partial-parse file is removed first).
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

PARSE_IN_PROCESS = (
    "import sys\n"
    "from velloquin.cli.project import DBTProject\n"
    "p = DBTProject(dbt_root_path=sys.argv[1], dialect='duckdb', version='1.9')\n"
    "out, err, ok = p.dbt_parse()\n"
    "sys.exit(0 if ok else 1)\n"
)


def dbt_program():
    beside = os.path.join(os.path.dirname(sys.executable), "dbt")
    return beside if os.path.isfile(beside) else "dbt"


def forget_partial_parse(root):
    path = os.path.join(root, "target", "partial_parse.msgpack")
    if os.path.exists(path):
        os.remove(path)


def timed(fn, runs, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    models = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    env = {**os.environ, **QUIET}
    os.environ.update(QUIET)
    with tempfile.TemporaryDirectory() as tmp:
        root = make_project(os.path.join(tmp, "bench"), models)
        target = os.path.join(root, "target")
        cli_env = {**env, "DBT_PROFILES_DIR": root, "DBT_TARGET_PATH": target}
        cli = [dbt_program(), "--no-use-colors", "--no-populate-cache", "parse", "--target-path", target]

        def run_cli():
            subprocess.run(cli, cwd=root, env=cli_env, check=True, stdout=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL)

        def run_project_cold():
            subprocess.run([sys.executable, "-c", PARSE_IN_PROCESS, root], env=env, check=True,
                           stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        reset = lambda: forget_partial_parse(root)  # noqa: E731
        run_cli()  # warm the file cache and create the target directory
        cli_s = timed(run_cli, runs, reset)
        cold_s = timed(run_project_cold, runs, reset)

        from velloquin.cli.project import DBTProject

        def parse_warm():
            ok = DBTProject(dbt_root_path=root, dialect="duckdb", version="1.9").dbt_parse()[2]
            assert ok

        parse_warm()
        warm_s = timed(parse_warm, runs, reset)

        def load_graph():
            p = DBTProject(dbt_root_path=root, dialect="duckdb", version="1.9")
            p.mount_manifest()
            p.build_model_graph()
            return p

        p = load_graph()
        graph_s = timed(load_graph, max(runs, 5))
        kept, dropped = p.model_graph.number_of_nodes(), len(p.manifest["parent_map"])

    print(f"models: {models}, runs: {runs}")
    print(f"dbt parse on the command line          : {cli_s * 1000:9.1f} ms (median)")
    print(f"DBTProject.dbt_parse, fresh interpreter: {cold_s * 1000:9.1f} ms (median)")
    print(f"ratio                                  : {cold_s / cli_s:9.2f}x (target <= 1.05x)")
    print(f"DBTProject.dbt_parse, warm process     : {warm_s * 1000:9.1f} ms (median, {warm_s / cli_s:.2f}x)")
    print(f"DBTProject + mount_manifest + build_model_graph: {graph_s * 1000:9.1f} ms (median; "
          f"{kept} graph nodes of {dropped} manifest entries)")


if __name__ == "__main__":
    main()
