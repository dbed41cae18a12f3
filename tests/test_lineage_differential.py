"""The tool's projection lineage held to sqlglot's own `sqlglot.lineage.lineage`
on analyst SQL: for every output column of every case, the upstream columns of
the links that carry a value kind (as_is or transform) in the tool's whole
answer are the table columns that sqlglot's lineage reaches, on the same
compiled SQL and catalog: a key, filter or grouping column reached through a
CTE, a derived table or a rewritten subquery is no value source. Cases where sqlglot itself is
wrong are listed with the reason and checked against the right answer instead.
One project built by real dbt on DuckDB, and one on PostgreSQL for what only
PostgreSQL writes (LATERAL, a schema whose name needs quoting)."""
import uuid

import pytest
from sqlglot import exp
from sqlglot.lineage import lineage as sqlglot_lineage

from support import duckdb_profile, postgres_profile, postgres_sql
from test_lineage import write_and_build

from velloquin.cli.lineage.lineage import get_lineage
from velloquin.cli.project import DBTProject

SEEDS = {
    "orders": "id,customer_id,amount,status,product_id,supply_cost,ordered_at\n"
              "1,7,10,paid,3,2,2024-01-01\n2,7,20,placed,4,5,2024-01-02\n3,8,5,paid,3,1,2024-01-03\n",
    "customers": "id,name,region,manager_id\n7,Ann,north,\n8,Bob,south,7\n",
    "products": '"Product Id","Unit Price",prénom,数量\n3,1.5,a,2\n4,2.5,b,3\n',
}

