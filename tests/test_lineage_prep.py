"""Lineage preparation where projects are not tidy: relation names that need
quoting, requested ids the project does not hold, long expressions, `*` from a
parent the catalog does not list, snapshots, a compile that fails, malformed
artifacts, and output that is the same on every run. A real dbt project on
DuckDB whose database file has a hyphen in its name, and hand-written
artifacts for the other dialects."""
import json
import shutil

import networkx
import pytest
import sqlglot

from support import duckdb_profile, result_line, run_cli
from test_lineage import dbt
from test_lineage_parse import write_project

import velloquin.cli.lineage.lineage as lin
import velloquin.cli.lineage.parse as parse
from velloquin.cli.dbt.dialect import DBTDialect
from velloquin.cli.project import DBTProject

PROJECT_YML = "name: shop\nprofile: shop\nconfig-version: 2\nversion: '1.0'\n"

# Tagged "later": never built, so absent from the catalog. Tagged "broken":
# never compiled, and its compile fails. Tagged "unparsable": compiled, not built.
MODELS = {
    "stg": "select id, name, amount from {{ ref('raw') }}",
    "uses": "select s.id, s.amount * 2 as dbl from {{ ref('stg') }} as s",
    "star_built": "select * from {{ ref('stg') }}",
    # A CTE that the optimizer keeps (an aggregate read beside a window).
    "in_cte": "with c as (select id, sum(amount) as dbl from {{ ref('stg') }} group by id)\n"
              "select c.id, c.dbl, count(*) over () as n from c",
    "spaced": "{{ config(alias='my table') }}\nselect id, name from {{ ref('stg') }}",
    "reads_spaced": "select t.id, t.name from {{ ref('spaced') }} as t",
    "bare_spaced": "select \"my table\".id from {{ ref('spaced') }}",
    "hy_schema": "{{ config(schema='x-y') }}\nselect id, amount from {{ ref('stg') }}",
    "reads_hy": "select id, amount + 1 as more from {{ ref('hy_schema') }}",
    "not_built": "{{ config(tags=['later']) }}\nselect id, name from {{ ref('stg') }}",
    "star_unbuilt": "{{ config(tags=['later']) }}\nselect * from {{ ref('not_built') }}",
    "tstar_unbuilt": "{{ config(tags=['later']) }}\nselect nb.*, s.amount from {{ ref('not_built') }} as nb "
                     "join {{ ref('stg') }} as s on nb.id = s.id",
    "wide": "select id, " + ", ".join(f"amount + {i} as c{i}" for i in range(160)) + " from {{ ref('stg') }}",
    # A surrogate key over 150 columns: about 300 nested `||`.
    "long_key": "select md5(" + " || '-' || ".join(f"cast(c{i} as varchar)" for i in range(150))
                + ") as sk, id from {{ ref('wide') }}",
    "from_snap": "select id, name from {{ ref('snap') }}",
    "broken": "{{ config(tags=['broken']) }}\n"
              "{% if execute %}{{ exceptions.raise_compiler_error('the boom') }}{% endif %}\nselect 1 as x",
    "unparsable": "{{ config(tags=['unparsable']) }}\nselect (1 from {{ ref('stg') }}",
    "off": "{{ config(enabled=false) }}\nselect 1 as x",
}

SNAPSHOT = """{% snapshot snap %}
{{ config(target_schema='main', unique_key='id', strategy='check', check_cols=['name']) }}
select id, name from {{ ref('stg') }}
{% endsnapshot %}
"""


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    root = tmp_path_factory.mktemp("prep") / "shop"
    for sub in ("models", "seeds", "snapshots"):
        (root / sub).mkdir(parents=True)
    (root / "dbt_project.yml").write_text(PROJECT_YML, encoding="utf-8")
    # The database of a DuckDB file is named after the file: "my-shop".
    (root / "profiles.yml").write_text(
        duckdb_profile("shop", path="{{ env_var('DBT_TARGET_PATH', 'target') }}/my-shop.duckdb"), encoding="utf-8")
    (root / "seeds" / "raw.csv").write_text("id,name,amount\n1,a,10\n2,b,20\n", encoding="utf-8")
    (root / "snapshots" / "snap.sql").write_text(SNAPSHOT, encoding="utf-8")
    (root / "models" / "schema.yml").write_text(
        "version: 2\nmodels:\n  - name: stg\n    columns:\n      - name: id\n        tests: [not_null]\n",
        encoding="utf-8")
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql + "\n", encoding="utf-8")
    dbt(root, "seed")
    dbt(root, "run", "-s", "stg")
    dbt(root, "snapshot")
    dbt(root, "run", "--exclude", "tag:later", "tag:broken", "tag:unparsable")
    dbt(root, "compile", "--exclude", "tag:broken")
    dbt(root, "docs", "generate", "--no-compile")
    return root


