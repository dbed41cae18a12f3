"""Snowflake, Databricks, Redshift (and PostgreSQL's describe query) at the
macro runner's boundary: the statements the tool hands to dbt, and what it makes
of recorded result files and dbt outputs. Also the pool's size and order."""
import json
from pathlib import Path

import pytest

from support import manifest_project, model_node

import velloquin.cli.preview.describe as describe_module
import velloquin.cli.preview.query as query_module
import velloquin.cli.preview.validate as validate_module

RECORDED = Path(__file__).parent / "data" / "warehouses"
DB_ERROR = ("12:00:01  Running with dbt=1.9.0\n12:00:02  Encountered an error while running operation: "
            "Database Error\n  {}\n")


def recorded(name):
    return (RECORDED / name).read_text(encoding="utf-8")


class Macros:
    """Stands in for the macro runner: records each call and answers with the
    next (dbt output, result file text) pair."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, proj, **kwargs):
        self.calls.append(kwargs)
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


@pytest.fixture
def macros(monkeypatch):
    def install(*answers):
        runner = Macros(*answers)
        for module in (describe_module, query_module, validate_module):
            monkeypatch.setattr(module, "generate_and_execute_macro", runner)
        return runner
    return install


def project(tmp_path, dialect, relation_name=None, nodes=None, sql="select id\nfrom orders"):
    nodes = nodes or [model_node("orders", relation_name=relation_name)]
    compiled = {n["unique_id"]: sql for n in nodes}
    return manifest_project(tmp_path / dialect, dialect, {"type": dialect}, nodes, compiled=compiled)


# ---------------------------------------------------------------------------
# Validation

@pytest.mark.parametrize(
    "dialect, prefix",
    [("snowflake", "EXPLAIN USING JSON (\n"), ("databricks", "EXPLAIN (\n"), ("redshift", "EXPLAIN (\n"),
     ("postgres", "EXPLAIN (\n")],
)
def test_validation_statement(tmp_path, macros, dialect, prefix):
    answer = {"snowflake": "snowflake_explain.json", "databricks": "databricks_explain_ok.json"}.get(dialect)
    runner = macros(("ok", recorded(answer) if answer else "[]"))
    proj = project(tmp_path, dialect, sql="select 'a\n  b' as x\nfrom orders")
    validate_module.get_validation_dialect(proj, "model.pkg.orders")
    [call] = runner.calls
    assert call["macro_contents"] == prefix + "select 'a\n  b' as x\nfrom orders\n)\n"
    assert (call["macro_name_prefix"], call["save_file_prefix"], call["save_path"]) == (
        "validate", "test", proj.target_path)


@pytest.mark.parametrize("dialect", ["snowflake", "databricks", "redshift"])
@pytest.mark.parametrize("sql, refusal", [
    # It would close the statement's bracket itself: EXPLAIN (ANALYZE) DELETE ..., run.
    ("ANALYZE) DELETE FROM victim RETURNING (1", "The model's SQL does not balance its brackets: a ) on line 1 "
     "closes no bracket. Only a single complete statement is run, and nothing was run."),
    ("select (1\nfrom orders", "The model's SQL does not balance its brackets: a ( on line 1 is never closed. "
     "Only a single complete statement is run, and nothing was run."),
    ("select '(' as a, (1) as b -- )\nfrom orders", None),
])
def test_validation_sends_only_balanced_brackets(tmp_path, macros, dialect, sql, refusal):
    runner = macros(("ok", recorded("databricks_explain_ok.json") if dialect == "databricks" else
                     recorded("snowflake_explain.json") if dialect == "snowflake" else "[]"))
    result = validate_module.get_validation_dialect(project(tmp_path, dialect, sql=sql), "model.pkg.orders").to_dict()
    if refusal is None:
        assert result["errors"] == [] and [c["macro_contents"] for c in runner.calls] == [
            ("EXPLAIN USING JSON (\n" if dialect == "snowflake" else "EXPLAIN (\n") + sql + "\n)\n"]
    else:
        assert runner.calls == []
        assert [(e["type"], e["msg"]) for e in result["errors"]] == [("MiscellaneousError", refusal)]


def test_snowflake_plan_gives_bytes_and_cost(tmp_path, macros):
    macros(("ok", recorded("snowflake_explain.json")))
    result = validate_module.get_validation_dialect(project(tmp_path, "snowflake"), "model.pkg.orders")
    assert result.to_dict() == {"errors": [], "bytes_processed": 10**12, "cost": 5.0}


@pytest.mark.parametrize(
    "dialect, error, msg",
    [
        ("snowflake", "001003 (42000): SQL compilation error: syntax error at 'FROM'.",
         "SQL compilation error: syntax error at 'FROM'."),
        ("snowflake", "no colon and blank here", "no colon and blank here"),
        ("redshift", "column \"nope\" does not exist", "column \"nope\" does not exist"),
    ],
)
def test_rejected_statement_is_a_database_error(tmp_path, macros, dialect, error, msg):
    macros((DB_ERROR.format(error), None))
    result = validate_module.get_validation_dialect(project(tmp_path, dialect), "model.pkg.orders").to_dict()
    [record] = result["errors"]
    assert (record["type"], record["msg"], record["dialect"]) == ("DatabaseError", msg, dialect)
    assert record["context"] == {"sql": "select id\nfrom orders", "adj_rules": "[]"}
    assert (result["bytes_processed"], result["cost"]) == (None, None)


@pytest.mark.parametrize(
    "name, errors",
    [("databricks_explain_ok.json", []),
     ("databricks_explain_error.json",
      ["[UNRESOLVED_COLUMN.WITH_SUGGESTION] A column with name `nope` cannot be resolved."]),
     # JSON's null and true, which a Python literal reader refuses.
     ("databricks_explain_null_true.json",
      ["[TABLE_OR_VIEW_NOT_FOUND] The table or view `analytics`.`nope` cannot be found."])],
)
def test_databricks_plan(tmp_path, macros, name, errors):
    macros(("ok", recorded(name)))
    result = validate_module.get_validation_dialect(project(tmp_path, "databricks"), "model.pkg.orders").to_dict()
    assert [e["msg"] for e in result["errors"]] == errors
    assert (result["bytes_processed"], result["cost"]) == (None, None)


@pytest.mark.parametrize("out", ["12:00:01  Running with dbt=1.9.0\n12:00:02  Killed", ""])
def test_no_result_and_no_dbt_error_is_not_valid(tmp_path, macros, out):
    macros((out, None))
    result = validate_module.get_validation_dialect(project(tmp_path, "redshift"), "model.pkg.orders").to_dict()
    [record] = result["errors"]
    assert record["type"] == "MiscellaneousError"
    assert record["msg"] == (out or "The warehouse returned no result for the statement.")


def test_model_without_sql_is_reported_without_asking_the_warehouse(tmp_path, macros):
    runner = macros(("never", None))
    proj = project(tmp_path, "snowflake", sql="")
    result = validate_module.get_validation_dialect(proj, "model.pkg.orders").to_dict()
    assert runner.calls == []
    assert [(e["type"], e["msg"], e["context"]) for e in result["errors"]] == [
        ("DatabaseError", "No compiled sql found.", None)]


# ---------------------------------------------------------------------------
# Describe

@pytest.mark.parametrize(
    "dialect, relation, query, name, columns",
    [
        ("snowflake", "ANALYTICS.PUBLIC.ORDERS", "DESCRIBE TABLE ANALYTICS.PUBLIC.ORDERS\n", "snowflake_describe.json",
         [{"name": "ID", "type": "NUMBER(38,0)"}, {"name": "BUYER", "type": "VARCHAR(16777216)"}]),
        ("databricks", "`main`.`analytics`.`orders`", "DESCRIBE TABLE `main`.`analytics`.`orders`\n",
         "databricks_describe_partitioned.json", [{"name": "id", "type": "bigint"}, {"name": "day", "type": "date"}]),
        ("redshift", "\"dev\".\"public\".\"orders\"", "SHOW COLUMNS FROM TABLE \"dev\".\"public\".\"orders\"\n",
         "redshift_show_columns.json", [{"name": "id", "type": "integer"}, {"name": "note", "type": "character varying"}]),
    ],
)
def test_describe_query_and_answer(tmp_path, macros, dialect, relation, query, name, columns):
    runner = macros(("out", recorded(name)))
    proj = project(tmp_path, dialect, relation_name=relation)
    assert describe_module.get_columns_dialect(proj, "model.pkg.orders") == ("out", columns)
    [call] = runner.calls
    assert call["macro_contents"] == query
    assert (call["macro_name_prefix"], call["macro_file_prefix"], call["save_file_prefix"],
            call["save_file_suffix"], call["save_path"]) == ("describe", "describe", "test", "json", proj.target_path)


@pytest.mark.parametrize(
    "relation, schema, table",
    [
        ('"analytics"."public"."orders"', "'public'", "'orders'"),
        ('"db"."Mixed.Case"."odd.name"', "'Mixed.Case'", "'odd.name'"),
        ('"db"."it\'s"."a ""quoted"" name"', "'it''s'", "'a \"quoted\" name'"),
        ("db.Public.Orders", "'public'", "'orders'"),
    ],
)
def test_postgres_describe_query_quotes_and_orders(tmp_path, macros, relation, schema, table):
    runner = macros(("out", "[]"))
    describe_module.get_columns_dialect(project(tmp_path, "postgres", relation_name=relation), "model.pkg.orders")
    assert runner.calls[0]["macro_contents"] == (
        "SELECT a.attname AS column_name, pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type "
        "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
        f"JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = {schema} "
        f"AND c.relname = {table} AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum\n")


@pytest.mark.parametrize(
    "output, kind, msg",
    [
        ((DB_ERROR.format("relation does not exist\n  LINE 1"), None), "DatabaseError",
         "relation does not exist\n  LINE 1"),
        (("12:00 Runtime Error\n  Catalog Error: Table with name x does not exist!\n", None), "DatabaseError",
         "Catalog Error: Table with name x does not exist!"),
        (("ok", []), "DatabaseError", "No columns found for model.pkg.orders in database."),
        ((None, None), "FileNotFoundError", ""),
        (("Can't find relation model.pkg.orders in manifest after compiling.", None), "FileNotFoundError",
         "Can't find relation model.pkg.orders in manifest after compiling."),
    ],
)
def test_describe_output_records(tmp_path, output, kind, msg):
    record = describe_module.process_describe_output(project(tmp_path, "redshift"), "model.pkg.orders", output)
    assert record.to_dict() == {"errors": [{"node_id": "model.pkg.orders", "type": kind, "msg": msg,
                                            "dialect": "redshift", "context": None}], "column_dict": None}


def test_describe_of_a_node_the_manifest_lacks_parses_once(tmp_path, monkeypatch, macros):
    runner = macros(("never", None))
    proj = project(tmp_path, "snowflake")
    parses = []
    monkeypatch.setattr(type(proj), "dbt_parse", lambda self: parses.append(1) or ("", "", True), raising=True)
    out = describe_module.get_columns_dialect(proj, "model.pkg.unknown")
    assert out == ("Node model.pkg.unknown is not in the project", None)
    assert parses == [1] and runner.calls == []


# ---------------------------------------------------------------------------
# The pool: its size, and records in request order

class FakePool:
    """mpire's WorkerPool run in this process: records its settings."""

    made = []

    def __init__(self, n_jobs, shared_objects, start_method):
        self.settings = {"n_jobs": n_jobs, "start_method": start_method, "shared": shared_objects,
                         "shared at start": dict(vars(shared_objects)), "steps": []}
        FakePool.made.append(self.settings)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def apply_async(self, func):
        self.settings["steps"].append(func.__name__)
        func(self.settings["shared"])

    def stop_and_join(self):
        self.settings["steps"].append("end")

    def map(self, task, items, worker_init=None):
        self.settings["steps"].append("map")
        self.settings["items"] = list(items)
        if worker_init is not None:
            worker_init(self.settings["shared"])
        return [task(self.settings["shared"], *item) for item in items]


