"""Ordinary analyst SQL, one idiom per row, on DuckDB and on PostgreSQL: dbt
builds every model first (so each is SQL the warehouse runs), then the lineage
of each model has no record, names no column its relation lacks, links every
column the catalog lists, and, where a plainer spelling of the same query
exists, gives the links of that spelling. Each warehouse builds one project
holding every row's models."""
import uuid

import pytest

from support import duckdb_profile, postgres_profile, postgres_sql
from test_lineage import write_and_build
from test_lineage_differential import build, catalog_columns, invented_columns, links_into

from velloquin.cli.lineage.lineage import get_lineage
from velloquin.cli.project import DBTProject

SEEDS = {
    "orders": "order_id,customer_id,amount,status,ordered_at\n"
              "1,7,10,paid,2024-01-01\n2,7,20,placed,2024-01-02\n3,8,5,paid,2024-01-03\n",
    "customers": "customer_id,name,region,manager_id\n7,Ann,north,\n8,Bob,south,7\n",
    "refunds": "order_id,refund_amount,reason\n1,4,damaged\n3,5,late\n",
    "accounts": "AccountId,Owner Name,balance\n1,Ann,10\n2,Bob,20\n",
}

ORDERS, CUSTOMERS, REFUNDS = "{{ ref('orders') }}", "{{ ref('customers') }}", "{{ ref('refunds') }}"
STRUCTS = "{{ ref('struct_fields') }}"
BOTH, DUCKDB, POSTGRES = ("duckdb", "postgres"), ("duckdb",), ("postgres",)
# The whole row of the customers' alias b, spelt out column by column: as
# DuckDB's struct, as PostgreSQL's row, and as PostgreSQL's JSON object.
CUSTOMER_COLUMNS = ("customer_id", "name", "region", "manager_id")
B_STRUCT = "{" + ", ".join(f"'{c}': b.{c}" for c in CUSTOMER_COLUMNS) + "}"
B_ROW = "row(" + ", ".join(f"b.{c}" for c in CUSTOMER_COLUMNS) + ")"
B_JSON = "json_build_object(" + ", ".join(f"'{c}', b.{c}" for c in CUSTOMER_COLUMNS) + ")"


