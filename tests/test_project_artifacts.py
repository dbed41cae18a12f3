"""DBTProject over artifacts written by the tests themselves: manifest and catalog
mounting, run results, the model graph, node selection, relation names and the
compiled-SQL lookup. A subclass records the dbt runs the project would start, so
that what is and is not run can be seen; real dbt runs are in test_project_dbt."""
import json
import os

import pytest

from support import make_project

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.lib.errors import VelloquinErrorType
from velloquin.cli.project import DBTProject


class RecordingProject(DBTProject):
    """Records dbt runs instead of starting dbt; a parse writes `next_manifest`."""

    def __init__(self, **kwargs):
        self.runs = []
        self.next_manifest = {"nodes": {}, "parent_map": {}}
        super().__init__(**kwargs)

    def dbt_parse(self):
        self.runs.append(["parse"])
        write_json(self.manifest_path, self.next_manifest)
        return "", "", True

    def run_dbt_command(self, command, cli_args=None, write_json=False, dbt_cache=False, use_manifest_obj=False,
                        defer=False, force_terminal=False):
        self.runs.append({"command": list(command), "write_json": write_json, "dbt_cache": dbt_cache,
                          "defer": defer})
        return "out", "", True


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


@pytest.fixture
def root(tmp_path, clean_dbt_env):
    return make_project(tmp_path / "shop")


def make(root, manifest=None, dialect=DBTDialect.DUCKDB, **kwargs):
    if manifest is not None:
        write_json(str(root / "target" / "manifest.json"), manifest)
    return RecordingProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_9, **kwargs)


# ---------------------------------------------------------------------------
# Mounting the manifest and the catalog


@pytest.mark.parametrize(
    "file_present, held, call, runs, loaded",
    [
        (True, False, {}, 0, "file"),
        (False, False, {}, 1, "parsed"),
        (True, True, {}, 0, "held"),
        (True, True, {"force_read": True}, 0, "file"),
        (True, True, {"force_run": True}, 1, "parsed"),
        (True, False, {"read": False}, 0, None),
        (True, True, {"read": False, "force_run": True}, 1, None),
        (True, True, {"read": False, "force_read": True}, 0, None),
        (True, True, {"read": False}, 0, "held"),
        (False, True, {"force_read": True}, 1, "parsed"),
    ],
)
def test_mount_manifest(root, file_present, held, call, runs, loaded):
    p = make(root, {"nodes": {"file": {}}} if file_present else None)
    p.next_manifest = {"nodes": {"parsed": {}}}
    if held:
        p.manifest = {"nodes": {"held": {}}}
    p.mount_manifest(**call)
    assert len(p.runs) == runs
    if loaded is None:
        assert not hasattr(p, "manifest")
    else:
        assert list(p.manifest["nodes"]) == [loaded]


def test_mount_manifest_load_errors_keep_held_value(root):
    p = make(root, {"nodes": {}})
    p.manifest = held = {"nodes": {"held": {}}}
    with open(p.manifest_path, "w", encoding="utf-8") as f:
        f.write("{not json")
    with pytest.raises(Exception):
        p.mount_manifest(force_read=True)
    assert p.manifest is held
    os.remove(p.manifest_path)
    p.next_manifest = None  # the "parse" leaves no file behind

    def no_file_parse():
        p.runs.append(["parse"])
        return "", "boom", False

    p.dbt_parse = no_file_parse
    with pytest.raises(FileNotFoundError):
        p.mount_manifest(force_run=True)
    assert p.manifest is held


def test_mount_catalog_runs_docs_generate_positionally_forced(root):
    p = make(root)
    write_json(p.catalog_path, {"nodes": {"a": 1}})
    p.mount_catalog()
    assert p.runs == [] and p.catalog == {"nodes": {"a": 1}}
    p.mount_catalog(True, True)  # the second positional flag is force_run
    assert p.runs == [{"command": ["docs", "generate", "--no-compile"], "write_json": True, "dbt_cache": True,
                       "defer": False}]
    p.runs.clear()
    p.dbt_docs_generate(compile=True)
    assert p.runs[0]["command"] == ["docs", "generate"]


