"""The column walk on analyst SQL that used to give wrong links: kinds of one
link spilling onto its siblings, kinds that must compose along a path through
CTEs, derived tables and rewritten subqueries (and filters that keep whole
links), set operations matched by name, a table alias
equal to an earlier CTE's name, an aggregate's FILTER, a recursive CTE, table
functions in FROM, GROUP BY ALL, and a cycle message that must not vary between
runs. One small project built by real dbt on DuckDB."""
import json
import os
import subprocess
import sys

import pytest

from support import QUIET_DBT_ENV, duckdb_profile, result_line, run_cli
from test_lineage import write_and_build
from test_lineage_differential import CASES as DIFFERENTIAL

from velloquin.cli.lineage.lineage import get_lineage
from velloquin.cli.project import DBTProject

MODELS = {
    # product_id only joins and groups; supply_cost is what cost transforms.
    "spill": "with a as (select product_id, sum(supply_cost) as cost from {{ ref('orders') }} group by product_id)\n"
             "select product_id, cost from a",
    "union_pos": "select id as key_id, name as label from {{ ref('customers') }}\n"
                 "union all select id, status from {{ ref('orders') }}",
    "union_cte": "with u as (select id as key_id, name as label from {{ ref('customers') }}\n"
                 "union all select id, status from {{ ref('orders') }})\nselect key_id, label from u",
    "union_sub": "select s.key_id, s.label from (select id as key_id, name as label from {{ ref('customers') }}\n"
                 "union all select id, status from {{ ref('orders') }}) as s",
    "intersect_pos": "select id as key_id from {{ ref('customers') }}\n"
                     "intersect select customer_id from {{ ref('orders') }}",
    "except_pos": "select id as key_id from {{ ref('customers') }}\nexcept select customer_id from {{ ref('orders') }}",
    "union_nested": "select id as k, name as v from {{ ref('customers') }}\n"
                    "union all (select id, status from {{ ref('orders') }}\n"
                    "union all select customer_id, status from {{ ref('orders') }})",
    # By name, the second branch's columns go where their names say.
    "union_by_name": "select id as k, name as v from {{ ref('customers') }}\n"
                     "union all by name select status as v, id as k from {{ ref('orders') }}",
    # The orders table is aliased like the CTE two places above.
    "alias_cte": "with a as (select customer_id, count(*) as n from {{ ref('orders') }} group by customer_id),\n"
                 "b as (select customer_id, max(n) as top from a group by customer_id),\n"
                 "c as (select a.customer_id, sum(a.amount) as amount from {{ ref('orders') }} as a "
                 "group by a.customer_id)\n"
                 "select b.customer_id, b.top, c.amount from b join c on b.customer_id = c.customer_id",
    "agg_filter": "select customer_id, count(*) filter (where status = 'paid') as paid, sum(amount) as total\n"
                  "from {{ ref('orders') }} group by customer_id",
    "recursive": "with recursive h as (\n"
                 "  select id, manager_id, name as path, 1 as lvl from {{ ref('customers') }} where manager_id is null\n"
                 "  union all\n"
                 "  select c.id, c.manager_id, h.path || '/' || c.name, h.lvl + 1\n"
                 "  from {{ ref('customers') }} as c join h on c.manager_id = h.id where h.lvl < 5)\n"
                 "select id, path, lvl from h",
    "unnest_from": "select o.id, t.x from {{ ref('orders') }} as o, unnest([o.amount, o.supply_cost]) as t(x)",
    "group_all": "select customer_id, status, sum(amount) as total from {{ ref('orders') }} group by all",
    "group_num": "select customer_id, status, sum(amount) as total from {{ ref('orders') }} group by 1, 2",
    # Analyst SQL whose keys reach the output through CTEs, derived tables and
    # the optimizer's rewrite of subqueries.
    **{name: DIFFERENTIAL[name] for name in ("agg_star", "paid_join", "cte_two_keys", "total_filtered",
                                              "corr_select", "corr_exists", "corr_in", "corr_case")},
    "window_filter": "select s.id, s.amount from (select id, amount,\n"
                     "row_number() over (partition by customer_id order by id desc) as rn from {{ ref('orders') }}) as s\n"
                     "where s.rn = 1",
    "star_replace": "select * replace (amount * 2 as amount) from {{ ref('orders') }}",
    "except_nested": "select id as k from {{ ref('customers') }}\n"
                     "union all (select customer_id from {{ ref('orders') }}\n"
                     "except select product_id from {{ ref('orders') }} where status = 'paid')",
    # Compiled after its first run, so with its incremental filter.
    "incr": "{{ config(materialized='incremental', unique_key='id') }}\n"
            "select id, customer_id, amount from {{ ref('orders') }}\n"
            "{% if is_incremental() %} where id > (select max(id) from {{ this }}) {% endif %}",
    # Two CTEs that read each other: never built, only compiled.
    "cte_cycle": "{{ config(tags=['broken']) }}\n"
                 "with a as (select b.w as w, b.x as x, max(b.y) as y, max(b.z) as z from b group by b.w, b.x),\n"
                 "b as (select a.w as w, a.x as x, max(a.y) as y, max(a.z) as z from a group by a.w, a.x)\n"
                 "select b.w, b.x, b.y, b.z, o.id, o.amount, o.status, o.product_id, o.supply_cost, o.customer_id\n"
                 "from b cross join {{ ref('orders') }} as o",
}

