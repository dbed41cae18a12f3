"""Lineage preparation and its helpers: model selection by depth, the relation
replacement and per-model processing with its error records, the syntax-tree
helpers, name reverting, and the naming rules of the dialects that have no
local warehouse (hand-written manifest, catalog and compiled SQL)."""
import json
import random
import subprocess
import sys

import networkx as nx
import pytest
import sqlglot
from sqlglot import exp

from velloquin.cli.dbt.dialect import DBTDialect
from velloquin.cli.lib.errors import VelloquinErrorType
from velloquin.cli.lineage import lineage as lin
from velloquin.cli.lineage import parse
from velloquin.cli.project import DBTProject


def test_module_loads_without_sqlglot_and_makes_rules_when_asked():
    code = ("import sys, velloquin.cli.lineage.parse as p, velloquin.cli.lineage.lineage\n"
            "assert 'sqlglot' not in sys.modules and 'networkx' not in sys.modules\n"
            "print([r.__name__ for r in p.RULES], p.VALIDATE_RULES, p.SUPPORTED_RESOURCE_TYPES)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == (
        "['pushdown_projections', 'normalize', 'unnest_subqueries', 'pushdown_predicates', 'optimize_joins', "
        "'eliminate_subqueries', 'merge_subqueries', 'eliminate_joins', 'eliminate_ctes', 'quote_identifiers'] () "
        "['source', 'seed', 'model', 'analysis', 'snapshot']")


# ---------------------------------------------------------------------------
# Model selection by depth


@pytest.fixture
def dag():
    # Edges run from a node to its parents.
    g = nx.DiGraph()
    g.add_edges_from([("model.p.stg", "source.p.raw.t"), ("model.p.stg", "seed.p.s"), ("model.p.mid", "model.p.stg"),
                      ("model.p.top", "model.p.mid"), ("model.p.side", "model.p.stg")])
    return g


def test_selection_of_everything_is_the_graph_itself(dag):
    table_dag, with_parents, full, full_parents, of_children = parse.filter_model_graph(dag, None, 0, 0)
    assert table_dag is dag and with_parents is dag
    assert full == full_parents == of_children == list(dag.nodes)
    assert full is not full_parents and full_parents is not of_children


@pytest.mark.parametrize("ids,pred,succ,full,with_parents,of_children", [
    ([], 0, 0, set(), set(), set()),
    (["model.p.nope"], 2, 2, set(), set(), set()),
    (["model.p.mid"], 0, 0, {"model.p.mid"}, {"model.p.mid", "model.p.stg"}, {"model.p.mid", "model.p.stg"}),
    (["model.p.mid", "model.p.mid"], 1, 1, {"model.p.mid", "model.p.stg", "model.p.top"},
     {"model.p.mid", "model.p.stg", "model.p.top", "source.p.raw.t", "seed.p.s"},
     {"model.p.mid", "model.p.stg", "model.p.top", "source.p.raw.t", "seed.p.s"}),
    (["source.p.raw.t"], 0, 1, {"model.p.stg"}, {"source.p.raw.t", "model.p.stg"},
     {"model.p.stg", "source.p.raw.t", "seed.p.s"}),
])
def test_selection_by_depth(dag, ids, pred, succ, full, with_parents, of_children):
    table_dag, dag_parents, f, fp, fc = parse.filter_model_graph(dag, ids, pred, succ)
    assert (set(f), set(fp), set(fc)) == (full, with_parents, of_children)
    assert len(f) == len(set(f)) and len(fp) == len(set(fp))
    assert set(table_dag.nodes) == full and set(dag_parents.nodes) == with_parents
    assert set(dag_parents.edges) <= set(dag.edges)


def test_predecessor_depth_minus_one_takes_no_ancestor_into_the_table_list(dag):
    _, dag_parents, _, with_parents, _ = parse.filter_model_graph(dag, ["model.p.mid"], -1, 1)
    assert set(with_parents) == {"model.p.mid", "model.p.top"}


def test_get_node_list_keeps_order_and_repeats_and_drops_absent_ids(dag):
    assert parse.get_node_list(None, dag) is None
    assert parse.get_node_list(["model.p.top", "x", "model.p.stg", "model.p.top"], dag) == \
        ["model.p.top", "model.p.stg", "model.p.top"]