# Analyst SQL, one model per case.
CASES = {
    "plain": "select id, amount * 2 as doubled, upper(status) as status from {{ ref('orders') }}",
    "join_on": "select o.id, c.name, o.amount from {{ ref('orders') }} as o\n"
               "join {{ ref('customers') }} as c on o.customer_id = c.id",
    "join_using": "select id, o.amount, c.name from {{ ref('orders') }} as o\n"
                  "join (select id, name from {{ ref('customers') }}) as c using (id)",
    "self_join": "select a.id, b.id as other_id, a.amount + b.amount as pair_amount\n"
                 "from {{ ref('orders') }} as a join {{ ref('orders') }} as b on a.customer_id = b.customer_id "
                 "and a.id < b.id",
    "left_join_coalesce": "select c.id, coalesce(sum(o.amount), 0) as spent from {{ ref('customers') }} as c\n"
                          "left join {{ ref('orders') }} as o on o.customer_id = c.id group by c.id",
    "cte_chain": "with a as (select customer_id, sum(amount) as total from {{ ref('orders') }} group by customer_id),\n"
                 "b as (select customer_id, total * 2 as doubled from a where total > 1)\n"
                 "select customer_id, doubled from b",
    "cte_twice": "with t as (select customer_id, amount from {{ ref('orders') }} where status = 'paid')\n"
                 "select x.customer_id, x.amount + y.amount as both_amounts from t as x join t as y "
                 "on x.customer_id = y.customer_id",
    "spill": "with a as (select product_id, sum(supply_cost) as cost from {{ ref('orders') }} group by product_id)\n"
             "select product_id, cost from a",
    "window": "select id, sum(amount) over (partition by customer_id order by ordered_at) as running,\n"
              "row_number() over (partition by customer_id order by id) as rn from {{ ref('orders') }}",
    "named_window": "select id, sum(amount) over w as running from {{ ref('orders') }}\n"
                    "window w as (partition by customer_id order by ordered_at)",
    "qualify": "select id, customer_id from {{ ref('orders') }}\n"
               "qualify row_number() over (partition by customer_id order by ordered_at desc) = 1",
    "case_when": "select id, case when status = 'paid' then amount else 0 end as paid_amount,\n"
                 "case status when 'paid' then 'P' else 'O' end as code from {{ ref('orders') }}",
    "star": "select * from {{ ref('customers') }}",
    "star_exclude": "select * exclude (status, supply_cost) from {{ ref('orders') }}",
    "star_qualified": "select o.*, c.name from {{ ref('orders') }} as o join {{ ref('customers') }} as c "
                      "on o.customer_id = c.id",
    "quoted_names": 'select "Product Id" as "Key", "Unit Price" * 2 as "Double Price" from {{ ref(\'products\') }}',
    "unicode_names": "select prénom, 数量 * 2 as 双倍 from {{ ref('products') }}",
    "subquery_scalar": "select id, (select max(amount) from {{ ref('orders') }}) as top_amount from {{ ref('customers') }}",
    "subquery_derived": "select s.customer_id, s.total from (select customer_id, sum(amount) as total\n"
                        "from {{ ref('orders') }} group by customer_id) as s where s.total > 5",
    "union_pos": "select id as key_id, name as label from {{ ref('customers') }}\n"
                 "union all select id, status from {{ ref('orders') }}",
    "union_cte": "with u as (select id as key_id, name as label from {{ ref('customers') }}\n"
                 "union all select id, status from {{ ref('orders') }})\nselect key_id, upper(label) as label from u",
    "union_distinct_three": "select id as k from {{ ref('customers') }} union select customer_id from {{ ref('orders') }}\n"
                            "union select product_id from {{ ref('orders') }}",
    "intersect_pos": "select id as key_id from {{ ref('customers') }}\n"
                     "intersect select customer_id from {{ ref('orders') }}",
    "except_pos": "select id as key_id from {{ ref('customers') }}\nexcept select customer_id from {{ ref('orders') }}",
    "union_by_name": "select id as k, name as v from {{ ref('customers') }}\n"
                     "union all by name select status as v, id as k from {{ ref('orders') }}",
    "alias_cte": "with a as (select customer_id, count(*) as n from {{ ref('orders') }} group by customer_id),\n"
                 "b as (select customer_id, max(n) as top from a group by customer_id),\n"
                 "c as (select a.customer_id, sum(a.amount) as amount from {{ ref('orders') }} as a "
                 "group by a.customer_id)\n"
                 "select b.customer_id, b.top, c.amount from b join c on b.customer_id = c.customer_id",
    "agg_filter": "select customer_id, count(*) filter (where status = 'paid') as paid, sum(amount) as total\n"
                  "from {{ ref('orders') }} group by customer_id",
    "group_by_all": "select customer_id, status, sum(amount) as total from {{ ref('orders') }} group by all",
    "unnest_from": "select o.id, t.x from {{ ref('orders') }} as o, unnest([o.amount, o.supply_cost]) as t(x)",
    # Keys and conditions that reach the output through CTEs, derived tables,
    # correlated subqueries (which the optimizer rewrites into grouped joins)
    # and an incremental model's filter on its own rows.
    "agg_star": "with agg as (select customer_id, count(*) as row_count from {{ ref('orders') }} group by customer_id)\n"
                "select * from agg",
    "paid_join": "with paid as (select customer_id, sum(amount) as total from {{ ref('orders') }}\n"
                 "where status = 'paid' group by customer_id)\n"
                 "select c.id, c.name, p.total from {{ ref('customers') }} as c join paid as p on p.customer_id = c.id",
    "cte_two_keys": "with t as (select id, customer_id, product_id, amount from {{ ref('orders') }}\n"
                    "where status = 'paid' group by all)\n"
                    "select x.id, y.amount from t as x join t as y on x.customer_id = y.product_id",
    "total_filtered": "with t as (select customer_id, sum(amount) as total from {{ ref('orders') }} group by customer_id)\n"
                      "select customer_id from t where total > 10",
    "corr_select": "select c.id, (select max(o.amount) from {{ ref('orders') }} as o where o.customer_id = c.id) as top\n"
                   "from {{ ref('customers') }} as c",
    "corr_exists": "select c.id, c.name from {{ ref('customers') }} as c\n"
                   "where exists (select 1 from {{ ref('orders') }} as o where o.customer_id = c.id and o.status = 'paid')",
    "corr_in": "select c.id, c.name from {{ ref('customers') }} as c\n"
               "where c.id in (select o.customer_id from {{ ref('orders') }} as o where o.status = 'paid')",
    "corr_case": "select c.id, case when exists (select 1 from {{ ref('orders') }} as o where o.customer_id = c.id)\n"
                 "then 'buyer' else 'none' end as kind from {{ ref('customers') }} as c",
    "window_filter": "select s.id, s.amount from (select id, amount,\n"
                     "row_number() over (partition by customer_id order by ordered_at desc) as rn\n"
                     "from {{ ref('orders') }}) as s where s.rn = 1",
    "incr": "{{ config(materialized='incremental', unique_key='id') }}\n"
            "select id, customer_id, amount, ordered_at from {{ ref('orders') }}\n"
            "{% if is_incremental() %} where ordered_at > (select max(ordered_at) from {{ this }}) {% endif %}",
    "star_replace": "select * replace (amount * 2 as amount) from {{ ref('orders') }}",
    "recursive": "with recursive h as (\n"
                 "  select id, manager_id, name as path, 1 as lvl from {{ ref('customers') }} where manager_id is null\n"
                 "  union all\n"
                 "  select c.id, c.manager_id, h.path || '/' || c.name, h.lvl + 1\n"
                 "  from {{ ref('customers') }} as c join h on c.manager_id = h.id where h.lvl < 5)\n"
                 "select id, path, lvl from h",
}

