"""Whole-project column lineage at project scale: worker processes against the
one-process walk, and against dbt-colibri when it can be installed.

Usage: python bench/lineage_scale.py [--sizes 1000,5000] [--dir DIR] [--runs N]
                                     [--colibri VENV | --no-colibri] [--threshold]
                                     [--build PATH ...]
For each size, the realistic generated project of `bench/make_project.py` is
made and built once with dbt (seed, run, docs generate, compile: compiled SQL,
a catalog of every column, compiled code in the manifest) under DIR (default a
temporary directory; an already built project there is reused). Then, each
measured in a fresh interpreter and alternating, best of N runs (default 3):
- whole-project lineage (`get_lineage` with every model requested) with the
  worker processes, wall time and peak memory of all its processes together
  (the sum of the resident sizes of the process and its children, sampled
  every 20 ms), and the number of worker processes (cores) it used;
- the same in one process (the worker threshold set out of reach), and the
  ratio of the two;
- dbt-colibri 0.3.7 (`colibri generate` on the same manifest and catalog), as a
  black box, installed into a throwaway virtual environment (or the one given
  with --colibri), and our ratio to it;
then the 5,000/1,000 time ratio, and one model with the default depths as a
whole `python -m velloquin lineage` process (median of 3). The load average
is printed with each figure: other work on the machine only ever adds to them.
With --build (repeatable) each figure is measured for each build given (a
directory put first on the import path, e.g. a baseline build and this one),
the builds alternating within every run. With --threshold it prints instead, on the first size, the time of selections
of 2 to 96 models in process and with workers: where the worker threshold
comes from.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lineage import one_model_process  # noqa: E402
from make_project import make_project  # noqa: E402

QUIET = {"DO_NOT_TRACK": "1", "DBT_SEND_ANONYMOUS_USAGE_STATS": "false", "DISABLE_COLIBRI_TELEMETRY": "1"}

# Run with `python -c`: the workers' "spawn" start then has no main module to
# import again.
WHOLE = r"""
import json, resource, sys, time
root, mode, ids_arg = sys.argv[1], sys.argv[2], sys.argv[3]
import velloquin.cli.lineage.lineage as lineage
from velloquin.cli.project import DBTProject
proj = DBTProject(dbt_root_path=root, target_path=root + "/target", dialect="duckdb", version="1.9",
                  manifest_req=True, catalog_req=True)
ids = [k for k, n in proj.manifest["nodes"].items() if n["resource_type"] == "model"]
if ids_arg != "all":
    start, count = map(int, ids_arg.split(":"))
    ids = ids[start:start + count]
if mode == "one":
    lineage._POOL_MIN_MODELS = 10**9
elif mode == "pool":
    lineage._POOL_MIN_MODELS = 0
print("start", flush=True)
start = time.perf_counter()
col, table, errors, paths = lineage.get_lineage(proj, ids, 0, 0)
seconds = time.perf_counter() - start
cpu = sum(getattr(resource.getrusage(who), f) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
          for f in ("ru_utime", "ru_stime"))
print(json.dumps({"seconds": seconds, "nodes": len(col["nodes"]), "links": len(col["links"]),
                  "errors": len(errors), "models": len(ids), "cpu": cpu}))
