"""What a lineage request gets back where the project or the request is not
the plain case: a relation that two nodes share (a source declared over a
seed's or a model's table), queries whose columns cannot be traced (DuckDB
UNPIVOT, COLUMNS(...), a PIVOT whose columns are unknown), references that
sqlglot's rewrites would turn into internal names (a pivot's columns among
them), and options and ids that the command refuses or explains.
One real dbt project on DuckDB, built once."""
import itertools
import json

import pytest

from support import duckdb_profile, project_yml, result_line, run_cli
from test_lineage import dbt

import velloquin.cli.lineage.lineage as lin
from velloquin.cli.lineage.parse import get_table_lineage_only
from velloquin.cli.project import DBTProject

SOURCES = """version: 2
sources:
  - name: raw
    schema: main
    tables:
      - name: raw_customers
  - name: legacy
    schema: main
    tables:
      - name: stg_customers
      - name: odd_keys
"""

VERSIONS = """version: 2
models:
  - name: orders
    versions:
      - v: 1
      - v: 2
"""

# Tagged "later": compiled, never built (DuckDB cannot build a PIVOT whose
# columns come from the data in a view).
MODELS = {
    "stg_customers": "select id as customer_id, name from {{ ref('raw_customers') }}",
    "src_customers": "select id as customer_id, upper(name) as name from {{ source('raw', 'raw_customers') }}",
    "stg_payments": "select id as payment_id, customer_id, amount from {{ ref('raw_payments') }}",
    # Reads a model's table through the source declared over it (so dbt cannot
    # know to build it after that model), and through ref().
    "legacy_reader": "{{ config(tags=['second']) }}\nselect customer_id from {{ source('legacy', 'stg_customers') }}",
    "ref_reader": "select customer_id, name from {{ ref('stg_customers') }}",
    # Declared as a source too; its column `nowhere.x` resolves nowhere.
    "odd_keys": "{{ config(tags=['later']) }}\nselect nowhere.x, p.id from {{ ref('raw_payments') }} as p "
                "join {{ ref('stg_payments') }} as s on p.id = s.payment_id",
    # A branch of a UNION inside IN (...) that reads the outer query's column,
    # qualified by its alias, by the relation's bare name, and by the relation.
    "in_alias": "select p.payment_id from {{ ref('stg_payments') }} as p where p.customer_id in "
                "(select customer_id from {{ ref('stg_customers') }} union all "
                "select p.customer_id from {{ ref('stg_customers') }})",
    "in_bare": "select payment_id from {{ ref('stg_payments') }} where customer_id in "
               "(select customer_id from {{ ref('stg_customers') }} union all "
               "select stg_payments.customer_id from {{ ref('stg_customers') }})",
    "in_relation": "select customer_id from {{ ref('stg_customers') }} where customer_id in "
                   "(select customer_id from {{ ref('stg_payments') }} union all "
                   "select {{ ref('stg_customers') }}.customer_id from {{ ref('stg_payments') }})",
    # Output columns that the SQL leaves unnamed: the warehouse names them.
    "unnamed": "select payment_id, amount + 1, upper('x') from {{ ref('stg_payments') }}",
    # A qualifier that names no table, with one table to read.
    "nowhere": "{{ config(tags=['later']) }}\nselect nowhere.x, payment_id from {{ ref('stg_payments') }}",
    # Columns made from values, or chosen by a pattern.
    "pivot_stmt": "{{ config(materialized='table') }}\n"
                  "pivot {{ ref('stg_payments') }} on customer_id using sum(amount) group by payment_id",
    "pivot_from": "select * from {{ ref('stg_payments') }} pivot (sum(amount) for customer_id in (1, 2))",
    # Never built: the catalog lists neither the values' columns nor what a
    # PIVOT without GROUP BY groups by.
    "pivot_unbuilt": "{{ config(tags=['later']) }}\n"
                     "pivot {{ ref('stg_payments') }} on customer_id using sum(amount) group by payment_id",
    "pivot_of_unbuilt": "{{ config(tags=['later']) }}\n"
                        "pivot {{ ref('nowhere') }} on x in (1, 2) using sum(payment_id)",
    "unpivot_from": "select * from {{ ref('stg_payments') }} unpivot (v for k in (amount, customer_id))",
    "by_pattern": "select columns('.*_id') from {{ ref('stg_payments') }}",
    "orders_v1": "select 1 as id",
    "orders_v2": "select 2 as id, 3 as x",
}


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    root = tmp_path_factory.mktemp("requests") / "p"
    for sub in ("models", "seeds"):
        (root / sub).mkdir(parents=True)
    (root / "dbt_project.yml").write_text(project_yml("p"), encoding="utf-8")
    (root / "profiles.yml").write_text(duckdb_profile("p"), encoding="utf-8")
    (root / "seeds" / "raw_customers.csv").write_text("id,name\n1,a\n2,b\n", encoding="utf-8")
    (root / "seeds" / "raw_payments.csv").write_text("id,customer_id,amount\n1,1,10\n2,2,20\n", encoding="utf-8")
    (root / "models" / "sources.yml").write_text(SOURCES, encoding="utf-8")
    (root / "models" / "versions.yml").write_text(VERSIONS, encoding="utf-8")
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql + "\n", encoding="utf-8")
    dbt(root, "seed")
    dbt(root, "run", "--exclude", "tag:later", "tag:second")
    dbt(root, "run", "--select", "tag:second")
    dbt(root, "compile")
    dbt(root, "docs", "generate", "--no-compile")
    return root


