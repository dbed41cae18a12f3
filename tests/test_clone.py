"""Production clones and run costs: the clone statements handed to the macro
runner, the refusals that keep production relations out of reach, the view
rebuild (also for real on DuckDB, as a dry run of the clone), and run costs
that report missing run SQL instead of producing it."""
import json
import os
import shutil
import uuid

import pytest

from fakes.projects import RecordingProject
from support import (copy_example, copy_example_to_postgres, manifest_project, model_node, postgres_sql,
                     seed_and_run)

import velloquin.cli.dbt.clone as clone
from velloquin.cli.dbt.templates import QUERY_PREVIEW_TEMPLATE
from velloquin.cli.project import DBTProject


def node(name, **extra):
    return model_node(name, database="dev_db", schema="dev", fqn=["pkg", "sub", name], **extra)


NODES = [
    node("orders", alias="orders_v2"),
    node("revenue", config={"schema": "marts"}),
    node("stg", config={"materialized": "view"}),
    node("eph", config={"materialized": "ephemeral"}),
    node("off", config={"enabled": False}),
    node("raw_seed", resource_type="seed", config={"materialized": "seed"}),
    node("snap", resource_type="snapshot", config={"materialized": "snapshot"}),
    node("not_null_orders_id", resource_type="test", config={"materialized": "test"}),
    node("adhoc", resource_type="analysis", config={"materialized": "view"}),
]


class Runner:
    def __init__(self, out="12:00  Completed successfully"):
        self.out = out
        self.calls = []

    def __call__(self, proj, *args):
        self.calls.append(args)
        return self.out, None


@pytest.fixture
def setup(tmp_path, monkeypatch):
    def make(dialect="bigquery", out="12:00  Completed successfully", view_run=("views built", "", True)):
        target = {"type": dialect, "database": "dev_db", "schema": "dev"}
        proj = manifest_project(tmp_path / dialect, dialect, target, NODES)
        runner = Runner(out)
        monkeypatch.setattr(clone, "generate_and_execute_macro", runner)
        runs = []
        profiles = []

        def run_dbt_command(command, **kwargs):
            runs.append(command)
            profiles.append(open(os.path.join(proj.dbt_root_path, "profiles.yml")).read())
            return view_run

        monkeypatch.setattr(proj, "run_dbt_command", run_dbt_command)
        return proj, runner, runs, profiles
    return make


def ids(*names):
    return [f"model.pkg.{n}" for n in names]


ALL = ids("orders", "revenue", "stg", "eph", "off", "raw_seed", "snap", "not_null_orders_id", "adhoc")


def body_lines(runner):
    [(name_prefix, file_prefix, template, contents)] = runner.calls
    assert (name_prefix, file_prefix) == ("production_clone", "production_clone")
    assert template == "{% macro <macro_name>() %}\n<macro_contents>\n{% endmacro %}"
    return contents.split("\n")


def test_bigquery_clone_statements(setup):
    proj, runner, runs, profiles = setup("bigquery")
    profile_before = open(os.path.join(proj.dbt_root_path, "profiles.yml")).read()
    out = clone.create_clone(proj, "prod-proj", "analytics", "clone_1", node_ids=None)
    assert body_lines(runner) == [
        "USE DATABASE dev_db",
        "{% set schemas_stmt %}",
        "CREATE SCHEMA IF NOT EXISTS clone_1;",
        "CREATE SCHEMA IF NOT EXISTS clone_1_marts",
        "{% endset %}",
        "{% set clone_stmt %}",
        "CREATE OR REPLACE TABLE `dev_db`.`clone_1`.`orders_v2` CLONE `prod-proj`.`analytics`.`orders_v2`;",
        "CREATE OR REPLACE TABLE `dev_db`.`clone_1_marts`.`revenue` CLONE `prod-proj`.`analytics_marts`.`revenue`;",
        "CREATE OR REPLACE TABLE `dev_db`.`clone_1`.`raw_seed` CLONE `prod-proj`.`analytics`.`raw_seed`;",
        "CREATE OR REPLACE TABLE `dev_db`.`clone_1`.`snap` CLONE `prod-proj`.`analytics`.`snap`;",
        "{% endset %}",
        "{% do run_query(schemas_stmt) %}",
        "{% do run_query(clone_stmt) %}",
        "",
    ]
    # Views of the selection are rebuilt by one run that selects each of them.
    assert runs == [["run", "-s", "fqn:pkg.sub.stg"]]
    assert "schema: clone_1" in profiles[0]
    assert out == ("views built\n\n12:00  Completed successfully", "", True)
    assert open(os.path.join(proj.dbt_root_path, "profiles.yml")).read() == profile_before


