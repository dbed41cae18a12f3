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
from velloquin.cli.preview.validate import get_validation_parallel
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


def build(root, profile, name="diff", seeds=SEEDS):
    """A project `name` (its profile of the same name is `profile`) with the
    seeds `seeds`, whose column names the warehouse takes as they stand."""
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "profiles.yml").write_text(profile, encoding="utf-8")
    (root / "dbt_project.yml").write_text(f"name: {name}\nprofile: {name}\nconfig-version: 2\nversion: '1.0'\n"
                                          f"seeds:\n  {name}:\n    +quote_columns: true\n", encoding="utf-8")
    for seed, csv in seeds.items():
        (root / "seeds" / f"{seed}.csv").write_text(csv, encoding="utf-8")
    return root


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


# Two spellings of one query, the one that came out right first: both give the
# same links, column for column, and neither names a column that its relation
# does not have. Each pair becomes the models <pair>_control and <pair>_other.
ORDERS, CUSTOMERS = "{{ ref('orders') }}", "{{ ref('customers') }}"


def whole_row_pairs(row):
    """A relation's alias read as a value (its whole row) next to that row
    written out, column by column, as `row(alias, *columns)` writes it."""
    customer = row("c", "id", "name", "region", "manager_id")
    return {
        "whole_row_hash": (
            f"select c.id, md5(cast({customer} as text)) as row_hash from {CUSTOMERS} as c",
            f"select id, md5(c::text) as row_hash from {CUSTOMERS} as c"),
        "whole_row_json": (
            f"select row_to_json({customer}) as j from {CUSTOMERS} as c",
            f"select row_to_json(c) as j from {CUSTOMERS} as c"),
        "whole_row_beside_star": (
            f"select c.*, cast({customer} as text) as whole from {CUSTOMERS} as c",
            f"select c.*, c as whole from {CUSTOMERS} as c"),
        # Through a CTE and a derived table, the row is their output columns.
        "whole_row_cte": (
            f"with t as (select id, amount * 2 as doubled from {ORDERS} where status = 'paid')\n"
            f"select md5(cast({row('t', 'id', 'doubled')} as text)) as h from t",
            f"with t as (select id, amount * 2 as doubled from {ORDERS} where status = 'paid')\n"
            f"select md5(t::text) as h from t"),
        "whole_row_derived": (
            f"select s.customer_id, md5(cast({row('s', 'customer_id', 'total')} as text)) as h\n"
            f"from (select customer_id, sum(amount) as total from {ORDERS} group by customer_id) as s",
            f"select s.customer_id, md5(s::text) as h\n"
            f"from (select customer_id, sum(amount) as total from {ORDERS} group by customer_id) as s"),
    }


