"""Generate a dbt project for DuckDB with many models, for the project benchmarks.

Usage: python bench/make_project.py DEST [models]
The project has three seeds declared as sources, `models` models (default
1000) in layers that reference sources and earlier models (some of them
ephemeral), and a schema file with tests, so that its manifest holds the kinds
of nodes the model graph drops.
"""
import os
import sys

PROJECT = """name: bench
version: "1.0.0"
config-version: 2
profile: bench
model-paths: ["models"]
seed-paths: ["seeds"]
"""

PROFILES = """bench:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: "{{ env_var('DBT_TARGET_PATH', 'target') }}/bench.duckdb"
      schema: main
      threads: 1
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
    os.makedirs(os.path.join(root, "models"), exist_ok=True)
    os.makedirs(os.path.join(root, "seeds"), exist_ok=True)
    files = {"dbt_project.yml": PROJECT, "profiles.yml": PROFILES, os.path.join("models", "sources.yml"): SOURCES}
    for name in "abc":
        files[os.path.join("seeds", f"raw_{name}.csv")] = "id,value\n" + "".join(f"{i},{i * 3}\n" for i in range(20))
    tests = ["version: 2", "models:"]
    for i in range(models):
        files[os.path.join("models", f"m{i:04d}.sql")] = model_sql(i)
        if i % 10 != 5 and i % 4 == 0:
            tests += [f"  - name: m{i:04d}", "    columns:", "      - name: id", "        tests:",
                      "          - not_null"]
    files[os.path.join("models", "schema.yml")] = "\n".join(tests) + "\n"
    for rel, text in files.items():
        with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
            f.write(text)
    return root


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print(make_project(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1000))
