"""Generate a dbt project for DuckDB with many models, for the project benchmarks.

Usage: python bench/make_project.py DEST [models] [--realistic]
The project has three seeds declared as sources, `models` models (default
1000) in layers that reference sources and earlier models (some of them
ephemeral), and a schema file with tests, so that its manifest holds the kinds
of nodes the model graph drops.

With --realistic (make_project(..., realistic=True)) the models are what a
lineage request meets in real projects instead: six seeds of 12 to 20 columns
with staging models that rename them, then six more layers of models that join
two or three upstream models through CTE chains with CASE, aggregate with
GROUP BY, add window functions, UNION ALL two models, or pass `select *`
through a filter; 10 to 40 columns a model, some of them ephemeral. Every model
builds on DuckDB, so the catalog knows every column.
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from support import duckdb_profile, make_project as write_project  # noqa: E402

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


# ---------------------------------------------------------------------------
# Realistic models

LAYERS = 7
MAX_COLUMNS = 36
SEED_NAMES = ["customers", "orders", "payments", "products", "events", "stores"]
WORDS = ["amount", "price", "quantity", "score", "weight", "discount", "tax", "cost", "rate", "visits",
         "region", "status", "channel", "segment", "category", "country", "device", "plan",
         "created", "updated", "shipped", "closed"]


class Rel:
    """A model's output columns: name -> one of "int", "double", "text", "date"."""

    def __init__(self, name, columns, ephemeral=False):
        self.name, self.columns, self.ephemeral = name, columns, ephemeral

    def of(self, kind):
        return [c for c, t in self.columns.items()
                if c != "key" and (t == kind or (kind == "num" and t in ("int", "double")))]


def base(name):
    return name.split("_")[0]


def seed_files(rng):
    files, rels = {}, []
    for s, seed in enumerate(SEED_NAMES):
        kinds = ["int"] * 3 + ["double"] * 4 + ["text"] * 5 + ["date"] * 2 + \
            [rng.choice(["int", "double", "text"]) for _ in range(rng.randint(0, 6))]
        header, cols = ["id"], {}
        for k, kind in enumerate(kinds):
            word = WORDS[(k + s) % len(WORDS)]
            header.append(f"{word}{k}")
            cols[f"{word}{k}"] = kind
        rows = []
        for r in range(20):
            row = [str(r)]
            for kind in kinds:
                row.append({"int": str(rng.randint(0, 99)), "double": f"{rng.random() * 100:.2f}",
                            "text": rng.choice(["north", "south", "web", "shop", "gold", "basic"]),
                            "date": f"2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}"}[kind])
            rows.append(",".join(row))
        files[os.path.join("seeds", f"raw_{seed}.csv")] = ",".join(header) + "\n" + "\n".join(rows) + "\n"
        rels.append((f"raw_{seed}", cols))
    return files, rels


def staging(i, seed, cols, rng):
    # Renames and casts over a seed.
    picked = [c for c in cols if rng.random() < 0.85]
    lines, out = ["id as key"], {"key": "int"}
    for k, c in enumerate(picked):
        new = f"{base(c).rstrip('0123456789')}_{i}_{k}"
        kind = cols[c]
        if kind == "int" and k % 3 == 0:
            lines.append(f"cast({c} as double) as {new}")
            kind = "double"
        elif kind == "text" and k % 4 == 1:
            lines.append(f"lower({c}) as {new}")
        else:
            lines.append(f"{c} as {new}")
        out[new] = kind
    sql = "select\n    " + ",\n    ".join(lines) + f"\nfrom {{{{ ref('{seed}') }}}}\n"
    return sql, out


def ref(rel):
    return f"{{{{ ref('{rel.name}') }}}}"


def join_model(i, ups, rng):
    a, others = ups[0], ups[1:]
    a_cols = [c for c in a.columns if c != "key"][:22]
    lines = ["a.key"] + [f"a.{c}" for c in a_cols]
    out = {"key": "int", **{c: a.columns[c] for c in a_cols}}
    ctes = [f"a as (\n    select * from {ref(a)}\n)"]
    joins = []
    for j, up in enumerate(others):
        alias = "bcd"[j]
        picked = [c for c in up.columns if c != "key"][: 6 if len(others) > 1 else 10]
        ctes.append(f"{alias} as (\n    select key, " + ", ".join(picked) + f"\n    from {ref(up)}\n)")
        joins.append(f"left join {alias} on a.key = {alias}.key")
        for k, c in enumerate(picked):
            new = f"{base(c)}_{i}_{j}{k}"
            lines.append(f"{alias}.{c} as {new}")
            out[new] = up.columns[c]
    num = a.of("num")[0]
    lines.append(f"case when a.{num} > 50 then 'high' when a.{num} > 10 then 'mid' else 'low' end as tier_{i}")
    out[f"tier_{i}"] = "text"
    joined = "joined as (\n    select\n        " + ",\n        ".join(lines) + "\n    from a\n    " + \
        "\n    ".join(joins) + "\n)"
    sql = "with " + ",\n".join(ctes + [joined]) + "\nselect * from joined\n"
    return sql, out


def aggregate_model(i, up, rng):
    text = up.of("text")[0]
    nums = up.of("num")[:8]
    lines = ["key", f"{text} as {base(text)}_{i}", "count(*) as n_rows"]
    out = {"key": "int", f"{base(text)}_{i}": "text", "n_rows": "int"}
    for k, c in enumerate(nums):
        for fn in ("sum", "max"):
            lines.append(f"{fn}({c}) as {fn}_{base(c)}_{i}_{k}")
            out[f"{fn}_{base(c)}_{i}_{k}"] = "double"
    date = up.of("date")
    if date:
        lines.append(f"min({date[0]}) as first_{i}")
        out[f"first_{i}"] = "date"
    sql = "select\n    " + ",\n    ".join(lines) + f"\nfrom {ref(up)}\ngroup by key, {text}\nhaving count(*) > 0\n"
    return sql, out