# A star qualified by one side of a USING join is that side's own columns: the
# joined column is that side's, as it is, and the other side's only joins.
USING_STAR_PAIRS = {
    "using_star_left": (
        f"select o.id, o.customer_id, o.amount, o.status, o.product_id, o.supply_cost, o.ordered_at, c.name\n"
        f"from {ORDERS} as o join {CUSTOMERS} as c on o.id = c.id",
        f"select o.*, c.name from {ORDERS} as o join {CUSTOMERS} as c using (id)"),
    "using_star_right": (
        f"select o.amount, c.id, c.name, c.region, c.manager_id from {ORDERS} as o left join {CUSTOMERS} as c "
        f"on o.id = c.id",
        f"select o.amount, c.* from {ORDERS} as o left join {CUSTOMERS} as c using (id)"),
    "using_star_both": (
        f"select o.id, o.amount, c.name, c.region from {ORDERS} as o full join {CUSTOMERS} as c on o.id = c.id",
        f"select o.* exclude (customer_id, status, product_id, supply_cost, ordered_at),\n"
        f"c.* exclude (id, manager_id) from {ORDERS} as o full join {CUSTOMERS} as c using (id)"),
    "using_star_chain": (
        f"select k.id, k.n, c.name from {CUSTOMERS} as c join {ORDERS} as o on c.id = o.id\n"
        f"join (select customer_id as id, count(*) as n from {ORDERS} group by customer_id) as k on c.id = k.id",
        f"select k.*, c.name from {CUSTOMERS} as c join {ORDERS} as o using (id)\n"
        f"join (select customer_id as id, count(*) as n from {ORDERS} group by customer_id) as k using (id)"),
}
# A model with a struct column, and the struct as the query builds it.
STRUCT_LITERAL = "{'nm': name, 'reg': region}"
STRUCTS = {"with_struct": f"select id, {STRUCT_LITERAL} as info from {CUSTOMERS}"}
WITH_STRUCT = "{{ ref('with_struct') }}"
SPELLING_PAIRS = {
    # A column list on a table's alias names the table's columns by position.
    "column_list": (
        f"select id as a, customer_id as b from {ORDERS}",
        f"select o.a, o.b from {ORDERS} as o(a, b)"),
    "column_list_star": (
        f"select id as a, customer_id as b, amount, status, product_id, supply_cost, ordered_at from {ORDERS}",
        f"select * from {ORDERS} as o(a, b)"),
    "column_list_keys": (
        f"select o.id as a, c.name from {ORDERS} as o join {CUSTOMERS} as c on o.customer_id = c.id\n"
        f"where o.amount > 1",
        f"select o.a, c.name from {ORDERS} as o(a, b, c3) join {CUSTOMERS} as c on o.b = c.id where o.c3 > 1"),
    # ORDER BY ALL orders by every output column; ALL is no column.
    "order_by_all": (
        f"select id, name from {CUSTOMERS} order by id, name",
        f"select id, name from {CUSTOMERS} order by all"),
    "order_by_all_desc_nulls_last": (
        f"select id, name from {CUSTOMERS} order by id desc nulls last, name desc nulls last",
        f"select id, name from {CUSTOMERS} order by all desc nulls last"),
    "group_by_all_order_by_all": (
        f"select customer_id, count(*) as n from {ORDERS} group by customer_id order by customer_id, n",
        f"select customer_id, count(*) as n from {ORDERS} group by all order by all"),
    **whole_row_pairs(lambda alias, *columns: "{" + ", ".join(f"'{c}': {alias}.{c}" for c in columns) + "}"),
    # RENAME gives the star's columns, one of them under a new name.
    "star_rename": (
        f"select id, customer_id, amount as amt, status, product_id, supply_cost, ordered_at from {ORDERS}",
        f"select * rename (amount as amt) from {ORDERS}"),
    "star_rename_qualified": (
        f"select o.id, o.customer_id, o.amount as amt, o.status, o.product_id, o.supply_cost, o.ordered_at, c.name\n"
        f"from {ORDERS} as o join {CUSTOMERS} as c on o.customer_id = c.id",
        f"select o.* rename (amount as amt), c.name from {ORDERS} as o join {CUSTOMERS} as c on o.customer_id = c.id"),
    "star_exclude_rename": (
        f"select customer_id, amount as amt from {ORDERS}",
        f"select * exclude (id, status, product_id, supply_cost, ordered_at) rename (amount as amt) from {ORDERS}"),
    # NATURAL JOIN joins on the columns that both sides have.
    "natural_join": (
        f"select * from {ORDERS} join {CUSTOMERS} using (id)",
        f"select * from {ORDERS} natural join {CUSTOMERS}"),
    "natural_left_join": (
        f"select id, name, amount from {ORDERS} left join {CUSTOMERS} using (id)",
        f"select id, name, amount from {ORDERS} natural left join {CUSTOMERS}"),
    "natural_join_cte": (
        f"with c as (select id, name, region from {CUSTOMERS})\n"
        f"select * from {ORDERS} as o join c using (id) join (select customer_id, count(*) as n from {ORDERS}\n"
        f"group by customer_id) as k using (customer_id)",
        f"with c as (select id, name, region from {CUSTOMERS})\n"
        f"select * from {ORDERS} as o natural join c natural join (select customer_id, count(*) as n from {ORDERS}\n"
        f"group by customer_id) as k"),
    # A table function in a comma join may read the tables before it, as a lateral one.
    "series_comma": (
        f"select o.id, g.n from {ORDERS} as o cross join lateral generate_series(1, o.amount) as g(n)",
        f"select o.id, g.n from {ORDERS} as o, generate_series(1, o.amount) as g(n)"),
    "range_comma": (
        f"select o.id, g.n from {ORDERS} as o cross join lateral range(o.amount) as g(n)",
        f"select o.id, g.n from {ORDERS} as o, range(o.amount) as g(n)"),
    **USING_STAR_PAIRS,
    # `info.*` over a struct column gives its fields, each read from the column.
    "struct_star": (
        f"select id, info.nm as nm, info.reg as reg from {WITH_STRUCT}",
        f"select id, info.* from {WITH_STRUCT}"),
    "struct_star_cte": (
        f"with t as (select id, {STRUCT_LITERAL} as info from {CUSTOMERS})\n"
        f"select id, info.nm as nm, info.reg as reg from t",
        f"with t as (select id, {STRUCT_LITERAL} as info from {CUSTOMERS})\nselect id, info.* from t"),
    "struct_star_subquery": (
        f"select s.info.nm as nm, s.info.reg as reg from (select id, {STRUCT_LITERAL} as info from {CUSTOMERS}) as s",
        f"select info.* from (select id, struct_pack(nm := name, reg := region) as info from {CUSTOMERS}) as s"),
    "struct_star_through_star": (
        f"with t as (select * from {WITH_STRUCT})\nselect id, info.nm as nm, info.reg as reg from t",
        f"with t as (select * from {WITH_STRUCT})\nselect id, info.* from t"),
    "struct_star_modifiers": (
        f"select upper(info.nm) as nm, info.reg as region from {WITH_STRUCT}",
        f"select info.* replace (upper(info.nm) as nm) rename (reg as region) from {WITH_STRUCT}"),
    "struct_star_exclude": (
        f"select info.reg as reg, amount from {WITH_STRUCT} as w join {ORDERS} as o on o.customer_id = w.id",
        f"select info.* exclude (nm), amount from {WITH_STRUCT} as w join {ORDERS} as o on o.customer_id = w.id"),
    # A name that is both a table's alias and a column: the table wins.
    "struct_star_alias_wins": (
        f"select info.id, info.info from {WITH_STRUCT} as info",
        f"select info.* from {WITH_STRUCT} as info"),
}

