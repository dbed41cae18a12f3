"""Preview, validation and describe against the PostgreSQL test server, where
batches of several models run in a pool of spawned worker processes: rows from
the seeds, records in request order, the catalog update, names PostgreSQL
quotes, and that workers only read the project's target directory (the calling
process parses and compiles). Also the three commands end to end."""
import json
import os
import uuid

import pytest

from fakes.projects import RecordingProject
from support import copy_example_to_postgres, postgres_settings, result_line, run_cli, seed_and_run
from test_preview_duckdb import expected_orders, seed

from velloquin.cli.preview.describe import describe_parallel
from velloquin.cli.preview.query import query_preview_parallel
from velloquin.cli.preview.validate import get_validation_parallel

psycopg2 = pytest.importorskip("psycopg2")

ORDERS = "model.jaffle_shop.orders"
CUSTOMERS = "model.jaffle_shop.stg_customers"
ODD = "model.jaffle_shop.odd"
BROKEN = "model.jaffle_shop.broken"


def execute(statement):
    s = postgres_settings()
    conn = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"], dbname=s["dbname"])
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
    finally:
        conn.close()


@pytest.fixture(scope="module")
def schema():
    postgres_settings()
    name = f"vq_preview_{uuid.uuid4().hex[:10]}"
    yield name
    execute(f'drop schema if exists "{name}" cascade')


def build(root):
    """Seed and run the project; then add a model that does not run (it selects
    a column that does not exist) and one that is never built."""
    models = root / "models" / "extra"
    models.mkdir()
    # A table whose name holds a dot and capitals, columns deliberately not in name order.
    (models / "odd.sql").write_text(
        "{{ config(alias='Odd.Name', materialized='table') }}\nselect 2 as zeta, 1 as alpha, 'x' as mid\n",
        encoding="utf-8")
    proj = RecordingProject(dbt_root_path=str(root), dialect="postgres", version="1.9")
    seed_and_run(proj)
    (models / "broken.sql").write_text("select no_such_column from {{ ref('stg_orders') }}\n", encoding="utf-8")
    return proj


@pytest.fixture(scope="module")
def shop(tmp_path_factory, schema):
    return build(copy_example_to_postgres(tmp_path_factory.mktemp("pg"), schema))


def only_the_caller_parses_and_compiles(proj):
    """Workers ran the run-operations; every parse and compile ran here."""
    log = proj.recorded()
    workers = {pid for pid, word in log if pid != os.getpid()}
    assert workers, log
    assert all(word == "run-operation" for pid, word in log if pid != os.getpid()), log
    return log


def test_preview_in_workers(shop):
    os.remove(os.path.join(shop.dbt_root_path, ".dbt_commands.log"))
    result = query_preview_parallel(shop, [ORDERS, BROKEN, CUSTOMERS], limit=None, recompile=True)
    assert result["success"] is True and result["stderr"] == ""
    orders, broken, customers = result["stdout"]
    rows = sorted(json.loads(orders["preview"]), key=lambda r: r["order_id"])
    assert rows == expected_orders()
    assert [c["country_code"] for c in json.loads(customers["preview"])] == [
        c["country"].upper() for c in seed("raw_customers")]
    [error] = broken["errors"]
    assert error["type"] == "DatabaseError" and 'column "no_such_column" does not exist' in error["msg"]
    log = only_the_caller_parses_and_compiles(shop)
    assert [word for pid, word in log if pid == os.getpid()] == ["compile"]


def test_validation_in_workers(shop):
    result = get_validation_parallel(shop, [ORDERS, BROKEN, ODD], recompile=True)
    valid, broken, odd = result["stdout"]
    assert valid == odd == {"errors": [], "bytes_processed": None, "cost": None}
    [error] = broken["errors"]
    assert 'column "no_such_column" does not exist' in error["msg"]
    assert error["context"]["sql"].startswith("select no_such_column from")


def test_validation_with_the_analyser_in_workers(shop):
    """The analyser needs the catalog: it is generated once here, and the workers
    read it from their copies."""
    result = get_validation_parallel(shop, [ORDERS, CUSTOMERS, BROKEN], only_check_database=False)
    orders, customers, broken = result["stdout"]
    assert orders["errors"] == [] and customers["errors"] == []
    assert [e["type"] for e in broken["errors"]] == ["DatabaseError"]
    only_the_caller_parses_and_compiles(shop)