# ---------------------------------------------------------------------------
# Syntax-tree helpers


def test_transform_callbacks_change_the_tree_in_place():
    tree = sqlglot.parse_one('select "a" /* c */ from "s"."t" as "x"', dialect="duckdb")
    assert parse.adj_sqlglot_transform(tree, parse.unquote_table_identifier) is None
    assert tree.sql(dialect="duckdb") == 'SELECT "a" /* c */ FROM s.t AS "x"'
    parse.adj_sqlglot_transform(tree, parse.unquote_identifier)
    parse.adj_sqlglot_transform(tree, parse.remove_comments)
    assert tree.sql(dialect="duckdb") == "SELECT a FROM s.t AS x"
    plain = exp.to_identifier("b")
    assert parse.unquote_identifier(plain) is not plain and parse.unquote_identifier(plain).sql() == "b"
    column = exp.column("a")
    assert parse.unquote_identifier(column) is column and parse.unquote_table_identifier(column) is column


def test_parents_and_lowest_cte():
    tree = sqlglot.parse_one(
        "with o as (with i as (select x from (select y from t) as s) select * from i) select z from o")
    root_cols = {c.name: c for c in tree.find_all(exp.Column)}
    assert parse.get_parents((tree,)) == (tree,)
    chain = parse.get_parents((root_cols["z"],))
    assert chain[0] is root_cols["z"] and chain[-1] is tree
    assert parse.get_lowest_cte((root_cols["z"],)) is None
    assert parse.get_lowest_cte((root_cols["x"],)) == "i"
    assert parse.get_lowest_cte((root_cols["y"],)) == "i"


def test_filter_schema_follows_the_schema_and_compares_exactly():
    schema = {"a_____z": {"c": "int"}, "a_____y": {"d": "int"}, "A_____X": {}, "plain": {"e": "int"}}
    tree = sqlglot.parse_one("select * from a_____y join a_____z on 1 = 1 join a_____y on 1 = 1 join plain "
                             "join a_____x on 1 = 1")
    result = parse.filter_schema(tree, schema)
    assert list(result) == ["a_____z", "a_____y"]
    assert result["a_____z"] is schema["a_____z"]
    assert parse.filter_schema(tree, {}) == {}
    # A schema changed after it was first read is read anew.
    schema["a_____x"] = {"f": "int"}
    del schema["a_____z"]
    assert list(parse.filter_schema(tree, schema)) == ["a_____y", "a_____x"]


# ---------------------------------------------------------------------------
# Qualification error reporting


def problems(sql, schema=None):
    tree = parse.qualify_sql_item(sqlglot.parse_one(sql, dialect="duckdb"), schema or {}, DBTDialect.DUCKDB)[0]
    return [str(e) for e in parse.validate_qualify_columns_errors(tree)]


def test_unresolved_and_ambiguous_columns_are_described():
    schema = {"t": {"a": "int"}, "u": {"b": "int"}}
    assert problems("select t.a, u.b from t join u on t.a = u.b", schema) == []
    assert problems("select q.x, t.a from t join u on t.a = u.b", schema) == [
        "Column 'q.x' could not be resolved in main clause. Please qualify this column."]
    assert problems("with c as (select q.x from t join u on t.a = u.b) select * from c", schema) == [
        "Column 'q.x' could not be resolved in cte: 'c'. Please qualify this column."]
    tree = sqlglot.parse_one("select zz from t join u on true")
    assert [str(e) for e in parse.validate_qualify_columns_errors(tree)] == [
        "Column 'zz' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'zz' in main clause. Please qualify this column."]
    correlated = sqlglot.parse_one("select t.a from t where exists (select 1 from u where u.b = t.a)")
    assert parse.validate_qualify_columns_errors(correlated) == []


def test_records_carry_the_node_and_the_context():
    errors = ["earlier"]
    e = sqlglot.errors.OptimizeError("boom")
    out = parse.process_qualification_errors(errors, [e, e], "rel", "select 1\n\n  \nfrom t",
                                             DBTDialect.DUCKDB, parse.RULES, {"rel": "model.p.m"})
    assert out is errors and len(errors) == 3
    record = errors[1].to_dict()
    assert record["node_id"] == "model.p.m" and record["type"] == "OptimizeError" and record["msg"] == "boom"
    assert record["context"]["sql"] == "select 1\nfrom t"
    assert record["context"]["adj_rules"].startswith("[pushdown_projections, normalize")
    assert parse.build_cli_error(errors, VelloquinErrorType.PARSE_ERROR, {"rel": None}, "rel", "x",
                                 DBTDialect.DUCKDB, ValueError("bad"), ()) is None
    assert errors[-1].to_dict() == {"node_id": "", "type": "ParseError", "msg": "bad", "dialect": "duckdb",
                                    "context": {"sql": "x", "adj_rules": "[]"}}