# A column that the relation does not have: the warehouse refuses such a
# model, which is only compiled. Read once as an output column (qualified or
# not), and also in an expression and a condition (which give sqlglot's own
# records too).
MISSING_COLUMN = {
    "missing_column": f"select id, no_such_column, upper(name) as name from {CUSTOMERS}",
    "missing_column_qualified": f"select c.id, c.no_such_column, upper(c.name) as name from {CUSTOMERS} as c",
    "missing_column_used": f"select id, no_such_column, upper(name) as name, no_such_column + 1 as next\n"
                           f"from {CUSTOMERS} where no_such_column > 0",
}

# Read from a model that is never built, so not in the catalog: which columns
# a NATURAL JOIN with it joins on, and which of its columns an alias's column
# list names, are unknown.
# Beside ORDER BY ALL and a whole row: a quoted "all" is a column, and a bare
# name that names no source of its query is no row; neither exists here.
STILL_MISSING = {
    "order_by_quoted_all": (f'select id, name from {CUSTOMERS} order by "all"', "all"),
    "row_of_no_source": (f"select id, md5(x::text) as h from {CUSTOMERS} as c", "x"),
}

UNCATALOGUED = {
    "uncatalogued": "select 1 as id, 2 as x",
    "natural_uncatalogued": f"select o.amount, u.x from {ORDERS} as o natural join {{{{ ref('uncatalogued') }}}} as u",
    "column_list_uncatalogued": "select u.a, u.b from {{ ref('uncatalogued') }} as u(a, b)",
}


def pair_models(pairs):
    return {f"{pair}_{side}": sql for pair, spellings in pairs.items()
            for side, sql in zip(("control", "other"), spellings)}


