"""BigQuery through the real google-cloud-bigquery client, pointed at the fake
service of tests/fakes on 127.0.0.1: dry runs and their cost, table schemas,
validation and describe batches (also in spawned workers, which inherit
BIGQUERY_EMULATOR_HOST), and the source download."""
import json

import pytest

from fakes.bigquery import BigQueryProject, FakeBigQuery, field, serve
from support import manifest_project, model_node

from velloquin.cli.preview._bq_helper import bq_describe, bq_dry_run, bq_error_parse
from velloquin.cli.preview.describe import describe_parallel
from velloquin.cli.preview.download import download
from velloquin.cli.preview.validate import get_validation_parallel

TARGET = {"type": "bigquery", "method": "oauth", "project": "test-proj", "dataset": "analytics"}
NESTED = [field("id", "INTEGER", "REQUIRED"),
          field("buyer", "RECORD", fields=[field("name", "STRING"), field("age", "INTEGER")]),
          field("tags", "STRING", "REPEATED")]


@pytest.fixture
def fake(monkeypatch):
    service = FakeBigQuery()
    server, url = serve(service)
    monkeypatch.setenv("BIGQUERY_EMULATOR_HOST", url)
    yield service
    server.shutdown()
    # Nothing was asked of any other host: every request reached the fake.
    assert all(path.startswith("/bigquery/v2/") for _, path, _ in service.requests)


def bq_node(name, dataset="analytics", **extra):
    return model_node(name, database="test-proj", schema=dataset, **extra)


@pytest.fixture
def project(tmp_path):
    nodes = [bq_node("orders"), bq_node("broken"), bq_node("gone")]
    compiled = {"model.pkg.orders": "select id from `test-proj`.`analytics`.`raw`\n",
                "model.pkg.broken": "select nope from `test-proj`.`analytics`.`raw`\n"}
    return manifest_project(tmp_path / "bq", "bigquery", TARGET, nodes, compiled=compiled, cls=BigQueryProject)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("plain reason", "plain reason"),
        ("first part\nsecond line\n\nafter the blank line", "first part\nsecond line"),
        ("400 POST https://x/jobs?prettyPrint=false: Syntax error at [1:8]", "Syntax error at [1:8]"),
        ("a prettyPrint=false: b prettyPrint=false: the last one", "the last one"),
        ("before\n\nlater prettyPrint=false: hidden", "before"),
        ("\n\nstarts blank", ""),
        ("ends with the marker prettyPrint=false: ", ""),
    ],
)
def test_error_text_is_cut_to_its_reason(text, expected):
    assert bq_error_parse(Exception(text)) == expected


@pytest.mark.parametrize(
    "bytes_processed, cost",
    [(0, 0.0), (10**12, 5.0), (1_234_567_890, 0.00617283945)],
)
def test_dry_run_reports_bytes_and_their_cost(fake, project, bytes_processed, cost):
    fake.answer_dry_run("cheap", bytes_processed)
    msg, got_bytes, got_cost = bq_dry_run(project, "select cheap")
    assert (msg, got_bytes) == (None, bytes_processed)
    assert type(got_bytes) is int
    assert got_cost == cost and type(got_cost) is float
    job = [body for method, path, body in fake.requests if method == "POST"][0]
    assert job["configuration"]["dryRun"] is True
    assert job["configuration"]["query"]["useQueryCache"] is False


def test_dry_run_errors_come_back_as_their_reason(fake, project):
    fake.answer_dry_run("nope", error="Unrecognized name: nope at [1:8]")
    fake.answer_dry_run("uncounted", None)
    assert bq_dry_run(project, "select nope") == ("Unrecognized name: nope at [1:8]", None, None)
    # A job without a byte count: the cost cannot be computed, and no partial answer comes back.
    msg, got_bytes, cost = bq_dry_run(project, "select uncounted")
    assert (got_bytes, cost) == (None, None) and "NoneType" in msg


@pytest.mark.parametrize("query", [None, ""])
def test_dry_run_without_sql_sends_nothing_but_connects(fake, project, query):
    assert bq_dry_run(project, query) == ("No compiled sql found.", None, None)
    assert fake.requests == []
    assert project.connection.handle.project == "test-proj"


def test_dry_run_of_blanks_is_sent(fake, project):
    fake.answer_dry_run(r"^\s+$", 7)
    assert bq_dry_run(project, "   ") == (None, 7, 35 * 1e-12)