# ---------------------------------------------------------------------------
# Per-model processing

SCHEMA = {"db_____main_____t": {"a": "int", "b": "int"}, "db_____main_____u": {"a": "int", "c": "int"}}
FIND_REPLACE = {'"db"."main"."t"': "db_____main_____t", '"db"."main"."u"': "db_____main_____u",
                '"db"."main"."m"': "db_____main_____m"}
INV = {'"db"."main"."m"': "model.p.m"}


def process(sql, dialect=DBTDialect.DUCKDB, find_replace=None, k='"db"."main"."m"', **kw):
    errors = []
    trees, sqls, out = parse.process_sql_item(k, sql, dialect, FIND_REPLACE if find_replace is None else find_replace,
                                              SCHEMA, errors, INV, **kw)
    assert out is errors
    return trees, sqls, [e.to_dict() for e in errors]


def test_a_model_is_qualified_optimized_and_stored_under_its_replacement_name():
    trees, sqls, errors = process('select a, c from "db"."main"."t" join "db"."main"."u" using (a) -- note')
    assert errors == [] and list(trees) == list(sqls) == ["db_____main_____m"]
    # The text is the optimized tree's before its comments were removed.
    text = sqls["db_____main_____m"]
    assert '"db_____main_____u"."c" AS "c"' in text and "/* note */" in text
    assert not any(node.comments for node in trees["db_____main_____m"].walk())


@pytest.mark.parametrize("sql,kind,msg", [
    ("", "NoContentsError", "Model has no contents"),
    ("select ( from x", "ParseError", None),
])
def test_failures_become_one_record_and_no_entry(sql, kind, msg):
    trees, sqls, errors = process(sql)
    assert trees == {} and sqls == {}
    assert [e["type"] for e in errors] == [kind] and errors[0]["node_id"] == "model.p.m"
    if msg:
        assert errors[0]["msg"] == msg and errors[0]["context"]["sql"] == ""


def test_snowflake_parse_failure_keeps_the_text_as_written():
    trees, sqls, errors = process('select ( from "db"."main"."t"', dialect=DBTDialect.SNOWFLAKE)
    assert errors[0]["type"] == "ParseError" and errors[0]["context"]["sql"] == 'select ( from "db"."main"."t"'


def test_qualification_problems_are_records_and_the_model_stays():
    trees, sqls, errors = process('select zz from "db"."main"."t" join "db"."main"."u" on true')
    assert list(trees) == ["db_____main_____m"]
    assert [e["msg"] for e in errors] == [
        "Column 'zz' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'zz' in main clause. Please qualify this column."]
    assert errors[0]["context"]["sql"] == "select zz from db_____main_____t join db_____main_____u on true"


def test_without_full_optimize_the_tree_is_only_qualified():
    trees, sqls, errors = process('select a from (select a from "db"."main"."t") as s', full_optimize=False)
    assert sqls["db_____main_____m"] == 'SELECT s.a AS a FROM (SELECT db_____main_____t.a AS a FROM ' \
                                       'db_____main_____t AS db_____main_____t) AS s'
    trees, sqls, errors = process('select ( from x', full_optimize=False)
    assert errors[0]["context"]["adj_rules"] == "[]"


def test_optimize_skips_only_for_the_empty_tuple():
    tree = sqlglot.parse_one("select a from (select a from t) as s")
    assert parse.optimize_sql_item(tree, {}, DBTDialect.DUCKDB, ()) is tree
    assert parse.optimize_sql_item(tree, {}, DBTDialect.DUCKDB, []) is not tree


def test_a_model_without_a_replacement_is_stored_under_its_relation_name():
    trees, sqls, errors = process('select a from "db"."main"."t"', k="other.rel")
    assert list(trees) == ["other.rel"]