def test_snowflake_clones_the_schema_and_dry_run_logs(setup):
    proj, runner, runs, _ = setup("snowflake")
    clone.create_clone(proj, "PROD", "ANALYTICS", "CLONE_1", node_ids=ids("orders", "stg"), dry_run=True)
    lines = body_lines(runner)
    assert lines[4:9] == ["{% set clone_stmt %}", "CREATE OR REPLACE SCHEMA CLONE_1 CLONE PROD.ANALYTICS;",
                           "{% endset %}", "{% do log(schemas_stmt, info=true) %}",
                           "{% do log(clone_stmt, info=true) %}"]
    assert runs == [["run", "-s", "fqn:pkg.sub.stg"]]


@pytest.mark.parametrize("dialect", ["postgres", "databricks"])
def test_other_dialects_use_plain_names(setup, dialect):
    proj, runner, _, _ = setup(dialect)
    clone.create_clone(proj, "prod", "analytics", "clone_1", node_ids=ids("orders"))
    assert "CREATE OR REPLACE TABLE dev_db.clone_1.orders_v2 CLONE prod.analytics.orders_v2;" in body_lines(runner)


@pytest.mark.parametrize(
    "clone_schema, why",
    [("analytics", "is the production schema"), ("ANALYTICS", "is the production schema"),
     ("`analytics`", "is the production schema"), ("analytics_marts", "holds production relations")],
)
def test_clone_into_a_production_schema_is_refused(setup, clone_schema, why):
    proj, runner, runs, _ = setup("bigquery")
    profile_before = open(os.path.join(proj.dbt_root_path, "profiles.yml")).read()
    with pytest.raises(ValueError, match=why):
        clone.create_clone(proj, "prod-proj", "analytics", clone_schema)
    assert runner.calls == [] and runs == []
    assert open(os.path.join(proj.dbt_root_path, "profiles.yml")).read() == profile_before


def test_failed_clone_rebuilds_no_view(setup):
    proj, runner, runs, _ = setup("bigquery", out="Database Error\n  Access Denied: Table prod-proj:analytics.orders")
    assert clone.create_clone(proj, "prod-proj", "analytics", "clone_1") == (
        "Database Error\n  Access Denied: Table prod-proj:analytics.orders", "", False)
    assert runs == []


def test_a_view_run_that_selects_nothing_is_a_failure(setup):
    # dbt reports an empty selection as a successful run whose log says so.
    nothing = ("12:00  Nothing to do. Try checking your model configs and selection arguments", "", True)
    proj, runner, runs, _ = setup("bigquery", view_run=nothing)
    out, err, success = clone.create_clone(proj, "prod-proj", "analytics", "clone_1", node_ids=ids("stg"))
    assert success is False and "No view of the selection was rebuilt" in err


def test_without_views_no_dbt_run(setup):
    proj, runner, runs, _ = setup("bigquery")
    assert clone.create_clone(proj, "prod-proj", "analytics", "clone_1", node_ids=ids("orders")) == (
        "12:00  Completed successfully", "", True)
    assert runs == []


def test_schema_argument_is_required(setup):
    proj, *_ = setup("bigquery")
    with pytest.raises(ValueError, match="clone_schema argument is required"):
        clone.create_clone(proj, "p", "s", None)
    with pytest.raises(ValueError, match="clone_schema argument is required"):
        clone.generate_cloned_run_sql_files(proj, None)


# ---------------------------------------------------------------------------
# For real on DuckDB

