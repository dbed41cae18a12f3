"""DBTProject driving real dbt (dbt-core 1.9 with dbt-duckdb): parse, build,
compile with depths, docs generation, run results, deferral, failures, the
`dbt` child process, the model graph of the example project, pickling into a
"spawn" process and subclassing."""
import multiprocessing
import os
import pickle
import shutil
import sys
import textwrap
import threading

import pytest

from support import clear_dbt_env, copy_example, make_project
from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTProject

ORDERS = "model.jaffle_shop.orders"
CUSTOMERS = "model.jaffle_shop.customers"

ENV_MACRO = textwrap.dedent(
    """\
    {% macro show_env() %}
      {{ log("PROFILES=" ~ env_var("DBT_PROFILES_DIR", "-") ~ " TARGET=" ~ env_var("DBT_TARGET_PATH", "-"), info=True) }}
    {% endmacro %}
    """
)


class TracingProject(DBTProject):
    """A subclass with a constructor of its own that records every in-process run."""

    def __init__(self, label, **kwargs):
        self.label = label
        self.commands = []
        super().__init__(**kwargs)

    def dbt_runner(self, command, use_manifest_obj=False):
        self.commands.append(list(command))
        return super().dbt_runner(command, use_manifest_obj=use_manifest_obj)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The example project, parsed in process and built once for the module."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        clear_dbt_env(monkeypatch)
        root = copy_example(tmp_path_factory.mktemp("prod"))
        (root / "macros").mkdir()
        (root / "macros" / "show_env.sql").write_text(ENV_MACRO, encoding="utf-8")
        p = TracingProject("prod", dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)
        parse = p.dbt_parse()
        p.run_dbt_command(["seed"])  # the sources read the seeds' tables
        build = p.run_dbt_command(["build"], write_json=True)
        yield p, parse, build


def test_parse_in_process_keeps_manifest_object(built):
    p, (out, err, ok), _ = built
    assert ok is True, out + err
    assert os.path.isfile(p.manifest_path)
    assert type(p.manifest_obj).__name__ == "Manifest"
    assert p.commands[0] == ["--no-use-colors", "--no-populate-cache", "parse", "--target-path", p.target_path]
    assert "Running with dbt=1.9" in out


def test_build_and_run_results(built):
    p, _, (out, err, ok) = built
    assert ok is True, out + err
    results = p.get_run_results()
    assert {r["unique_id"]: r["status"] for r in results["results"]}[ORDERS] == "success"
    assert p.commands[2][:3] == ["--no-use-colors", "--no-populate-cache", "build"]


def test_compile_with_depths_and_compiled_sql(built):
    p, _, _ = built
    out, err, ok = p.dbt_compile([ORDERS, CUSTOMERS], predecessor_depth=1, successor_depth=1)
    assert ok is True, out + err
    command = p.commands[-1]
    selected = command[command.index("-s") + 1:command.index("--target-path")]
    assert sorted(selected) == ["customers", "int_order_payments", "orders", "stg_customers", "stg_orders"]
    assert command[:5] == ["--no-use-colors", "--no-populate-cache", "compile", "-f", "-s"]
    errors = []
    sql = p.get_compiled_sql(ORDERS, errors=errors)
    assert '"jaffle_shop"."main"."stg_orders"' in sql and errors == []
    assert p.get_relation_name(ORDERS) == '"jaffle_shop"."main"."orders"'
    assert p.get_relation_name("model.jaffle_shop.int_order_payments") == "jaffle_shop.main.int_order_payments"
    assert p.get_relation_name("source.jaffle_shop.raw.raw_orders") == '"jaffle_shop"."main"."raw_orders"'


def test_docs_generate_writes_catalog(built):
    p, _, _ = built
    if hasattr(p, "catalog"):
        del p.catalog
    p.mount_catalog(force_run=True)
    assert ORDERS in p.catalog["nodes"]
    assert "order_id" in {c.lower() for c in p.catalog["nodes"][ORDERS]["columns"]}
    assert p.commands[-1][:4] == ["--no-use-colors", "docs", "generate", "--no-compile"]


def test_model_graph_of_the_example(built):
    p, _, _ = built
    p.build_model_graph(include_sources=True, rebuild=True)
    g = p.model_graph
    assert set(g.successors("model.jaffle_shop.orders")) == {
        "model.jaffle_shop.stg_orders", "model.jaffle_shop.int_order_payments"}
    # The ephemeral model is a model and stays; sources are kept with include_sources.
    assert set(g.successors("model.jaffle_shop.int_order_payments")) == {"model.jaffle_shop.stg_payments"}
    assert set(g.successors("model.jaffle_shop.stg_orders")) == {"source.jaffle_shop.raw.raw_orders"}
    assert not any(n.startswith("test.") for n in g.nodes)
    p.build_model_graph(rebuild=True)
    assert not any(n.startswith(("source.", "seed.")) for n in p.model_graph.nodes)
    assert set(p.model_graph.successors("model.jaffle_shop.stg_orders")) == set()


@pytest.mark.parametrize(
    "before, after",
    [({"DBT_TARGET_PATH": "/elsewhere", "DBT_PROFILES_DIR": "/other"}, {"DBT_TARGET_PATH": "/elsewhere",
                                                                         "DBT_PROFILES_DIR": "/other"}),
     ({"DBT_TARGET_PATH": "", "DBT_PROFILES_DIR": None}, {"DBT_TARGET_PATH": None, "DBT_PROFILES_DIR": None}),
     ({"DBT_TARGET_PATH": None, "DBT_PROFILES_DIR": ""}, {"DBT_TARGET_PATH": None, "DBT_PROFILES_DIR": None})],
)
def test_environment_during_and_after_an_in_process_run(built, monkeypatch, before, after):
    p, _, _ = built
    for k, v in before.items():
        if v is None:
            monkeypatch.delenv(k, raising=False)
        else:
            monkeypatch.setenv(k, v)
    cwd = os.getcwd()
    stdout = sys.stdout
    out, err, ok = p.run_dbt_command(["run-operation", "show_env"], use_manifest_obj=True)
    assert ok is True, out + err
    assert f"PROFILES={p.dbt_profiles_dir} TARGET={p.target_path}" in out
    assert {k: os.environ.get(k) for k in after} == after
    assert os.getcwd() == cwd and sys.stdout is stdout