def project(root, target=None):
    return DBTProject(dbt_root_path=str(root), target_path=str(target or root / "target"), dialect="duckdb",
                      version="1.9", manifest_req=True, catalog_req=True)


def m(name, column=None):
    return f"model.shop.{name}" + (f".{column}" if column else "")


def links(col_graph):
    return {(l["source"], l["target"]): sorted(l["ntype"]) for l in col_graph["links"]}


def records(errors):
    return [(e.node_id, e.type.value, e.msg) for e in errors]


def command(root, *args, target=None, env=None):
    return run_cli("lineage", *args, "--project-dir", root, "--target-dir", target or root / "target",
                   "--dialect", "duckdb", "--version", "1.9", env=env)


def copied_target(shop, tmp_path):
    """A copy of the built project's target directory (without the database),
    for a test that changes an artifact or lets dbt write one."""
    target = tmp_path / "target"
    shutil.copytree(shop / "target", target, ignore=shutil.ignore_patterns("*.duckdb*"))
    return target


# ---------------------------------------------------------------------------
# Relation names that need quoting


QUOTED_NAMES = [
    # The database "my-shop" (from the file name) is in every relation name.
    ("uses", {(m("stg", "id"), m("uses", "id")): ["as_is"], (m("stg", "amount"), m("uses", "dbl")): ["transform"]}),
    # An alias with a space: not a table plus an alias.
    ("reads_spaced", {(m("spaced", "id"), m("reads_spaced", "id")): ["as_is"],
                      (m("spaced", "name"), m("reads_spaced", "name")): ["as_is"]}),
    # A column qualified by the bare name of that relation.
    ("bare_spaced", {(m("spaced", "id"), m("bare_spaced", "id")): ["as_is"]}),
    # A schema with a hyphen ("main_x-y").
    ("reads_hy", {(m("hy_schema", "id"), m("reads_hy", "id")): ["as_is"],
                  (m("hy_schema", "amount"), m("reads_hy", "more")): ["transform"]}),
]


@pytest.mark.parametrize("model,expected", QUOTED_NAMES, ids=[q[0] for q in QUOTED_NAMES])
def test_relation_names_that_need_quoting_keep_their_lineage(shop, model, expected):
    col, table, errors, paths = lin.get_lineage(project(shop), [m(model)], 0, 0)
    assert records(errors) == []
    assert links(col) == expected
    # Every column is named by its node's unique id: no internal name leaks.
    assert all(n["id"].startswith(("model.shop.", "seed.shop.")) for n in col["nodes"]), col["nodes"]


def test_every_relation_name_becomes_one_identifier_and_ordinary_ones_keep_theirs(shop):
    find_replace = parse.polyparse(project(shop), [], 0, 0)[6]
    assert find_replace['"my-shop"."main"."stg"'] == "my_x2d_shop_____main_____stg"
    assert find_replace['"my-shop"."main"."my table"'] == "my_x2d_shop_____main_____my_x20_table"
    assert find_replace['"my-shop"."main_x-y"."hy_schema"'] == "my_x2d_shop_____main_x_x2d_y_____hy_schema"
    for name in find_replace.values():
        tokens = sqlglot.tokenize(name, read="duckdb")
        assert [t.text for t in tokens] == [name]