# (name, warehouses, the idiom, its plainer spelling or None, {column of the
# idiom: its name in the plainer spelling}). A spelling that differs between
# the warehouses is a map from the warehouse to its SQL. Every output column
# reads some upstream column, so each must have a link.
IDIOMS = [
    # ALL is DuckDB's keyword for every output column, not a column.
    ("order_by_all", DUCKDB,
     f"select order_id, status from {ORDERS} order by all",
     f"select order_id, status from {ORDERS} order by order_id, status", {}),
    ("group_by_all_order_by_all", DUCKDB,
     f"select customer_id, sum(amount) as total from {ORDERS} group by all order by all desc nulls last",
     f"select customer_id, sum(amount) as total from {ORDERS} group by customer_id\n"
     f"order by customer_id desc nulls last, total desc nulls last", {}),
    ("group_by_all", DUCKDB,
     f"select customer_id, status, sum(amount) as total from {ORDERS} group by all",
     f"select customer_id, status, sum(amount) as total from {ORDERS} group by customer_id, status", {}),
    ("positional_group_order", BOTH,
     f"select customer_id, status, sum(amount) as total from {ORDERS} group by 1, 2 order by 3 desc",
     f"select customer_id, status, sum(amount) as total from {ORDERS} group by customer_id, status\n"
     f"order by sum(amount) desc", {}),
    # DuckDB reads an output alias wherever the expression could stand.
    ("alias_in_where", DUCKDB,
     f"select order_id, amount * 2 as doubled from {ORDERS} where doubled > 15",
     f"select order_id, amount * 2 as doubled from {ORDERS} where amount * 2 > 15", {}),
    ("alias_in_having", DUCKDB,
     f"select customer_id, sum(amount) as total from {ORDERS} group by customer_id having total > 10",
     f"select customer_id, sum(amount) as total from {ORDERS} group by customer_id having sum(amount) > 10", {}),
    ("alias_in_qualify", DUCKDB,
     f"select order_id, customer_id, row_number() over (partition by customer_id order by ordered_at desc) as rn\n"
     f"from {ORDERS} qualify rn = 1",
     f"select order_id, customer_id, row_number() over (partition by customer_id order by ordered_at desc) as rn\n"
     f"from {ORDERS} qualify row_number() over (partition by customer_id order by ordered_at desc) = 1", {}),
    ("alias_in_later_item", DUCKDB,
     f"select order_id, amount * 2 as doubled, doubled + 1 as next from {ORDERS}",
     f"select order_id, amount * 2 as doubled, amount * 2 + 1 as next from {ORDERS}", {}),
    # A struct, its fields and its star: a field is a transform of the struct.
    ("struct_fields", DUCKDB,
     f"select order_id, {{'nm': status, 'amt': amount * 2}} as info from {ORDERS}",
     f"select order_id, struct_pack(nm := status, amt := amount * 2) as info from {ORDERS}", {}),
    ("struct_field_access", DUCKDB,
     f"select order_id, info.nm as nm, info.amt as amt from {STRUCTS}",
     f"select order_id, struct_extract(info, 'nm') as nm, struct_extract(info, 'amt') as amt from {STRUCTS}", {}),
    ("struct_star", DUCKDB,
     f"select order_id, info.* from {STRUCTS}",
     f"select order_id, info.nm as nm, info.amt as amt from {STRUCTS}", {}),
    ("struct_star_in_cte", DUCKDB,
     f"with s as (select order_id, {{'nm': status, 'amt': amount * 2}} as info from {ORDERS})\n"
     f"select order_id, info.* from s",
     f"with s as (select order_id, {{'nm': status, 'amt': amount * 2}} as info from {ORDERS})\n"
     f"select order_id, info.nm as nm, info.amt as amt from s", {}),
    ("struct_star_in_subquery", DUCKDB,
     f"select order_id, info.* from (select order_id, {{'nm': status, 'amt': amount * 2}} as info\n"
     f"from {ORDERS}) as s",
     f"select order_id, info.nm as nm, info.amt as amt from (select order_id,\n"
     f"{{'nm': status, 'amt': amount * 2}} as info from {ORDERS}) as s", {}),
    ("star_exclude", DUCKDB,
     f"select * exclude (status, ordered_at) from {ORDERS}",
     f"select order_id, customer_id, amount from {ORDERS}", {}),
    ("star_replace", DUCKDB,
     f"select * replace (amount * 2 as amount) from {ORDERS}",
     f"select order_id, customer_id, amount * 2 as amount, status, ordered_at from {ORDERS}", {}),
    ("star_rename", DUCKDB,
     f"select * rename (amount as amt) from {ORDERS}",
     f"select order_id, customer_id, amount as amt, status, ordered_at from {ORDERS}", {}),
    # A bare star over USING has the merged column once; r.* is r's own
    # columns, the other side's key only joins.
    ("using_bare_star", BOTH,
     f"select * from {REFUNDS} as r join {ORDERS} as o using (order_id)",
     f"select coalesce(r.order_id, o.order_id) as order_id, r.refund_amount, r.reason, o.customer_id, o.amount,\n"
     f"o.status, o.ordered_at from {REFUNDS} as r join {ORDERS} as o on r.order_id = o.order_id", {}),
    ("using_qualified_star", BOTH,
     f"select r.*, o.status from {REFUNDS} as r join {ORDERS} as o using (order_id)",
     f"select r.*, o.status from {REFUNDS} as r join {ORDERS} as o on r.order_id = o.order_id", {}),
    ("unnest_in_from", BOTH,
     f"select o.order_id, t.x from {ORDERS} as o, unnest(array[o.amount, o.amount * 2]) as t(x)",
     f"select order_id, unnest(array[amount, amount * 2]) as x from {ORDERS}", {}),
    ("generate_series_in_from", BOTH,
     f"select o.order_id, g.n from {ORDERS} as o, generate_series(1, o.amount) as g(n)",
     {"duckdb": f"select order_id, unnest(generate_series(1, amount)) as n from {ORDERS}",
      "postgres": f"select order_id, generate_series(1, amount) as n from {ORDERS}"}, {}),
    ("named_window", BOTH,
     f"select order_id, sum(amount) over w as running, rank() over w as place from {ORDERS}\n"
     f"window w as (partition by customer_id order by ordered_at)",
     f"select order_id, sum(amount) over (partition by customer_id order by ordered_at) as running,\n"
     f"rank() over (partition by customer_id order by ordered_at) as place from {ORDERS}", {}),
    # The FILTER condition filters its aggregate, which a CASE inside the
    # aggregate does not: no other spelling has these kinds.
    ("aggregate_filter", BOTH,
     f"select customer_id, sum(amount) filter (where status = 'paid') as paid from {ORDERS} group by customer_id",
     None, {}),
    # The value of a table alias is its whole row: a transform of every column.
    ("whole_row_json", BOTH,
     f"select row_to_json(b) as j from {CUSTOMERS} as b",
     {"duckdb": f"select to_json({B_STRUCT}) as j from {CUSTOMERS} as b",
      "postgres": f"select {B_JSON} as j from {CUSTOMERS} as b"}, {}),
    ("whole_row_hash", BOTH,
     f"select customer_id, md5(b::text) as row_hash from {CUSTOMERS} as b",
     {"duckdb": f"select customer_id, md5({B_STRUCT}::text) as row_hash from {CUSTOMERS} as b",
      "postgres": f"select customer_id, md5({B_ROW}::text) as row_hash from {CUSTOMERS} as b"}, {}),
    # PostgreSQL keeps no column of an anonymous row type: its whole row
    # spelt out is the row's text.
    ("whole_row_beside_star", BOTH,
     f"select b.*, b as whole from {CUSTOMERS} as b",
     {"duckdb": f"select b.*, {B_STRUCT} as whole from {CUSTOMERS} as b",
      "postgres": f"select b.*, {B_ROW}::text as whole from {CUSTOMERS} as b"}, {}),
    ("values_column_list", BOTH,
     f"select o.order_id, v.label from {ORDERS} as o\n"
     f"join (values ('paid', 'Paid'), ('placed', 'Placed')) as v(code, label) on o.status = v.code",
     f"with v as (select 'paid' as code, 'Paid' as label union all select 'placed', 'Placed')\n"
     f"select o.order_id, v.label from {ORDERS} as o join v on o.status = v.code", {}),
    ("recursive_cte", BOTH,
     f"with recursive h as (\n"
     f"  select customer_id, manager_id, name as path, 1 as lvl from {CUSTOMERS} where manager_id is null\n"
     f"  union all\n"
     f"  select c.customer_id, c.manager_id, h.path || '/' || c.name, h.lvl + 1\n"
     f"  from {CUSTOMERS} as c join h on c.manager_id = h.customer_id where h.lvl < 5)\n"
     f"select customer_id, path, lvl from h", None, {}),
    # A pivoted value's column is the aggregate over the rows of that value.
    ("pivot", DUCKDB,
     f"pivot {ORDERS} on status in ('paid', 'placed') using sum(amount) group by customer_id",
     f"select customer_id, sum(amount) filter (where status = 'paid') as paid,\n"
     f"sum(amount) filter (where status = 'placed') as placed from {ORDERS} group by customer_id", {}),
    # Without an IN list the values come from the data (DuckDB builds that
    # only as a table), and the model's columns in the catalog name them.
    ("pivot_without_in", DUCKDB,
     "{{ config(materialized='table') }}\n"
     f"pivot {ORDERS} on status using sum(amount) group by customer_id",
     f"select customer_id, sum(amount) filter (where status = 'paid') as paid,\n"
     f"sum(amount) filter (where status = 'placed') as placed from {ORDERS} group by customer_id", {}),
    # Without GROUP BY the groups are the columns it neither pivots nor aggregates.
    ("pivot_without_group_by", DUCKDB,
     f"pivot {ORDERS} on status in ('paid', 'placed') using sum(amount)",
     f"select order_id, customer_id, ordered_at, sum(amount) filter (where status = 'paid') as paid,\n"
     f"sum(amount) filter (where status = 'placed') as placed from {ORDERS}\n"
     f"group by order_id, customer_id, ordered_at", {}),
    ("pivot_in_from", DUCKDB,
     f"select * from {ORDERS} pivot (sum(amount) for status in ('paid' as p, 'placed'))",
     f"select order_id, customer_id, ordered_at, sum(amount) filter (where status = 'paid') as p,\n"
     f"sum(amount) filter (where status = 'placed') as placed from {ORDERS}\n"
     f"group by order_id, customer_id, ordered_at", {}),
    # Several aggregates: each value's column per aggregate, named by its
    # alias or, without one, by its text.
    ("pivot_aggregates", DUCKDB,
     f"pivot {ORDERS} on status in ('paid', 'placed') using sum(amount) as total, count(*), max(ordered_at)\n"
     f"group by customer_id",
     f"select customer_id, sum(amount) filter (where status = 'paid') as paid_total,\n"
     f"count(*) filter (where status = 'paid') as \"paid_count_star()\",\n"
     f"max(ordered_at) filter (where status = 'paid') as \"paid_max(ordered_at)\",\n"
     f"sum(amount) filter (where status = 'placed') as placed_total,\n"
     f"count(*) filter (where status = 'placed') as \"placed_count_star()\",\n"
     f"max(ordered_at) filter (where status = 'placed') as \"placed_max(ordered_at)\"\n"
     f"from {ORDERS} group by customer_id", {}),
    # The pivot's columns read by name further on.
    ("pivot_in_cte", DUCKDB,
     f"with p as (pivot {ORDERS} on status in ('paid', 'placed'), customer_id in (7, 8) using sum(amount)\n"
     f"group by order_id)\nselect order_id, paid_7 + placed_8 as mixed from p",
     f"with p as (select order_id, sum(amount) filter (where status = 'paid' and customer_id = 7) as paid_7,\n"
     f"sum(amount) filter (where status = 'placed' and customer_id = 8) as placed_8 from {ORDERS}\n"
     f"group by order_id)\nselect order_id, paid_7 + placed_8 as mixed from p", {}),
    ("correlated_exists", BOTH,
     f"select c.customer_id, c.name from {CUSTOMERS} as c\n"
     f"where exists (select 1 from {ORDERS} as o where o.customer_id = c.customer_id and o.status = 'paid')",
     f"select c.customer_id, c.name from {CUSTOMERS} as c\n"
     f"where c.customer_id in (select o.customer_id from {ORDERS} as o where o.status = 'paid')", {}),
    ("quoted_mixed_case", BOTH,
     'select "AccountId", "Owner Name" as "Owner", balance * 2 as "Doubled" from {{ ref(\'accounts\') }}',
     'select "AccountId" as account_id, "Owner Name" as owner, balance * 2 as doubled from {{ ref(\'accounts\') }}',
     {"AccountId": "account_id", "Owner": "owner", "Doubled": "doubled"}),
]