@pytest.mark.parametrize("sql,expected", [
    # The bare table name of an unaliased relation qualifies its columns: the
    # relation takes it as alias (the walk renames the alias back).
    ('select t.a, b from "db"."main"."t"', 'SELECT "t"."a" AS "a", "t"."b" AS "b" FROM "db_____main_____t" AS "t"'),
    # Not where the name is taken by a CTE, ...
    ('with t as (select 1 as a) select t.a from "db"."main"."t" join t on true',
     'WITH "t" AS (SELECT 1 AS "a") SELECT "t"."a" AS "a" FROM "db_____main_____t" AS "db_____main_____t" '
     'JOIN "t" AS "t" ON TRUE'),
    # ... or when two relations have that bare name (sqlglot then reads a field).
    ('select t.a from "db"."main"."t" join "db"."x"."t" on true',
     'SELECT "db_____x_____t"."t"."a" AS "a" FROM "db_____main_____t" AS "db_____main_____t" JOIN "db_____x_____t" '
     'AS "db_____x_____t" ON TRUE'),
])
def test_bare_table_name_qualifier(sql, expected):
    trees, sqls, errors = process(sql, find_replace={**FIND_REPLACE, '"db"."x"."t"': "db_____x_____t"})
    assert sqls["db_____main_____m"] == expected
    assert errors == []


# ---------------------------------------------------------------------------
# Relation replacement: pair by pair, in the table's order


def naive(text, pairs):
    for old, new in pairs.items():
        text = text.replace(old, new)
    return text


def replaced_text(pairs, text):
    """The working text after relation replacement, as the parse failure records it."""
    errors = []
    parse.process_sql_item("k", "select ( from " + text, DBTDialect.BIGQUERY, pairs, {}, errors, {"k": "id"})
    assert [e.type for e in errors] == [VelloquinErrorType.PARSE_ERROR]
    return errors[0].context["sql"]


def test_replacement_applies_pairs_in_order_on_the_text_left_by_earlier_pairs():
    pairs = {"`p`.`d`.`t`": "d_____t", "d_____t": "second", "zz": "`p`.`d`.`t`"}
    # The third pair makes a name that the first would have matched: too late.
    assert replaced_text(pairs, "`p`.`d`.`t` zz") == "select ( from second `p`.`d`.`t`"


def test_replacement_matches_a_plain_loop_over_the_table():
    rng = random.Random(20240611)
    for _ in range(300):
        pairs = {}
        for _ in range(rng.randint(1, 6)):
            pairs["".join(rng.choice("ab.") for _ in range(rng.randint(1, 4)))] = \
                "".join(rng.choice("ab.") for _ in range(rng.randint(0, 3)))
        text = "".join(rng.choice("ab. ") for _ in range(rng.randint(0, 30)))
        assert replaced_text(pairs, text) == "select ( from " + naive(text, pairs), (pairs, text)


def test_replacement_sees_a_changed_table_and_any_mapping():
    pairs = {"`x`.`y`": "y1"}
    assert replaced_text(pairs, "`x`.`y` `x`.`z`") == "select ( from y1 `x`.`z`"
    pairs["`x`.`z`"] = "z1"
    assert replaced_text(pairs, "`x`.`y` `x`.`z`") == "select ( from y1 z1"

    class Table(dict):
        pass

    assert replaced_text(Table(pairs), "`x`.`z`") == "select ( from z1"
    assert replaced_text({"": "-", "a": "b"}, "aa") == naive("select ( from aa", {"": "-", "a": "b"})
    assert replaced_text({"é.x": "ü"}, "é.x é") == "select ( from ü é"


# ---------------------------------------------------------------------------
# Name reverting


@pytest.mark.parametrize("name,lower,expected", [
    ("a_____b.COL", True, "model.p.b.col"),
    ("a_____b.COL", False, "model.p.b.COL"),
    ("cte.COL", True, "cte.col"),
    ("a_____c.COL", True, "a_____c.col"),         # relation without a unique id
    ("A_____B.COL", True, "A_____B.col"),         # keys compare exactly
    ("a_____b.Mid.COL", True, "model.p.b.Mid.col"),
    ("a_____b", True, "model.p.b"),
    ("x..Y", True, "x..y"),
])
def test_revert_names(name, lower, expected):
    find_replace = {"a_____b": "a.b", "a_____c": "a.c"}
    # A one-part name is lowered whole, the unique id put there included.
    lookup = {"a.b": "model.p.B" if name == "a_____b" else "model.p.b"}
    assert parse.revert_names([name], find_replace, lookup, lower) == [expected]


