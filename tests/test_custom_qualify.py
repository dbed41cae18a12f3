"""The custom qualification pipeline: agreement with sqlglot's own `qualify`,
USING joins made explicit, the switches, and the order of its sqlglot calls."""
import importlib
import subprocess
import sys

import pytest
import sqlglot
from sqlglot import exp
from sqlglot.errors import OptimizeError
from sqlglot.optimizer import qualify_columns as sqlglot_qualify_columns
from sqlglot.optimizer.qualify import qualify as sqlglot_qualify
from sqlglot.optimizer.qualify_tables import qualify_tables
from sqlglot.optimizer.scope import traverse_scope
from sqlglot.schema import ensure_schema

from velloquin.cli.lineage import custom_qualify
from support import ROOT

SHOP = {
    "customers": {"id": "INT", "name": "TEXT"},
    "orders": {"id": "INT", "customer_id": "INT", "amount": "INT"},
}
BQ_SHOP = {"ds": {"events": {"id": "INT64", "_PARTITIONTIME": "TIMESTAMP", "_PARTITIONDATE": "DATE"}}}

PLAIN = "select id, name from customers"
JOIN_ON = "select c.id, o.amount from customers as c join orders as o on c.id = o.customer_id"
CTE = ("with big as (select customer_id, amount from orders where amount > 10) "
       "select customer_id, sum(amount) as total from big group by customer_id")
SUBQUERY = "select s.id from (select id from customers where name is not null) as s"
STAR = "select * from customers join orders on customers.id = orders.customer_id"
ALIAS_REFS = "select amount * 2 as doubled from orders where doubled > 10 group by doubled order by doubled"
POSITIONAL = "select customer_id, count(*) as n from orders group by 1 order by 2 desc"
USING = "select id, name, amount from customers join orders using (id) where id > 1"

AGREE = [
    *[(d, sql, SHOP, {}) for d in ("duckdb", "postgres", "redshift", "snowflake", "bigquery", "databricks")
      for sql in (PLAIN, JOIN_ON, CTE, SUBQUERY, STAR, ALIAS_REFS, POSITIONAL, USING)],
    # The schema knows nothing: columns are inferred from their only source.
    ("duckdb", "select id from customers where id > 1", {}, {}),
    ("duckdb", ALIAS_REFS, {}, {}),
    ("duckdb", CTE, None, {}),
    # Pseudocolumns stay out of the star.
    ("bigquery", "select * from ds.events", BQ_SHOP, {}),
    ("bigquery", "select n from unnest([1, 2]) as n", {}, {}),
    ("databricks", "select c from t lateral view explode(arr) tbl as c", {"t": {"arr": "ARRAY<INT>"}}, {}),
    ("snowflake", "select Id, NAME from Customers", SHOP, {}),
    # The switches that sqlglot's qualify has too.
    ("duckdb", JOIN_ON, SHOP, {"db": "main", "catalog": "shop"}),
    ("bigquery", PLAIN, SHOP, {"db": "ds", "catalog": "my-project"}),
    ("duckdb", JOIN_ON, SHOP, {"isolate_tables": True}),
    ("duckdb", ALIAS_REFS, SHOP, {"expand_alias_refs": False, "validate_qualify_columns": False}),
    ("duckdb", USING, SHOP, {"quote_identifiers": False}),
    ("snowflake", USING, SHOP, {"identify": False}),
    ("duckdb", "select id from customers", {}, {"infer_schema": False, "validate_qualify_columns": False}),
    ("duckdb", USING, SHOP, {"qualify_columns": False, "validate_qualify_columns": False}),
]


@pytest.mark.parametrize("dialect,sql,schema,options", AGREE)
def test_agrees_with_sqlglot_qualify(dialect, sql, schema, options):
    ours = custom_qualify.qualify(sqlglot.parse_one(sql, read=dialect), dialect=dialect, schema=schema, **options)
    theirs = sqlglot_qualify(sqlglot.parse_one(sql, read=dialect), dialect=dialect, schema=schema, **options)
    assert ours.sql(dialect) == theirs.sql(dialect)