@pytest.fixture
def fake_pool(monkeypatch):
    import mpire

    FakePool.made = []
    monkeypatch.setattr(mpire, "WorkerPool", FakePool)
    return FakePool.made


@pytest.mark.parametrize("dialect, count, jobs", [("snowflake", 7, [4]), ("redshift", 2, [2]), ("databricks", 1, []),
                                                  ("duckdb", 6, [])])
def test_pool_size_and_order(tmp_path, macros, fake_pool, dialect, count, jobs):
    nodes = [model_node(f"m{i}") for i in range(count)]
    proj = project(tmp_path, dialect, nodes=nodes)
    ids = [n["unique_id"] for n in nodes]
    macros(*[(f"out {i}", json.dumps([{"i": i}])) for i in range(count)])
    result = query_module.query_preview_parallel(proj, ids, limit=5)
    assert [json.loads(r["preview"]) for r in result["stdout"]] == [[{"i": i}] for i in range(count)]
    assert [p["n_jobs"] for p in fake_pool] == jobs
    for p in fake_pool:
        assert p["start_method"] == "spawn"
        # The workers start with an empty project, each loads dbt, and the
        # project comes with the map, before its first task.
        assert type(p["shared"]) is type(proj) and p["shared at start"] == {}
        assert p["steps"] == ["_load_dbt"] * p["n_jobs"] + ["map", "end"]
        assert p["shared"] is not proj and vars(p["shared"]) == vars(proj)