@pytest.fixture(scope="module")
def duck(tmp_path_factory):
    root = tmp_path_factory.mktemp("differential") / "diff"
    build(root, duckdb_profile("diff"))
    unbuilt = {**MISSING_COLUMN, **{name: sql for name, (sql, _) in STILL_MISSING.items()}, **UNCATALOGUED}
    broken = {name: "{{ config(tags=['broken']) }}\n" + sql for name, sql in unbuilt.items()}
    write_and_build(root, {**CASES, **STRUCTS, **pair_models(SPELLING_PAIRS), **broken})
    return project(root, "duckdb")


@pytest.mark.parametrize("case", sorted(CASES))
def test_projection_lineage_matches_sqlglot_on_duckdb(duck, case):
    compare(duck, case, "duckdb")


def links_into(col_graph, uid):
    """{output column: {upstream column: sorted kinds}} of the links into `uid`."""
    out = {}
    for link in col_graph["links"]:
        if link["target"].startswith(uid + "."):
            out.setdefault(link["target"][len(uid) + 1:], {})[link["source"]] = sorted(link["ntype"])
    return out


def catalog_columns(proj):
    """{relation: its column names as its nodes name them}: PostgreSQL keeps the
    case of quoted names, DuckDB's nodes are lower case."""
    keeps_case = proj.dialect == "postgres"
    return {uid: {c if keeps_case else c.lower() for c in entry["columns"]}
            for uid, entry in {**proj.catalog["nodes"], **proj.catalog["sources"]}.items()}


def invented_columns(col_graph, proj):
    """The nodes that name a column their relation does not have, by the catalog."""
    catalog = catalog_columns(proj)
    out = []
    for node in col_graph["nodes"]:
        uid, column = node["id"].rsplit(".", 1)
        if uid in catalog and column not in catalog[uid]:
            out.append(node["id"])
    return out


def same_spellings(proj, pair, pairs=SPELLING_PAIRS):
    """The links into `pair`'s second spelling are those into its first, with
    the columns a pair's third item renames (of this pair, or of a pair it
    reads) taken by the first spelling's names."""
    control, other = f"model.diff.{pair}_control", f"model.diff.{pair}_other"
    renames = {f"model.diff.{name}_other": (f"model.diff.{name}_control", spellings[2] if len(spellings) > 2 else {})
               for name, spellings in pairs.items()}

    def as_control(node):
        uid, column = node.rsplit(".", 1)
        if uid not in renames:
            return node
        uid, columns = renames[uid]
        return f"{uid}.{columns.get(column, column)}"

    expected, _, control_errors, _ = get_lineage(proj, [control], 0, 0)
    found, _, errors, _ = get_lineage(proj, [other], 0, 0)
    assert [e.to_dict() for e in control_errors] == [] and [e.to_dict() for e in errors] == []
    assert links_into(expected, control)
    found_as_control = {as_control(f"{other}.{column}").rsplit(".", 1)[1]:
                        {as_control(source): kinds for source, kinds in sources.items()}
                        for column, sources in links_into(found, other).items()}
    assert found_as_control == links_into(expected, control)
    assert invented_columns(found, proj) == []
    # Every column of the model is a node, named as the warehouse names it.
    assert {n["id"].rsplit(".", 1)[1] for n in found["nodes"] if n["id"].rsplit(".", 1)[0] == other} \
        == catalog_columns(proj)[other]


@pytest.mark.parametrize("pair", sorted(SPELLING_PAIRS))
def test_two_spellings_of_one_query_give_the_same_links_on_duckdb(duck, pair):
    same_spellings(duck, pair)


# The column a USING join joins on: a bare `*` gives it once, merged from both
# sides as the warehouse merges it; a star qualified by one side gives that
# side's own, and the other side's only joins.
USING_JOINED_ID = {"natural_join_control": {"seed.diff.orders.id": ["join_key", "transform"],
                                            "seed.diff.customers.id": ["join_key", "transform"]},
                   "using_star_left_other": {"seed.diff.orders.id": ["as_is", "join_key"],
                                             "seed.diff.customers.id": ["join_key"]},
                   "using_star_right_other": {"seed.diff.orders.id": ["join_key"],
                                              "seed.diff.customers.id": ["as_is", "join_key"]},
                   "using_star_both_other": {"seed.diff.orders.id": ["as_is", "join_key"],
                                             "seed.diff.customers.id": ["join_key"]}}