def project(root):
    return DBTProject(dbt_root_path=str(root), target_path=str(root / "target"), dialect="duckdb", version="1.9",
                      manifest_req=True, catalog_req=True)


def m(name, column=None):
    return f"model.p.{name}" + (f".{column}" if column else "")


def links(col_graph):
    return {(l["source"], l["target"]): sorted(l["ntype"]) for l in col_graph["links"]}


def command(root, *args):
    return run_cli("lineage", *args, "--project-dir", root, "--target-dir", root / "target",
                   "--dialect", "duckdb", "--version", "1.9")


# ---------------------------------------------------------------------------
# A relation that two nodes share

SEED = "seed.p.raw_customers"
SOURCE = "source.p.raw.raw_customers"
LEGACY = "source.p.legacy.stg_customers"

# Each model's links, whatever else is asked for with it: a model reads a shared
# relation as the node its own depends_on names.
OWN_LINKS = {
    "stg_customers": {(SEED + ".id", m("stg_customers", "customer_id")): ["as_is"],
                      (SEED + ".name", m("stg_customers", "name")): ["as_is"]},
    "src_customers": {(SOURCE + ".id", m("src_customers", "customer_id")): ["as_is"],
                      (SOURCE + ".name", m("src_customers", "name")): ["transform"]},
    "legacy_reader": {(LEGACY + ".customer_id", m("legacy_reader", "customer_id")): ["as_is"]},
    "ref_reader": {(m("stg_customers", "customer_id"), m("ref_reader", "customer_id")): ["as_is"],
                   (m("stg_customers", "name"), m("ref_reader", "name")): ["as_is"]},
}

REQUESTS = [list(c) for n in (1, 2) for c in itertools.permutations(["stg_customers", "src_customers"], n)]
REQUESTS += [["legacy_reader"], ["ref_reader", "legacy_reader"], ["legacy_reader", "ref_reader", "stg_customers"]]


@pytest.mark.parametrize("models", REQUESTS, ids=["+".join(r) for r in REQUESTS])
def test_a_shared_relation_is_read_as_the_node_each_model_depends_on(shared, models):
    col, table, errors, paths = lin.get_lineage(project(shared), [m(x) for x in models], 0, 0)
    assert errors == []
    found = links(col)
    for model in models:
        assert {k: v for k, v in found.items() if k[1].startswith(m(model) + ".")} == OWN_LINKS[model]
    # The column links agree with the table graph: every link runs along one of its edges.
    edges = {(l["source"], l["target"]) for l in table["links"]}
    for source, target in found:
        assert (source.rsplit(".", 1)[0], target.rsplit(".", 1)[0]) in edges
    # Each node of the table graph that the catalog lists shows its own columns.
    nodes = {n["id"] for n in col["nodes"]}
    for node in {n["id"] for n in table["nodes"]} & {SEED, SOURCE}:
        assert {node + ".id", node + ".name"} <= nodes