# Two spellings of one query: the one that came out right (first) and the one
# that did not. Both must give the same links, column for column; each pair
# becomes the models <pair>_control and <pair>_other.
ORDERS, CUSTOMERS = "{{ ref('orders') }}", "{{ ref('customers') }}"
PAID = f"select customer_id from {ORDERS} where status = 'paid'"
COSTLY = f"select product_id from {ORDERS} where supply_cost > 1"
# The customers whose id is in (or not in) a set operation of two queries of
# the orders, written inline or as a CTE.
SET_IN = {f"{op.replace(' ', '_')}{'_not' if negated else ''}": (
    f"with u as ({PAID}\n{op} {COSTLY})\nselect c.id, c.name from {CUSTOMERS} as c\n"
    f"where c.id {'not ' if negated else ''}in (select customer_id from u)",
    f"select c.id, c.name from {CUSTOMERS} as c\nwhere c.id {'not ' if negated else ''}in ({PAID}\n{op} {COSTLY})")
    for op in ("union", "union all", "intersect", "except") for negated in (False, True)}
# EXISTS over the branches, each correlated with the customer, against the
# same keys projected by a CTE.
SET_EXISTS = {f"exists_{op.replace(' ', '_')}{'_not' if negated else ''}": (
    f"with u as ({PAID}\n{op} {COSTLY})\nselect c.id, c.name from {CUSTOMERS} as c\n"
    f"where {'not ' if negated else ''}exists (select 1 from u where u.customer_id = c.id)",
    f"select c.id, c.name from {CUSTOMERS} as c\nwhere {'not ' if negated else ''}exists ("
    f"select 1 from {ORDERS} as o where o.customer_id = c.id and o.status = 'paid'\n"
    f"{op} select 1 from {ORDERS} as p where p.product_id = c.id and p.supply_cost > 1)")
    for op in ("union", "union all", "intersect") for negated in (False, True)}