def window_model(i, up, rng):
    num, text = up.of("num")[0], up.of("text")[0]
    out = dict(up.columns)
    out[f"rn_{i}"] = "int"
    out[f"share_{i}"] = "double"
    sql = (f"select\n    *,\n    row_number() over (partition by key order by {num} desc) as rn_{i},\n"
           f"    {num} / nullif(sum({num}) over (partition by {text}), 0) as share_{i}\nfrom {ref(up)}\n")
    return sql, out


def union_model(i, ups, rng):
    branches, out = [], None
    n_nums = min(5, *(len(up.of("num")) for up in ups[:2]))
    n_texts = min(4, *(len(up.of("text")) for up in ups[:2]))
    for up in ups[:2]:
        nums, texts = up.of("num")[:n_nums], up.of("text")[:n_texts]
        cols = ["key"] + [f"cast({c} as double) as v{k}_{i}" for k, c in enumerate(nums)] + \
            [f"cast({c} as varchar) as t{k}_{i}" for k, c in enumerate(texts)] + [f"'{up.name}' as origin_{i}"]
        branches.append("select\n    " + ",\n    ".join(cols) + f"\nfrom {ref(up)}")
        if out is None:
            out = {"key": "int", **{f"v{k}_{i}": "double" for k in range(len(nums))},
                   **{f"t{k}_{i}": "text" for k in range(len(texts))}, f"origin_{i}": "text"}
    return "\nunion all\n".join(branches) + "\n", out


def star_model(i, up, rng):
    num = up.of("num")[0]
    return f"select *\nfrom {ref(up)}\nwhere {num} is not null\n", dict(up.columns)


def chain_model(i, up, rng):
    nums, texts = up.of("num")[:6], up.of("text")[:4]
    step1 = ", ".join(["key"] + nums + texts)
    calc = ["key"] + [f"coalesce({c}, 0) * 1.1 as {base(c)}_{i}_{k}" for k, c in enumerate(nums)] + \
        [f"upper({c}) as {base(c)}_{i}_t{k}" for k, c in enumerate(texts)]
    out = {"key": "int", **{f"{base(c)}_{i}_{k}": "double" for k, c in enumerate(nums)},
           **{f"{base(c)}_{i}_t{k}": "text" for k, c in enumerate(texts)}}
    first_num = f"{base(nums[0])}_{i}_0"
    out[f"band_{i}"] = "text"
    sql = (f"with src as (\n    select {step1}\n    from {ref(up)}\n),\n"
           f"calc as (\n    select\n        " + ",\n        ".join(calc) + "\n    from src\n),\n"
           f"banded as (\n    select\n        *,\n        case when {first_num} > 20 then 'top' else 'rest' end "
           f"as band_{i}\n    from calc\n)\nselect * from banded\n")
    return sql, out


def realistic_models(models, rng):
    files, seeds = seed_files(rng)
    per_layer = max(1, models // LAYERS)
    layers, rels = [[] for _ in range(LAYERS)], {}
    for i in range(models):
        layer = min(i // per_layer, LAYERS - 1)
        name = f"m{i:04d}"
        ephemeral = layer not in (0, LAYERS - 1) and i % 13 == 5
        if layer == 0:
            seed, cols = seeds[i % len(seeds)]
            sql, out = staging(i, seed, cols, rng)
        else:
            pool = [r for lay in layers[max(0, layer - 2):layer] for r in lay] or layers[0]
            pattern = i % 10
            ups = rng.sample(pool, min(3 if pattern == 0 else 2, len(pool)))
            if pattern in (0, 1, 2, 8):
                sql, out = join_model(i, ups, rng)
            elif pattern in (3, 4):
                sql, out = aggregate_model(i, ups[0], rng)
            elif pattern == 5 and len(ups[0].columns) <= MAX_COLUMNS:
                sql, out = window_model(i, ups[0], rng)
            elif pattern == 6:
                sql, out = union_model(i, ups, rng)
            elif pattern == 7:
                sql, out = star_model(i, ups[0], rng)
            else:
                sql, out = chain_model(i, ups[0], rng)
        if ephemeral:
            sql = "{{ config(materialized='ephemeral') }}\n" + sql
        rel = Rel(name, out, ephemeral)
        rels[name] = rel
        layers[layer].append(rel)
        files[os.path.join("models", f"{name}.sql")] = sql
    return files


def make_project(dest, models=1000, realistic=False):
    root = os.path.abspath(dest)
    files = {}
    if realistic:
        files.update(realistic_models(models, random.Random(models)))
    else:
        files[os.path.join("models", "sources.yml")] = SOURCES
        for name in "abc":
            files[os.path.join("seeds", f"raw_{name}.csv")] = "id,value\n" + "".join(f"{i},{i * 3}\n" for i in range(20))
        tests = ["version: 2", "models:"]
        for i in range(models):
            files[os.path.join("models", f"m{i:04d}.sql")] = model_sql(i)
            if i % 10 != 5 and i % 4 == 0:
                tests += [f"  - name: m{i:04d}", "    columns:", "      - name: id", "        tests:",
                          "          - not_null"]
        files[os.path.join("models", "schema.yml")] = "\n".join(tests) + "\n"
    write_project(root, "bench", files, profile=duckdb_profile("bench", threads=4), project_text=PROJECT)
    return root


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--realistic"]
    if not args:
        sys.exit(__doc__)
    print(make_project(args[0], int(args[1]) if len(args) > 1 else 1000, realistic="--realistic" in sys.argv))
