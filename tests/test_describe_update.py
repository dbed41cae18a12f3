"""describe --update on real projects (DuckDB and the PostgreSQL test server):
sources are updated in the catalog's "sources", a model built after the last
docs generation gets an entry, nothing the catalog held is lost, and on
PostgreSQL the columns read are the ones docs generation wrote (exact types,
numbered from 1, comments kept). The catalog is replaced in one rename."""
import json
import os
import uuid

import pytest

from support import copy_example, copy_example_to_postgres, postgres_settings, postgres_sql, result_line, run_cli

from velloquin.cli.project import DBTProject

SOURCE = "source.jaffle_shop.raw.raw_orders"
LATE = "model.jaffle_shop.late"
STG_ORDERS = "model.jaffle_shop.stg_orders"

# Types that PostgreSQL's information_schema reduces to "numeric" and "ARRAY".
TYPED_SQL = ("select 1.5::numeric(38,10) as amount, array[1, 2]::integer[] as ids, "
             "'x'::varchar(20) as code, 1 as n\n")


def build_then_document(root, dialect):
    """Seed, run and generate the docs (in a child process: no DuckDB lock stays
    here); then add a model and build it, so that the catalog lacks it."""
    for words in (["seed"], ["run"], ["docs", "generate"]):
        proc = run_cli("dbt", *words, "--project-dir", root, "--target-dir", root / "target", "--dialect", dialect,
                       "--version", "1.9")
        assert result_line(proc)["success"], proc.stdout[-3000:]
    (root / "models" / "late.sql").write_text(TYPED_SQL if dialect == "postgres" else "select 1 as a, 'x' as b\n",
                                              encoding="utf-8")
    proc = run_cli("dbt", "run", "-s", "late", "--project-dir", root, "--target-dir", root / "target",
                   "--dialect", dialect, "--version", "1.9")
    assert result_line(proc)["success"], proc.stdout[-3000:]
    return root


def describe_update(root, dialect, *ids):
    proc = run_cli("describe", *ids, "--project-dir", root, "--target-dir", root / "target", "--dialect", dialect,
                   "--version", "1.9")
    return result_line(proc)


def catalog(root):
    return json.loads((root / "target" / "catalog.json").read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def duck(tmp_path_factory):
    return build_then_document(copy_example(tmp_path_factory.mktemp("describe_update")), "duckdb")


def test_sources_and_models_built_after_docs_generation_are_updated(duck):
    before = catalog(duck)
    assert LATE not in before["nodes"] and SOURCE in before["sources"]
    inode = os.stat(duck / "target" / "catalog.json").st_ino
    line = describe_update(duck, "duckdb", SOURCE, LATE, STG_ORDERS)
    assert line["success"] is True, line
    source, late, stg_orders = line["stdout"]
    assert [c["name"] for c in source["column_dict"]] == ["id", "user_id", "order_date", "status"]

    after = catalog(duck)
    # Every column read is in the catalog, numbered from 1 as docs generation numbers them.
    assert after["sources"][SOURCE]["columns"] == before["sources"][SOURCE]["columns"]
    assert after["nodes"][STG_ORDERS]["columns"] == before["nodes"][STG_ORDERS]["columns"]
    assert after["nodes"][LATE]["columns"] == {
        "a": {"type": "INTEGER", "index": 1, "name": "a", "comment": None},
        "b": {"type": "VARCHAR", "index": 2, "name": "b", "comment": None}}
    assert after["nodes"][LATE]["metadata"] == {"type": "VIEW", "schema": "main", "name": "late",
                                                "database": "jaffle_shop", "comment": None, "owner": None}
    # The rest of the catalog is as docs generation left it.
    rest = {k: v for k, v in after["nodes"].items() if k != LATE}
    assert rest == before["nodes"] and after["metadata"] == before["metadata"]
    # dbt still reads the catalog; it was replaced, not rewritten in place.
    from dbt.artifacts.schemas.catalog import CatalogArtifact
    assert LATE in CatalogArtifact.from_dict(after).nodes
    assert os.stat(duck / "target" / "catalog.json").st_ino != inode
    assert [n for n in os.listdir(duck / "target") if n.endswith(".tmp")] == []


def test_failed_node_leaves_its_entry_and_the_others_are_written(duck):
    before = catalog(duck)
    (duck / "models" / "never_built.sql").write_text("select 1 as one\n", encoding="utf-8")
    line = describe_update(duck, "duckdb", "model.jaffle_shop.never_built", "model.jaffle_shop.customers")
    never, customers = line["stdout"]
    assert never["errors"] and customers["errors"] == []
    after = catalog(duck)
    assert "model.jaffle_shop.never_built" not in after["nodes"]
    assert after["nodes"]["model.jaffle_shop.customers"] == before["nodes"]["model.jaffle_shop.customers"]


@pytest.fixture(scope="module")
def pg(tmp_path_factory):
    postgres_settings()
    schema = f"vq_describe_{uuid.uuid4().hex[:10]}"
    root = copy_example_to_postgres(tmp_path_factory.mktemp("describe_update_pg"), schema)
    (root / "models" / "typed.sql").write_text("{{ config(materialized='table') }}\n" + TYPED_SQL,
                                               encoding="utf-8")
    # A column comment, which docs generation reads and describe does not.
    (root / "models" / "typed.yml").write_text(
        "version: 2\nmodels:\n  - name: typed\n    config:\n      persist_docs: {columns: true}\n"
        "    columns:\n      - name: amount\n        description: The amount\n", encoding="utf-8")
    yield build_then_document(root, "postgres")
    postgres_sql(f'drop schema if exists "{schema}" cascade')


def test_postgres_columns_are_written_as_docs_generation_writes_them(pg):
    before = catalog(pg)
    typed = "model.jaffle_shop.typed"
    assert before["nodes"][typed]["columns"]["amount"]["comment"] == "The amount"
    line = describe_update(pg, "postgres", typed, SOURCE, LATE)
    assert line["success"] is True, line
    typed_record, source, late = line["stdout"]
    assert typed_record["column_dict"] == [{"name": "amount", "type": "numeric(38,10)"},
                                           {"name": "ids", "type": "integer[]"},
                                           {"name": "code", "type": "character varying(20)"},
                                           {"name": "n", "type": "integer"}]
    after = catalog(pg)
    assert after["nodes"][typed] == before["nodes"][typed]
    assert after["sources"][SOURCE] == before["sources"][SOURCE]
    assert after["nodes"][LATE]["columns"] == {
        k: {**v, "comment": None} for k, v in before["nodes"][typed]["columns"].items()}
    assert {k: v for k, v in after["nodes"].items() if k != LATE} == before["nodes"]