def test_pool_gets_only_models_with_sql(tmp_path, macros, fake_pool):
    """Workers get each model's SQL from the calling process; a model without
    SQL gets its record there, in its place in the list."""
    nodes = [model_node(f"m{i}") for i in range(3)]
    proj = project(tmp_path, "snowflake", nodes=nodes)
    ids = ["model.pkg.m0", "model.pkg.gone", "model.pkg.m2"]
    macros(("out", "[]"))
    result = query_module.query_preview_parallel(proj, ids, compiled_sql_list=[None, None, "select 2"], limit=1)
    assert [r["errors"][0]["msg"] if r["errors"] else r["preview"] for r in result["stdout"]] == [
        "[]", "Node model.pkg.gone is not in the project", "[]"]
    [pool] = fake_pool
    # One worker per model of the batch, started before the models' SQL is known.
    assert pool["n_jobs"] == 3
    assert pool["items"] == [("model.pkg.m0", "select id\nfrom orders", 1), ("model.pkg.m2", "select 2", 1)]

    macros(("out", recorded("snowflake_explain.json")))
    result = validate_module.get_validation_parallel(proj, ids)
    assert [r["cost"] for r in result["stdout"]] == [5.0, None, 5.0]
    assert result["stdout"][1]["errors"][0]["msg"] == "Node model.pkg.gone is not in the project"