SPELLINGS = {
    **{f"in_{name}": pair for name, pair in SET_IN.items()},
    **SET_EXISTS,
    # DISTINCT ON keeps the first row of each key in the ORDER BY: what
    # row_number() = 1 over the key keeps.
    "distinct_on": (
        f"select s.id, s.customer_id, s.amount from (select id, customer_id, amount,\n"
        f"row_number() over (partition by customer_id order by amount desc, id) as rn from {ORDERS}) as s\n"
        f"where s.rn = 1",
        f"select distinct on (customer_id) id, customer_id, amount from {ORDERS}\n"
        f"order by customer_id, amount desc, id"),
    # Its key and order written as output columns (and a position).
    "distinct_on_outputs": (
        f"select s.id, s.doubled, s.cid from (select id, amount * 2 as doubled, customer_id as cid,\n"
        f"row_number() over (partition by customer_id order by amount * 2 desc, id) as rn from {ORDERS}) as s\n"
        f"where s.rn = 1",
        f"select distinct on (cid) id, amount * 2 as doubled, customer_id as cid from {ORDERS}\n"
        f"order by cid, doubled desc, 1"),
    # DISTINCT groups by every column it returns.
    "distinct": (
        f"select customer_id, status from {ORDERS} group by customer_id, status",
        f"select distinct customer_id, status from {ORDERS}"),
    "distinct_cte": (
        f"with d as (select customer_id, status from {ORDERS} group by customer_id, status)\n"
        f"select customer_id, count(*) as kinds from d group by customer_id",
        f"with d as (select distinct customer_id, status from {ORDERS})\n"
        f"select customer_id, count(*) as kinds from d group by customer_id"),
    # DISTINCT changes nothing of what IN or EXISTS finds.
    "in_distinct": (
        f"select c.id, c.name from {CUSTOMERS} as c where c.id in ({PAID})",
        f"select c.id, c.name from {CUSTOMERS} as c where c.id in ({PAID.replace('select', 'select distinct')})"),
    "exists_distinct": (
        f"select c.id from {CUSTOMERS} as c where exists (select o.status from {ORDERS} as o\n"
        f"where o.customer_id = c.id and o.amount > 5)",
        f"select c.id from {CUSTOMERS} as c where exists (select distinct o.status from {ORDERS} as o\n"
        f"where o.customer_id = c.id and o.amount > 5)"),
    # A CTE is the user's whatever its name, also one named like the
    # optimizer's rewrite of subqueries, next to such a rewrite or not.
    "cte_named_u": (
        f"with per as (select customer_id, count(*) as n from {ORDERS} group by customer_id)\n"
        f"select c.id, per.n from {CUSTOMERS} as c join per on per.customer_id = c.id",
        f"with _u_1 as (select customer_id, count(*) as n from {ORDERS} group by customer_id)\n"
        f"select c.id, _u_1.n from {CUSTOMERS} as c join _u_1 on _u_1.customer_id = c.id"),
    "cte_named_u_beside_in": (
        f"with per as (select customer_id, count(*) as n from {ORDERS} group by customer_id)\n"
        f"select c.id, per.n from {CUSTOMERS} as c join per on per.customer_id = c.id\n"
        f"where c.id in ({PAID})",
        f"with _u_0 as (select customer_id, count(*) as n from {ORDERS} group by customer_id)\n"
        f"select c.id, _u_0.n from {CUSTOMERS} as c join _u_0 on _u_0.customer_id = c.id\n"
        f"where c.id in ({PAID})"),
    "alias_named_u": (
        f"select c.id, o.amount from {CUSTOMERS} as c join {ORDERS} as o on o.customer_id = c.id\n"
        f"where exists (select 1 from {ORDERS} as p where p.product_id = c.id)",
        f"select c.id, _u_0.amount from {CUSTOMERS} as c join {ORDERS} as _u_0 on _u_0.customer_id = c.id\n"
        f"where exists (select 1 from {ORDERS} as p where p.product_id = c.id)"),
}
for _pair, (_control, _other) in SPELLINGS.items():
    MODELS[f"{_pair}_control"], MODELS[f"{_pair}_other"] = _control, _other

PROJECT_YML = "name: walk\nprofile: walk\nconfig-version: 2\nversion: '1.0'\n"


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    root = tmp_path_factory.mktemp("walk") / "walk"
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "profiles.yml").write_text(duckdb_profile("walk"), encoding="utf-8")
    (root / "dbt_project.yml").write_text(PROJECT_YML, encoding="utf-8")
    (root / "seeds" / "orders.csv").write_text(
        "id,customer_id,amount,status,product_id,supply_cost\n1,7,10,paid,3,2\n2,7,20,placed,4,5\n", encoding="utf-8")
    (root / "seeds" / "customers.csv").write_text("id,name,region,manager_id\n7,Ann,north,\n8,Bob,south,7\n",
                                                  encoding="utf-8")
    return write_and_build(root, MODELS)


def project(root):
    return DBTProject(dbt_root_path=str(root), target_path=str(root / "target"), dialect="duckdb", version="1.9",
                      manifest_req=True, catalog_req=True)


def m(name, column=None):
    return f"model.walk.{name}" + (f".{column}" if column else "")


def into(col_graph, model):
    """The links into `model`'s columns: {(upstream, column): sorted kinds}."""
    prefix = m(model) + "."
    return {(link["source"].replace("seed.walk.", ""), link["target"][len(prefix):]): sorted(link["ntype"])
            for link in col_graph["links"] if link["target"].startswith(prefix)}


def columns_of(col_graph, model):
    prefix = m(model) + "."
    return {n["id"][len(prefix):] for n in col_graph["nodes"] if n["id"].startswith(prefix)}


def lineage_of(root, model, filters=()):
    col, table, errors, paths = get_lineage(project(root), [m(model)], 0, 0, list(filters))
    return col, [e.to_dict() for e in errors]