def test_catalog_from_constructor_and_save(root):
    p0 = make(root, {"nodes": {"m": {}}})
    write_json(p0.catalog_path, {"nodes": {"model.shop.a": {"columns": {}}}})
    p = make(root, manifest_req=True, catalog_req=True)
    assert p.runs == [] and list(p.manifest["nodes"]) == ["m"]
    p.catalog["nodes"]["model.shop.a"]["columns"]["id"] = {"type": "INTEGER", "name": "é"}
    p.save_catalog()
    with open(p.catalog_path, encoding="utf-8") as f:
        text = f.read()
    assert text == '{"nodes":{"model.shop.a":{"columns":{"id":{"type":"INTEGER","name":"é"}}}}}'
    assert p.runs == []


def test_run_results(root, tmp_path):
    p = make(root)
    os.makedirs(p.target_path)
    assert not hasattr(p, "run_results")
    assert p.get_run_results() is None and hasattr(p, "run_results") and p.run_results is None
    prior = tmp_path / "prior"
    write_json(str(prior / "run_results.json"), {"results": [{"unique_id": "model.shop.a", "status": "success"}]})
    p.dump_run_results_from_dir(str(prior))
    assert p.run_results == {"results": [{"unique_id": "model.shop.a", "status": "success"}]}
    with open(p.run_results_path, encoding="utf-8") as f:
        assert f.read() == '{"results":[{"unique_id":"model.shop.a","status":"success"}]}'
    assert p.get_run_results() == p.run_results
    with pytest.raises(FileNotFoundError):
        p.dump_run_results_from_dir(str(tmp_path / "nothing"))


# ---------------------------------------------------------------------------
# Model graph


@pytest.mark.parametrize(
    "parent_map, include_sources, nodes, edges",
    [
        ({}, False, [], set()),
        ({"model.s.a": ["source.s.raw.t", "seed.s.c"]}, False, ["model.s.a"], set()),
        ({"model.s.a": ["source.s.raw.t", "seed.s.c"]}, True, ["model.s.a", "source.s.raw.t", "seed.s.c"],
         {("model.s.a", "source.s.raw.t"), ("model.s.a", "seed.s.c")}),
        ({"model.s.b": ["model.s.a"], "test.s.t1": ["model.s.b"], "model.s.a": []}, False,
         ["model.s.b", "model.s.a"], {("model.s.b", "model.s.a")}),
        # Chains through one or two dropped nodes keep one direct edge.
        ({"model.s.a": ["x.s.one"], "x.s.one": ["model.s.b"]}, False, ["model.s.a", "model.s.b"],
         {("model.s.a", "model.s.b")}),
        ({"model.s.a": ["x.s.one"], "x.s.one": ["x.s.two"], "x.s.two": ["model.s.b"]}, False,
         ["model.s.a", "model.s.b"], {("model.s.a", "model.s.b")}),
        # A dropped node between a model and itself adds no self-loop.
        ({"model.s.a": ["x.s.one"], "x.s.one": ["model.s.a"]}, False, ["model.s.a"], set()),
        ({"analysis.s.an": ["snapshot.s.sn"], "snapshot.s.sn": ["seed.s.c"], "exposure.s.e": ["analysis.s.an"]},
         False, ["analysis.s.an", "snapshot.s.sn"], {("analysis.s.an", "snapshot.s.sn")}),
        # Sources and seeds are dropped like any other kind without include_sources, keeping paths.
        ({"model.s.b": ["seed.s.c"], "seed.s.c": ["model.s.a"]}, False, ["model.s.b", "model.s.a"],
         {("model.s.b", "model.s.a")}),
    ],
)
def test_build_model_graph(root, parent_map, include_sources, nodes, edges):
    p = make(root, {"nodes": {}, "parent_map": parent_map})
    assert not hasattr(p, "model_graph")
    p.build_model_graph(include_sources=include_sources)
    assert list(p.model_graph.nodes) == nodes
    assert set(p.model_graph.edges) == edges
    assert all(not d for _, d in p.model_graph.nodes(data=True))
    assert all(not d for _, _, d in p.model_graph.edges(data=True))


