"""Time of a normal `ci` run against the fakes of tests/fakes (GitHub and the
cloud service on 127.0.0.1) on PostgreSQL, split by stage, for two builds of
the tool run alternately on the same pull request:

- start-up: from starting the process to the end of the workflow-run record;
- download: fetching and unpacking main's artifacts;
- main-state build: the pull request's transition (dbt deps, main's manifest);
- dbt build: the slim CI build of the changed models into the CI schema;
- GitHub reads and GitHub writes: the time spent in GitHub requests (writes
  include the client's own spacing of writes, as in a real job);
- placeholder waits: the fixed waits of the two placeholder checks;
- schema drop: from "Deleting ci schema in database..." to the end;
- other: what is left (the lock, the bot's set-up, the report, ...).

Usage: eval "$(bash .ci/postgres.sh)"; python bench/ci_stages.py [runs] [BUILD ...]
BUILD is a directory to put on PYTHONPATH (default: /work/base/build-dev, the
build before, and build-dev of this checkout, after). dbt is not installed by
the runs (the installer is replaced as in the tests). Prints the median of
each stage over the runs, per build.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

STAGES = ("start-up", "download", "main-state build", "dbt build", "GitHub reads", "GitHub writes",
          "placeholder waits", "schema drop", "other", "total")
DROPPING = "Deleting ci schema in database..."


def child(out_path, args):
    """Runs `ci ARGS` in this process with each stage timed; writes the
    figures as JSON to `out_path`."""
    import logging
    import types
    from collections import defaultdict

    spawned = float(os.environ["VQ_BENCH_SPAWNED"])
    spent = defaultdict(float)
    marks = {}

    def timed(stage, function):
        def run(*a, **k):
            start = time.time()
            try:
                return function(*a, **k)
            finally:
                spent[stage] += time.time() - start
        return run

    import velloquin.cli.main as main
    from cli_without_install import setup_dbt
    main.setup_dbt = setup_dbt

    record = main.create_ci_workflow_run

    def first_step(*a, **k):
        try:
            return record(*a, **k)
        finally:
            marks["started"] = time.time()

    main.create_ci_workflow_run = first_step
    main.get_artifacts = timed("download", main.get_artifacts)
    main.DBTTransition = types.SimpleNamespace(
        create_for_ci=timed("main-state build", main.DBTTransition.create_for_ci))
    import velloquin.cli.ci.steps.breaking_changes as breaking_changes
    import velloquin.cli.ci.steps.cost_optimization as cost_optimization
    import velloquin.cli.ci.steps.slim_ci as slim_ci_step
    slim_ci_step.run_slim_ci = timed("dbt build", slim_ci_step.run_slim_ci)
    for module in (breaking_changes, cost_optimization):
        module.time = types.SimpleNamespace(sleep=timed("placeholder waits", time.sleep))
    import github.Requester
    request = github.Requester.Requester.requestJsonAndCheck

    def github_request(self, verb, url, *a, **k):
        start = time.time()
        try:
            return request(self, verb, url, *a, **k)
        finally:
            spent["GitHub reads" if verb == "GET" else "GitHub writes"] += time.time() - start

    github.Requester.Requester.requestJsonAndCheck = github_request

    class Marks(logging.Filter):
        def filter(self, log_record):
            marks.setdefault(log_record.getMessage(), time.time())
            return True

    logging.getLogger("velloquin.cli.lib.logger").addFilter(Marks())
    sys.argv = ["velloquin", *args]
    code = 0
    try:
        main.app(prog_name="velloquin")
    except SystemExit as e:
        code = e.code
    finally:
        end = time.time()
        figures = dict(spent)
        figures["start-up"] = marks["started"] - spawned
        figures["schema drop"] = end - marks[DROPPING] if DROPPING in marks else 0.0
        figures["total"] = end - spawned
        figures["other"] = figures["total"] - sum(v for k, v in figures.items() if k != "total")
        figures["exit"] = code
        with open(out_path, "w", encoding="utf-8") as f:
            json.dump(figures, f)


def run_once(job, build, out_path):
    argv, env = job.command()
    env["PYTHONPATH"] = str(build)
    env["VQ_BENCH_SPAWNED"] = repr(time.time())
    proc = subprocess.run([sys.executable, __file__, "--child", out_path, *argv[2:]], cwd=job.checkout, env=env,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    with open(out_path, encoding="utf-8") as f:
        figures = json.load(f)
    if proc.returncode != 0 or figures["exit"] not in (0, None):
        raise SystemExit(f"the run with {build} failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return figures


def main():
    from fakes.cloud_service import CloudService
    from fakes.github_api import GithubApi
    from test_ci_command import ORG, TOKEN, Job

    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    builds = [Path(b).resolve() for b in sys.argv[2:]] or [Path("/work/base/build-dev"), ROOT / "build-dev"]
    with tempfile.TemporaryDirectory() as tmp, GithubApi() as api, CloudService(tokens={TOKEN: ORG}) as service:
        job = Job("postgres", Path(tmp), api, service, owner="bench", repo=f"shop-{os.getpid()}", number=1)
        job.wh.made.append(f"velloquin_ci_bench_shop_{os.getpid()}_1")
        try:
            results = {build: [] for build in builds}
            run_once(job, builds[0], os.path.join(tmp, "warm.json"))  # warms the file cache
            for round_ in range(runs):
                order = builds if round_ % 2 == 0 else builds[::-1]
                for build in order:
                    results[build].append(run_once(job, build, os.path.join(tmp, "run.json")))
        finally:
            job.wh.drop_made()
    print(f"ci run on PostgreSQL against the fakes, median of {runs} runs, seconds")
    print(f"{'stage':<20}" + "".join(f"{str(b):>40}" for b in builds))
    for stage in STAGES:
        row = [statistics.median(r.get(stage, 0.0) for r in results[b]) for b in builds]
        print(f"{stage:<20}" + "".join(f"{v:>40.2f}" for v in row))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        sys.path.insert(0, str(ROOT / "tests" / "fakes"))
        child(sys.argv[2], sys.argv[3:])
    else:
        main()