@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    root = copy_example(tmp_path_factory.mktemp("clone"))
    profiles = root / "profiles.yml"
    profiles.write_text(profiles.read_text(encoding="utf-8") + "      database: jaffle_shop\n", encoding="utf-8")
    proj = RecordingProject(dbt_root_path=str(root), dialect="duckdb", version="1.9")
    seed_and_run(proj)
    # dbt's runs wrote every model's run SQL; the costs below start from none.
    shutil.rmtree(proj.run_sql_path)
    return proj


def tables_in(proj, schema):
    from velloquin.cli.dbt.macros import generate_and_execute_macro

    out, saved = generate_and_execute_macro(
        proj, "probe", "probe", QUERY_PREVIEW_TEMPLATE,
        f"select table_name, table_type from information_schema.tables where table_schema = '{schema}' order by 1",
        save_path=proj.target_path, save_file_prefix="test", save_file_suffix="json")
    return [(row["table_name"], row["table_type"]) for row in json.loads(saved)]


def test_dry_run_on_duckdb_rebuilds_the_views_in_the_clone_schema(shop):
    selection = ["model.jaffle_shop.stg_orders", "model.jaffle_shop.stg_customers", "model.jaffle_shop.orders"]
    out, err, success = clone.create_clone(shop, "jaffle_shop", "main", "clone_dry", node_ids=selection,
                                           dry_run=True)
    assert success, out + err
    assert "CREATE OR REPLACE TABLE jaffle_shop.clone_dry.orders CLONE jaffle_shop.main.orders;" in out
    assert tables_in(shop, "clone_dry") == [("stg_customers", "VIEW"), ("stg_orders", "VIEW")]
    assert ("stg_orders", "VIEW") in tables_in(shop, "main")


def test_run_costs_report_missing_run_sql_and_run_nothing(shop):
    run_sql = os.path.join(shop.run_sql_path, "jaffle_shop", "models", "marts", "orders.sql")
    os.makedirs(os.path.dirname(run_sql), exist_ok=True)
    with open(run_sql, "w", encoding="utf-8") as f:
        f.write("select 1 as x\n")
    before = len(shop.recorded())
    costs = clone.get_run_costs(shop, ["model.jaffle_shop.customers", "model.jaffle_shop.orders"], clone_schema=None)
    # Two ids select in no defined order.
    assert sorted(costs, key=lambda c: len(c["errors"])) == [
        {"errors": [{"node_id": "model.jaffle_shop.customers", "type": "FileNotFoundError",
                     "msg": "Run SQL not found for customers", "dialect": "duckdb", "context": None}],
         "bytes_processed": None, "cost": None},
        {"errors": [], "bytes_processed": None, "cost": None},
    ][::-1]
    # One run-operation (the EXPLAIN of the run SQL there is), no dbt run of any model.
    assert [word for _, word in shop.recorded()[before:]] == ["run-operation"]


PG_TABLE = '\n  create  table "d"."s"."m__dbt_tmp"\n  \n  \n    as\n  \n  (\n    select 1 as x\n  );\n  '
CONTRACT = 'create table "d"."s"."m" (x integer);\ninsert into "d"."s"."m" (x) (\n  select 1 as x\n);\n'
INSERT = 'insert into "d"."s"."m" ("x")\n(\n  select x from "d"."s"."m__dbt_tmp"\n)\n'