# For each dialect, relation names as dbt writes them when they need quotes
# (a hyphen, a space, a dot inside quotes, a leading digit); the compiled SQL
# reads them as written. Lineage must be what ordinary names give.
ODD = "source.shop.raw.orders", "model.shop.stg_orders", "model.shop.mart"
ODD_DIALECTS = [
    ("postgres", ['"my-db"."raw data"."orders"', '"my-db"."dbt-x"."stg orders"', '"2024"."dbt"."mart.v2"'],
     ["integer"] * 2),
    ("redshift", ['"my-db"."raw"."Orders"', '"my-db"."dbt x"."stg_orders"', '"dev"."dbt"."mart"'], ["integer"] * 2),
    ("duckdb", ['"my-shop"."main"."orders"', '"my-shop"."main"."stg""s"', '"1shop"."main"."mart"'], ["integer"] * 2),
    ("snowflake", ['"MY-DB"."RAW"."ORDERS"', 'ANALYTICS."DBT X".STG_ORDERS', 'ANALYTICS.DBT.MART'], ["NUMBER"] * 2),
    ("bigquery", ["`my-proj`.`raw`.`orders`", "`my-proj`.`dbt_x`.`stg orders`", "`my-proj`.`dbt_x`.`mart`"],
     ["INT64"] * 2),
    ("databricks", ["`main`.`raw`.`or-ders`", "`main`.`dbt x`.`stg_orders`", "`main`.`dbt_x`.`mart`"],
     ["bigint"] * 2),
]


@pytest.mark.parametrize("dialect,names,types", ODD_DIALECTS, ids=[d[0] for d in ODD_DIALECTS])
def test_relation_names_that_need_quoting_in_every_dialect(tmp_path, dialect, names, types):
    src, stg, mart = names
    relations = dict(zip(ODD, names))
    sql = {"stg_orders": f"select id as order_id, amount from {src}",
           "mart": f"select order_id, amount * 2 as twice from {stg} where amount > 0"}
    catalog = {ODD[0]: {"id": types[0], "amount": types[1]}, ODD[1]: {"order_id": types[0], "amount": types[1]}}
    proj = write_project(tmp_path, dialect, relations, sql, catalog)
    col, table, errors, paths = lin.get_lineage(proj, [ODD[1], ODD[2]], 0, 0)
    assert records(errors) == []
    assert links(col) == {
        (ODD[0] + ".id", ODD[1] + ".order_id"): ["as_is"],
        (ODD[0] + ".amount", ODD[1] + ".amount"): ["as_is"],
        (ODD[1] + ".order_id", ODD[2] + ".order_id"): ["as_is"],
        (ODD[1] + ".amount", ODD[2] + ".order_id"): ["filter"],
        (ODD[1] + ".amount", ODD[2] + ".twice"): ["filter", "transform"],
    }


# ---------------------------------------------------------------------------
# Requested ids that the project does not hold


def test_requested_ids_outside_the_project_get_a_record_each(shop):
    proj = project(shop)
    test_id = next(k for k in proj.manifest["nodes"] if k.startswith("test.shop.not_null_stg_id"))
    col, table, errors, paths = lin.get_lineage(proj, ["model.shop.nope", m("uses"), m("off"), test_id,
                                                       "model.shop.nope"], 0, 0)
    assert [e.node_id for e in errors] == ["model.shop.nope", m("off"), test_id]
    assert all(e.type.value == "MiscellaneousError" for e in errors)
    nope, off, test = (e.msg for e in errors)
    assert "model.shop.nope is not in the project's manifest" in nope and "parse" in nope
    assert "model.shop.off is disabled" in off
    assert f"{test_id} has no lineage" in test
    # The others are left out of the graphs; the known id has its lineage.
    assert set(paths) == {m("uses"), m("stg")}
    assert links(col)[(m("stg", "id"), m("uses", "id"))] == ["as_is"]


def test_command_with_only_a_mistyped_id_says_so(shop):
    out = result_line(command(shop, "model.shop.usse"))
    assert out["success"] is True
    assert out["stdout"]["lineage"]["nodes"] == [] and out["stdout"]["table_lineage"]["nodes"] == []
    assert [(e["node_id"], e["type"]) for e in out["stdout"]["errors"]] == [("model.shop.usse", "MiscellaneousError")]


# ---------------------------------------------------------------------------
# Long expressions