def alone_and_pooled(root, ids, monkeypatch):
    """The lineage of `ids` in one process, then in two worker processes."""
    monkeypatch.setattr(lin, "_POOL_MIN_MODELS", 10**9)
    alone = lin.get_lineage(project(root), ids, 0, 0)
    monkeypatch.setattr(lin, "_POOL_MIN_MODELS", 0)
    monkeypatch.setattr(lin, "_POOL_MODELS_PER_WORKER", 1)
    monkeypatch.setattr(lin, "_POOL_MAX_WORKERS", 2)
    return alone, lin.get_lineage(project(root), ids, 0, 0)


def test_workers_read_shared_relations_as_one_process_does(shared, monkeypatch):
    ids = [m(x) for x in ("legacy_reader", "ref_reader", "stg_customers", "src_customers")]
    alone, pooled = alone_and_pooled(shared, ids, monkeypatch)
    assert pooled[0] == alone[0] and pooled[1] == alone[1] and pooled[2] == alone[2] == []
    assert links(alone[0]) == {k: v for own in OWN_LINKS.values() for k, v in own.items()}


def test_the_records_of_a_model_declared_as_a_source_name_the_model(shared):
    col, table, errors, paths = lin.get_lineage(project(shared), [m("odd_keys")], 0, 0)
    assert [(e.node_id, e.type.value) for e in errors] == [(m("odd_keys"), "OptimizeError")]
    assert "nowhere.x" in errors[0].msg


# ---------------------------------------------------------------------------
# No internal name in the output

NAMES = [
    ("in_alias", {(m("stg_payments", "payment_id"), m("in_alias", "payment_id")),
                  (m("stg_payments", "customer_id"), m("in_alias", "payment_id")),
                  (m("stg_customers", "customer_id"), m("in_alias", "payment_id"))}, []),
    ("in_bare", {(m("stg_payments", "payment_id"), m("in_bare", "payment_id")),
                 (m("stg_payments", "customer_id"), m("in_bare", "payment_id")),
                 (m("stg_customers", "customer_id"), m("in_bare", "payment_id"))}, []),
    ("in_relation", {(m("stg_customers", "customer_id"), m("in_relation", "customer_id")),
                     (m("stg_payments", "customer_id"), m("in_relation", "customer_id"))}, []),
    ("unnamed", {(m("stg_payments", "payment_id"), m("unnamed", "payment_id")),
                 (m("stg_payments", "amount"), m("unnamed", "(amount + 1)"))}, []),
    # Reported, and not read as a field of a column `nowhere` of the one table.
    ("nowhere", {(m("stg_payments", "payment_id"), m("nowhere", "payment_id"))},
     ["Column 'nowhere.x' could not be resolved in main clause. Please qualify this column."]),
    # A pivoted value's column, named as DuckDB names it, is the aggregate over
    # the rows of that value in each group.
    ("pivot_stmt", {(m("stg_payments", "payment_id"), m("pivot_stmt", c)) for c in ("payment_id", "1", "2")}
     | {(m("stg_payments", s), m("pivot_stmt", c)) for s in ("customer_id", "amount") for c in ("1", "2")}, []),
    ("pivot_from", {(m("stg_payments", "payment_id"), m("pivot_from", c)) for c in ("payment_id", "1", "2")}
     | {(m("stg_payments", s), m("pivot_from", c)) for s in ("customer_id", "amount") for c in ("1", "2")}, []),
]


@pytest.mark.parametrize("model,pairs,messages", NAMES, ids=[n[0] for n in NAMES])
def test_no_internal_name_reaches_the_output(shared, model, pairs, messages):
    col, table, errors, paths = lin.get_lineage(project(shared), [m(model)], 0, 0)
    assert [e.msg for e in errors] == messages
    assert set(links(col)) == pairs
    # Every node is a column that the warehouse has, of a node of the table
    # graph (the model's own, when it is not built, as its SQL names them).
    catalog = json.loads((shared / "target" / "catalog.json").read_text(encoding="utf-8"))["nodes"]
    nodes = {n["id"] for n in table["nodes"]}
    for n in col["nodes"]:
        node, column = n["id"].rsplit(".", 1)
        assert node in nodes, n["id"]
        assert column in (catalog[node]["columns"] if node in catalog else {"x", "payment_id"}), n["id"]