# Cases where sqlglot's own lineage is wrong, why, and the right upstream
# columns of each output column, which the tool must give instead.
SQLGLOT_WRONG = {
    "except_pos": (
        "sqlglot takes the right side of EXCEPT for a source of its values; it only removes rows",
        {"key_id": {"customers.id"}}),
    "union_by_name": (
        "sqlglot matches the branches of UNION ALL BY NAME by position, so k would come from status",
        {"k": {"customers.id", "orders.id"}, "v": {"customers.name", "orders.status"}}),
    "named_window": (
        "sqlglot does not look up a named window, so the PARTITION BY and ORDER BY columns that it counts for an "
        "inline OVER (...) are missing for OVER w",
        {"id": {"orders.id"}, "running": {"orders.amount", "orders.customer_id", "orders.ordered_at"}}),
    "recursive": (
        "sqlglot stops at the recursive member's reference to the CTE itself (a placeholder, not a column), "
        "so neither branch of lvl, nor the recursive branch of path, reaches a table",
        {"id": {"customers.id"}, "path": {"customers.name"}, "lvl": set()}),
}


def build(root, profile):
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "profiles.yml").write_text(profile, encoding="utf-8")
    (root / "dbt_project.yml").write_text("name: diff\nprofile: diff\nconfig-version: 2\nversion: '1.0'\n"
                                          "seeds:\n  diff:\n    +quote_columns: true\n", encoding="utf-8")
    for name, csv in SEEDS.items():
        (root / "seeds" / f"{name}.csv").write_text(csv, encoding="utf-8")


def project(root, dialect):
    return DBTProject(dbt_root_path=str(root), target_path=str(root / "target"), dialect=dialect, version="1.9",
                      manifest_req=True, catalog_req=True)


def tool_upstreams(proj, uid):
    """{output column: set of upstream "relation name.column"} from the links of
    the tool's whole answer that carry a value kind."""
    col, _, errors, _ = get_lineage(proj, [uid], 0, 0)
    assert [e.to_dict() for e in errors] == []
    out = {c: set() for c in proj.catalog["nodes"][uid]["columns"]}
    out = {c.lower(): set() for c in out}
    for link in col["links"]:
        if link["target"].startswith(uid + ".") and {"as_is", "transform"} & set(link["ntype"]):
            source_uid, column = link["source"].rsplit(".", 1)
            out.setdefault(link["target"][len(uid) + 1:], set()).add(f"{source_uid.split('.')[-1]}.{column}")
    return out


