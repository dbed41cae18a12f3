"""Column-level and table-level lineage on projects built by real dbt: each
lineage kind, CTE chains, UNION branches, subqueries, `select *`, ephemeral
models, sources and seeds, depth selection, per-model failures and cycles, and
the `lineage` command end to end on DuckDB and PostgreSQL."""
import json
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

from support import (QUIET_DBT_ENV, copy_example_to_postgres, duckdb_profile, postgres_settings, postgres_sql,
                     result_line, run_cli)

from velloquin.cli.dbt.dialect import DBTDialect
from velloquin.cli.lineage.lineage import get_lineage
from velloquin.cli.lineage.parse import get_table_lineage_only, polyparse
from velloquin.cli.project import DBTProject

# One small model per question. Models tagged "broken" are compiled but never
# built: the warehouse would refuse them.
MODELS = {
    "stg_orders": "select id as order_id, customer_id, amount, status, ordered_at from {{ ref('raw_orders') }}",
    "stg_customers": "select id as customer_id, name, region from {{ ref('raw_customers') }}",
    "k_transform": "select order_id, amount * 2 as double_amount from {{ ref('stg_orders') }}",
    "k_filter": "select order_id from {{ ref('stg_orders') }} where status = 'paid'",
    "k_having": "select customer_id, sum(amount) as total from {{ ref('stg_orders') }} "
                "group by customer_id having sum(amount) > 10",
    "k_qualify": "select order_id, customer_id from {{ ref('stg_orders') }} "
                 "qualify row_number() over (partition by customer_id order by ordered_at) = 1",
    "k_join": "select o.order_id, c.name from {{ ref('stg_orders') }} as o "
              "join {{ ref('stg_customers') }} as c on o.customer_id = c.customer_id",
    "cte_chain": "with a as (select customer_id, sum(amount) as total from {{ ref('stg_orders') }} group by customer_id),\n"
                 "b as (select customer_id, total * 2 as doubled from a)\n"
                 "select customer_id, doubled from b",
    "unioned": "select order_id as id, amount from {{ ref('stg_orders') }}\n"
               "union all\nselect customer_id as id, 0 as amount from {{ ref('stg_customers') }}",
    "subq": "select x.order_id from (select order_id, amount from {{ ref('stg_orders') }} where amount > 5) as x",
    "star": "select * from {{ ref('stg_customers') }}",
    "eph": "{{ config(materialized='ephemeral') }}\n"
           "select customer_id, upper(name) as name_upper from {{ ref('stg_customers') }}",
    "uses_eph": "select customer_id, name_upper from {{ ref('eph') }}",
    "from_source": "select event_id, customer_id from {{ source('app', 'src_events') }}",
    "bare_name": "select src_events.event_id, kind from {{ source('app', 'src_events') }}",
    "broken_parse": "{{ config(tags=['broken']) }}\nselect (1 from {{ ref('stg_orders') }}",
    "broken_qualify": "{{ config(tags=['broken']) }}\nselect nowhere.x, o.order_id from {{ ref('stg_orders') }} as o "
                      "join {{ ref('stg_customers') }} as c on o.customer_id = c.customer_id",
    "cte_cycle": "{{ config(tags=['broken']) }}\n"
                 "with a as (select b.x as x, max(b.y) as y from b group by b.x),\n"
                 "b as (select a.x as x, max(a.y) as y from a group by a.x)\nselect x, y from b",
}

PROJECT_YML = """name: lin
profile: lin
config-version: 2
version: '1.0'
on-run-start:
  - "create table if not exists {{ target.schema }}.src_events as select 1 as event_id, 7 as customer_id, 'click' as kind"
"""

def dbt(root, *args):
    program = os.path.join(os.path.dirname(sys.executable), "dbt")
    env = {**os.environ, **QUIET_DBT_ENV, "DBT_PROFILES_DIR": str(root)}
    proc = subprocess.run([program, *args], cwd=root, env=env, capture_output=True, text=True, timeout=900,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]