# Each set-operation branch feeds the output column at its position.
SET_OPERATIONS = {
    "union_pos": {("customers.id", "key_id"), ("customers.name", "label"), ("orders.id", "key_id"),
                  ("orders.status", "label")},
    "intersect_pos": {("customers.id", "key_id"), ("orders.customer_id", "key_id")},
    "union_nested": {("customers.id", "k"), ("customers.name", "v"), ("orders.id", "k"), ("orders.status", "v"),
                     ("orders.customer_id", "k")},
    "union_by_name": {("customers.id", "k"), ("customers.name", "v"), ("orders.id", "k"), ("orders.status", "v")},
}
SET_OPERATIONS["union_cte"] = SET_OPERATIONS["union_sub"] = SET_OPERATIONS["union_pos"]


@pytest.mark.parametrize("model", sorted(SET_OPERATIONS))
def test_set_operation_branches_map_by_position(walk, model):
    col, errors = lineage_of(walk, model)
    assert errors == []
    found = into(col, model)
    assert set(found) == SET_OPERATIONS[model]
    assert all(kinds == ["as_is"] for kinds in found.values())
    # No invented columns: the model's columns are those of the catalog.
    assert columns_of(col, model) == set(project(walk).catalog["nodes"][m(model)]["columns"])


# An EXISTS or an IN on the orders of a customer, paid ones only: the key and
# the status filter the customer's columns.
EXISTS_OR_IN = {("customers.id", "id"): ["as_is", "join_key"],
                ("customers.id", "name"): ["join_key"],
                ("customers.name", "name"): ["as_is"],
                ("orders.customer_id", "id"): ["filter", "join_key"],
                ("orders.customer_id", "name"): ["filter", "join_key"],
                ("orders.status", "id"): ["filter"],
                ("orders.status", "name"): ["filter"]}


