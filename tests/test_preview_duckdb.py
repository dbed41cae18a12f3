"""Preview, validation and describe on DuckDB, in process: the rows come from
the example project's seeds, the statements reach the warehouse as compiled,
and per-model failures become records of the right kind. Also the describe,
preview and validate commands end to end."""
import csv
import json
import os
from pathlib import Path

import pytest

from support import EXAMPLE, copy_example, result_line, run_cli, seed_and_run

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.preview.describe import describe_parallel
from velloquin.cli.preview.query import get_preview, query_preview_parallel
from velloquin.cli.preview.validate import get_validation_parallel
from velloquin.cli.project import DBTProject

# A string literal over three lines, the second and third indented: a preview
# must return it exactly as the model defines it.
LITERAL = "first\n  second\n\tthird"


def seed(name):
    with open(EXAMPLE / "seeds" / f"{name}.csv", newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def expected_orders():
    """The orders model computed from the seeds: orders not "placed", with the
    sum of their payments in currency units and their number."""
    payments = {}
    for p in seed("raw_payments"):
        total, count = payments.get(p["order_id"], (0, 0))
        payments[p["order_id"]] = (total + int(p["amount"]), count + 1)
    rows = []
    for o in seed("raw_orders"):
        if o["status"] == "placed":
            continue
        total, count = payments.get(o["id"], (0, None))
        rows.append({"order_id": int(o["id"]), "customer_id": int(o["user_id"]), "order_date": o["order_date"],
                     "status": o["status"], "amount": total / 100.0, "payment_count": count})
    return sorted(rows, key=lambda r: r["order_id"])


def make_project(root):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    root = copy_example(tmp_path_factory.mktemp("duck"))
    models = root / "models" / "extra"
    models.mkdir()
    (models / "literal.sql").write_text(
        f"select 1 as id, '{LITERAL}' as txt -- trailing comment\n", encoding="utf-8")
    (models / "broken.sql").write_text(
        "{{ config(materialized='ephemeral') }}\nselect no_such_column from {{ ref('stg_orders') }}\n",
        encoding="utf-8")
    proj = make_project(root)
    seed_and_run(proj)
    return proj


def test_preview_rows_match_the_seeds(shop):
    result = query_preview_parallel(shop, ["model.jaffle_shop.orders", "model.jaffle_shop.stg_customers"],
                                    limit=None, recompile=True)
    assert result["success"] is True and result["stderr"] == ""
    orders, customers = result["stdout"]
    assert orders["errors"] == [] and customers["errors"] == []
    assert sorted(json.loads(orders["preview"]), key=lambda r: r["order_id"]) == expected_orders()
    assert json.loads(customers["preview"]) == [
        {"customer_id": int(c["id"]), "first_name": c["first_name"], "last_name": c["last_name"],
         "country_code": c["country"].upper()} for c in seed("raw_customers")]


@pytest.mark.parametrize("limit, rows", [(2, 2), (0, 0), (None, 6)])
def test_preview_limit_is_part_of_the_statement(shop, limit, rows):
    [record] = query_preview_parallel(shop, ["model.jaffle_shop.orders"], limit=limit)["stdout"]
    assert len(json.loads(record["preview"])) == rows


def test_multi_line_literal_and_trailing_comment_preview_unchanged(shop):
    [record] = query_preview_parallel(shop, ["model.jaffle_shop.literal"], recompile=True)["stdout"]
    assert json.loads(record["preview"]) == [{"id": 1, "txt": LITERAL}]


def test_preview_statement_wraps_the_sql_as_compiled(shop, monkeypatch):
    import velloquin.cli.preview.query as query

    seen = {}

    def fake_macro(proj, **kwargs):
        seen.update(kwargs)
        return "ok", "[]"

    monkeypatch.setattr(query, "generate_and_execute_macro", fake_macro)
    assert get_preview(shop, "model.x.y", "select id\nfrom orders", 100) == ("ok", "[]")
    assert seen["macro_contents"] == "select * from (\nselect id\nfrom orders\n) as qp limit 100\n"
    get_preview(shop, "model.x.y", "select 1", None)
    assert seen["macro_contents"] == "select * from (\nselect 1\n) as qp \n"
    assert (seen["macro_name_prefix"], seen["macro_file_prefix"], seen["save_file_prefix"],
            seen["save_file_suffix"]) == ("preview", "preview", "preview", "json")
    assert seen["save_path"] == shop.target_path


def test_preview_failures_become_records(shop):
    ids = ["model.jaffle_shop.broken", "model.jaffle_shop.no_such_model"]
    broken, missing = query_preview_parallel(shop, ids)["stdout"]
    [error] = broken["errors"]
    assert broken["preview"] is None
    assert error["type"] == "DatabaseError" and "no_such_column" in error["msg"]
    assert error["context"] is None and error["dialect"] == "duckdb"
    assert missing == {"errors": [{"node_id": "model.jaffle_shop.no_such_model", "type": "FileNotFoundError",
                                   "msg": "Node model.jaffle_shop.no_such_model is not in the project",
                                   "dialect": "duckdb",
                                   "context": None}], "preview": None}


def test_validation_of_valid_and_invalid_models(shop):
    ids = ["model.jaffle_shop.customers", "model.jaffle_shop.broken", "model.jaffle_shop.no_such_model"]
    valid, broken, missing = get_validation_parallel(shop, ids, recompile=True)["stdout"]
    assert valid == {"errors": [], "bytes_processed": None, "cost": None}
    [error] = broken["errors"]
    assert error["type"] == "DatabaseError" and "no_such_column" in error["msg"]
    assert error["context"]["sql"].startswith("select no_such_column from")
    assert (broken["bytes_processed"], broken["cost"]) == (None, None)
    [error] = missing["errors"]
    assert (error["type"], error["msg"], error["context"]) == (
        "FileNotFoundError", "Node model.jaffle_shop.no_such_model is not in the project", None)


def test_describe_with_and_without_update(shop):
    catalog = Path(shop.catalog_path)
    ids = ["model.jaffle_shop.customers", "model.jaffle_shop.stg_orders", "model.jaffle_shop.broken"]
    result = describe_parallel(shop, ids, update=False)
    customers, stg_orders, broken = result["stdout"]
    assert [c["name"] for c in customers["column_dict"]] == [
        "customer_id", "first_name", "last_name", "country_code", "first_order", "most_recent_order",
        "number_of_orders", "lifetime_value", "country_rank"]
    assert stg_orders["column_dict"] == [{"name": "order_id", "type": "INTEGER"},
                                         {"name": "customer_id", "type": "INTEGER"},
                                         {"name": "order_date", "type": "DATE"},
                                         {"name": "status", "type": "VARCHAR"}]
    # An ephemeral model has no table, and says so (the database is not asked).
    [error] = broken["errors"]
    assert error["type"] == "FileNotFoundError" and error["msg"].startswith(
        "Model model.jaffle_shop.broken is ephemeral: dbt builds no relation for it")
    assert not catalog.exists()

    describe_parallel(shop, ["model.jaffle_shop.broken"], update=True)  # nothing described: nothing written
    assert not catalog.exists()

    describe_parallel(shop, ids, update=True)
    saved = json.loads(catalog.read_text(encoding="utf-8"))
    assert saved["nodes"]["model.jaffle_shop.stg_orders"]["columns"] == {
        "order_id": {"type": "INTEGER", "index": 1, "name": "order_id", "comment": None},
        "customer_id": {"type": "INTEGER", "index": 2, "name": "customer_id", "comment": None},
        "order_date": {"type": "DATE", "index": 3, "name": "order_date", "comment": None},
        "status": {"type": "VARCHAR", "index": 4, "name": "status", "comment": None},
    }
    assert list(saved["nodes"]["model.jaffle_shop.customers"]["columns"])[-1] == "country_rank"


def test_describe_with_deferral_and_every_node_selected_fails(shop):
    shop.mount_manifest()
    with pytest.raises(Exception, match="All nodes selected, use dbt docs generate instead"):
        describe_parallel(shop, list(shop.manifest["nodes"]), defer=True)


# ---------------------------------------------------------------------------
# The commands: on a project of their own, which this process never opens (a
# DuckDB file takes one process at a time).

@pytest.fixture(scope="module")
def cli_shop(tmp_path_factory):
    root = copy_example(tmp_path_factory.mktemp("duck_cli"))
    (root / "models" / "broken.sql").write_text("select no_such_column from {{ ref('stg_orders') }}\n",
                                                encoding="utf-8")
    for words in (["seed"], ["run", "--exclude", "broken"]):
        proc = command("dbt", root, *words, "--no-force-terminal")
        assert result_line(proc)["success"] is True, proc.stdout[-3000:]
    return root


def command(name, root, *args):
    return run_cli(name, *args, "--project-dir", root, "--target-dir", Path(root) / "target",
                   "--dialect", "duckdb", "--version", "1.9")


def test_preview_command(cli_shop):
    line = result_line(command("preview", cli_shop, "model.jaffle_shop.orders", "model.jaffle_shop.broken",
                               "--limit", "3"))
    assert line["success"] is True and line["stderr"] == ""
    orders, broken = line["stdout"]
    rows = json.loads(orders["preview"])
    assert len(rows) == 3 and all(row in expected_orders() for row in rows)
    assert broken["errors"][0]["type"] == "DatabaseError" and broken["preview"] is None


def test_validate_command(cli_shop):
    line = result_line(command("validate", cli_shop, "model.jaffle_shop.customers", "model.jaffle_shop.broken"))
    assert line["success"] is True
    valid, broken = line["stdout"]
    assert valid == {"errors": [], "bytes_processed": None, "cost": None}
    assert "no_such_column" in broken["errors"][0]["msg"]


def test_describe_command_and_its_error_form(cli_shop):
    line = result_line(command("describe", cli_shop, "model.jaffle_shop.stg_customers", "--no-update"))
    assert [c["name"] for c in line["stdout"][0]["column_dict"]] == [
        "customer_id", "first_name", "last_name", "country_code"]
    assert not (cli_shop / "target" / "catalog.json").exists()
    proc = command("describe", cli_shop, "model.jaffle_shop.orders", "--deferral-target-dir", "/nonexistent/state")
    assert proc.returncode == 0
    line = result_line(proc)
    assert line["success"] is False and line["stdout"] == "" and line["stderr"]


def test_commands_without_a_project_print_their_failure_line(tmp_path):
    for name in ("preview", "validate", "describe"):
        proc = command(name, tmp_path / "none", "model.a.b")
        assert proc.returncode == 0
        assert result_line(proc) == {"success": False, "stdout": "",
                                     "stderr": f"Project path do not exist: {tmp_path / 'none'}"}


def test_validation_with_the_sql_analyser(shop):
    ids = ["model.jaffle_shop.customers", "model.jaffle_shop.broken"]
    valid, broken = get_validation_parallel(shop, ids, only_check_database=False)["stdout"]
    assert valid == {"errors": [], "bytes_processed": None, "cost": None}
    # The warehouse's rejection stands alone: the analyser does not run for it.
    assert [e["type"] for e in broken["errors"]] == ["DatabaseError"]
