"""Preview, validation and describe against the PostgreSQL test server, where
batches of several models run in a pool of spawned worker processes: rows from
the seeds, records in request order, the catalog update, names PostgreSQL
quotes, and that workers only read the project's target directory (the calling
process parses and compiles; the workers run from the manifest it parsed, and
make the records a run in the calling process makes). Also the three commands
end to end."""
import json
import os
import re
import uuid

import pytest

from fakes.projects import RecordingProject
from support import copy_example_to_postgres, postgres_settings, postgres_sql, result_line, run_cli, seed_and_run
from test_preview_duckdb import expected_orders, seed

from velloquin.cli.preview.describe import describe, describe_parallel
from velloquin.cli.preview.query import query_preview, query_preview_parallel
from velloquin.cli.preview.validate import get_validation, get_validation_dialect, get_validation_parallel

pytest.importorskip("psycopg2")

ORDERS = "model.jaffle_shop.orders"
CUSTOMERS = "model.jaffle_shop.stg_customers"
ODD = "model.jaffle_shop.odd"
BROKEN = "model.jaffle_shop.broken"


@pytest.fixture(scope="module")
def schema():
    postgres_settings()
    name = f"vq_preview_{uuid.uuid4().hex[:10]}"
    yield name
    postgres_sql(f'drop schema if exists "{name}" cascade')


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
    # Compiled (its SQL is fine until the warehouse reads it), so that every test
    # finds it in the manifest whichever tests ran before on this worker.
    out, err, ok = proj.run_dbt_command(["compile", "-s", "broken"], write_json=True)
    assert ok, out[-3000:] + err[-3000:]
    proj.mount_manifest(force_read=True)
    return proj


@pytest.fixture(scope="module")
def shop(tmp_path_factory, schema):
    return build(copy_example_to_postgres(tmp_path_factory.mktemp("pg"), schema))


def only_the_caller_parses_and_compiles(proj):
    """Workers ran the run-operations, each from the manifest parsed here (dbt
    did not parse the project in them); every parse and compile ran here."""
    runs = proj.recorded_runs()
    workers = {pid for pid, _, _ in runs if pid != os.getpid()}
    assert workers, runs
    assert all((word, start) == ("run-operation", "manifest") for pid, word, start in runs if pid != os.getpid()), runs
    return proj.recorded()


def test_a_preview_leaves_the_clients_casters_as_they_were(shop):
    """A preview reads some types its own way (arrays of records, which the
    client has no caster for, among them) only while it runs."""
    import psycopg2.extensions as extensions
    before = dict(extensions.string_types)
    record = query_preview(shop, ORDERS, "select array[row(1, 'a')] as records", None).to_dict()
    assert record == {"errors": [], "preview": '[{"records": "[\\"(1,a)\\"]"}]'}
    after = dict(extensions.string_types)
    assert after.keys() == before.keys() and all(after[oid] is caster for oid, caster in before.items())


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
    # The compile of the batch, then the parse whose manifest the workers got.
    assert [word for pid, word in log if pid == os.getpid()] == ["compile", "parse"]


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
        "zeta": {"type": "integer", "index": 1, "name": "zeta", "comment": None},
        "alpha": {"type": "integer", "index": 2, "name": "alpha", "comment": None},
        "mid": {"type": "text", "index": 3, "name": "mid", "comment": None},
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
    assert nothing["errors"][0]["msg"] == "Node model.jaffle_shop.nothing is not in the project"
    log = only_the_caller_parses_and_compiles(proj)
    assert [word for pid, word in log if pid == os.getpid()] == ["parse", "compile", "compile"]


def same_records(pool, serial):
    """The records with the stamps of the temporary macros' names left out, and
    each preview's rows in order (a query without ORDER BY fixes none)."""
    def plain(record):
        record = json.loads(re.sub(r"(preview|validate|describe)_\d+", r"\1_N", json.dumps(record)))
        if record.get("preview"):
            record["preview"] = sorted(json.loads(record["preview"]), key=json.dumps)
        return record
    assert [plain(r) for r in pool] == [plain(r) for r in serial]


@pytest.mark.parametrize("batch, task, options", [
    (query_preview_parallel, lambda p, i: query_preview(p, i, None, 3), {"limit": 3}),
    (get_validation_parallel, get_validation_dialect, {}),
    (get_validation_parallel, get_validation, {"only_check_database": False}),
    (describe_parallel, describe, {"update": False}),
], ids=["preview", "validate", "validate-with-analyser", "describe"])
def test_pool_makes_the_records_of_a_run_here(tmp_path, schema, shop, batch, task, options):
    """Each worker's run starts from the manifest parsed in the calling process
    (with the run's temporary macro added), where a run in the calling process
    has dbt parse the project: the records are the same, failures included."""
    root = copy_example_to_postgres(tmp_path, schema)
    (root / "models" / "broken.sql").write_text("select no_such_column from {{ ref('stg_orders') }}\n",
                                                encoding="utf-8")
    proj = RecordingProject(dbt_root_path=str(root), dialect="postgres", version="1.9")
    ids = [ORDERS, "model.jaffle_shop.broken", CUSTOMERS, "model.jaffle_shop.stg_orders"]
    assert proj.dbt_compile(ids)[2]
    # The compile parsed the project first (it had no manifest.json); a project
    # whose manifest was on disk holds no parsed manifest object.
    del proj.manifest_obj
    if options.get("only_check_database") is False:
        proj.mount_catalog()
    serial = [task(proj, node_id).to_dict() for node_id in ids]
    started = len(proj.recorded_runs())
    pooled = batch(proj, ids, **options)["stdout"]
    same_records(pooled, serial)
    assert any(r["errors"] for r in serial) and any(not r["errors"] for r in serial)
    # The calling process parsed once more, for the workers, and kept nothing of it.
    assert not hasattr(proj, "manifest_obj")
    runs = proj.recorded_runs()[started:]
    assert [word for pid, word, _ in runs if pid == os.getpid()] == ["parse"]
    only_the_caller_parses_and_compiles(proj)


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