def test_model_graph_is_built_once_unless_rebuilt(root):
    p = make(root, {"nodes": {}, "parent_map": {"model.s.a": ["seed.s.c"]}})
    p.build_model_graph()
    first = p.model_graph
    p.build_model_graph(include_sources=True)
    assert p.model_graph is first and list(first.nodes) == ["model.s.a"]
    p.build_model_graph(include_sources=True, rebuild=True)
    assert list(p.model_graph.nodes) == ["model.s.a", "seed.s.c"]


def test_model_graph_without_parent_map_fails_and_keeps_state(root):
    p = make(root, {"nodes": {}})
    with pytest.raises(KeyError):
        p.build_model_graph()
    assert not hasattr(p, "model_graph")


# ---------------------------------------------------------------------------
# Node selection and compile argument lists

CHAIN = {
    "nodes": {f"model.s.{n}": {} for n in "abcde"} | {"seed.s.raw": {}, "test.s.t": {}},
    "parent_map": {"model.s.a": ["seed.s.raw"], "model.s.b": ["model.s.a"], "model.s.c": ["model.s.b"],
                   "model.s.d": ["model.s.c"], "model.s.e": ["model.s.d"], "seed.s.raw": [],
                   "test.s.t": ["model.s.c"]},
}


@pytest.mark.parametrize(
    "ids, up, down, expected",
    [
        (["model.s.c", "model.s.d"], 0, 0, {"model.s.c", "model.s.d"}),
        (["model.s.c", "model.s.d"], 1, 0, {"model.s.b", "model.s.c", "model.s.d"}),
        (["model.s.b", "model.s.c"], 0, 2, {"model.s.b", "model.s.c", "model.s.d", "model.s.e"}),
        (["model.s.b", "model.s.c"], None, 1, {"model.s.a", "model.s.b", "model.s.c", "model.s.d"}),
        (["seed.s.raw", "model.s.e"], 0, 0, {"model.s.e"}),
    ],
)
def test_ancestors_and_descendants(root, ids, up, down, expected):
    p = make(root, CHAIN)
    selected = p.get_node_list(ids, up, down)
    assert sorted(selected) == sorted(expected) and len(selected) == len(set(selected))


def test_node_list_special_cases(root):
    p = make(root, CHAIN)
    with pytest.raises(AttributeError):
        p.get_node_list([], 0, 0)  # the whole list needs a held manifest
    p.mount_manifest()
    assert p.get_node_list(None, 0, 0) == list(CHAIN["nodes"])
    one = ["model.s.c"]
    assert p.get_node_list(one, 3, 3) is one
    assert not hasattr(p, "model_graph")
    with pytest.raises(Exception):
        p.get_node_list(["model.s.c", "model.s.missing"], 1, 0)


@pytest.mark.parametrize(
    "args, kwargs, command",
    [
        ((["model.s.c"],), {}, ["compile", "-f", "-s", "c"]),
        ((["model.s.c"],), {"predecessor_depth": 2}, ["compile", "-f", "-s", "c"]),
        # Each selected as exactly that node: a test by its name among tests (not by
        # its hash), a source by its source selector (not a seed of its table's name).
        ((["test.s.not_null_c_id.1a2b3c"],), {}, ["compile", "-f", "-s", "resource_type:test,not_null_c_id"]),
        ((["test.s.t"],), {}, ["compile", "-f", "-s", "resource_type:test,t"]),
        ((["source.s.raw.raw"],), {}, ["compile", "-f", "-s", "source:s.raw.raw"]),
        # Several that the model graph does not hold: dbt gets them as asked, not an empty selection.
        ((["source.s.raw.raw", "seed.s.raw"],), {}, ["compile", "-f", "-s", "source:s.raw.raw", "raw"]),
        (([],), {"prevent_recursion": False}, ["compile"]),
        ((None,), {}, ["compile", "-f"]),
    ],
)
def test_compile_command(root, args, kwargs, command):
    p = make(root, CHAIN)
    assert p.dbt_compile(*args, **kwargs) == ("out", "", True)
    assert p.runs == [{"command": command, "write_json": True, "dbt_cache": False, "defer": False}]
    assert hasattr(p, "model_graph") == (len(args[0] or ()) > 1)