def test_revert_names_keeps_positions_and_duplicates():
    assert parse.revert_names([], {}, {}) == []
    assert parse.revert_names(["a_____b.X", "a_____b.x"], {"a_____b": "a.b"}, {"a.b": "m.p.b"}) == \
        ["m.p.b.x", "m.p.b.x"]


# ---------------------------------------------------------------------------
# Select-level helpers of the walk


def test_union_helper_names_every_branch():
    tree = sqlglot.parse_one("select 1 as a union select 2 as a union select 3 as b")
    pairs = lin.union_helper(tree, "m")
    assert [(n, b.sql()) for n, b in pairs] == [("m", "SELECT 3 AS b"), ("m", "SELECT 1 AS a"),
                                                ("m", "SELECT 2 AS a")]
    cte = sqlglot.parse_one("with c as (select 1 as a) select * from c").find(exp.CTE)
    assert [(n, b.sql()) for n, b in lin.union_helper(cte)] == [("c", "SELECT 1 AS a")]
    # A set operation inside a subquery belongs to that subquery, not to the
    # query's own output columns; a parenthesised branch stands for what it holds.
    plain = sqlglot.parse_one("select a from (select 1 as a union all select 2 as a) as s")
    assert lin.union_helper(plain, "m") == [("m", plain)]
    nested = sqlglot.parse_one("select 1 as a union all (select 2 as b except select 3 as c)")
    assert [b.sql() for _, b in lin.union_helper(nested, "m")] == ["SELECT 1 AS a", "SELECT 2 AS b", "SELECT 3 AS c"]
    single = sqlglot.parse_one("select a from t")
    assert lin.union_helper(single, "m") == [("m", single)]


def test_lineage_select_narrows_in_place():
    tree = sqlglot.parse_one("select a, b, c from t")
    second = tree.selects[1]
    assert lin.lineage_select(tree, second) is tree
    assert tree.selects == [second] and tree.selects[0] is second
    union = sqlglot.parse_one("select a from t union select b from u")
    assert lin.lineage_select(union, union.selects[0]) is union.expression


def test_class_names_of_a_debug_representation():
    text = "Alias(this=Column(this=Identifier(this=a, quoted=False)), alias=Identifier(this=b, quoted=False))"
    assert lin.find_characters_between_equal_and_parenthesis(text) == ["Alias", "Column", "Identifier", "Identifier"]
    assert lin.find_characters_between_equal_and_parenthesis("no parenthesis") == []


def test_add_sel_edge_merges_kinds_and_refuses_self_loops():
    g = nx.DiGraph()
    sel = sqlglot.parse_one('select x as "out"').selects[0]
    lin.add_sel_edge(g, 'm"', sel, "t.a", ["as_is"], DBTDialect.DUCKDB)
    lin.add_sel_edge(g, 'm"', sel, "t.a", ["filter"], DBTDialect.DUCKDB)
    assert list(g.edges) == [("m.out", "t.a")] and sorted(g.edges["m.out", "t.a"]["ntype"]) == ["as_is", "filter"]
    lin.add_sel_edge(g, "m", sel, "m.out", ["as_is"], DBTDialect.DUCKDB)
    assert g.number_of_edges() == 1


# ---------------------------------------------------------------------------
# Dialect naming rules on hand-written artifacts


