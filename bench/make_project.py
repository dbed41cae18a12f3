"""Generate a dbt project for DuckDB with many models, for the project benchmarks.

Usage: python bench/make_project.py DEST [models]
The project has three seeds declared as sources, `models` models (default
1000) in layers that reference sources and earlier models (some of them
ephemeral), and a schema file with tests, so that its manifest holds the kinds
of nodes the model graph drops.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from support import make_project as write_project  # noqa: E402

PROJECT = """name: bench
version: "1.0.0"
config-version: 2
profile: bench
model-paths: ["models"]
seed-paths: ["seeds"]
"""

SOURCES = """version: 2
sources:
  - name: raw
    schema: main
    tables:
      - name: raw_a
      - name: raw_b
      - name: raw_c
"""


def model_sql(i):
    if i < 3:
        return f"select id, value from {{{{ source('raw', 'raw_{'abc'[i]}') }}}}\n"
    first, second = i - 1, i // 2
    config = "{{ config(materialized='ephemeral') }}\n" if i % 10 == 5 else ""
    return (
        f"{config}with a as (\n    select * from {{{{ ref('m{first:04d}') }}}}\n),\n"
        f"b as (\n    select * from {{{{ ref('m{second:04d}') }}}}\n)\n"
        "select a.id, a.value + coalesce(b.value, 0) as value\n"
        "from a left join b on a.id = b.id\n"
    )


def make_project(dest, models=1000):
    root = os.path.abspath(dest)
    files = {os.path.join("models", "sources.yml"): SOURCES}
    for name in "abc":
        files[os.path.join("seeds", f"raw_{name}.csv")] = "id,value\n" + "".join(f"{i},{i * 3}\n" for i in range(20))
    tests = ["version: 2", "models:"]
    for i in range(models):
        files[os.path.join("models", f"m{i:04d}.sql")] = model_sql(i)
        if i % 10 != 5 and i % 4 == 0:
            tests += [f"  - name: m{i:04d}", "    columns:", "      - name: id", "        tests:",
                      "          - not_null"]
    files[os.path.join("models", "schema.yml")] = "\n".join(tests) + "\n"
    write_project(root, "bench", files, project_text=PROJECT)
    return root


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print(make_project(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1000))