def test_compile_of_several_nodes_and_manifest_update(root):
    p = make(root, CHAIN)
    p.dbt_compile(["model.s.c", "model.s.d"], predecessor_depth=1, dbt_cache=True, defer=True, write_json=False,
                  update_manifest=True)
    run = p.runs[0]
    assert run["command"][:3] == ["compile", "-f", "-s"] and sorted(run["command"][3:]) == ["b", "c", "d"]
    assert (run["write_json"], run["dbt_cache"], run["defer"]) == (False, True, True)
    assert hasattr(p, "model_graph")
    write_json(p.manifest_path, {"nodes": {"fresh": {}}})
    p.dbt_compile(["model.s.c"], update_manifest=True)
    assert list(p.manifest["nodes"]) == ["fresh"]


# ---------------------------------------------------------------------------
# Relation names

RELATIONS = {
    "nodes": {
        "model.s.quoted": {"relation_name": '"db"."s"."t"', "database": "x", "schema": "y", "name": "z"},
        "model.s.alias": {"relation_name": None, "database": "db", "schema": "s", "name": "t", "alias": "x"},
        "model.s.plain": {"database": "db", "schema": "s", "name": "t", "alias": None},
        "model.s.nodb": {"relation_name": None, "database": None, "schema": "s", "name": "t"},
        "model.s.empty": {},
    },
    "sources": {"source.s.raw.t": {"relation_name": None, "database": "raw", "schema": "main", "name": "t"}},
}


@pytest.mark.parametrize(
    "node_id, dialect, expected",
    [
        ("model.s.quoted", DBTDialect.BIGQUERY, '"db"."s"."t"'),
        ("model.s.alias", DBTDialect.BIGQUERY, "`db`.`s`.`x`"),
        ("model.s.alias", DBTDialect.DATABRICKS, "`db`.`s`.`x`"),
        ("model.s.alias", DBTDialect.DUCKDB, "db.s.x"),
        ("model.s.plain", DBTDialect.SNOWFLAKE, "db.s.t"),
        ("model.s.nodb", DBTDialect.DUCKDB, None),
        ("model.s.empty", DBTDialect.DUCKDB, None),
        ("model.s.missing", DBTDialect.DUCKDB, None),
        ("source.s.raw.t", DBTDialect.POSTGRES, "raw.main.t"),
        ("source.s.raw.missing", DBTDialect.POSTGRES, None),
    ],
)
def test_relation_name(root, node_id, dialect, expected):
    p = make(root, RELATIONS, dialect=dialect)
    assert p.get_relation_name(node_id) == expected


# ---------------------------------------------------------------------------
# Compiled-SQL paths and text

SQL_MANIFEST = {
    "nodes": {"model.shop.orders": {"original_file_path": "models/orders.sql"},
              "model.shop.items": {"original_file_path": "models/marts/items.sql", "path": "marts/items.sql"},
              # A test of a properties file: one of the several nodes of that file.
              "test.shop.not_null_items_id.1a2b3c": {"original_file_path": "models/marts/schema.yml",
                                                     "path": "not_null_items_id.sql"}},
    "disabled": {"model.shop.old": [{"original_file_path": "models/old_v2.sql"}, {"original_file_path": "x"}],
                 "model.shop.none": []},
    "sources": {"source.shop.raw.t": {}},
}