def write_project(root, dialect, relations, sql, catalog):
    """A project whose artifacts are written by hand: `relations` maps unique
    ids to relation names, `sql` model names to compiled SQL, `catalog` unique
    ids to {column: type}."""
    (root / "target" / "compiled" / "shop" / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text("name: shop\nprofile: shop\nconfig-version: 2\n", encoding="utf-8")
    (root / "profiles.yml").write_text(f"shop:\n  target: dev\n  outputs:\n    dev:\n      type: {dialect}\n",
                                       encoding="utf-8")
    nodes, sources, parent_map = {}, {}, {}
    previous = None
    for uid, relation in relations.items():
        kind, _, *rest = uid.split(".")
        name = rest[-1]
        path = "models/sources.yml" if kind == "source" else f"models/{name}.sql"
        entry = {"resource_type": kind, "unique_id": uid, "original_file_path": path, "name": name,
                 "database": "db", "schema": "sc", "alias": name, "relation_name": relation, "config": {}}
        (sources if kind == "source" else nodes)[uid] = entry
        parent_map[uid] = [previous] if previous else []
        previous = uid
        if kind == "model":
            (root / "target" / "compiled" / "shop" / path).write_text(sql[name], encoding="utf-8")
    manifest = {"nodes": nodes, "sources": sources, "parent_map": parent_map, "disabled": {}}
    (root / "target" / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    entries = {uid: {"unique_id": uid, "columns": {c: {"type": t, "name": c} for c, t in cols.items()}}
               for uid, cols in catalog.items()}
    cat = {"nodes": {k: v for k, v in entries.items() if not k.startswith("source.")},
           "sources": {k: v for k, v in entries.items() if k.startswith("source.")}}
    (root / "target" / "catalog.json").write_text(json.dumps(cat), encoding="utf-8")
    return DBTProject(dbt_root_path=str(root), target_path=str(root / "target"), dialect=DBTDialect(dialect),
                      version="1.9", manifest_req=True, catalog_req=True)


SRC, STG, MART = "source.shop.raw.orders", "model.shop.stg_orders", "model.shop.mart"
DIALECTS = [
    ("snowflake",
     {SRC: "RAW.PUBLIC.ORDERS", STG: "ANALYTICS.DBT.STG_ORDERS", MART: "ANALYTICS.DBT.MART"},
     # The compiled text quotes what the relation name leaves bare: the first
     # parse drops the quotes of table names before the replacement.
     {"stg_orders": 'select "ID" as order_id, amount from "RAW"."PUBLIC"."ORDERS"',
      "mart": "select order_id, amount * 2 as twice from ANALYTICS.DBT.STG_ORDERS where amount > 0"},
     {SRC: {"id": "number", "amount": "number"}, STG: {"ORDER_ID": "NUMBER", "AMOUNT": "NUMBER"}},
     {"RAW_____PUBLIC_____ORDERS", "ANALYTICS_____DBT_____STG_ORDERS"}, {"ID": "NUMBER", "AMOUNT": "NUMBER"}),
    ("bigquery",
     {SRC: "`my-proj`.`raw`.`orders`", STG: "`my-proj`.`dbt_x`.`stg_orders`", MART: "`my-proj`.`dbt_x`.`mart`"},
     {"stg_orders": "select id as order_id, amount from `my-proj`.`raw`.`orders`",
      "mart": "select order_id, amount * 2 as twice from `my-proj`.`dbt_x`.`stg_orders` where amount > 0"},
     {SRC: {"id": "INT64", "amount": "INT64"}, STG: {"order_id": "INT64", "amount": "INT64"}},
     {"raw_____orders", "dbt_x_____stg_orders"}, {"id": "int64", "amount": "int64"}),
    ("databricks",
     {SRC: "`main`.`raw`.`orders`", STG: "`dbt_x`.`stg_orders`", MART: "`main`.`dbt_x`.`mart`"},
     {"stg_orders": "select id as order_id, amount from `main`.`raw`.`orders`",
      "mart": "select order_id, amount * 2 as twice from `dbt_x`.`stg_orders` where amount > 0"},
     {SRC: {"id": "bigint", "amount": "bigint"}, STG: {"order_id": "bigint", "amount": "bigint"}},
     {"raw_____orders", "dbt_x_____stg_orders"}, {"id": "bigint", "amount": "bigint"}),
    ("redshift",
     {SRC: '"Dev"."Raw"."Orders"', STG: '"dev"."dbt"."stg_orders"', MART: '"dev"."dbt"."mart"'},
     {"stg_orders": 'select "ID" as order_id, amount from "Dev"."Raw"."Orders"',
      "mart": 'select order_id, amount * 2 as twice from "dev"."dbt"."stg_orders" where amount > 0'},
     {SRC: {"ID": "INTEGER", "amount": "integer"}, STG: {"order_id": "integer", "amount": "integer"}},
     {"dev_____raw_____orders", "dev_____dbt_____stg_orders"}, {"id": "integer", "amount": "integer"}),
    ("postgres",
     {SRC: '"analytics"."public"."orders"', STG: '"analytics"."dbt"."stg_orders"', MART: '"analytics"."dbt"."mart"'},
     {"stg_orders": 'select id as order_id, amount from "analytics"."public"."orders"',
      "mart": 'select order_id, amount * 2 as twice from "analytics"."dbt"."stg_orders" where amount > 0'},
     {SRC: {"id": "integer", "amount": "integer"}, STG: {"order_id": "integer", "amount": "integer"}},
     {"analytics_____public_____orders", "analytics_____dbt_____stg_orders"}, {"id": "integer", "amount": "integer"}),
]


@pytest.mark.parametrize("dialect,relations,sql,catalog,schema_keys,source_columns", DIALECTS,
                         ids=[d[0] for d in DIALECTS])
def test_dialect_naming_rules(tmp_path, dialect, relations, sql, catalog, schema_keys, source_columns):
    proj = write_project(tmp_path, dialect, relations, sql, catalog)
    prepared = parse.polyparse(proj, [STG, MART], 0, 0)
    schema, errors, find_replace = prepared[2], prepared[5], prepared[6]
    assert errors == []
    assert set(schema) == schema_keys
    source_key = next(k for k in schema if "ORDERS" in k.upper() and "STG" not in k.upper())
    assert schema[source_key] == source_columns
    assert set(find_replace.values()) == schema_keys | {find_replace[relations[MART]]}

    col, table, errors, paths = lin.get_lineage(proj, [STG, MART], 0, 0)
    assert errors == []
    found = {(l["source"], l["target"]): sorted(l["ntype"]) for l in col["links"]}
    assert found == {
        (SRC + ".id", STG + ".order_id"): ["as_is"],
        (SRC + ".amount", STG + ".amount"): ["as_is"],
        (STG + ".order_id", MART + ".order_id"): ["as_is"],
        (STG + ".amount", MART + ".order_id"): ["filter"],
        (STG + ".amount", MART + ".twice"): ["filter", "transform"],
    }
    assert paths == {STG: "models/stg_orders.sql", MART: "models/mart.sql", SRC: "models/sources.yml"}


def test_databricks_keeps_both_parts_of_a_two_part_name_and_bigquery_drops_the_project(tmp_path):
    relations = {SRC: "`cat`.`a-b`.`t`", STG: "`s`.`stg_orders`", MART: "`c`.`d`.`e`.`mart`"}
    proj = write_project(tmp_path, "databricks", relations,
                         {"stg_orders": "select 1 as x", "mart": "select 1 as x"}, {})
    find_replace = parse.polyparse(proj, [], 0, 0)[6]
    assert find_replace == {"`s`.`stg_orders`": "s_____stg_orders", "`c`.`d`.`e`.`mart`": "d_____e_____mart",
                            "`cat`.`a-b`.`t`": "ab_____t"}


@pytest.mark.parametrize("raised,kind", [(RuntimeError("boom"), "MiscellaneousError"),
                                         (sqlglot.errors.OptimizeError("boom"), "OptimizeError")])
def test_any_failure_of_a_step_is_a_record_with_the_working_text(monkeypatch, raised, kind):
    def fail(*args, **kwargs):
        raise raised

    monkeypatch.setattr(parse, "optimize_sql_item", fail)
    trees, sqls, errors = process('select A from "db"."main"."t"')
    assert trees == {} and sqls == {}
    assert [(e["type"], e["msg"]) for e in errors] == [(kind, "boom")]
    assert errors[0]["context"]["sql"] == "select a from db_____main_____t"


def test_missing_and_empty_compiled_sql(tmp_path):
    proj = write_project(tmp_path, "postgres", {SRC: '"a"."b"."orders"', STG: '"a"."b"."stg_orders"',
                                                MART: '"a"."b"."mart"'},
                         {"stg_orders": "", "mart": "select 1 as x"}, {})
    (tmp_path / "target" / "compiled" / "shop" / "models" / "mart.sql").unlink()
    sql, trees, schema, dag, dag_parents, errors, *_ = parse.polyparse(proj, [STG, MART], 0, 0, True,
                                                                       recompile_if_necessary=False)
    assert sql == {} and trees == {}
    assert [(e.node_id, e.type, e.msg) for e in errors] == [
        (MART, VelloquinErrorType.FILE_NOT_FOUND, "Compiled SQL not found for mart")]