# ---------------------------------------------------------------------------
# Columns that cannot be traced

UNTRACEABLE = [("pivot_unbuilt", "PIVOT without IN (...)"), ("pivot_of_unbuilt", "PIVOT without GROUP BY"),
               ("unpivot_from", "UNPIVOT"), ("by_pattern", "COLUMNS(...)")]


@pytest.mark.parametrize("model,construct", UNTRACEABLE, ids=[u[0] for u in UNTRACEABLE])
def test_columns_that_cannot_be_traced_are_a_record_not_silence(shared, model, construct):
    col, table, errors, paths = lin.get_lineage(project(shared), [m(model)], 0, 0)
    assert [(e.node_id, e.type.value) for e in errors] == [(m(model), "MiscellaneousError")]
    assert errors[0].msg.startswith(f"The columns of {m(model)} could not be traced: {construct} ")
    assert errors[0].context["sql"]
    # No link says anything about them; the catalog's columns are still there.
    assert not [t for s, t in links(col) if t.startswith(m(model) + ".")]
    catalog = json.loads((shared / "target" / "catalog.json").read_text(encoding="utf-8"))["nodes"]
    assert any(n["id"].startswith(m(model) + ".") for n in col["nodes"]) == (m(model) in catalog)


def test_workers_give_the_same_records_for_columns_that_cannot_be_traced(shared, monkeypatch):
    ids = [m(model) for model, _ in UNTRACEABLE] + [m("pivot_stmt"), m("pivot_from"), m("stg_payments")]
    alone, pooled = alone_and_pooled(shared, ids, monkeypatch)
    assert [e.to_dict() for e in pooled[2]] == [e.to_dict() for e in alone[2]]
    assert len(alone[2]) == len(UNTRACEABLE) and pooled[0] == alone[0]
    assert {t.rsplit(".", 1)[0] for _, t in links(pooled[0])} >= {m("pivot_stmt"), m("pivot_from")}


# ---------------------------------------------------------------------------
# Options and ids the command refuses or explains

KINDS = "the kinds are as_is, transform, filter, having, qualify, group_by, join_key"
REFUSED = [
    (["--filter", "transfrom"], f"Unknown lineage kind 'transfrom' for --filter: {KINDS}"),
    (["--filter", "as_is", "--filter", "keys", "--filter", "Filter", "--table-only"],
     f"Unknown lineage kinds 'keys', 'Filter' for --filter: {KINDS}"),
    (["--predecessor-depth", "-1"], "--predecessor-depth must be 0 or more, not -1"),
    (["--successor-depth", "-2", "--table-only"], "--successor-depth must be 0 or more, not -2"),
]


@pytest.mark.parametrize("args,message", REFUSED, ids=["kind", "kinds", "predecessor", "successor"])
def test_options_that_mean_nothing_are_refused(shared, args, message):
    out = result_line(command(shared, m("stg_customers"), *args))
    assert out == {"success": False, "stdout": "", "stderr": message}


VERSIONED = ("model.p.orders is a versioned model: ask for one of its versions "
             "(model.p.orders.v1, model.p.orders.v2)")


@pytest.mark.parametrize("table_only", [False, True], ids=["columns", "tables"])
def test_ids_outside_the_project_get_the_same_records_with_or_without_columns(shared, table_only):
    ids = ["model.p.orders", "model.p.nope", m("stg_customers")]
    if table_only:
        col, table, errors, paths = get_table_lineage_only(project(shared), ids, 0, 0)
    else:
        col, table, errors, paths = lin.get_lineage(project(shared), ids, 0, 0)
    assert [(e.node_id, e.type.value) for e in errors] == [("model.p.orders", "MiscellaneousError"),
                                                           ("model.p.nope", "MiscellaneousError")]
    assert errors[0].msg == VERSIONED
    assert errors[1].msg.startswith("model.p.nope is not in the project's manifest")
    assert {n["id"] for n in table["nodes"]} == {m("stg_customers"), SEED}


def test_the_command_names_a_versioned_model_s_versions_with_table_only(shared):
    out = result_line(command(shared, "model.p.orders", "--table-only"))
    assert out["success"] is True
    assert [(e["node_id"], e["msg"]) for e in out["stdout"]["errors"]] == [("model.p.orders", VERSIONED)]