def test_a_long_expression_keeps_its_lineage_and_that_of_its_parents(shop):
    """Requested at the default depths, `wide` takes in its child `long_key`,
    whose key nests about 300 deep."""
    out = result_line(command(shop, m("wide")))
    assert out["success"] is True, out["stderr"]
    found = links(out["stdout"]["lineage"])
    assert out["stdout"]["errors"] == []
    assert {s for (s, t) in found if t == m("long_key", "sk")} == {m("wide", f"c{i}") for i in range(150)}
    assert found[(m("stg", "id"), m("wide", "id"))] == ["as_is"]


def test_a_model_whose_walk_fails_gets_its_own_record(shop, monkeypatch):
    real = networkx.lexicographical_topological_sort

    def failing(g, *args, **kw):
        if any(str(n).endswith(".dbl") for n in g):
            raise RecursionError("maximum recursion depth exceeded")
        return real(g, *args, **kw)

    monkeypatch.setattr(networkx, "lexicographical_topological_sort", failing)
    col, table, errors, paths = lin.get_lineage(project(shop), [m("in_cte"), m("reads_hy")], 0, 0)
    assert [(e.node_id, e.type.value) for e in errors] == [(m("in_cte"), "MiscellaneousError")]
    assert errors[0].msg.startswith("The SQL is nested too deeply to be analysed")
    assert "my_x2d_shop_____main_____stg" in errors[0].context["sql"]
    assert (m("hy_schema", "id"), m("reads_hy", "id")) in links(col)


def test_a_model_whose_processing_recurses_too_deep_gets_its_own_record(shop, monkeypatch):
    def too_deep(*args, **kwargs):
        raise RecursionError("maximum recursion depth exceeded")

    monkeypatch.setattr(parse, "qualify_sql_item", too_deep)
    col, table, errors, paths = lin.get_lineage(project(shop), [m("uses")], 0, 0)
    assert [(e.node_id, e.type.value) for e in errors] == [(m("uses"), "MiscellaneousError")]
    assert errors[0].msg == "The SQL is nested too deeply to be analysed (maximum recursion depth exceeded)"


# ---------------------------------------------------------------------------
# `*` from a parent the catalog does not list


@pytest.mark.parametrize("model", ["star_unbuilt", "tstar_unbuilt"])
def test_star_from_a_parent_missing_from_the_catalog_is_a_record(shop, model):
    col, table, errors, paths = lin.get_lineage(project(shop), [m(model)], 0, 0)
    assert [(e.node_id, e.type.value) for e in errors] == [(m(model), "OptimizeError")]
    assert errors[0].msg.startswith(f"The columns of {m('not_built')} are unknown (it is not in the catalog)")
    assert "docs generation" in errors[0].msg
    # No `*` stands for a column in the graph.
    assert not [n["id"] for n in col["nodes"] if n["id"].endswith(".*")]


def test_star_from_a_parent_in_the_catalog_is_expanded_without_a_record(shop):
    col, table, errors, paths = lin.get_lineage(project(shop), [m("star_built")], 0, 0)
    assert records(errors) == []
    assert links(col) == {(m("stg", c), m("star_built", c)): ["as_is"] for c in ("id", "name", "amount")}


# ---------------------------------------------------------------------------
# Snapshots and compiles


@pytest.fixture
def no_compile(monkeypatch):
    def refuse(self, *args, **kwargs):
        raise AssertionError("lineage ran dbt compile")

    monkeypatch.setattr(DBTProject, "dbt_compile", refuse)


def test_a_snapshot_is_read_from_the_manifest_without_a_compile(shop, no_compile):
    col, table, errors, paths = lin.get_lineage(project(shop), ["snapshot.shop.snap"], 0, 0)
    assert records(errors) == []
    assert links(col) == {(m("stg", "id"), "snapshot.shop.snap.id"): ["as_is"],
                          (m("stg", "name"), "snapshot.shop.snap.name"): ["as_is"]}


