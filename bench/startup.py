"""Start-up time of the tool: `python -m velloquin --version` against
`python -c "import typer"` on the same interpreter (target: at most 1.5x).

Usage: python bench/startup.py [runs]
Prints the median wall time of each over the runs and their ratio, plus the
heavy libraries (if any) that the version command imported.
"""
import statistics
import subprocess
import sys
import time

HEAVY = ("dbt", "pandas", "sqlglot", "github", "pydantic", "networkx", "google.cloud.bigquery", "mpire", "ruamel")


def median_seconds(args, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([sys.executable, *args], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    median_seconds(["-m", "velloquin", "--version"], 2)  # warm the file cache
    tool = median_seconds(["-m", "velloquin", "--version"], runs)
    typer = median_seconds(["-c", "import typer"], runs)
    probe = ("import sys, runpy; sys.argv=['velloquin','--version']\n"
             "try:\n runpy.run_module('velloquin', run_name='__main__')\n"
             "except SystemExit: pass\n"
             f"print(sorted(m for m in sys.modules if m.split('.')[0] in {[h.split('.')[0] for h in HEAVY]!r}))")
    loaded = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True).stdout.strip().splitlines()
    print(f"runs: {runs}")
    print(f"python -m velloquin --version : {tool * 1000:8.1f} ms (median)")
    print(f"python -c 'import typer'      : {typer * 1000:8.1f} ms (median)")
    print(f"ratio                         : {tool / typer:8.2f}x (target <= 1.50x)")
    print(f"heavy modules imported        : {loaded[-1] if loaded else '?'}")


if __name__ == "__main__":
    main()