def test_describe_in_workers_and_the_catalog(shop):
    catalog = shop.catalog_path
    if os.path.exists(catalog):  # another test generated the docs
        os.remove(catalog)
    ids = [ODD, ORDERS, BROKEN]
    result = describe_parallel(shop, ids, update=False)
    odd, orders, broken = result["stdout"]
    # The quoted name with a dot is one table; its columns come in table order.
    assert odd["column_dict"] == [{"name": "zeta", "type": "integer"}, {"name": "alpha", "type": "integer"},
                                  {"name": "mid", "type": "text"}]
    assert [c["name"] for c in orders["column_dict"]] == [
        "order_id", "customer_id", "order_date", "status", "amount", "payment_count"]
    assert broken["errors"][0]["msg"] == f"No columns found for {BROKEN} in database."
    assert not os.path.exists(catalog)

    describe_parallel(shop, ids, update=True)
    nodes = json.load(open(catalog, encoding="utf-8"))["nodes"]
    assert nodes[ODD]["columns"] == {
        "zeta": {"type": "integer", "index": 0, "name": "zeta", "comment": None},
        "alpha": {"type": "integer", "index": 1, "name": "alpha", "comment": None},
        "mid": {"type": "text", "index": 2, "name": "mid", "comment": None},
    }
    assert list(nodes[ORDERS]["columns"]) == [c["name"] for c in orders["column_dict"]]


def test_describe_pool_parses_once_in_the_calling_process(tmp_path, schema, shop):
    """A project without a manifest, and a model added after the parse: the
    calling process parses, then parses once more for the new model; no worker
    parses the project into the shared target directory."""
    root = copy_example_to_postgres(tmp_path, schema)
    proj = RecordingProject(dbt_root_path=str(root), dialect="postgres", version="1.9")
    proj.mount_manifest()
    (root / "models" / "late.sql").write_text("select 1 as one\n", encoding="utf-8")
    result = describe_parallel(proj, [ORDERS, "model.jaffle_shop.late", CUSTOMERS])
    orders, late, customers = result["stdout"]
    assert orders["errors"] == [] and customers["errors"] == []
    assert late["errors"][0]["msg"] == "No columns found for model.jaffle_shop.late in database."
    log = only_the_caller_parses_and_compiles(proj)
    assert [word for pid, word in log if pid == os.getpid()] == ["parse", "parse"]


def test_preview_pool_compiles_missing_sql_in_the_calling_process(tmp_path, schema, shop):
    root = copy_example_to_postgres(tmp_path, schema)
    proj = RecordingProject(dbt_root_path=str(root), dialect="postgres", version="1.9")
    result = query_preview_parallel(proj, [ORDERS, CUSTOMERS, "model.jaffle_shop.nothing"], limit=1)
    orders, customers, nothing = result["stdout"]
    assert len(json.loads(orders["preview"])) == 1 and len(json.loads(customers["preview"])) == 1
    assert nothing["errors"][0]["msg"] == "Could not get compiled sql for model"
    log = only_the_caller_parses_and_compiles(proj)
    assert [word for pid, word in log if pid == os.getpid()] == ["parse", "compile", "compile"]


# ---------------------------------------------------------------------------
# The commands

def command(name, proj, *args):
    return run_cli(name, *args, "--project-dir", proj.dbt_root_path, "--target-dir", proj.target_path,
                   "--dialect", "postgres", "--version", "1.9")


def test_preview_command(shop):
    line = result_line(command("preview", shop, ORDERS, CUSTOMERS, "--limit", "2"))
    assert line["success"] is True
    assert [len(json.loads(r["preview"])) for r in line["stdout"]] == [2, 2]


@pytest.mark.parametrize("flags", [["--no-recompile"], ["--no-only-check-database"]])
def test_validate_command(shop, flags):
    line = result_line(command("validate", shop, ORDERS, BROKEN, *flags))
    valid, broken = line["stdout"]
    assert valid["errors"] == [] and broken["errors"][0]["type"] == "DatabaseError"


def test_describe_command(shop):
    line = result_line(command("describe", shop, ODD, CUSTOMERS, "--no-update"))
    assert [[c["name"] for c in r["column_dict"]] for r in line["stdout"]] == [
        ["zeta", "alpha", "mid"], ["customer_id", "first_name", "last_name", "country_code"]]
