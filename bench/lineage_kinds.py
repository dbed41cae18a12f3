"""How right the kinds of whole-project column lineage are, held to sqlglot's
own `sqlglot.lineage.lineage` on the generated 1,000-model project.

Usage: python bench/lineage_kinds.py [--dir DIR] [--models N] [--build PATH ...]
The realistic project of `bench/make_project.py` is made and built as
bench/lineage_scale.py builds it (reused when DIR already holds it). sqlglot's
one-hop edges are, for every output column of every model, the table columns
its lineage reaches on the model's compiled SQL and the catalog (columns it
cannot follow to a table on every path are left out, on both sides). Then, for
each build given with --build (a directory put first on the import path, e.g.
a baseline build and this one; default: the installed package), whole-project
lineage in a fresh interpreter, and:
- the share of the links that carry a value kind (as_is or transform) that are
  not among sqlglot's edges (goal: under 0.5%);
- the share of sqlglot's edges whose link carries a value kind (keep 100%);
- whether the linked column pairs are those of the first build given.
"""
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lineage_scale import QUIET, build  # noqa: E402

WHOLE = r"""
import json, sys
from velloquin.cli.lineage.lineage import get_lineage
from velloquin.cli.project import DBTProject
root, out = sys.argv[1], sys.argv[2]
proj = DBTProject(dbt_root_path=root, target_path=root + "/target", dialect="duckdb", version="1.9",
                  manifest_req=True, catalog_req=True)
ids = [k for k, n in proj.manifest["nodes"].items() if n["resource_type"] == "model"]
col, table, errors, paths = get_lineage(proj, ids, 0, 0)
with open(out, "w", encoding="utf-8") as f:
    json.dump(col["links"], f)
"""

VALUE = {"as_is", "transform"}


def relation_ids(manifest):
    """Relation name (lower case, last part) -> unique id of the built nodes."""
    out = {}
    for uid, node in list(manifest["nodes"].items()) + list(manifest["sources"].items()):
        if node["resource_type"] in ("model", "seed", "source", "snapshot"):
            name = node.get("alias") or node.get("identifier") or node["name"]
            out[name.lower()] = uid
    return out


def model_edges(task):
    """{(upstream column id, downstream column id)} of one model by sqlglot, and
    the downstream columns it could not follow to a table. An ephemeral model
    is a model of its own here too: the tool links its columns as well."""
    uid, sql, columns, schema, relations = task
    from sqlglot import exp
    from sqlglot.lineage import lineage
    from sqlglot.optimizer.qualify import qualify
    from sqlglot.optimizer.scope import build_scope
    import sqlglot
    edges, unresolved = set(), set()
    try:
        qualified = qualify(sqlglot.parse_one(sql, read="duckdb"), schema=schema, dialect="duckdb",
                            validate_qualify_columns=False)
        scope = build_scope(qualified)
    except Exception:  # noqa: BLE001 - sqlglot cannot read this model: no reference for it
        return edges, {f"{uid}.{c.lower()}" for c in columns or ()}
    if columns is None:  # an ephemeral model: the catalog has no columns of it
        columns = [s.alias_or_name for s in qualified.selects]
    for column in columns:
        target = f"{uid}.{column.lower()}"
        try:
            node = lineage(exp.column(exp.to_identifier(column, quoted=True)), qualified, schema=schema, dialect="duckdb",
                           scope=scope)
        except Exception:  # noqa: BLE001 - as above, for one column
            unresolved.add(target)
            continue
        found = set()
        for step in node.walk():
            if step.downstream:
                continue
            if not isinstance(step.source, exp.Table) or step.source.name.lower() not in relations:
                found = None
                break
            found.add((f"{relations[step.source.name.lower()]}.{step.name.rsplit('.', 1)[-1].strip(chr(34)).lower()}",
                       target))
        if found is None:
            unresolved.add(target)
        else:
            edges |= found
    return edges, unresolved