def test_pseudocolumns_are_left_out_of_a_star():
    tree = custom_qualify.qualify(sqlglot.parse_one("select * from ds.events", read="bigquery"),
                                  dialect="bigquery", schema=BQ_SHOP)
    assert tree.sql("bigquery") == "SELECT `events`.`id` AS `id` FROM `ds`.`events` AS `events`"


def test_the_tree_is_changed_in_place():
    tree = sqlglot.parse_one(JOIN_ON)
    result = custom_qualify.qualify(tree, schema=SHOP)
    assert result is tree
    assert tree.sql() == ('SELECT "c"."id" AS "id", "o"."amount" AS "amount" FROM "customers" AS "c" '
                          'JOIN "orders" AS "o" ON "c"."id" = "o"."customer_id"')
    tree = sqlglot.parse_one(USING)
    assert custom_qualify.qualify_columns_func_custom(qualify_tables(tree), SHOP) is tree
    assert not tree.find(exp.Join).args.get("using")


# ---------------------------------------------------------------------------
# USING joins

AB = {"a": {"id": "INT", "x": "INT"}, "b": {"id": "INT", "y": "INT"}}
ABC_X = {"a": {"x": "INT", "k": "INT"}, "b": {"x": "INT", "k": "INT"}, "c": {"x": "INT"}}


def qualified(sql, schema):
    return custom_qualify.qualify(sqlglot.parse_one(sql), schema=schema, quote_identifiers=False).sql()


@pytest.mark.parametrize("sql,schema,expected", [
    # Merged column: aliased COALESCE in the select list, bare COALESCE elsewhere;
    # a qualified reference keeps its source.
    ("select id, x, abs(id) as m from a join b using (id) where id > 1 and b.id < 5", AB,
     "SELECT COALESCE(a.id, b.id) AS id, a.x AS x, ABS(COALESCE(a.id, b.id)) AS m FROM a AS a "
     "JOIN b AS b ON a.id = b.id WHERE COALESCE(a.id, b.id) > 1 AND b.id < 5"),
    ("select * from a join b using (id)", AB,
     "SELECT COALESCE(a.id, b.id) AS id, a.x AS x, b.y AS y FROM a AS a JOIN b AS b ON a.id = b.id"),
    # Several USING columns: one equality each, in USING order.
    ("select x from a join b using (k, x)", ABC_X,
     "SELECT COALESCE(a.x, b.x) AS x FROM a AS a JOIN b AS b ON a.k = b.k AND a.x = b.x"),
    # Three sources: the second join pairs the first source's column with the third's.
    ("select x from a join b using (x) join c using (x)", ABC_X,
     "SELECT COALESCE(a.x, b.x, c.x) AS x FROM a AS a JOIN b AS b ON a.x = b.x JOIN c AS c ON a.x = c.x"),
    # The first earlier source that offers a column owns it.
    ("select x from a join b using (k) join c using (x)",
     {"a": {"k": "INT"}, "b": {"k": "INT", "x": "INT"}, "c": {"x": "INT"}},
     "SELECT COALESCE(b.x, c.x) AS x FROM a AS a JOIN b AS b ON a.k = b.k JOIN c AS c ON b.x = c.x"),
    # A join with ON between USING joins keeps its condition.
    ("select id from a join c on a.x = c.x join b using (id)", {**AB, "c": {"x": "INT"}},
     "SELECT COALESCE(a.id, b.id) AS id FROM a AS a JOIN c AS c ON a.x = c.x JOIN b AS b ON a.id = b.id"),
    # Merged columns in a subquery are the subquery's own.
    ("select s.id from (select id from a join b using (id)) as s", AB,
     "SELECT s.id AS id FROM (SELECT COALESCE(a.id, b.id) AS id FROM a AS a JOIN b AS b ON a.id = b.id) AS s"),
])
def test_using_joins_become_on_conditions(sql, schema, expected):
    assert qualified(sql, schema) == expected