@pytest.mark.parametrize("model,expected", [
    # Kinds of one link stay on it: product_id is passed on and grouped by, and
    # only supply_cost is transformed into cost; product_id passes no value
    # into cost through the CTE that groups by it.
    ("spill", {("orders.product_id", "product_id"): ["as_is", "group_by"],
               ("orders.product_id", "cost"): ["group_by"],
               ("orders.supply_cost", "cost"): ["transform"]}),
    # The FILTER condition filters its aggregate alone.
    ("agg_filter", {("orders.customer_id", "customer_id"): ["as_is", "group_by"],
                    ("orders.customer_id", "paid"): ["group_by"],
                    ("orders.customer_id", "total"): ["group_by"],
                    ("orders.status", "paid"): ["filter", "transform"],
                    ("orders.amount", "total"): ["transform"]}),
    # The alias a means the orders table in the CTE that declares it.
    ("alias_cte", {("orders.customer_id", "customer_id"): ["as_is", "group_by", "join_key"],
                   ("orders.customer_id", "top"): ["group_by", "join_key"],
                   ("orders.customer_id", "amount"): ["group_by", "join_key"],
                   ("orders.amount", "amount"): ["transform"]}),
    # REPLACE puts its expression in place of the column.
    ("star_replace", {("orders.amount", "amount"): ["transform"],
                      **{(f"orders.{c}", c): ["as_is"] for c in ("id", "customer_id", "status", "product_id",
                                                                   "supply_cost")}}),
    # The right side of EXCEPT only removes rows: its columns filter.
    ("except_pos", {("customers.id", "key_id"): ["as_is"], ("orders.customer_id", "key_id"): ["filter"]}),
    ("except_nested", {("customers.id", "k"): ["as_is"], ("orders.customer_id", "k"): ["as_is"],
                       ("orders.product_id", "k"): ["filter"], ("orders.status", "k"): ["filter"]}),
    ("unnest_from", {("orders.id", "id"): ["as_is"],
                     ("orders.amount", "x"): ["transform"],
                     ("orders.supply_cost", "x"): ["transform"]}),
    # Kinds compose along each path through a CTE: a grouping key passes no
    # value into the count of its group.
    ("agg_star", {("orders.customer_id", "customer_id"): ["as_is", "group_by"],
                  ("orders.customer_id", "row_count"): ["group_by"]}),
    # total comes from amount alone; status filters every column (through the
    # join on the CTE's key, too: it is no join key); customer_id is a key.
    ("paid_join", {("customers.id", "id"): ["as_is", "join_key"],
                   ("customers.id", "name"): ["join_key"],
                   ("customers.id", "total"): ["join_key"],
                   ("customers.name", "name"): ["as_is"],
                   ("orders.amount", "total"): ["transform"],
                   ("orders.status", "id"): ["filter"],
                   ("orders.status", "name"): ["filter"],
                   ("orders.status", "total"): ["filter"],
                   ("orders.customer_id", "id"): ["group_by", "join_key"],
                   ("orders.customer_id", "name"): ["group_by", "join_key"],
                   ("orders.customer_id", "total"): ["group_by", "join_key"]}),
    # One CTE on both sides of a join on different keys: both keys join.
    ("cte_two_keys", {("orders.id", "id"): ["as_is", "group_by"],
                      ("orders.amount", "amount"): ["as_is", "group_by"],
                      ("orders.amount", "id"): ["group_by"],
                      ("orders.id", "amount"): ["group_by"],
                      ("orders.customer_id", "id"): ["group_by", "join_key"],
                      ("orders.customer_id", "amount"): ["group_by", "join_key"],
                      ("orders.product_id", "id"): ["group_by", "join_key"],
                      ("orders.product_id", "amount"): ["group_by", "join_key"],
                      ("orders.status", "id"): ["filter"],
                      ("orders.status", "amount"): ["filter"]}),
    # A filter on an aggregate of a CTE: amount filters, it is no value.
    ("total_filtered", {("orders.customer_id", "customer_id"): ["as_is", "group_by"],
                        ("orders.amount", "customer_id"): ["filter"]}),
    # Correlated subqueries, which the optimizer turns into joins of a table
    # grouped by the correlation: nothing groups in the SQL, and the keys the
    # subquery is correlated on pass no value.
    ("corr_select", {("customers.id", "id"): ["as_is", "join_key"],
                     ("orders.customer_id", "id"): ["join_key"],
                     ("customers.id", "top"): ["join_key"],
                     ("orders.amount", "top"): ["transform"],
                     ("orders.customer_id", "top"): ["join_key"]}),
    ("corr_exists", EXISTS_OR_IN),
    ("corr_in", EXISTS_OR_IN),
    ("corr_case", {("customers.id", "id"): ["as_is", "join_key"],
                   ("orders.customer_id", "id"): ["join_key"],
                   ("customers.id", "kind"): ["join_key"],
                   ("orders.customer_id", "kind"): ["filter", "join_key"]}),
    # The window's columns filter the rows through rn; they are no value.
    ("window_filter", {("orders.id", "id"): ["as_is", "filter"],
                       ("orders.amount", "amount"): ["as_is"],
                       ("orders.customer_id", "id"): ["filter"],
                       ("orders.customer_id", "amount"): ["filter"],
                       ("orders.id", "amount"): ["filter"]}),
    # The incremental condition filters every column, on the source and on
    # the model's own rows alike.
    ("incr", {("orders.id", "id"): ["as_is", "filter"],
              ("orders.customer_id", "customer_id"): ["as_is"],
              ("orders.amount", "amount"): ["as_is"],
              ("orders.id", "customer_id"): ["filter"],
              ("orders.id", "amount"): ["filter"],
              ("model.walk.incr.id", "customer_id"): ["filter"],
              ("model.walk.incr.id", "amount"): ["filter"]}),
])
def test_links_of_each_construct(walk, model, expected):
    col, errors = lineage_of(walk, model)
    assert errors == []
    assert into(col, model) == expected


@pytest.mark.parametrize("value", ["as_is", "transform", "filter", "group_by", "join_key"])
def test_a_filter_keeps_the_links_of_the_whole_answer_that_hold_its_kind(walk, value):
    # "filter" stands for every condition: WHERE, HAVING and QUALIFY.
    wanted = {"filter", "having", "qualify"} if value == "filter" else {value}
    for model in ("spill", "agg_star", "paid_join", "corr_exists", "window_filter", "agg_filter"):
        every, _ = lineage_of(walk, model)
        filtered, errors = lineage_of(walk, model, [value])
        assert errors == []
        assert into(filtered, model) == {pair: kinds for pair, kinds in into(every, model).items()
                                         if wanted & set(kinds)}
        assert columns_of(filtered, model) == columns_of(every, model)


def test_group_by_all_groups_like_the_listed_columns(walk):
    listed, _ = lineage_of(walk, "group_num")
    every, errors = lineage_of(walk, "group_all")
    assert errors == []
    assert into(every, "group_all") == into(listed, "group_num")
    assert into(every, "group_all")[("orders.status", "total")] == ["group_by"]