def for_warehouse(spelling, warehouse):
    return spelling[warehouse] if isinstance(spelling, dict) else spelling


def models_of(warehouse):
    """Every row's models for `warehouse`: each idiom, and its plainer
    spelling as <name>_plain."""
    models = {}
    for name, warehouses, sql, plain, _ in IDIOMS:
        if warehouse in warehouses:
            models[name] = for_warehouse(sql, warehouse)
            if plain is not None:
                models[f"{name}_plain"] = for_warehouse(plain, warehouse)
    return models


def loaded(root, warehouse):
    return DBTProject(dbt_root_path=str(root), target_path=str(root / "target"), dialect=warehouse, version="1.9",
                      manifest_req=True, catalog_req=True)


@pytest.fixture(scope="module")
def duckdb_project(tmp_path_factory):
    root = build(tmp_path_factory.mktemp("idioms") / "idioms", duckdb_profile("idioms"), "idioms", SEEDS)
    return loaded(write_and_build(root, models_of("duckdb")), "duckdb")


@pytest.fixture(scope="module")
def postgres_project(tmp_path_factory):
    schema = f"vq_idioms_{uuid.uuid4().hex[:8]}"
    root = build(tmp_path_factory.mktemp("idioms_pg") / "idioms", postgres_profile("idioms", schema), "idioms",
                 SEEDS)
    try:
        yield loaded(write_and_build(root, models_of("postgres")), "postgres")
    finally:
        postgres_sql(f'drop schema if exists "{schema}" cascade')