def sqlglot_upstreams(proj, uid, dialect):
    """{output column: set of upstream "table.column", or None where sqlglot's
    lineage does not reach a table on every path}."""
    schema = {}
    for entry in list(proj.catalog["nodes"].values()) + list(proj.catalog["sources"].values()):
        meta = entry["metadata"]
        schema.setdefault(meta["database"], {}).setdefault(meta["schema"], {})[meta["name"]] = {
            name: column["type"] for name, column in entry["columns"].items()}
    sql = proj.manifest["nodes"][uid]["compiled_code"]
    out = {}
    for column in proj.catalog["nodes"][uid]["columns"]:
        name = exp.to_identifier(column, quoted=True)
        node = sqlglot_lineage(exp.column(name), sql, schema=schema, dialect=dialect)
        leaves = set()
        for step in node.walk():
            if step.downstream:
                continue
            if not isinstance(step.source, exp.Table):
                leaves = None
                break
            leaves.add(f"{step.source.name}.{step.name.rsplit('.', 1)[-1].strip(chr(34))}".lower())
        out[column.lower()] = leaves
    return out


def compare(proj, case, dialect):
    uid = f"model.diff.{case}"
    tool = tool_upstreams(proj, uid)
    if case in SQLGLOT_WRONG:
        assert tool == SQLGLOT_WRONG[case][1]
        return
    reference = sqlglot_upstreams(proj, uid, dialect)
    resolved = {c: cols for c, cols in reference.items() if cols is not None}
    assert resolved, "sqlglot resolves no column of this case"
    assert {c: tool[c] for c in resolved} == resolved


@pytest.fixture(scope="module")
def duck(tmp_path_factory):
    root = tmp_path_factory.mktemp("differential") / "diff"
    build(root, duckdb_profile("diff"))
    write_and_build(root, CASES)
    return project(root, "duckdb")


@pytest.mark.parametrize("case", sorted(CASES))
def test_projection_lineage_matches_sqlglot_on_duckdb(duck, case):
    compare(duck, case, "duckdb")


# ---------------------------------------------------------------------------
# PostgreSQL

PG_CASES = {
    "lateral_join": "select c.id, l.amount from {{ ref('customers') }} as c\n"
                    "left join lateral (select o.amount from {{ ref('orders') }} as o where o.customer_id = c.id\n"
                    "order by o.amount desc limit 1) as l on true",
    "lateral_aggregate": "select c.id, l.total from {{ ref('customers') }} as c\n"
                         "cross join lateral (select sum(o.amount) as total from {{ ref('orders') }} as o\n"
                         "where o.customer_id = c.id) as l",
    "recursive": CASES["recursive"].replace("name as path", "name::text as path"),
    "union_pos": CASES["union_pos"],
    # A model in a schema whose name needs quoting, and a reader of it.
    "in_hyphen_schema": "{{ config(schema='hy-phen') }}\nselect id, amount from {{ ref('orders') }}",
    "reads_hyphen_schema": "select id, amount * 2 as doubled from {{ ref('in_hyphen_schema') }}",
}

PG_SQLGLOT_WRONG = {
    "lateral_join": (
        "sqlglot takes every column of a LATERAL subquery, its correlated WHERE included, as the lineage of each "
        "of its outputs, and leaves the subquery's own table unresolved",
        {"id": {"customers.id"}, "amount": {"orders.amount"}}),
    "lateral_aggregate": (
        "as for lateral_join",
        {"id": {"customers.id"}, "total": {"orders.amount"}}),
    "recursive": SQLGLOT_WRONG["recursive"],
}