def select_scope(sql, schema):
    tree = qualify_tables(sqlglot.parse_one(sql))
    scope = traverse_scope(tree)[-1]
    return tree, scope, sqlglot_qualify_columns.Resolver(scope, ensure_schema(schema), infer_schema=False)


def test_expand_using_returns_the_sources_of_each_merged_column_in_order():
    tree, scope, resolver = select_scope("select x, k from a join b using (x, k) join c using (x)", ABC_X)
    merged = custom_qualify._expand_using(scope, resolver)
    assert {name: list(sources) for name, sources in merged.items()} == {"x": ["a", "b", "c"], "k": ["a", "b"]}
    assert all(value is None for sources in merged.values() for value in sources.values())
    assert tree.sql() == ("SELECT COALESCE(a.x, b.x, c.x) AS x, COALESCE(a.k, b.k) AS k FROM a AS a "
                          "JOIN b AS b ON a.x = b.x AND a.k = b.k JOIN c AS c ON a.x = c.x")


@pytest.mark.parametrize("sql", ["select id from a", "select a.id from a join b on a.id = b.id",
                                 "select id from a cross join b"])
def test_expand_using_leaves_scopes_without_using_alone(sql):
    tree, scope, resolver = select_scope(sql, AB)
    before = tree.sql()
    assert custom_qualify._expand_using(scope, resolver) == {}
    assert tree.sql() == before


@pytest.mark.parametrize("sql,schema,name", [
    # Only the joined source holds the column.
    ("select * from a join b using (y)", AB, "y"),
    # The schema knows no columns of the earlier source.
    ("select * from a join b using (id)", {}, "id"),
    ("select * from a join b using (id)", {"b": {"id": "INT"}}, "id"),
    # A source joined with ON never offers columns to a later USING join.
    ("select * from a join c on a.x = c.x join b using (z)", {**AB, "b": {"z": "INT"}, "c": {"x": "INT", "z": "INT"}},
     "z"),
    # The first failing entry decides.
    ("select * from a join b using (q, r)", AB, "q"),
    ("select * from a join b using (id) join c using (q) join d using (r)",
     {**AB, "c": {"w": "INT"}, "d": {"v": "INT"}}, "q"),
])
def test_using_column_without_an_earlier_source_is_an_error(sql, schema, name):
    with pytest.raises(OptimizeError) as info:
        custom_qualify.qualify(sqlglot.parse_one(sql), schema=schema)
    assert str(info.value) == f"Cannot automatically join: {name}."


def test_a_failing_join_leaves_the_joins_before_it_done_and_nothing_coalesced():
    tree = sqlglot.parse_one("select id from a join b using (id) join c using (nope)")
    with pytest.raises(OptimizeError, match=r"^Cannot automatically join: nope\.$"):
        custom_qualify.qualify(tree, schema={**AB, "c": {"nope": "INT"}}, quote_identifiers=False)
    first, failing = tree.args["joins"]
    assert first.args["on"].sql() == "a.id = b.id" and not first.args.get("using")
    assert [c.name for c in failing.args["using"]] == ["nope"] and not failing.args.get("on")
    assert not list(tree.find_all(exp.Coalesce))


def test_using_join_without_any_earlier_source_is_an_error():
    # A scope whose only selected source is the joined one: nothing comes before the join.
    join = sqlglot.parse_one("select * from a join b using (id)").find(exp.Join)

    class Scope:
        selected_sources = {"b": None}
        columns = []

        def find_all(self, kind):
            return iter([join])

    class Resolver:
        def get_source_columns(self, name):
            return ["id"]

    with pytest.raises(OptimizeError, match=r"^Cannot automatically join: id\.$"):
        custom_qualify._expand_using(Scope(), Resolver())
    assert join.args.get("using") and not join.args.get("on")


# ---------------------------------------------------------------------------
# Switches