def test_a_snapshot_without_compiled_code_says_why_without_a_compile(shop, tmp_path, no_compile):
    target = copied_target(shop, tmp_path)
    manifest = json.loads((target / "manifest.json").read_text(encoding="utf-8"))
    manifest["nodes"]["snapshot.shop.snap"].pop("compiled_code")
    (target / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    col, table, errors, paths = lin.get_lineage(project(shop, target), ["snapshot.shop.snap"], 0, 0)
    assert records(errors) == [("snapshot.shop.snap", "FileNotFoundError",
                                "Compiled SQL not found for snap: dbt writes no compiled file for a snapshot, and the "
                                "manifest holds no compiled code for it (the compile command puts it there)")]


def test_a_failed_compile_gives_dbt_s_own_error(shop, tmp_path):
    col, table, errors, paths = lin.get_lineage(project(shop, copied_target(shop, tmp_path)), [m("broken")], 0, 0)
    [(node_id, kind, msg)] = records(errors)
    assert (node_id, kind) == (m("broken"), "FileNotFoundError")
    assert msg.startswith("Compiled SQL not found for broken: dbt compile failed: Compilation Error in model broken")
    assert "the boom" in msg


# ---------------------------------------------------------------------------
# Messages and output


def test_parse_errors_carry_no_terminal_colour_codes(shop):
    col, table, errors, paths = lin.get_lineage(project(shop), [m("unparsable")], 0, 0)
    [record] = errors
    assert record.type.value == "ParseError"
    assert "\x1b" not in record.msg and "Col: 14" in record.msg


def _drop(*path):
    def change(data):
        for key in path[:-1]:
            data = data[key]
        del data[path[-1]]
    return change


MALFORMED = [
    ("manifest.json", _drop("parent_map"), 'it has no "parent_map", so it is not a manifest that dbt wrote '
                                           "(the parse command writes it again)"),
    ("manifest.json", _drop("nodes", m("uses"), "resource_type"), f'"{m("uses")}" has no "resource_type"'),
    ("catalog.json", _drop("nodes", m("stg"), "columns", "id", "type"),
     f'column "id" of "{m("stg")}" has no "type", so it is not a catalog that dbt wrote '
     "(the docs-generate command writes it again)"),
    ("catalog.json", lambda c: c.update(sources=[]), '"sources" of it is not a map'),
]


@pytest.mark.parametrize("name,change,says", MALFORMED, ids=["parent_map", "resource_type", "type", "sources"])
def test_a_malformed_artifact_is_named_with_what_is_wrong(shop, tmp_path, name, change, says):
    target = copied_target(shop, tmp_path)
    data = json.loads((target / name).read_text(encoding="utf-8"))
    change(data)
    (target / name).write_text(json.dumps(data), encoding="utf-8")
    out = result_line(command(shop, m("uses"), target=target))
    assert out["success"] is False and out["stdout"] == ""
    assert out["stderr"].startswith(f"{target / name}: ") and says in out["stderr"]


def test_the_output_is_the_same_on_every_run(shop):
    """Sets of ids take another order with each hash seed; the output may not."""
    args = (m("reads_hy"), m("uses"), "--predecessor-depth", "3")
    lines = [command(shop, *args, env={"PYTHONHASHSEED": str(seed)}).stdout for seed in (1, 2, 3, 4)]
    assert result_line(command(shop, *args))["success"] is True
    assert lines[0] == lines[1] == lines[2] == lines[3]


def test_workers_give_what_one_process_gives(shop, monkeypatch):
    """The worker processes take the same records and walks, failures included."""
    proj = project(shop)
    ids = [k for k, n in proj.manifest["nodes"].items() if n["resource_type"] in ("model", "snapshot")
           and "broken" not in k]
    monkeypatch.setattr(lin, "_POOL_MIN_MODELS", 10**9)
    alone = lin.get_lineage(proj, ids + ["model.shop.nope"], 0, 0)
    monkeypatch.setattr(lin, "_POOL_MIN_MODELS", 0)
    monkeypatch.setattr(lin, "_POOL_MODELS_PER_WORKER", 1)
    monkeypatch.setattr(lin, "_POOL_MAX_WORKERS", 2)
    pooled = lin.get_lineage(project(shop), ids + ["model.shop.nope"], 0, 0)
    assert [e.to_dict() for e in pooled[2]] == [e.to_dict() for e in alone[2]]
    assert pooled[0] == alone[0] and pooled[1] == alone[1] and pooled[3] == alone[3]
    assert {e.node_id for e in alone[2]} == {"model.shop.nope", m("star_unbuilt"), m("tstar_unbuilt"),
                                             m("unparsable")}
    assert (m("wide", "c7"), m("long_key", "sk")) in links(alone[0])