def build_project(root: Path, schema="main"):
    """Write the project, build what the warehouse accepts, compile everything
    and write the catalog."""
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(PROJECT_YML, encoding="utf-8")
    (root / "seeds" / "raw_orders.csv").write_text(
        "id,customer_id,amount,status,ordered_at\n1,7,10,paid,2024-01-01\n2,7,20,placed,2024-01-02\n", encoding="utf-8")
    (root / "seeds" / "raw_customers.csv").write_text("id,name,region\n7,Ann,north\n", encoding="utf-8")
    (root / "models" / "sources.yml").write_text(
        f"version: 2\nsources:\n  - name: app\n    schema: {schema}\n    tables:\n      - name: src_events\n",
        encoding="utf-8")
    return write_and_build(root, MODELS)


def write_and_build(root: Path, models: dict):
    """Write the models, build what the warehouse accepts (models tagged
    "broken" are only compiled), compile everything and write the catalog."""
    for name, sql in models.items():
        (root / "models" / f"{name}.sql").write_text(sql + "\n", encoding="utf-8")
    dbt(root, "seed")
    dbt(root, "run", "--exclude", "tag:broken")
    dbt(root, "compile")
    dbt(root, "docs", "generate", "--no-compile")
    return root


@pytest.fixture(scope="module")
def lin(tmp_path_factory):
    root = tmp_path_factory.mktemp("lineage") / "lin"
    root.mkdir()
    (root / "profiles.yml").write_text(duckdb_profile("lin"), encoding="utf-8")
    return build_project(root)


def project(root, dialect="duckdb"):
    return DBTProject(dbt_root_path=str(root), target_path=str(root / "target"), dialect=dialect, version="1.9",
                      manifest_req=True, catalog_req=True)


def links(col_graph):
    return {(l["source"], l["target"]): sorted(l["ntype"]) for l in col_graph["links"]}


def node_ids(graph):
    return [n["id"] for n in graph["nodes"]]


def m(name, column=None):
    return f"model.lin.{name}" + (f".{column}" if column else "")


def lineage_of(root, *models, pred=0, succ=0, filters=()):
    return get_lineage(project(root), [m(x) for x in models], pred, succ, list(filters))


ORDERS = "model.lin.stg_orders."
CUSTOMERS = "model.lin.stg_customers."