def test_a_recursive_cte_has_its_lineage_and_no_cycle(walk):
    col, errors = lineage_of(walk, "recursive")
    assert errors == []
    found = into(col, "recursive")
    # The anchor and the recursive member both feed each column; the join and
    # the anchor's condition bear on every column, as keys: the recursion
    # passes no value of them into lvl.
    assert found[("customers.id", "id")] == ["as_is", "join_key"]
    assert found[("customers.name", "path")] == ["as_is", "transform"]
    assert found[("customers.manager_id", "lvl")] == ["filter", "join_key"]
    assert found[("customers.id", "lvl")] == ["join_key"]
    assert {column for _, column in found} == {"id", "path", "lvl"}


def test_a_cycle_between_ctes_is_still_a_record_with_the_same_text_in_every_run(walk, tmp_path):
    script = tmp_path / "cycle.py"
    script.write_text(
        "import json, sys\n"
        "from velloquin.cli.lineage.lineage import get_lineage\n"
        "from velloquin.cli.project import DBTProject\n"
        "root = sys.argv[1]\n"
        "proj = DBTProject(dbt_root_path=root, target_path=root + '/target', dialect='duckdb', version='1.9',\n"
        "                  manifest_req=True, catalog_req=True)\n"
        "col, table, errors, paths = get_lineage(proj, ['model.walk.cte_cycle'], 0, 0)\n"
        "print(json.dumps([e.to_dict()['msg'] for e in errors]))\n", encoding="utf-8")
    messages = set()
    for seed in ("1", "2", "3", "4", "5"):
        proc = subprocess.run([sys.executable, str(script), str(walk)], capture_output=True, text=True, timeout=300,
                              env={**os.environ, **QUIET_DBT_ENV, "PYTHONHASHSEED": seed})
        assert proc.returncode == 0, proc.stderr[-3000:]
        messages.add(proc.stdout.strip())
    assert len(messages) == 1
    (msgs,) = [json.loads(m_) for m_ in messages]
    assert len(msgs) == 1 and msgs[0].startswith("Cycle detected: [('a.")


def test_command_shows_each_links_own_kinds(walk):
    proc = run_cli("lineage", m("spill"), "--project-dir", walk, "--target-dir", walk / "target",
                   "--dialect", "duckdb", "--version", "1.9")
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = result_line(proc)
    assert result["success"] is True and result["stdout"]["errors"] == []
    found = into(result["stdout"]["lineage"], "spill")
    assert "transform" not in found[("orders.product_id", "cost")]
    # A filter does not break the chain through the CTE.
    proc = run_cli("lineage", m("spill"), "--project-dir", walk, "--target-dir", walk / "target",
                   "--dialect", "duckdb", "--version", "1.9", "--filter", "transform")
    assert into(result_line(proc)["stdout"]["lineage"], "spill") == {("orders.supply_cost", "cost"): ["transform"]}


def test_workers_give_the_one_process_result(walk, monkeypatch):
    from test_lineage_scale import in_process, in_workers, same
    ids = [m(name) for name in MODELS]
    expected = in_process(monkeypatch, project(walk), ids)
    assert [e["type"] for e in expected["errors"]] == ["CycleError"]
    same(in_workers(monkeypatch, project(walk), ids, workers=3), expected)


def invented(col_graph, proj):
    """The nodes of `col_graph` that name a column their relation does not
    have (by the catalog)."""
    catalog = {**proj.catalog["nodes"], **proj.catalog["sources"]}
    out = []
    for node in col_graph["nodes"]:
        uid, column = node["id"].rsplit(".", 1)
        if uid in catalog and column not in catalog[uid]["columns"]:
            out.append(node["id"])
    return out


@pytest.fixture(scope="module")
def whole_walk(walk):
    """The lineage of every model of the walk project in one request."""
    col, _, _, _ = get_lineage(project(walk), [m(name) for name in MODELS], 0, 0)
    return col


@pytest.mark.parametrize("pair", sorted(SPELLINGS))
def test_two_spellings_of_one_query_give_the_same_links(walk, whole_walk, pair):
    control, other = f"{pair}_control", f"{pair}_other"
    expected, control_errors = lineage_of(walk, control)
    found, errors = lineage_of(walk, other)
    assert control_errors == [] and errors == []
    assert into(expected, control)
    assert into(found, other) == into(expected, control)
    assert invented(found, project(walk)) == []
    assert columns_of(found, other) == columns_of(expected, control)
    # The whole project's answer holds each model's own.
    assert into(whole_walk, other) == into(found, other)
    assert into(whole_walk, control) == into(expected, control)