def sqlglot_edges(root):
    """sqlglot's edges of the project, kept beside its target directory: they
    take minutes, and the project does not change between runs."""
    kept = os.path.join(root, "sqlglot_edges.json")
    if os.path.exists(kept) and os.path.getmtime(kept) > os.path.getmtime(os.path.join(root, "target", "manifest.json")):
        with open(kept, encoding="utf-8") as f:
            edges, unresolved, count = json.load(f)
        return {tuple(e) for e in edges}, set(unresolved), count
    edges, unresolved, count = sqlglot_edges_anew(root)
    with open(kept, "w", encoding="utf-8") as f:
        json.dump([sorted(edges), sorted(unresolved), count], f)
    return edges, unresolved, count


def sqlglot_edges_anew(root):
    with open(os.path.join(root, "target", "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    with open(os.path.join(root, "target", "catalog.json"), encoding="utf-8") as f:
        catalog = json.load(f)
    schema = {}
    for entry in list(catalog["nodes"].values()) + list(catalog["sources"].values()):
        meta = entry["metadata"]
        schema.setdefault(meta["database"], {}).setdefault(meta["schema"], {})[meta["name"]] = {
            name: column["type"] for name, column in entry["columns"].items()}
    relations = relation_ids(manifest)
    tasks = [(uid, node["compiled_code"],
              list(catalog["nodes"][uid]["columns"]) if uid in catalog["nodes"] else None, schema, relations)
             for uid, node in manifest["nodes"].items()
             if node["resource_type"] == "model" and node.get("compiled_code")]
    edges, unresolved = set(), set()
    with multiprocessing.get_context("spawn").Pool(max(1, min(4, (os.cpu_count() or 2) // 2))) as pool:
        for e, u in pool.imap_unordered(model_edges, tasks, chunksize=8):
            edges |= e
            unresolved |= u
    return edges, unresolved, len(tasks)


def links_of(root, path, env, tmp):
    out = os.path.join(tmp, "links.json")
    run_env = dict(env)
    if path:
        run_env["PYTHONPATH"] = os.pathsep.join([path] + [p for p in [env.get("PYTHONPATH")] if p])
    subprocess.run([sys.executable, "-c", WHOLE, root, out], env=run_env, check=True, stdin=subprocess.DEVNULL)
    with open(out, encoding="utf-8") as f:
        return json.load(f)


def main():
    args = sys.argv[1:]
    where, models, builds = None, 1000, []
    while args:
        flag = args.pop(0)
        if flag == "--dir":
            where = args.pop(0)
        elif flag == "--models":
            models = int(args.pop(0))
        elif flag == "--build":
            builds.append(os.path.abspath(args.pop(0)))
        else:
            sys.exit(f"unknown argument {flag}")
    env = {**os.environ, **QUIET}
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(os.path.abspath(where or tmp), f"p{models}")
        build(root, models, env)
        edges, unresolved, count = sqlglot_edges(root)
        print(f"{count} models; sqlglot's one-hop edges: {len(edges)} "
              f"({len(unresolved)} output columns it cannot follow to a table, left out)")
        first = None
        for path in builds or [None]:
            links = links_of(root, path, env, tmp)
            value = {(l["source"], l["target"]) for l in links
                     if VALUE & set(l["ntype"]) and l["target"] not in unresolved}
            keyed = {(l["source"], l["target"]) for l in links}
            extra = value - edges
            covered = {e for e in edges if e in value}
            print(f"\n{path or 'installed package'}: {len(links)} links, {len(value)} with a value kind")
            print(f"  value links not among sqlglot's edges: {len(extra)} = {100 * len(extra) / max(len(value), 1):.2f}%"
                  f" (goal < 0.5%)")
            print(f"  sqlglot's edges with a value kind:     {len(covered)} of {len(edges)} = "
                  f"{100 * len(covered) / max(len(edges), 1):.2f}% (keep 100%); "
                  f"linked at all: {100 * len(edges & keyed) / max(len(edges), 1):.2f}%")
            if first is None:
                first = keyed
            else:
                print(f"  linked pairs: {'the same as' if keyed == first else 'NOT the same as'} the first build's "
                      f"({len(keyed - first)} more, {len(first - keyed)} fewer)")
            for pair in sorted(extra)[:5]:
                print(f"    e.g. {pair[0]} -> {pair[1]}")


if __name__ == "__main__":
    main()