def test_describe_lists_top_level_columns_of_the_table(fake, project):
    fake.add_table("test-proj", "analytics", "orders", NESTED)
    fake.add_table("test-proj", "analytics", "empty", [])
    assert bq_describe(project, "`test-proj`.`analytics`.`orders`") == (
        "", [{"name": "id", "type": "INTEGER"}, {"name": "buyer", "type": "RECORD"},
             {"name": "tags", "type": "STRING"}])
    assert bq_describe(project, "`test-proj`.`analytics`.`empty`") == ("", [])
    # Backquotes anywhere are dropped from the table id asked for.
    assert fake.requests[0][1] == "/bigquery/v2/projects/test-proj/datasets/analytics/tables/orders"
    msg, columns = bq_describe(project, "`test-proj`.`analytics`.`missing`")
    assert columns is None and msg == "Not found: Table test-proj:analytics.missing"


def test_validation_batch_in_workers(fake, project):
    """Three models on BigQuery run in a pool of spawned workers, which reach the
    fake through the inherited BIGQUERY_EMULATOR_HOST."""
    fake.answer_dry_run("select id", 2 * 10**12)
    fake.answer_dry_run("select nope", error="Unrecognized name: nope at [1:8]")
    ids = ["model.pkg.orders", "model.pkg.broken", "model.pkg.not_in_manifest"]
    result = get_validation_parallel(project, ids)
    assert result["success"] is True and result["stderr"] == ""
    valid, broken, missing = result["stdout"]
    assert valid == {"errors": [], "bytes_processed": 2 * 10**12, "cost": 10.0}
    [error] = broken["errors"]
    assert (error["type"], error["msg"], error["dialect"]) == ("DatabaseError", "Unrecognized name: nope at [1:8]",
                                                               "bigquery")
    assert error["context"] == {"sql": "select nope from `test-proj`.`analytics`.`raw`", "adj_rules": "[]"}
    assert (broken["bytes_processed"], broken["cost"]) == (None, None)
    [error] = missing["errors"]
    assert (error["type"], error["msg"], error["context"]) == ("DatabaseError", "No compiled sql found.", None)
    assert sorted(fake.queries(dry_run=True)) == sorted(
        ["select id from `test-proj`.`analytics`.`raw`\n", "select nope from `test-proj`.`analytics`.`raw`\n"])


def test_describe_batch_in_workers_updates_the_catalog(fake, project):
    fake.add_table("test-proj", "analytics", "orders", NESTED)
    catalog = {"nodes": {"model.pkg.orders": {"unique_id": "model.pkg.orders", "columns": {"old": {}}}},
               "sources": {}}
    with open(project.catalog_path, "w", encoding="utf-8") as f:
        json.dump(catalog, f)
    result = describe_parallel(project, ["model.pkg.orders", "model.pkg.gone"], update=True)
    orders, gone = result["stdout"]
    assert orders["errors"] == [] and [c["name"] for c in orders["column_dict"]] == ["id", "buyer", "tags"]
    [error] = gone["errors"]
    assert error["type"] == "FileNotFoundError" and error["msg"] == "Not found: Table test-proj:analytics.gone"
    saved = json.load(open(project.catalog_path))
    assert saved["nodes"]["model.pkg.orders"]["columns"] == {
        "id": {"type": "INTEGER", "index": 0, "name": "id", "comment": None},
        "buyer": {"type": "RECORD", "index": 1, "name": "buyer", "comment": None},
        "tags": {"type": "STRING", "index": 2, "name": "tags", "comment": None},
    }


# ---------------------------------------------------------------------------
# download

def source(name, dataset="sales", project="src-proj"):
    return {"unique_id": f"source.pkg.raw.{name}", "resource_type": "source", "name": name,
            "database": project, "schema": dataset, "identifier": name,
            "relation_name": f"`{project}`.`{dataset}`.`{name}`"}


SOURCES = [source("orders"), source("orders_v"), source("customers"), source("unknown"), source("empty")]


@pytest.fixture
def shop(fake, tmp_path):
    schema = [field("id", "INTEGER"), field("day", "DATE")]
    for name in ("orders", "customers", "unknown", "empty"):
        fake.add_table("src-proj", "sales", name, schema, [[1, "2024-01-01"], [2, "2024-01-02"]])
    fake.add_table("src-proj", "sales", "orders_v", schema, [[3, "2024-01-03"]], type_="VIEW")
    fake.storage += [("test-proj", "region-us", "sales", "orders", 1000),
                     ("test-proj", "region-eu", "sales", "orders_v", 1000),
                     ("test-proj", "region-us", "sales", "customers", 50),
                     ("test-proj", "region-eu", "sales", "empty", 0)]
    return manifest_project(tmp_path / "shop", "bigquery", TARGET, sources=SOURCES, cls=BigQueryProject)