KINDS = [
    ("k_transform", {(ORDERS + "order_id", m("k_transform", "order_id")): ["as_is"],
                     (ORDERS + "amount", m("k_transform", "double_amount")): ["transform"]}),
    ("k_filter", {(ORDERS + "order_id", m("k_filter", "order_id")): ["as_is"],
                  (ORDERS + "status", m("k_filter", "order_id")): ["filter"]}),
    ("k_having", {(ORDERS + "customer_id", m("k_having", "customer_id")): ["as_is", "group_by"],
                  (ORDERS + "customer_id", m("k_having", "total")): ["group_by"],
                  (ORDERS + "amount", m("k_having", "customer_id")): ["having"],
                  (ORDERS + "amount", m("k_having", "total")): ["having", "transform"]}),
    ("k_qualify", {(ORDERS + "order_id", m("k_qualify", "order_id")): ["as_is"],
                   (ORDERS + "customer_id", m("k_qualify", "order_id")): ["qualify"],
                   (ORDERS + "customer_id", m("k_qualify", "customer_id")): ["as_is", "qualify"],
                   (ORDERS + "ordered_at", m("k_qualify", "order_id")): ["qualify"],
                   (ORDERS + "ordered_at", m("k_qualify", "customer_id")): ["qualify"]}),
    ("k_join", {(ORDERS + "order_id", m("k_join", "order_id")): ["as_is"],
                (CUSTOMERS + "name", m("k_join", "name")): ["as_is"],
                (ORDERS + "customer_id", m("k_join", "order_id")): ["join_key"],
                (ORDERS + "customer_id", m("k_join", "name")): ["join_key"],
                (CUSTOMERS + "customer_id", m("k_join", "order_id")): ["join_key"],
                (CUSTOMERS + "customer_id", m("k_join", "name")): ["join_key"]}),
    # The kinds along a CTE chain compose into the one link that remains: the
    # grouping key of the total that doubled is made of groups doubled, it
    # passes no value into it.
    ("cte_chain", {(ORDERS + "customer_id", m("cte_chain", "customer_id")): ["as_is", "group_by"],
                   (ORDERS + "customer_id", m("cte_chain", "doubled")): ["group_by"],
                   (ORDERS + "amount", m("cte_chain", "doubled")): ["transform"]}),
    # Each UNION branch names its columns by the first branch's output names.
    ("unioned", {(ORDERS + "order_id", m("unioned", "id")): ["as_is"],
                 (ORDERS + "amount", m("unioned", "amount")): ["as_is"],
                 (CUSTOMERS + "customer_id", m("unioned", "id")): ["as_is"]}),
    ("subq", {(ORDERS + "order_id", m("subq", "order_id")): ["as_is"],
              (ORDERS + "amount", m("subq", "order_id")): ["filter"]}),
    ("star", {(CUSTOMERS + c, m("star", c)): ["as_is"] for c in ("customer_id", "name", "region")}),
    # The ephemeral model is a CTE of its reader: its columns are bypassed.
    ("uses_eph", {(CUSTOMERS + "customer_id", m("uses_eph", "customer_id")): ["as_is"],
                  (CUSTOMERS + "name", m("uses_eph", "name_upper")): ["transform"]}),
    ("from_source", {("source.lin.app.src_events.event_id", m("from_source", "event_id")): ["as_is"],
                     ("source.lin.app.src_events.customer_id", m("from_source", "customer_id")): ["as_is"]}),
    # A column qualified by the relation's bare name resolves to that relation.
    ("bare_name", {("source.lin.app.src_events.event_id", m("bare_name", "event_id")): ["as_is"],
                   ("source.lin.app.src_events.kind", m("bare_name", "kind")): ["as_is"]}),
]


@pytest.mark.parametrize("model,expected", KINDS, ids=[k[0] for k in KINDS])
def test_each_model_links_its_columns_to_their_origins(lin, model, expected):
    col, table, errors, paths = lineage_of(lin, model)
    assert links(col) == expected
    assert errors == []
    assert m(model) in paths


def test_seed_columns_feed_staging_and_the_table_graph_runs_upstream_to_downstream(lin):
    col, table, errors, paths = lineage_of(lin, "stg_orders")
    assert links(col)[("seed.lin.raw_orders.id", ORDERS + "order_id")] == ["as_is"]
    assert {"source": "seed.lin.raw_orders", "target": m("stg_orders")} in table["links"]
    assert paths == {m("stg_orders"): "models/stg_orders.sql", "seed.lin.raw_orders": "seeds/raw_orders.csv"}


def test_result_shape_and_isolated_catalog_columns(lin):
    col, table, errors, paths = lineage_of(lin, "k_filter")
    for graph in (col, table):
        assert list(graph) == ["directed", "multigraph", "graph", "nodes", "links"]
        assert graph["directed"] is True and graph["multigraph"] is False and graph["graph"] == {}
    assert all(list(link) == ["ntype", "source", "target"] for link in col["links"])
    assert all(list(link) == ["source", "target"] for link in table["links"])
    # Nodes in order of entry: the model's own, then catalog columns without links.
    ids = node_ids(col)
    assert ids[:3] == [m("k_filter", "order_id"), ORDERS + "order_id", ORDERS + "status"]
    assert set(ids[3:]) == {ORDERS + "customer_id", ORDERS + "amount", ORDERS + "ordered_at"}