def test_dbt_child_process(built):
    p, _, _ = built
    out, err, ok = p.run_dbt_command(["ls", "--resource-type", "model"], force_terminal=True)
    assert ok is True, out + err
    assert "jaffle_shop.marts.orders" in out
    assert p.commands[-1][:1] != ["ls"]  # not through the in-process runner


def test_deferral_to_the_built_state(built, tmp_path, monkeypatch):
    prod, _, _ = built
    root = copy_example(tmp_path)
    profiles = root / "profiles.yml"
    profiles.write_text(profiles.read_text(encoding="utf-8").replace("schema: main", "schema: dev"), "utf-8")
    dev = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9,
                     deferral_target_path=prod.target_path)
    out, err, ok = dev.dbt_compile([ORDERS], defer=True, update_manifest=True)
    assert ok is True, out + err
    assert '"jaffle_shop"."main"."stg_orders"' in dev.get_compiled_sql(ORDERS)
    out, err, ok = dev.dbt_compile([ORDERS])
    assert '"jaffle_shop"."dev"."stg_orders"' in dev.get_compiled_sql(ORDERS)

    plain = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        plain.run_dbt_command(["run"], defer=True)


@pytest.fixture(scope="module")
def failing(tmp_path_factory):
    return make_project(tmp_path_factory.mktemp("failing") / "shop", "shop",
                        {"models/good.sql": "select 1 as id\n", "models/bad.sql": "select * from no_such_table\n"})


@pytest.mark.parametrize("force_terminal", [False, True])
def test_failing_model(failing, tmp_path, force_terminal):
    # A copy of its own: duckdb allows one process at a time on a database file.
    root = tmp_path / "shop"
    shutil.copytree(failing, root)
    p = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)
    out, err, ok = p.run_dbt_command(["run"], force_terminal=force_terminal)
    assert ok is False
    assert "no_such_table" in out + err
    assert "Runtime Error" in out + err
    assert "PASS=1" in out and "ERROR=1" in out


def test_failed_parse_keeps_previous_manifest_object(failing, tmp_path):
    root = tmp_path / "shop"
    shutil.copytree(failing, root)
    p = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)
    assert p.dbt_parse()[2] is True
    kept = p.manifest_obj
    (root / "models" / "broken.sql").write_text("select {{ ref('nothing_here') }}\n", encoding="utf-8")
    out, err, ok = p.dbt_parse()
    assert ok is False and "nothing_here" in out + err
    assert p.manifest_obj is kept


# ---------------------------------------------------------------------------
# Pickling into a "spawn" process, subclassing


def per_model_work(project):
    """What a worker does with a project it received."""
    return {
        "type": type(project).__name__,
        "label": getattr(project, "label", None),
        "attributes": list(vars(project)),
        "sql": project.get_compiled_sql(ORDERS, run_if_necessary=False),
        "relation": project.get_relation_name(CUSTOMERS),
        "command": project.generate_run_dbt_command(["run"]),
        "graph_edges": project.model_graph.number_of_edges(),
        "dialect": project.dialect,
    }


def test_project_crosses_into_a_spawned_process(built):
    p, _, _ = built
    p.build_model_graph()
    p.dbt_compile([ORDERS])
    p.connection = threading.Lock()  # stands for a live connection: it cannot be pickled
    try:
        expected = [k for k in vars(p) if k not in ("connection", "manifest_obj")]
        copy = pickle.loads(pickle.dumps(p))
        assert type(copy) is TracingProject and list(vars(copy)) == expected
        assert not hasattr(copy, "connection") and not hasattr(copy, "manifest_obj")
        assert copy.manifest == p.manifest and copy.dbt_project_yml == p.dbt_project_yml

        with multiprocessing.get_context("spawn").Pool(1) as pool:
            result = pool.apply(per_model_work, (p,))
    finally:
        del p.connection
    assert result["type"] == "TracingProject" and result["label"] == "prod"
    assert result["attributes"] == expected
    assert '"jaffle_shop"."main"."stg_orders"' in result["sql"]
    assert result["relation"] == '"jaffle_shop"."main"."customers"'
    assert result["command"] == ["--no-write-json", "--no-use-colors", "--no-populate-cache", "run",
                                 "--target-path", p.target_path]
    assert result["graph_edges"] == p.model_graph.number_of_edges()
    assert result["dialect"] is DBTDialect.DUCKDB


def test_subclass_overrides_are_seen_by_the_constructor(tmp_path):
    class ElsewhereMacros(DBTProject):
        def get_macro_path(self):
            self.macro_path = "/custom/macros"
            return self.macro_path

        def get_profiles_dir(self):
            return "/custom/profiles"

    root = copy_example(tmp_path)
    p = ElsewhereMacros(dbt_root_path=str(root), dialect="duckdb", version="1.9")
    assert (p.macro_path, p.dbt_profiles_dir) == ("/custom/macros", "/custom/profiles")
    with pytest.raises(TypeError):
        DBTProject(dbt_root_path=str(root), dialect="duckdb")  # version is required