# Two spellings of one query on PostgreSQL: (the one that came out right, the
# one that did not, the first's name of each column of the second that the
# first names otherwise). Each pair becomes the models <pair>_control and
# <pair>_other, whose links must be the same, column for column.
PG_SPELLINGS = {
    # Quoted names keep their case, as PostgreSQL keeps it: "Amount" and
    # amount are two columns. Unquoted names fold to lower case.
    "case_apart": (
        'select id, amount as "Amount", amount * 2 as doubled from {{ ref(\'orders\') }}',
        'select ID, Amount as "Amount", AMOUNT * 2 as Amount from {{ ref(\'orders\') }}',
        {"amount": "doubled"}),
    "case_apart_reader": (
        'select c."Amount" as a, c.doubled as b from {{ ref(\'case_apart_control\') }} as c',
        'select c."Amount" as a, c.amount as b from {{ ref(\'case_apart_other\') }} as c',
        {}),
    "distinct_on": (
        "select s.id, s.customer_id, s.amount from (select id, customer_id, amount,\n"
        "row_number() over (partition by customer_id order by ordered_at desc) as rn\n"
        "from {{ ref('orders') }}) as s where s.rn = 1",
        "select distinct on (customer_id) id, customer_id, amount from {{ ref('orders') }}\n"
        "order by customer_id, ordered_at desc",
        {}),
}


@pytest.fixture(scope="module")
def pg(tmp_path_factory):
    schema = f"vq_diff_{uuid.uuid4().hex[:8]}"
    root = tmp_path_factory.mktemp("differential_pg") / "diff"
    build(root, postgres_profile("diff", schema))
    models = dict(PG_CASES)
    for pair, (control, other, _) in PG_SPELLINGS.items():
        models[f"{pair}_control"], models[f"{pair}_other"] = control, other
    try:
        yield project(write_and_build(root, models), "postgres")
    finally:
        for name in (schema, f"{schema}_hy-phen"):
            postgres_sql(f'drop schema if exists "{name}" cascade')


@pytest.mark.parametrize("case", sorted(PG_CASES))
def test_projection_lineage_on_postgres(pg, case):
    wrong = PG_SQLGLOT_WRONG.get(case)
    uid = f"model.diff.{case}"
    if wrong is None:
        compare(pg, case, "postgres")
    else:
        assert tool_upstreams(pg, uid) == wrong[1]


def pg_lineage(proj, uid):
    col, _, errors, _ = get_lineage(proj, [uid], 0, 0)
    assert [e.to_dict() for e in errors] == []
    return col


def links_into(col, uid):
    """{(upstream node, column): sorted kinds} of the links into `uid`'s columns."""
    prefix = uid + "."
    return {(link["source"], link["target"][len(prefix):]): sorted(link["ntype"])
            for link in col["links"] if link["target"].startswith(prefix)}


@pytest.mark.parametrize("pair", sorted(PG_SPELLINGS))
def test_two_spellings_of_one_query_give_the_same_links_on_postgres(pg, pair):
    control, other = f"model.diff.{pair}_control", f"model.diff.{pair}_other"

    def as_control(node):
        """The node of the control spellings that stands for `node`."""
        uid, column = node.rsplit(".", 1)
        for name, (_, _, columns) in PG_SPELLINGS.items():
            if uid == f"model.diff.{name}_other":
                return f"model.diff.{name}_control.{columns.get(column, column)}"
        return node

    expected = links_into(pg_lineage(pg, control), control)
    col = pg_lineage(pg, other)
    found = {(as_control(source), as_control(f"{other}.{column}").rsplit(".", 1)[1]): kinds
             for (source, column), kinds in links_into(col, other).items()}
    assert expected and found == expected
    # Every node is a column of its relation, named as PostgreSQL names it.
    catalog = {uid: set(entry["columns"]) for uid, entry in {**pg.catalog["nodes"], **pg.catalog["sources"]}.items()}
    nodes = [node["id"].rsplit(".", 1) for node in col["nodes"]]
    assert {column for uid, column in nodes if uid == other} == catalog[other]
    assert [(uid, column) for uid, column in nodes if uid in catalog and column not in catalog[uid]] == []