def test_models_merge_in_order_and_the_first_entry_of_a_column_places_it(lin):
    # Models in lexicographic topological order of their replacement names; a
    # column read by both keeps the place of its first entry.
    col, table, errors, paths = lineage_of(lin, "k_transform", "k_filter")
    ids = node_ids(col)
    assert ids[:6] == [m("k_filter", "order_id"), ORDERS + "order_id", ORDERS + "status",
                       m("k_transform", "order_id"), m("k_transform", "double_amount"), ORDERS + "amount"]
    assert len(ids) == len(set(ids))


@pytest.mark.parametrize("pred,succ,parsed,tables", [
    (0, 0, {"k_transform"}, {"k_transform", "stg_orders"}),
    (1, 0, {"k_transform", "stg_orders"}, {"k_transform", "stg_orders", "seed:raw_orders"}),
])
def test_depths_select_the_models_walked_and_the_table_graph(lin, pred, succ, parsed, tables):
    col, table, errors, paths = lineage_of(lin, "k_transform", pred=pred, succ=succ)
    full = {t.replace("seed:", "seed.lin.") if t.startswith("seed:") else m(t) for t in tables}
    assert set(node_ids(table)) == full == set(paths)
    targets = {link["target"].rsplit(".", 1)[0] for link in col["links"]}
    assert targets == {m(x) for x in parsed}


def test_successors_are_walked_and_absent_ids_dropped_with_a_record(lin):
    col, table, errors, paths = get_lineage(project(lin), [m("stg_customers"), "model.lin.nope"], 0, 1)
    walked = {link["target"].rsplit(".", 1)[0] for link in col["links"]}
    assert {m("stg_customers"), m("star"), m("k_join"), m("unioned"), m("eph")} <= walked
    assert "model.lin.nope" not in paths
    assert [e.node_id for e in errors] == ["model.lin.nope", m("broken_qualify")]
    assert "not in the project's manifest" in errors[0].msg


def test_per_model_failures_are_records_and_the_rest_goes_on(lin):
    col, table, errors, paths = lineage_of(lin, "broken_parse", "broken_qualify", "cte_cycle", "k_filter")
    records = [e.to_dict() for e in errors]
    by_type = {r["type"]: r for r in records}
    # The preparation's records in manifest order, then the cycles found by the walk.
    assert sorted(r["type"] for r in records[:2]) == ["OptimizeError", "ParseError"]
    assert records[2]["type"] == "CycleError" and len(records) == 3
    assert by_type["ParseError"]["node_id"] == m("broken_parse")
    assert by_type["OptimizeError"]["node_id"] == m("broken_qualify")
    assert by_type["OptimizeError"]["msg"] == ("Column 'nowhere.x' could not be resolved in main clause. "
                                               "Please qualify this column.")
    assert "lin_____main_____stg_orders" in by_type["OptimizeError"]["context"]["sql"]
    # The cycle record names the model by its unique id, as every record does.
    cycle = by_type["CycleError"]
    assert cycle["node_id"] == m("cte_cycle")
    assert cycle["msg"] == "Cycle detected: [('a.x', 'b.x'), ('b.x', 'a.x')]"
    assert cycle["context"]["adj_rules"] == "[]" and cycle["context"]["sql"].startswith('WITH "a" AS')
    # A model with qualification records still has its lineage; the others go on.
    found = links(col)
    assert found[(ORDERS + "order_id", m("broken_qualify", "order_id"))] == ["as_is"]
    assert found[(ORDERS + "status", m("k_filter", "order_id"))] == ["filter"]
    assert not any(m("cte_cycle") in s or m("cte_cycle") in t for s, t in found)


def test_filters_choose_the_links_not_the_nodes(lin):
    every = lineage_of(lin, "k_having")
    # The links of the whole answer that hold a selected kind, each with all its kinds.
    only_filter = lineage_of(lin, "k_having", filters=["filter"])
    assert links(only_filter[0]) == {(ORDERS + "amount", m("k_having", "customer_id")): ["having"],
                                     (ORDERS + "amount", m("k_having", "total")): ["having", "transform"]}
    assert set(node_ids(only_filter[0])) == set(node_ids(every[0]))
    assert only_filter[1] == every[1]
    as_is = lineage_of(lin, "k_having", filters=["as_is"])
    assert links(as_is[0]) == {(ORDERS + "customer_id", m("k_having", "customer_id")): ["as_is", "group_by"]}