@pytest.mark.parametrize(
    "node_id, run_sql, expected",
    [
        ("model.shop.orders", False, "compiled/shop/models/orders.sql"),
        ("model.shop.orders", True, "run/shop/models/orders.sql"),
        ("model.shop.old", False, "compiled/shop/models/old_v2.sql"),
        ("model.shop.items", False, "compiled/shop/models/marts/items.sql"),
        ("test.shop.not_null_items_id.1a2b3c", False, "compiled/shop/models/marts/schema.yml/not_null_items_id.sql"),
        ("test.shop.not_null_items_id.1a2b3c", True, "run/shop/models/marts/schema.yml/not_null_items_id.sql"),
        ("model.shop.none", False, None),
        ("model.shop.missing", False, None),
        ("source.shop.raw.t", False, None),
        ("model.shop.caf\udce9", False, None),  # an id from the command line that is not valid UTF-8
    ],
)
def test_compiled_sql_path(root, node_id, run_sql, expected):
    p = make(root, SQL_MANIFEST)
    errors = []
    path = p.get_compiled_sql_path(node_id, errors=errors, get_run_sql=run_sql)
    if expected is None:
        assert path is None
        assert [(e.node_id, e.type, e.msg, e.dialect) for e in errors] == [
            (node_id, VelloquinErrorType.FILE_NOT_FOUND, "Node not found: " + node_id.split(".")[-1],
             DBTDialect.DUCKDB)]
    else:
        assert path == os.path.join(p.target_path, expected) and errors == []
    assert p.get_compiled_sql_path("model.shop.missing") is None  # no list given: nothing raised


def test_compiled_sql_text_and_records(root):
    p = make(root, SQL_MANIFEST)
    path = p.get_compiled_sql_path("model.shop.orders")
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="utf-8") as f:
        f.write("select 'é' as x")
    errors = []
    assert p.get_compiled_sql("model.shop.orders", errors=errors) == "select 'é' as x"
    assert p.runs == [] and errors == []

    # With defer the node is compiled again (with defer) even though the file is there.
    assert p.get_compiled_sql("model.shop.orders", defer=True) == "select 'é' as x"
    assert p.runs[0]["command"] == ["compile", "-f", "-s", "orders"] and p.runs[0]["defer"] is True

    os.remove(path)
    p.runs.clear()
    assert p.get_compiled_sql("model.shop.orders", errors=errors, run_if_necessary=False) is None
    assert p.runs == []
    assert p.get_compiled_sql("model.shop.orders", errors=errors) is None  # compiled, still no file
    assert p.runs[0]["command"] == ["compile", "-f", "-s", "orders"]
    assert [e.msg for e in errors] == ["Compiled SQL not found for orders"] * 2

    errors.clear()
    assert p.get_compiled_sql("model.shop.nowhere", errors=errors) is None
    assert [e.msg for e in errors] == ["Node not found: nowhere"]

    # A path that is no file to read is this node's record, not an error of the caller.
    os.makedirs(path)
    errors.clear()
    assert p.get_compiled_sql("model.shop.orders", errors=errors) is None
    assert [e.msg for e in errors] == [f"Compiled SQL of orders could not be read: [Errno 21] Is a directory: '{path}'"]
    os.rmdir(path)

    odd = "model.shop.caf\udce9"  # not valid UTF-8: still a record, not a conversion error
    p.manifest["nodes"][odd] = {"original_file_path": "models/odd.sql"}
    errors.clear()
    assert p.get_compiled_sql(odd, errors=errors, run_if_necessary=False) is None
    assert [e.msg for e in errors] == ["Compiled SQL not found for caf\udce9"]


def test_run_sql_is_generated_when_missing(root):
    class RunSqlProject(RecordingProject):
        def generate_run_sql_files(self, *args, **kwargs):
            self.runs.append("generate_run_sql_files")
            path = self.get_compiled_sql_path("model.shop.orders", get_run_sql=True)
            if self.produce:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write("insert ...")
            return "{}", "", True

    write_json(str(root / "target" / "manifest.json"), SQL_MANIFEST)
    p = RunSqlProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)
    p.produce = False
    errors = []
    assert p.get_compiled_sql("model.shop.orders", errors=errors, get_run_sql=True) is None
    assert [e.msg for e in errors] == ["Run SQL not found for orders"]
    p.produce = True
    assert p.get_compiled_sql("model.shop.orders", get_run_sql=True) == "insert ..."
    assert p.runs == ["generate_run_sql_files"] * 2