@pytest.mark.parametrize(
    "dialect, run_sql, checked",
    [
        ("bigquery", "\n  create or replace table `p`.`d`.`m`\n  OPTIONS()\n  as (\n    select 1 as x  -- a ) here\n  );\n",
         "select 1 as x  -- a ) here"),
        ("snowflake", "create or replace transient table DB.S.M\n    copy grants\n    as\n    (select 'a;)' as x\n    );",
         "select 'a;)' as x"),
        ("databricks", "create or replace table `d`.`s`.`m`\n  using delta\n  as\n  select 1 as x\n", "select 1 as x"),
        ("postgres", PG_TABLE, PG_TABLE.strip()[:-1]),
        ("postgres", 'create view "d"."s"."m__dbt_tmp" as (\n  select 1 as x\n);', "select 1 as x"),
        ("duckdb", 'create table "d"."s"."m__dbt_tmp" as (\n  select 1 as x\n);', "select 1 as x"),
        ("duckdb", "create table t as (select 1) union all (select 2);", "(select 1) union all (select 2)"),
        ("duckdb", CONTRACT, CONTRACT),
        ("duckdb", INSERT, INSERT),
        ("duckdb", "create table t (x integer)", "create table t (x integer)"),
        ("duckdb", "id,name\n1,'unclosed\n", "id,name\n1,'unclosed\n"),
    ],
    ids=["bigquery options", "snowflake copy grants", "databricks unwrapped", "postgres table", "postgres view",
         "duckdb table", "parenthesised union", "several statements", "insert", "no select", "seed rows"],
)
def test_run_costs_check_the_explainable_part_of_run_sql(tmp_path, monkeypatch, dialect, run_sql, checked):
    proj = manifest_project(tmp_path, dialect, {"type": dialect, "database": "d", "schema": "s"}, [node("m")])
    path = proj.get_compiled_sql_path("model.pkg.m", get_run_sql=True)
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="utf-8") as f:
        f.write(run_sql)
    sent = []
    monkeypatch.setattr(clone, "get_validation_parallel",
                        lambda proj, node_ids, sql_list: sent.append(sql_list) or {"stdout": ["checked"]})
    assert clone.get_run_costs(proj, ["model.pkg.m"]) == ["checked"]
    assert sent == [[checked]]


# ---------------------------------------------------------------------------
# Run costs of real run SQL, on both warehouses

@pytest.fixture(params=["duckdb", "postgres"])
def built(request, tmp_path):
    """The example project seeded and run, on DuckDB or in a schema of its own
    on the PostgreSQL test server."""
    if request.param == "postgres":
        schema = f"vq_costs_{uuid.uuid4().hex[:8]}"
        root = copy_example_to_postgres(tmp_path, schema)
        request.addfinalizer(lambda: postgres_sql(f'drop schema if exists "{schema}" cascade'))
    else:
        root = copy_example(tmp_path)
    proj = DBTProject(dbt_root_path=str(root), dialect=request.param, version="1.9")
    seed_and_run(proj)
    return proj


def test_run_costs_explain_each_nodes_run_sql(built, monkeypatch):
    """dbt's run SQL of a table and of a view is a CREATE ... AS statement: each
    node is checked in a form its warehouse explains, and reports for itself."""
    table, view, failing = ("model.jaffle_shop.customers", "model.jaffle_shop.stg_orders",
                            "model.jaffle_shop.stg_payments")
    stdout, _, ok = built.generate_run_sql_files([table, view], time_limit=60)
    assert (json.loads(stdout), ok) == ({table: True, view: True}, True)
    # A run SQL whose statement the warehouse rejects for a reason of its own.
    path = built.get_compiled_sql_path(failing, get_run_sql=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write('\n  create view "vq_nowhere"."stg_payments__dbt_tmp" as (\n    select id from vq_missing_table\n  );\n')

    checked = {}
    real = clone.get_validation_parallel

    def recording(proj, node_ids, sql_list, **kwargs):
        checked.update(zip(node_ids, sql_list))
        return real(proj, node_ids, sql_list, **kwargs)

    monkeypatch.setattr(clone, "get_validation_parallel", recording)
    selection = [table, view, failing]
    costs = dict(zip(built.get_node_list(selection, 0, 0), clone.get_run_costs(built, selection)))

    assert costs[table] == costs[view] == {"errors": [], "bytes_processed": None, "cost": None}
    [error] = costs[failing]["errors"]
    assert (error["node_id"], error["type"]) == (failing, "DatabaseError")
    assert "vq_missing_table" in error["msg"] and "syntax" not in error["msg"].lower()
    # PostgreSQL explains CREATE TABLE AS itself; a view, and any other
    # warehouse's statement, is checked by its select.
    postgres = built.dialect == "postgres"
    assert checked[table].lower().startswith("create  table" if postgres else "with")
    assert checked[view].lower().startswith("select")
    assert checked[failing] == "select id from vq_missing_table"