@pytest.mark.parametrize("pred,expected", [
    (-1, {"k_transform"}),
    (0, {"k_transform", "stg_orders"}),
    (1, {"k_transform", "stg_orders", "seed:raw_orders"}),
])
def test_table_only_lineage(lin, pred, expected):
    col, table, errors, paths = get_table_lineage_only(project(lin), [m("k_transform")], pred, 0)
    assert col == {"directed": True, "multigraph": False, "graph": {}, "nodes": [], "links": []}
    assert errors == []
    full = {t.replace("seed:", "seed.lin.") if t.startswith("seed:") else m(t) for t in expected}
    assert set(node_ids(table)) == full == set(paths)
    # Paths come from the manifest's nodes only.
    assert paths[m("k_transform")] == "models/k_transform.sql"


def test_table_only_lineage_gives_sources_no_path(lin):
    col, table, errors, paths = get_table_lineage_only(project(lin), [m("from_source")], 1, 0)
    assert paths == {m("from_source"): "models/from_source.sql", "source.lin.app.src_events": None}
    assert table["links"] == [{"source": "source.lin.app.src_events", "target": m("from_source")}]


def test_polyparse_for_one_node_reads_one_model(lin):
    result = polyparse(project(lin), [m("k_join")], 0, 0, use_for_lineage=True)
    sql, trees, schema, dag, dag_parents, errors, find_replace, lookup, paths = result
    assert list(sql) == list(trees) == ["lin_____main_____k_join"]
    assert errors == []
    assert set(dag.nodes) == {m("k_join")}
    assert set(dag_parents.nodes) == {m("k_join"), m("stg_orders"), m("stg_customers")}
    # Relation names and the schema cover the whole project, whatever is selected.
    assert find_replace['"lin"."main"."raw_orders"'] == "lin_____main_____raw_orders"
    assert lookup["source.lin.app.src_events"] == '"lin"."main"."src_events"'
    assert schema["lin_____main_____stg_customers"] == {"customer_id": "integer", "name": "varchar",
                                                        "region": "varchar"}


def test_a_small_selection_is_made_once_and_a_later_polyparse_selects_afresh(lin, monkeypatch):
    """get_lineage selects to choose where models are processed; the walk in
    process reuses that selection, and nothing of it is left for the next call."""
    import velloquin.cli.lineage.parse as parse
    calls = []
    real = parse.filter_model_graph
    monkeypatch.setattr(parse, "filter_model_graph", lambda *a: calls.append(a[1:]) or real(*a))
    proj = project(lin)
    col_graph, table_graph, errors, _ = get_lineage(proj, [m("k_join")], 0, 0)
    assert calls == [([m("k_join")], 0, 0)]
    assert errors == [] and m("k_join") in node_ids(table_graph)
    polyparse(proj, [m("k_join")], 0, 0, use_for_lineage=True)
    assert len(calls) == 2


# ---------------------------------------------------------------------------
# The command, end to end


def command(root, *args):
    return run_cli("lineage", *args, "--project-dir", root, "--target-dir", root / "target",
                   "--dialect", "duckdb", "--version", "1.9")


def test_command_prints_the_lineage_line(lin):
    proc = command(lin, m("k_filter"), m("k_join"))
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = result_line(proc)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is True and result["stderr"] == ""
    out = result["stdout"]
    assert list(out) == ["original_file_paths", "lineage", "table_lineage", "errors"]
    assert out["original_file_paths"][m("k_join")] == "models/k_join.sql"
    assert links(out["lineage"])[(ORDERS + "status", m("k_filter", "order_id"))] == ["filter"]
    assert out["errors"] == []