@pytest.mark.parametrize("model", sorted(USING_JOINED_ID))
def test_the_column_a_using_join_joins_on(duck, model):
    uid = f"model.diff.{model}"
    col, _, errors, _ = get_lineage(duck, [uid], 0, 0)
    assert [e.to_dict() for e in errors] == []
    assert links_into(col, uid)["id"] == USING_JOINED_ID[model]


def test_the_whole_answer_holds_each_spelling_as_its_own(duck):
    uids = [f"model.diff.{name}" for name in pair_models(SPELLING_PAIRS)]
    whole, _, errors, _ = get_lineage(duck, uids, 0, 0)
    assert [e.to_dict() for e in errors] == []
    for uid in uids:
        alone, _, _, _ = get_lineage(duck, [uid], 0, 0)
        assert links_into(whole, uid) == links_into(alone, uid)


@pytest.mark.parametrize("model", sorted(MISSING_COLUMN))
def test_a_column_the_relation_does_not_have_is_a_record_and_no_node(duck, model):
    uid = f"model.diff.{model}"
    col, _, errors, _ = get_lineage(duck, [uid], 0, 0)
    records = [e.to_dict() for e in errors]
    # One record for the model names the column and the relation, however
    # often the column is read; read as an output column alone, it is the
    # model's only record.
    named = [r for r in records if "'no_such_column'" in r["msg"] and "seed.diff.customers" in r["msg"]]
    assert len(named) == 1, records
    assert named[0]["node_id"] == uid and named[0]["type"] == "OptimizeError"
    if model != "missing_column_used":
        assert records == named
    assert invented_columns(col, duck) == []
    assert "seed.diff.customers.no_such_column" not in {n["id"] for n in col["nodes"]}
    # The columns next to it still link, and it links to nothing.
    found = links_into(col, uid)
    assert found["id"] == {"seed.diff.customers.id": ["as_is"]}
    assert found["name"] == {"seed.diff.customers.name": ["transform"]}
    assert "no_such_column" not in found and "next" not in found


@pytest.mark.parametrize("model", sorted(STILL_MISSING))
def test_a_name_that_is_neither_the_keyword_nor_a_row_is_still_a_record(duck, model):
    uid, name = f"model.diff.{model}", STILL_MISSING[model][1]
    col, _, errors, _ = get_lineage(duck, [uid], 0, 0)
    assert [(e.node_id, e.to_dict()["msg"].split(" that the catalog lists")[0]) for e in errors] == [
        (uid, f"Column '{name}' is not among the columns of seed.diff.customers")]
    assert invented_columns(col, duck) == []
    assert links_into(col, uid)["id"] == {"seed.diff.customers.id": ["as_is"]}


CUSTOMER_ROW = {f"seed.diff.customers.{c}": ["transform"] for c in ("id", "name", "region", "manager_id")}


# The value of a whole row is a transform of every column of its relation, and
# through a CTE of each of the CTE's output columns, traced on.
@pytest.mark.parametrize("warehouse", ["duck", "pg"])
@pytest.mark.parametrize("model,expected", [
    ("whole_row_json", {"j": CUSTOMER_ROW}),
    ("whole_row_beside_star", {"whole": CUSTOMER_ROW,
                               **{c: {f"seed.diff.customers.{c}": ["as_is"]} for c in ("id", "name", "region",
                                                                                       "manager_id")}}),
    ("whole_row_cte", {"h": {"seed.diff.orders.id": ["transform"], "seed.diff.orders.amount": ["transform"],
                             "seed.diff.orders.status": ["filter"]}}),
])
def test_a_whole_row_is_a_transform_of_every_column_of_its_relation(request, warehouse, model, expected):
    proj = request.getfixturevalue(warehouse)
    uid = f"model.diff.{model}_other"
    col, _, errors, _ = get_lineage(proj, [uid], 0, 0)
    assert [e.to_dict() for e in errors] == []
    assert links_into(col, uid) == expected


