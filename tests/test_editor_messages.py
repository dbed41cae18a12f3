"""What describe, preview and validate say when the trouble is not the model's
own SQL: a node id the project does not have (also one with slashes, which
dbt's selection takes for a path), an ephemeral or disabled model, a project
that dbt cannot parse because of another model, a row limit no warehouse
takes, a catalog.json that is not JSON.
Real dbt on DuckDB (and PostgreSQL for the batch of several models)."""
import json
import uuid

import pytest

from support import make_project, postgres_profile, postgres_settings, postgres_sql, result_line, run_cli

MODELS = {"models/orders.sql": "select 1 as id, 'a' as status\n",
          "models/eph.sql": "{{ config(materialized='ephemeral') }}\nselect 1 as id\n",
          "models/off.sql": "{{ config(enabled=false) }}\nselect 1 as id\n"}
BROKEN = {"models/broken.sql": "select * from {{ ref('orders' }}\n"}


def command(name, root, *args, dialect="duckdb"):
    proc = run_cli(name, *args, "--project-dir", root, "--target-dir", root / "target", "--dialect", dialect,
                   "--version", "1.9")
    assert "Traceback" not in proc.stdout + proc.stderr, proc.stdout[-3000:] + proc.stderr[-3000:]
    return result_line(proc)


def build(root, dialect="duckdb"):
    """Run the models, then parse: manifest.json as an editor's parse leaves it."""
    for words in (["dbt", "run"], ["parse"]):
        line = command(*words[:1], root, *words[1:], dialect=dialect)
        assert line["success"], line
    return root


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    return build(make_project(tmp_path_factory.mktemp("messages") / "shop", files=MODELS))


def only_error(line):
    assert line["success"] is True, line
    [record] = line["stdout"]
    [error] = record["errors"]
    return error["type"], error["msg"]


@pytest.mark.parametrize("node_id", ["model.shop.nope", "model.shop./", "model.shop.a/b", "/etc/passwd"])
@pytest.mark.parametrize("name", ["describe", "preview", "validate"])
def test_a_node_the_project_lacks_is_named(shop, name, node_id):
    assert only_error(command(name, shop, node_id)) == ("FileNotFoundError", f"Node {node_id} is not in the project")


EPHEMERAL = ("Model model.shop.eph is ephemeral: dbt builds no relation for it in the warehouse, so it has no "
             "columns to describe")
DISABLED = "Node model.shop.off is disabled (enabled: false in its config): dbt neither compiles nor builds it"


@pytest.mark.parametrize("name, node_id, msg", [
    ("describe", "model.shop.eph", EPHEMERAL),
    ("describe", "model.shop.off", DISABLED),
    ("preview", "model.shop.off", DISABLED),
    ("validate", "model.shop.off", DISABLED),
])
def test_a_node_with_no_relation_or_sql_says_why(shop, name, node_id, msg):
    assert only_error(command(name, shop, node_id)) == ("FileNotFoundError", msg)


def test_an_ephemeral_model_added_since_the_last_parse_is_named_as_such(tmp_path):
    """The manifest on disk predates the model (the dbt command writes none):
    describe parses anew and must still see that the model has no relation."""
    root = build(make_project(tmp_path / "shop", files=MODELS))
    (root / "models" / "eph_new.sql").write_text("{{ config(materialized='ephemeral') }}\nselect 2 as id\n",
                                                encoding="utf-8")
    assert only_error(command("describe", root, "model.shop.eph_new")) == (
        "FileNotFoundError", EPHEMERAL.replace("model.shop.eph ", "model.shop.eph_new "))


def test_unknown_ids_in_a_batch_of_workers(tmp_path):
    """On PostgreSQL several ids run in worker processes; the records of ids the
    project lacks are made as for one id, and the known model is previewed."""
    postgres_settings()
    schema = f"vq_messages_{uuid.uuid4().hex[:10]}"
    root = make_project(tmp_path / "shop", files=MODELS, profile=postgres_profile("shop", schema))
    try:
        build(root, "postgres")
        for name in ["describe", "preview", "validate"]:
            line = command(name, root, "model.shop.nope", "model.shop.orders", "model.shop./", dialect="postgres")
            nope, orders, slash = line["stdout"]
            assert orders["errors"] == [], line
            assert [(e["type"], e["msg"]) for r in (nope, slash) for e in r["errors"]] == [
                ("FileNotFoundError", "Node model.shop.nope is not in the project"),
                ("FileNotFoundError", "Node model.shop./ is not in the project")]
    finally:
        postgres_sql(f'drop schema if exists "{schema}" cascade')


@pytest.fixture(scope="module")
def broken(tmp_path_factory):
    """A built project to which a model that dbt cannot parse was added."""
    root = build(make_project(tmp_path_factory.mktemp("messages_broken") / "shop", files=MODELS))
    (root / "models" / "broken.sql").write_text(BROKEN["models/broken.sql"], encoding="utf-8")
    return root


@pytest.mark.parametrize("name, flags", [("describe", []), ("preview", ["--no-recompile"]),
                                         ("validate", ["--no-recompile"])])
def test_another_model_that_fails_to_parse_is_named_as_such(broken, name, flags):
    kind, msg = only_error(command(name, broken, "model.shop.orders", *flags))
    assert kind == "ParseError"
    assert msg.startswith("The dbt project failed to parse: Compilation Error in model broken (models/broken.sql)")


@pytest.mark.parametrize("name", ["preview", "validate"])
def test_compile_of_a_project_that_fails_to_parse(broken, name):
    line = command(name, broken, "model.shop.orders")
    assert line["success"] is False and line["stdout"] == ""
    assert line["stderr"].startswith("The dbt project failed to parse: Compilation Error in model broken "
                                     "(models/broken.sql)")


@pytest.mark.parametrize("limit", ["-1", "9223372036854775808", "-99999999999999999999"])
def test_a_limit_no_warehouse_takes_is_refused_before_anything_runs(tmp_path, limit):
    root = make_project(tmp_path / "shop", files=MODELS)
    line = command("preview", root, "model.shop.orders", "--limit", limit)
    assert line == {"success": False, "stdout": "",
                    "stderr": f"--limit must be a number of rows from 0 to 9223372036854775807, not {limit}"}
    assert not (root / "target").exists()


@pytest.mark.parametrize("text", ["", "{\"nodes\": {", "[1, 2]"], ids=["empty", "cut short", "not an object"])
def test_a_catalog_that_is_not_one_is_named(shop, text):
    catalog = shop / "target" / "catalog.json"
    catalog.write_text(text, encoding="utf-8")
    try:
        line = command("describe", shop, "model.shop.orders")
    finally:
        catalog.unlink()
    assert line["success"] is False and line["stdout"] == ""
    assert line["stderr"].startswith(f"Could not update the catalog {catalog}: ")
    assert line["stderr"].endswith("; dbt docs generate writes it anew")
    json.dumps(line)