def test_command_filter_table_only_and_records(lin):
    filtered = result_line(command(lin, m("k_having"), "--filter", "filter", "--filter", "group_by"))["stdout"]
    every = result_line(command(lin, m("k_having")))["stdout"]
    assert links(filtered["lineage"]) == {
        pair: ntype for pair, ntype in links(every["lineage"]).items() if {"having", "group_by"} & set(ntype)}

    table_only = result_line(command(lin, m("k_transform"), "--table-only", "--predecessor-depth", "0",
                                     "--filter", "as_is"))["stdout"]
    assert table_only["lineage"]["nodes"] == [] and table_only["errors"] == []
    assert node_ids(table_only["table_lineage"]) == [m("k_transform")]

    broken = result_line(command(lin, m("broken_parse")))
    assert broken["success"] is True
    assert [e["type"] for e in broken["stdout"]["errors"]] == ["ParseError"]
    assert list(broken["stdout"]["errors"][0]) == ["node_id", "type", "msg", "dialect", "context"]


@pytest.mark.parametrize("pred", ["0", "1"])
def test_command_depths_zero_and_one_walk_the_requested_model_alone(lin, pred):
    out = result_line(command(lin, m("k_transform"), "--predecessor-depth", pred, "--successor-depth", "0"))["stdout"]
    assert {link["target"].rsplit(".", 1)[0] for link in out["lineage"]["links"]} == {m("k_transform")}


def test_command_on_a_missing_project_is_its_failure_line(tmp_path):
    proc = command(tmp_path / "nowhere", m("k_filter"))
    assert proc.returncode == 0
    assert result_line(proc) == {"success": False, "stdout": "",
                                 "stderr": f"Project path do not exist: {tmp_path / 'nowhere'}"}


def test_command_reports_a_failing_lineage_as_its_error_line(lin, tmp_path):
    # A target directory whose manifest lacks the "sources" map: the project
    # loads, the lineage fails.
    target = tmp_path / "target"
    target.mkdir()
    (target / "catalog.json").write_bytes((lin / "target" / "catalog.json").read_bytes())
    manifest = json.loads((lin / "target" / "manifest.json").read_text(encoding="utf-8"))
    del manifest["sources"]
    (target / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    proc = run_cli("lineage", m("k_filter"), "--project-dir", lin, "--target-dir", target,
                   "--dialect", "duckdb", "--version", "1.9")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert result_line(proc) == {"success": False, "stdout": "", "stderr": (
        f'{target / "manifest.json"}: it has no "sources", so it is not a manifest that dbt wrote '
        "(the parse command writes it again)")}


def test_command_on_the_example_project_on_postgres(tmp_path):
    postgres_settings()
    schema = f"vq_lin_{uuid.uuid4().hex[:10]}"
    root = copy_example_to_postgres(tmp_path, schema)
    try:
        dbt(root, "seed")
        dbt(root, "run")
        dbt(root, "docs", "generate")
        proc = run_cli("lineage", "model.jaffle_shop.orders", "--project-dir", root, "--target-dir", root / "target",
                       "--dialect", "postgres", "--version", "1.9")
        assert proc.returncode == 0, proc.stderr[-3000:]
        result = result_line(proc)
        assert result["success"] is True, result
        out = result["stdout"]
        assert out["errors"] == []
        found = links(out["lineage"])
        stg = "model.jaffle_shop.stg_orders."
        assert found[(stg + "status", "model.jaffle_shop.orders.order_id")] == ["filter"]
        assert found[(stg + "customer_id", "model.jaffle_shop.orders.customer_id")] == ["as_is"]
        assert ("model.jaffle_shop.stg_payments.amount", "model.jaffle_shop.orders.amount") in found
        assert {"source": "model.jaffle_shop.orders", "target": "model.jaffle_shop.customers"} in \
            out["table_lineage"]["links"]
    finally:
        postgres_sql(f"drop schema if exists {schema} cascade")