"""


def load():
    return os.getloadavg()[0]


def stat_of(pid):
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        after = f.read().rsplit(")", 1)[1].split()
    return int(after[1]), int(after[21])  # parent, resident pages


def tree_rss(root_pid):
    """Resident bytes of `root_pid` and all its descendants, and the number of
    worker processes among them."""
    parents, rss = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)], rss[int(entry)] = stat_of(entry)
            except (OSError, ValueError, IndexError):
                pass
    members, frontier = {root_pid}, [root_pid]
    while frontier:
        pid = frontier.pop()
        for child, parent in parents.items():
            if parent == pid and child not in members:
                members.add(child)
                frontier.append(child)
    workers = 0
    for pid in members - {root_pid}:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                workers += b"spawn_main" in f.read()
        except OSError:
            pass
    page = os.sysconf("SC_PAGE_SIZE")
    return sum(rss.get(p, 0) for p in members) * page, workers


def measured(cmd, env, cwd=None):
    """Run `cmd`; its wall time from its first line "start" when it prints one
    (else from the start), its last JSON line, and the peak memory of its
    process tree."""
    peak = [0, 0]
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL)
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                rss, workers = tree_rss(proc.pid)
                peak[0], peak[1] = max(peak[0], rss), max(peak[1], workers)
            except OSError:
                pass
            done.wait(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    started = time.perf_counter()
    out, err = proc.communicate()
    wall = time.perf_counter() - started
    done.set()
    sampler.join()
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[:3]} failed: {err[-2000:]}")
    lines = [l for l in out.strip().splitlines() if l.startswith("{")]
    result = json.loads(lines[-1]) if lines else {}
    result.setdefault("seconds", wall)
    result.update(peak_bytes=peak[0], workers=peak[1], load=load())
    return result


def whole(root, mode, env, ids="all"):
    return measured([sys.executable, "-c", WHOLE, root, mode, ids], env)


def build(root, models, env):
    if not os.path.exists(os.path.join(root, "target", "catalog.json")):
        make_project(root, models, realistic=True)
        dbt = os.path.join(os.path.dirname(sys.executable), "dbt")
        for command in (["seed"], ["run"], ["docs", "generate"], ["compile"]):
            subprocess.run([dbt, *command, "-q"], cwd=root, env={**env, "DBT_PROFILES_DIR": root}, check=True,
                           stdin=subprocess.DEVNULL)


def colibri_venv(given, tmp):
    if given:
        return given
    venv = os.path.join(tmp, "colibri-venv")
    try:
        subprocess.run([sys.executable, "-m", "venv", venv], check=True, capture_output=True)
        subprocess.run([os.path.join(venv, "bin", "pip"), "install", "-q", "dbt-colibri==0.3.7"], check=True,
                       capture_output=True, timeout=900)
    except (subprocess.SubprocessError, OSError) as e:
        print(f"dbt-colibri skipped: it could not be installed into a throwaway environment ({e})")
        return None
    return venv


def colibri(venv, root, env, tmp):
    out = os.path.join(tmp, "colibri-out")
    shutil.rmtree(out, ignore_errors=True)
    target = os.path.join(root, "target")
    return measured([os.path.join(venv, "bin", "colibri"), "generate", "--manifest",
                     os.path.join(target, "manifest.json"), "--catalog", os.path.join(target, "catalog.json"),
                     "--output-dir", out, "--disable-telemetry"], env, cwd=tmp)


def one_model(root, env):
    with open(os.path.join(root, "target", "manifest.json"), encoding="utf-8") as f:
        ids = [k for k, n in json.load(f)["nodes"].items() if n["resource_type"] == "model"]
    node_id = ids[len(ids) // 2]
    return one_model_process(root, node_id, env)[0], node_id


def mib(n):
    return f"{n / 2**20:6.0f} MiB"


def threshold(root, env, runs):
    print(f"selections of k consecutive models of {root}, get_lineage wall time, best of {runs} (load {load():.1f}):")
    print("     k   in process   workers  (workers used)")
    with open(os.path.join(root, "target", "manifest.json"), encoding="utf-8") as f:
        count = sum(n["resource_type"] == "model" for n in json.load(f)["nodes"].values())
    for k in (2, 8, 16, 24, 32, 40, 48, 64, 96):
        ids = f"{count // 2}:{k}"
        one = min((whole(root, "one", env, ids) for _ in range(runs)), key=lambda r: r["seconds"])
        pool = min((whole(root, "pool", env, ids) for _ in range(runs)), key=lambda r: r["seconds"])
        print(f"  {k:4d}   {one['seconds']:8.2f} s {pool['seconds']:8.2f} s  ({pool['workers']})")


def report(n, build_path, got, one_model_figure, runs):
    """Prints the figures of one size and one build; returns its best runs."""
    best = {k: min(v, key=lambda r: r["seconds"]) for k, v in got.items() if v}
    best["one_model"] = one_model_figure
    print(f"\n{n} models{' with ' + build_path if build_path else ''} ({best['pool']['nodes']} column nodes, "
          f"{best['pool']['links']} links, {best['pool']['errors']} records); best of {runs}, every run (s, load):")
    for k, v in got.items():
        if v:
            print(f"  {k:8s}: " + ", ".join(f"{r['seconds']:.2f} ({r['load']:.1f})" for r in v))
    pool, one = best["pool"], best["one"]
    print(f"  workers   : {pool['seconds']:7.2f} s  peak {mib(pool['peak_bytes'])} (all processes)  "
          f"{pool['workers']} worker processes (cores of this machine usable: {len(os.sched_getaffinity(0))})")
    print(f"  one proc. : {one['seconds']:7.2f} s  peak {mib(one['peak_bytes'])}")
    speedup = one["seconds"] / pool["seconds"]
    print(f"  speed-up  : {speedup:7.2f}x  = {speedup / max(pool['workers'], 1):.2f} x the cores used "
          f"(target >= 0.6); CPU time of all processes: workers {pool['cpu']:.1f} s, "
          f"one process {one['cpu']:.1f} s")
    if "colibri" in best:
        c = best["colibri"]
        print(f"  colibri   : {c['seconds']:7.2f} s  peak {mib(c['peak_bytes'])}; "
              f"ours / colibri = {pool['seconds'] / c['seconds']:.2f}")
    print(f"  one model, default depths, whole process ({best['one_model'][1]}): "
          f"{best['one_model'][0]:.2f} s median of 3 (target < 1.5 s)")
    return best


def main():
    args = sys.argv[1:]
    builds = []
    while "--build" in args:
        at = args.index("--build")
        builds.append(os.path.abspath(args[at + 1]))
        del args[at:at + 2]
    options = {"--sizes": "1000,5000", "--dir": None, "--runs": "3", "--colibri": None}
    flags = {"--no-colibri": False, "--threshold": False}
    for flag in list(flags):
        if flag in args:
            flags[flag] = True
            args.remove(flag)
    for flag in options:
        if flag in args:
            at = args.index(flag)
            options[flag] = args[at + 1]
            del args[at:at + 2]
    sizes = [int(s) for s in options["--sizes"].split(",")]
    runs = int(options["--runs"])
    env = {**os.environ, **QUIET}
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.abspath(options["--dir"] or tmp)
        roots = {n: os.path.join(base, f"p{n}") for n in sizes}
        for n, root in roots.items():
            build(root, n, env)
        if flags["--threshold"]:
            threshold(roots[sizes[0]], env, runs)
            return
        venv = None if flags["--no-colibri"] else colibri_venv(options["--colibri"], tmp)
        if flags["--no-colibri"]:
            print("dbt-colibri skipped (--no-colibri)")
        envs = {b: {**env, "PYTHONPATH": os.pathsep.join([b] + [p for p in [env.get("PYTHONPATH")] if p])}
                for b in builds} or {"": env}
        rows = {}
        for n, root in roots.items():
            got = {b: {"pool": [], "one": [], "colibri": []} for b in envs}
            for _ in range(runs):
                for b, e in envs.items():
                    got[b]["pool"].append(whole(root, "auto", e))
                    got[b]["one"].append(whole(root, "one", e))
                if venv:
                    got[next(iter(envs))]["colibri"].append(colibri(venv, root, env, tmp))
            one_models = {b: one_model(root, e) for b, e in envs.items()}
            for b in envs:
                rows[n] = report(n, b, got[b], one_models[b], runs)
        if len(sizes) == 2:
            a, b = sizes
            print(f"\n{b}/{a} time ratio (workers): {rows[b]['pool']['seconds'] / rows[a]['pool']['seconds']:.2f} "
                  f"(target <= 5.5 for 5000/1000); peak at {b}: "
                  f"{mib(rows[b]['pool']['peak_bytes'])} (target < 1536 MiB)")
        print(f"load average now: {' '.join(f'{x:.1f}' for x in os.getloadavg())}; cores: {os.cpu_count()}")


if __name__ == "__main__":
    main()