def test_without_column_qualification_using_joins_stay(monkeypatch):
    def must_not_run(*args, **kwargs):
        raise AssertionError("columns were qualified")

    monkeypatch.setattr(custom_qualify, "_expand_using", must_not_run)
    tree = custom_qualify.qualify(sqlglot.parse_one("select id from a join b using (id)"), schema=AB,
                                  qualify_columns=False, validate_qualify_columns=False, quote_identifiers=False)
    assert tree.sql() == "SELECT id FROM a AS a JOIN b AS b USING (id)"


@pytest.mark.parametrize("options,expected", [
    ({}, 'SELECT "customers"."id" AS "id" FROM "customers" AS "customers"'),
    ({"quote_identifiers": False}, "SELECT customers.id AS id FROM customers AS customers"),
    ({"isolate_tables": True, "quote_identifiers": False},
     "SELECT customers.id AS id FROM (SELECT customers.id AS id, customers.name AS name FROM customers AS "
     "customers) AS customers JOIN (SELECT orders.id AS id, orders.customer_id AS customer_id, orders.amount "
     "AS amount FROM orders AS orders) AS orders ON customers.id = orders.id"),
])
def test_output_switches(options, expected):
    sql = "select customers.id from customers join orders on customers.id = orders.id"
    if "isolate_tables" not in options:
        sql = "select id from customers"
    assert custom_qualify.qualify(sqlglot.parse_one(sql), schema=SHOP, **options).sql() == expected


@pytest.mark.parametrize("sql,schema,options", [
    ("select nope from customers", SHOP, {}),
    ("select id from customers", {}, {"infer_schema": False}),
])
def test_validation_rejects_unresolved_columns_unless_switched_off(sql, schema, options):
    with pytest.raises(OptimizeError, match="could not be resolved"):
        custom_qualify.qualify(sqlglot.parse_one(sql), schema=schema, **options)
    tree = custom_qualify.qualify(sqlglot.parse_one(sql), schema=schema, validate_qualify_columns=False, **options)
    assert tree.find(exp.Column).table == ""


@pytest.mark.parametrize("schema,infer_schema,expected", [
    ({}, None, True), (SHOP, None, False), ({}, False, False), (SHOP, True, True),
])
def test_infer_schema_defaults_to_whether_the_schema_is_empty(monkeypatch, schema, infer_schema, expected):
    seen = []

    def resolver(scope, schema, infer_schema):
        seen.append(infer_schema)
        return sqlglot_qualify_columns.Resolver(scope, schema, infer_schema=infer_schema)

    monkeypatch.setattr(custom_qualify, "Resolver", resolver)
    custom_qualify.qualify_columns_func_custom(sqlglot.parse_one(CTE), schema, infer_schema=infer_schema)
    assert seen == [expected, expected]


# ---------------------------------------------------------------------------
# The order of the calls into sqlglot

def record(monkeypatch, names, calls, results=None):
    """Wrap module-level names so each call is logged with its argument shape."""
    for name in names:
        original = getattr(custom_qualify, name)

        def wrapper(*args, __name=name, __original=original, **kwargs):
            calls.append((__name, len(args), sorted(kwargs)))
            value = __original(*args, **kwargs)
            return results[__name](value) if results and __name in results else value

        monkeypatch.setattr(custom_qualify, name, wrapper)


QUALIFY_STEPS = ["ensure_schema", "normalize_identifiers", "qualify_tables", "isolate_table_selects",
                 "qualify_columns_func_custom", "quote_identifiers_func", "validate_qualify_columns_func"]