def reads(fake):
    """Per table, how it was read: the query text, or "list_rows"."""
    out = [q for q in fake.queries(dry_run=False) if "INFORMATION_SCHEMA" not in q]
    out += ["list_rows " + path.split("/")[-2] for m, path, _ in fake.requests if path.endswith("/data")]
    return out


def test_download_whole_tables_and_views_name_the_project(fake, shop):
    dfs, relations = download(shop, ["source.pkg.raw.orders", "source.pkg.raw.orders_v"])
    assert relations == [("src-proj", "sales", "orders"), ("src-proj", "sales", "orders_v")]
    assert dfs[0]["id"].tolist() == [1, 2] and dfs[1]["id"].tolist() == [3]
    assert str(dfs[0]["day"].dtype) == "dbdate"
    assert reads(fake) == ["select * from `src-proj`.`sales`.`orders_v` ", "list_rows orders"]


@pytest.mark.parametrize(
    "ids, limit, query",
    [
        (["orders"], 100, "select * from `src-proj`.`sales`.`orders` TABLESAMPLE SYSTEM (10.0 PERCENT)"),
        (["orders"], 500, "select * from `src-proj`.`sales`.`orders` limit 500"),
        (["orders"], 200, "select * from `src-proj`.`sales`.`orders` limit 200"),  # share equal to the maximum
        (["orders_v"], 100, "select * from `src-proj`.`sales`.`orders_v` limit 100"),  # a view is never sampled
        (["orders"], 1000, None),
        (["orders"], 2000, None),
    ],
)
def test_download_with_a_limit(fake, shop, ids, limit, query):
    dfs, relations = download(shop, [f"source.pkg.raw.{i}" for i in ids], limit=limit)
    assert len(dfs) == 1
    assert reads(fake) == ([query] if query else ["list_rows " + ids[0]])
    counts = [q for q in fake.queries(dry_run=False) if "INFORMATION_SCHEMA" in q]
    assert counts == [
        "select table_schema as dataset_id, table_name as table_id, total_rows from "
        "`test-proj`.`region-us`.INFORMATION_SCHEMA.TABLE_STORAGE",
        "select table_schema as dataset_id, table_name as table_id, total_rows from "
        "`test-proj`.`region-eu`.INFORMATION_SCHEMA.TABLE_STORAGE",
    ]


def test_download_skips_tables_without_a_row_count_and_keeps_order(fake, shop):
    dfs, relations = download(shop, None, limit=10)
    assert [r[2] for r in relations] == ["orders", "orders_v", "customers"]
    assert len(dfs) == 3


def test_download_without_sampling(fake, shop):
    download(shop, ["source.pkg.raw.orders"], limit=100, max_sampling_percent=None)
    assert reads(fake) == ["select * from `src-proj`.`sales`.`orders` limit 100"]


def test_download_of_another_dialect_reads_nothing(fake, tmp_path):
    proj = manifest_project(tmp_path / "sf", "snowflake", {"type": "snowflake"}, sources=SOURCES)
    assert download(proj) == ([], [])
    assert proj.manifest["sources"].keys() == {s["unique_id"] for s in SOURCES}
    assert fake.requests == []


def test_download_of_a_source_without_relation_fails(fake, shop):
    with pytest.raises(ValueError, match="Could not get relation name for node source.pkg.raw.nope"):
        download(shop, ["source.pkg.raw.orders", "source.pkg.raw.nope"])


def test_catalog_without_the_node_gets_its_entry(fake, project):
    fake.add_table("test-proj", "analytics", "orders", NESTED)
    with open(project.catalog_path, "w", encoding="utf-8") as f:
        f.write(json.dumps({"metadata": {"generated_at": "then"}, "nodes": {}, "sources": {}}))
    describe_parallel(project, ["model.pkg.orders"], update=True)
    saved = json.load(open(project.catalog_path, encoding="utf-8"))
    assert saved["metadata"] == {"generated_at": "then"} and saved["sources"] == {}
    entry = saved["nodes"]["model.pkg.orders"]
    assert entry["metadata"]["name"] == "orders" and entry["unique_id"] == "model.pkg.orders"
    assert list(entry["columns"]) == ["id", "buyer", "tags"]