def lineage(proj, name):
    """The links into model `name` ({column: {upstream: kinds}}), its column
    nodes, the nodes naming a column their relation lacks, and its records."""
    uid = f"model.idioms.{name}"
    col, _, errors, _ = get_lineage(proj, [uid], 0, 0)
    columns = {n["id"].rsplit(".", 1)[1] for n in col["nodes"] if n["id"].rsplit(".", 1)[0] == uid}
    return links_into(col, uid), columns, invented_columns(col, proj), [e.to_dict() for e in errors]


@pytest.mark.parametrize("warehouse,name,has_plain,renames", [
    pytest.param(warehouse, name, plain is not None, renames, id=f"{warehouse}-{name}")
    for name, warehouses, _, plain, renames in IDIOMS for warehouse in warehouses])
def test_an_ordinary_idiom_has_no_record_and_the_links_of_its_plainer_spelling(request, warehouse, name, has_plain,
                                                                                renames):
    proj = request.getfixturevalue(f"{warehouse}_project")
    links, columns, invented, records = lineage(proj, name)
    assert records == []
    assert invented == []
    # Every column the warehouse made is a node, and each reads something.
    assert columns == catalog_columns(proj)[f"model.idioms.{name}"]
    assert {c for c in columns if not links.get(c)} == set()
    if has_plain:
        expected, _, _, plain_records = lineage(proj, f"{name}_plain")
        assert plain_records == []
        # The plainer spelling names some columns otherwise; a name folds to
        # lower case where the warehouse folds it.
        folds = warehouse != "postgres"
        renamed = {(k.lower() if folds else k): v for k, v in renames.items()}
        assert {renamed.get(c, c): sources for c, sources in links.items()} == expected