@pytest.mark.parametrize("model,what", [("natural_uncatalogued", "a NATURAL JOIN with it joins on"),
                                        ("column_list_uncatalogued", "the column list of its alias 'u'")])
def test_what_a_relation_missing_from_the_catalog_leaves_unknown_is_a_record(duck, model, what):
    uid = f"model.diff.{model}"
    col, _, errors, _ = get_lineage(duck, [uid], 0, 0)
    records = [e.to_dict() for e in errors]
    assert len(records) == 1 and records[0]["node_id"] == uid, records
    assert records[0]["msg"].startswith("The columns of model.diff.uncatalogued are unknown (it is not in the catalog)")
    assert what in records[0]["msg"]
    # The names of the column list are none of the relation's.
    assert not {"model.diff.uncatalogued.a", "model.diff.uncatalogued.b"} & {n["id"] for n in col["nodes"]}
    assert links_into(col, uid).get("amount", {}) == ({"seed.diff.orders.amount": ["as_is"]}
                                                      if model == "natural_uncatalogued" else {})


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


# Two spellings of one query on PostgreSQL, as for DuckDB; a third item, where
# given, maps a column of the second spelling to its name in the first.
PG_SPELLING_PAIRS = {
    "column_list": SPELLING_PAIRS["column_list"],
    "column_list_keys": SPELLING_PAIRS["column_list_keys"],
    **whole_row_pairs(lambda alias, *columns: f"row({', '.join(f'{alias}.{c}' for c in columns)})"),
    "natural_join": SPELLING_PAIRS["natural_join"],
    "natural_left_join": SPELLING_PAIRS["natural_left_join"],
    "series_comma": (
        f"select o.id, g.n from {ORDERS} as o cross join lateral generate_series(1, o.amount) as g(n)",
        f"select o.id, g.n from {ORDERS} as o, generate_series(1, o.amount) as g(n)"),
    "series_comma_unnamed": (
        f"select o.id, g from {ORDERS} as o cross join lateral generate_series(1, o.amount) as g",
        f"select o.id, g from {ORDERS} as o, generate_series(1, o.amount) as g"),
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
    **{pair: USING_STAR_PAIRS[pair] for pair in ("using_star_left", "using_star_right", "using_star_chain")},
    # The joined column of a quoted mixed-case name, through a qualified star.
    "using_star_case": (
        'select c.id, c."Amount", c.doubled, o.status from {{ ref(\'case_apart_control\') }} as c\n'
        "join {{ ref('orders') }} as o on c.id = o.id",
        "select c.*, o.status from {{ ref('case_apart_control') }} as c join {{ ref('orders') }} as o using (id)"),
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
    try:
        yield project(write_and_build(root, {**PG_CASES, **pair_models(PG_SPELLING_PAIRS)}), "postgres")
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


@pytest.mark.parametrize("pair", sorted(PG_SPELLING_PAIRS))
def test_two_spellings_of_one_query_give_the_same_links_on_postgres(pg, pair):
    same_spellings(pg, pair, PG_SPELLING_PAIRS)


# Validation with the SQL analyser reads the model as lineage does: neither
# ORDER BY ALL nor a whole row is a problem of a valid model.
@pytest.mark.parametrize("warehouse,pairs", [
    ("duck", ["order_by_all", "group_by_all_order_by_all", "whole_row_hash", "whole_row_cte"]),
    ("pg", ["whole_row_hash", "whole_row_derived"]),
])
def test_validation_with_the_analyser_accepts_order_by_all_and_a_whole_row(request, warehouse, pairs):
    proj = request.getfixturevalue(warehouse)
    uids = [f"model.diff.{pair}_{side}" for pair in pairs for side in ("control", "other")]
    result = get_validation_parallel(proj, uids, only_check_database=False)
    assert result["success"] is True
    assert result["stdout"] == [{"errors": [], "bytes_processed": None, "cost": None}] * len(uids)