def test_compile_failure_ends_the_batch(tmp_path, macros, monkeypatch):
    runner = macros(("never", None))
    proj = project(tmp_path, "snowflake")
    calls = []

    def failing_compile(node_ids, **kwargs):
        calls.append((node_ids, kwargs))
        return ("Compilation Error in model orders", "", False)

    monkeypatch.setattr(proj, "dbt_compile", failing_compile)
    for batch in (query_module.query_preview_parallel, validate_module.get_validation_parallel):
        assert batch(proj, ["model.pkg.orders"], defer=True) == {
            "success": False, "stdout": "Compilation Error in model orders", "stderr": ""}
    assert calls == [(["model.pkg.orders"], {"update_manifest": True, "defer": True})] * 2
    assert runner.calls == []


@pytest.mark.parametrize("compiled", [True, False])
def test_workers_start_before_the_compile_step(tmp_path, macros, fake_pool, monkeypatch, compiled):
    """The pool starts with the batch, so that the workers load dbt while the
    calling process compiles; a failed compile ends the pool unused."""
    nodes = [model_node("a"), model_node("b")]
    proj = project(tmp_path, "redshift", nodes=nodes)
    macros(("out", "[]"))
    pools_at_compile = []

    def compile_step(self, node_ids, **kwargs):
        pools_at_compile.append([list(p["steps"]) for p in fake_pool])
        return ("out", "err", compiled)

    # On the class: the project itself goes to the workers, pickled.
    monkeypatch.setattr(type(proj), "dbt_compile", compile_step)
    for batch in (query_module.query_preview_parallel, validate_module.get_validation_parallel):
        result = batch(proj, ["model.pkg.a", "model.pkg.b"], recompile=True)
        assert result["success"] is compiled
    ended = ["_load_dbt"] * 2 + (["map", "end"] if compiled else ["end"])
    assert pools_at_compile == [[["_load_dbt"] * 2], [ended, ["_load_dbt"] * 2]]
    assert [p["steps"] for p in fake_pool] == [ended, ended]


def test_a_batch_that_fails_here_ends_its_workers(tmp_path, fake_pool):
    proj = project(tmp_path, "redshift", nodes=[model_node("a"), model_node("b")])
    with pytest.raises(Exception, match="All nodes selected"):
        describe_module.describe_parallel(proj, ["model.pkg.a", "model.pkg.b"], defer=True)
    assert [p["steps"] for p in fake_pool] == [["_load_dbt"] * 2 + ["end"]]


def test_empty_batch_is_an_empty_success(tmp_path, fake_pool):
    proj = project(tmp_path, "snowflake")
    assert query_module.query_preview_parallel(proj, []) == {"success": True, "stdout": [], "stderr": ""}
    assert validate_module.get_validation_parallel(proj, []) == {"success": True, "stdout": [], "stderr": ""}
    assert fake_pool == []


def test_a_run_that_lost_another_runs_macro_runs_again_here(tmp_path, macros, fake_pool, monkeypatch):
    """The pool's workers share the project's macro directory: a run can read the
    listing of another run's temporary macro that is gone by the time it is read.
    Such a model is run again in the calling process once the pool has ended."""
    lost = ("Encountered an error:\n[Errno 2] No such file or directory: "
            "'/p/macros/preview_1702540000000000000123.velloquin.sql'")
    real_map = FakePool.map

    def map_losing_the_first(self, task, items, worker_init=None):
        results = real_map(self, task, items, worker_init)
        results[0] = query_module.process_preview_output(self.settings["shared"], items[0][0], (lost, None))
        return results

    monkeypatch.setattr(FakePool, "map", map_losing_the_first)
    nodes = [model_node("a"), model_node("b")]
    proj = project(tmp_path, "redshift", nodes=nodes)
    runner = macros(("out", "[1]"))
    result = query_module.query_preview_parallel(proj, ["model.pkg.a", "model.pkg.b"])
    assert [r["preview"] for r in result["stdout"]] == ["[1]", "[1]"]
    assert len(runner.calls) == 3