def test_qualify_runs_its_steps_in_order_on_what_each_returns(monkeypatch):
    calls, copies = [], {}

    def fresh(step):
        def replace(tree):
            copies[step] = tree.copy()
            return copies[step]
        return replace

    results = {step: fresh(step) for step in QUALIFY_STEPS[1:-1]}
    results["validate_qualify_columns_func"] = lambda tree: exp.Select()
    record(monkeypatch, QUALIFY_STEPS, calls, results)
    schema = {"T": {"ID": "INT"}}
    result = custom_qualify.qualify(sqlglot.parse_one("select id from t", read="snowflake"), dialect="snowflake",
                                    db="d", catalog="c", schema=schema, isolate_tables=True, identify=False)
    assert calls == [
        ("ensure_schema", 1, ["dialect"]),
        ("normalize_identifiers", 1, ["dialect"]),
        ("qualify_tables", 1, ["catalog", "db", "schema"]),
        ("isolate_table_selects", 1, ["schema"]),
        ("qualify_columns_func_custom", 2, ["expand_alias_refs", "infer_schema"]),
        ("ensure_schema", 1, []),
        ("quote_identifiers_func", 1, ["dialect", "identify"]),
        ("validate_qualify_columns_func", 1, []),
    ]
    # The validation's value is dropped: the tree of the quoting step is the result.
    assert result is copies["quote_identifiers_func"]
    assert result.sql("snowflake") == 'SELECT T.ID AS ID FROM "c"."d".T AS T'


@pytest.mark.parametrize("options,ran", [
    ({}, ["ensure_schema", "normalize_identifiers", "qualify_tables", "qualify_columns_func_custom",
          "ensure_schema", "quote_identifiers_func", "validate_qualify_columns_func"]),
    ({"qualify_columns": False, "quote_identifiers": False, "validate_qualify_columns": False},
     ["ensure_schema", "normalize_identifiers", "qualify_tables"]),
])
def test_qualify_skips_switched_off_steps(monkeypatch, options, ran):
    calls = []
    record(monkeypatch, QUALIFY_STEPS, calls)
    custom_qualify.qualify(sqlglot.parse_one("select id from t"), schema={"t": {"id": "INT"}}, **options)
    assert [name for name, _, _ in calls] == ran


SCOPE_STEPS = ["_pop_table_column_aliases", "_expand_using", "_expand_alias_refs", "_qualify_columns",
               "_expand_stars", "qualify_outputs", "_expand_group_by", "_expand_order_by"]


def per_scope(alias_refs_first, alias_refs=True, stars=True):
    steps = [("_pop_table_column_aliases", 1, []), ("_pop_table_column_aliases", 1, []), ("_expand_using", 2, [])]
    refs = [("_expand_alias_refs", 2, [])] if alias_refs else []
    steps += refs + [("_qualify_columns", 2, [])] if alias_refs_first else [("_qualify_columns", 2, [])] + refs
    if stars:
        steps += [("_expand_stars", 4, []), ("qualify_outputs", 1, [])]
    return steps + [("_expand_group_by", 1, []), ("_expand_order_by", 2, [])]


@pytest.mark.parametrize("schema,options,scope", [
    ({}, {}, per_scope(alias_refs_first=True)),
    (SHOP, {}, per_scope(alias_refs_first=False)),
    ({}, {"expand_alias_refs": False}, per_scope(True, alias_refs=False)),
    (SHOP, {"expand_alias_refs": False}, per_scope(False, alias_refs=False)),
])
def test_column_qualification_runs_sqlglots_steps_per_scope(monkeypatch, schema, options, scope):
    calls = []
    record(monkeypatch, SCOPE_STEPS, calls)
    custom_qualify.qualify_columns_func_custom(sqlglot.parse_one(CTE), schema, **options)
    assert calls == scope + scope


def test_table_function_scopes_get_no_star_expansion(monkeypatch):
    calls = []
    record(monkeypatch, SCOPE_STEPS, calls)
    custom_qualify.qualify_columns_func_custom(
        sqlglot.parse_one("select n from unnest([1, 2]) as n", read="bigquery"), {}, infer_schema=True)
    assert calls == per_scope(True, stars=False) + per_scope(True)


