"""Each module binds the names it takes from the package's other modules into
its own namespace when it loads and looks them up there when it runs: a name
substituted in a module's namespace (as a test or a plugin would) reaches its
use inside that module."""
import importlib
import json
import subprocess

import pytest
from typer.testing import CliRunner

from support import make_project

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.dbt.errors import DBTError
from velloquin.cli.dbt.macros import generate_and_execute_macro
from velloquin.cli.dbt.templates import BASIC_MACRO_TEMPLATE
from velloquin.cli.dbt.utils import delete_schema
from velloquin.cli.lib.errors import VelloquinCliError, VelloquinErrorType
from velloquin.cli.main import app
from velloquin.cli.project import DBTProject

MANIFEST = {
    "nodes": {"model.shop.a": {"original_file_path": "models/a.sql"}},
    "sources": {},
    "disabled": {},
    # The test node is dropped from the model graph, which reconnects around it.
    "parent_map": {"model.shop.a": [], "test.shop.t": ["model.shop.a"]},
}


class Substituted(BaseException):
    """What the substitute raises: not an Exception, so that no `except
    Exception` on its way turns it into an error result."""


class Substitute:
    """Stands for any value: calling it or asking anything of it raises Substituted."""

    def __init__(self, name):
        self.name = name

    def _refuse(self, *args, **kwargs):
        raise Substituted(self.name)

    __call__ = __contains__ = __eq__ = __iter__ = _refuse

    def __getattr__(self, attr):
        raise Substituted(self.name)


@pytest.fixture
def project(tmp_path, clean_dbt_env):
    root = make_project(tmp_path / "shop", "shop", {"target/manifest.json": json.dumps(MANIFEST),
                                                    "target/catalog.json": "{}"})
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)


def in_schema(p):
    return DBTProject.set_schema_temporarily("schema")(lambda proj, schema=None: None)(p, schema="s")


class FinishedChild:
    """A dbt child process that has already ended well, with no output."""

    returncode = 0

    def __init__(self, argv, **kwargs):
        pass

    def communicate(self, timeout=None):
        return "", ""

    def poll(self):
        return self.returncode


def dbt_child_run(p):
    """A run through the dbt program, whose child process is a canned success."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.setattr(subprocess, "Popen", FinishedChild)
        return p.dbt_cli(["run"])


def invoke(*args):
    result = CliRunner().invoke(app, [str(a) for a in args])
    raise result.exception


def project_options(p):
    return ["--project-dir", p.dbt_root_path, "--target-dir", p.target_path, "--dialect", "duckdb",
            "--version", "1.9"]


def macro(p, **kwargs):
    return generate_and_execute_macro(p, "vq", "vq", BASIC_MACRO_TEMPLATE, "select 1", **kwargs)


def error_record():
    return VelloquinCliError(node_id="model.shop.a", type=VelloquinErrorType.PARSE_ERROR, msg="m",
                             dialect=DBTDialect.DUCKDB)


PROJECT = "velloquin.cli.project"
CASES = [
    (PROJECT, "adjust_path",
     lambda p: DBTProject(dbt_root_path=p.dbt_root_path, dialect=p.dialect, version=p.version)),
    (PROJECT, "load_orjson", lambda p: p.mount_manifest()),
    (PROJECT, "save_orjson", lambda p: p.save_catalog()),
    (PROJECT, "cd", lambda p: p.dbt_runner(["parse"])),
    (PROJECT, "suppress_stdout", lambda p: p.run_dbt_command(["parse"])),
    (PROJECT, "DEFER_ELIGIBLE", lambda p: p.generate_run_dbt_command(["run"], defer=True)),
    (PROJECT, "NOT_TARGET_ELIGIBLE", lambda p: p.generate_run_dbt_command(["run"])),
    (PROJECT, "DBTError", dbt_child_run),
    (PROJECT, "remove_node_and_reconnect", lambda p: p.build_model_graph()),
    (PROJECT, "add_parents", lambda p: p.get_ancestors_and_descendants(["model.shop.a"], 1, 1)),
    (PROJECT, "VelloquinCliError", lambda p: p.get_compiled_sql_path("model.shop.missing")),
    (PROJECT, "VelloquinErrorType", lambda p: p.get_compiled_sql_path("model.shop.missing")),
    (PROJECT, "DBTArgs", lambda p: p.get_dbt_connection()),
    (PROJECT, "SCHEMA_HELPER", in_schema),
    (PROJECT, "DBTProject", in_schema),
    # A module that does not exist: should the real fix_imports run, it fails
    # before it writes anything.
    (PROJECT, "fix_imports",
     lambda p: DBTProject.patch_module_temporarily({"duckdb": {"vq_no_such_module": []}})(lambda self: None)(p)),
    ("velloquin.cli.transition", "DBTProject",
     lambda p: importlib.import_module("velloquin.cli.transition").DBTTransition.create_for_ci(
         project_dir=p.dbt_root_path, target_dir=p.target_path, artifacts_dir_main=p.target_path,
         dialect=p.dialect, version=p.version)),
    ("velloquin.cli.dbt.errors", "get_text_after", lambda p: DBTError.extract_dbt_error("Runtime Error x")),
    ("velloquin.cli.dbt.utils", "generate_and_execute_macro", lambda p: delete_schema(p, "s")),
    ("velloquin.cli.dbt.utils", "BASIC_MACRO_TEMPLATE", lambda p: delete_schema(p, "s")),
    ("velloquin.cli.dbt.macros", "adjust_path", macro),
    ("velloquin.cli.dbt.macros", "QUERY_PREVIEW_TEMPLATE", macro),
    ("velloquin.cli.dbt.macros", "escape_path_for_os",
     lambda p: macro(p, save_path="target", save_file_prefix="vq", save_file_suffix="json")),
    ("velloquin.cli.lib.errors", "build_sqlglot_context", lambda p: error_record().attach_context("select 1", [])),
    ("velloquin.cli.main", "DBTProject", lambda p: invoke("parse", *project_options(p))),
    ("velloquin.cli.main", "setup_dbt", lambda p: invoke("install-dbt", "--dialect", "duckdb", "--version", "1.9")),
]


@pytest.mark.parametrize("module, name, call", CASES, ids=[f"{m.rsplit('.', 1)[-1]}.{n}" for m, n, _ in CASES])
def test_a_name_substituted_in_a_module_reaches_its_use(project, monkeypatch, module, name, call):
    monkeypatch.setattr(importlib.import_module(module), name, Substitute(name))  # fails when not bound there
    with pytest.raises(Substituted) as caught:
        call(project)
    assert caught.value.args == (name,)