def test_column_qualification_takes_the_dialect_from_the_schema(monkeypatch):
    seen = []
    original = custom_qualify._expand_stars

    def expand_stars(scope, resolver, using_column_tables, pseudocolumns):
        seen.append(pseudocolumns)
        return original(scope, resolver, using_column_tables, pseudocolumns)

    monkeypatch.setattr(custom_qualify, "_expand_stars", expand_stars)
    custom_qualify.qualify(sqlglot.parse_one("select * from ds.events", read="bigquery"), dialect="bigquery",
                           schema=BQ_SHOP)
    custom_qualify.qualify_columns_func_custom(sqlglot.parse_one("select 1"), {})
    assert seen == [{"_PARTITIONTIME", "_PARTITIONDATE"}, set()]


# ---------------------------------------------------------------------------
# The module

def test_module_binds_sqlglots_names():
    import sqlglot.dialects.dialect as dialect
    import sqlglot.optimizer.isolate_table_selects as isolate
    import sqlglot.optimizer.normalize_identifiers as normalize
    import sqlglot.optimizer.qualify_tables as tables
    import sqlglot.optimizer.scope as scope
    schema = importlib.import_module("sqlglot.schema")  # the package's attribute `schema` is an object

    expected = {
        "alias": sqlglot.alias, "exp": exp, "Dialect": dialect.Dialect, "DialectType": dialect.DialectType,
        "OptimizeError": OptimizeError, "isolate_table_selects": isolate.isolate_table_selects,
        "normalize_identifiers": normalize.normalize_identifiers, "qualify_tables": tables.qualify_tables,
        "Scope": scope.Scope, "traverse_scope": scope.traverse_scope, "Schema": schema.Schema,
        "ensure_schema": schema.ensure_schema,
        "quote_identifiers_func": sqlglot_qualify_columns.quote_identifiers,
        "validate_qualify_columns_func": sqlglot_qualify_columns.validate_qualify_columns,
    }
    for name in ("Resolver", "_expand_alias_refs", "_expand_group_by", "_expand_order_by", "_expand_stars",
                 "_pop_table_column_aliases", "_qualify_columns", "qualify_outputs"):
        expected[name] = getattr(sqlglot_qualify_columns, name)
    assert {name: getattr(custom_qualify, name) for name in expected} == expected
    public = {name for name in vars(custom_qualify) if not name.startswith("__")}
    assert public == set(expected) | {"qualify", "qualify_columns_func_custom", "_expand_using"}


def test_signatures_and_documentation():
    import inspect

    params = inspect.signature(custom_qualify.qualify).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("expression", inspect.Parameter.empty), ("dialect", None), ("db", None), ("catalog", None),
        ("schema", None), ("expand_alias_refs", True), ("infer_schema", None), ("isolate_tables", False),
        ("qualify_columns", True), ("validate_qualify_columns", True), ("quote_identifiers", True),
        ("identify", True)]
    params = inspect.signature(custom_qualify.qualify_columns_func_custom).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("expression", inspect.Parameter.empty), ("schema", inspect.Parameter.empty),
        ("expand_alias_refs", True), ("infer_schema", None)]
    assert list(inspect.signature(custom_qualify._expand_using).parameters) == ["scope", "resolver"]
    assert custom_qualify.qualify.__doc__.startswith(
        "Rewrite sqlglot AST to have normalized and qualified tables and columns.")
    assert custom_qualify.qualify_columns_func_custom.__doc__.startswith(
        "Rewrite sqlglot AST to have fully qualified columns.")
    assert custom_qualify._expand_using.__doc__ is None


def test_start_up_does_not_load_this_module_or_sqlglot():
    proc = subprocess.run([sys.executable, "-X", "importtime", "-m", "velloquin", "--version"],
                          capture_output=True, text=True, timeout=120, cwd=ROOT / "tests")
    assert proc.returncode == 0, proc.stderr[-3000:]
    imported = [line.rsplit("|", 1)[-1].strip() for line in proc.stderr.splitlines() if "|" in line]
    assert "velloquin" in imported
    assert not [name for name in imported if name.split(".")[0] == "sqlglot" or name.endswith("custom_qualify")]
