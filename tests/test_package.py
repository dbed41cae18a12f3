"""The extension as a package: module finder, registry, reloads, entry modules
and objects that cross into processes started with "spawn"."""
import importlib
import multiprocessing
import operator
import pickle
import pkgutil
import subprocess
import sys

import pytest

import velloquin


def all_modules():
    return sorted(name for _, name, _ in pkgutil.walk_packages(velloquin.__path__, "velloquin."))


# What the package holds: its packages, the modules built so far, and the entry
# module. A module added to the build is added here too.
EXPECTED_MODULES = {
    "velloquin.__main__",
    "velloquin.cli",
    "velloquin.cli.ci",
    "velloquin.cli.ci.checks",
    "velloquin.cli.ci.checks.dbt_health",
    "velloquin.cli.ci.checks.slim_ci",
    "velloquin.cli.ci.github_bot",
    "velloquin.cli.ci.github_models",
    "velloquin.cli.ci.steps",
    "velloquin.cli.ci.steps.base",
    "velloquin.cli.ci.steps.breaking_changes",
    "velloquin.cli.ci.steps.cost_optimization",
    "velloquin.cli.ci.steps.slim_ci",
    "velloquin.cli.dbt",
    "velloquin.cli.dbt.clone",
    "velloquin.cli.dbt.commands",
    "velloquin.cli.dbt.dialect",
    "velloquin.cli.dbt.errors",
    "velloquin.cli.dbt.macros",
    "velloquin.cli.dbt.profile_helpers",
    "velloquin.cli.dbt.templates",
    "velloquin.cli.dbt.utils",
    "velloquin.cli.lib",
    "velloquin.cli.lib.errors",
    "velloquin.cli.lib.install",
    "velloquin.cli.lib.logger",
    "velloquin.cli.lineage",
    "velloquin.cli.lineage.custom_qualify",
    "velloquin.cli.lineage.lineage",
    "velloquin.cli.lineage.parse",
    "velloquin.cli.main",
    "velloquin.cli.modify_yaml",
    "velloquin.cli.preview",
    "velloquin.cli.preview._bq_helper",
    "velloquin.cli.preview.describe",
    "velloquin.cli.preview.download",
    "velloquin.cli.preview.query",
    "velloquin.cli.preview.validate",
    "velloquin.cli.project",
    "velloquin.cli.transition",
    "velloquin.cli.utils",
    "velloquin.cli.utils.dataframes",
    "velloquin.cli.utils.dictionaries",
    "velloquin.cli.utils.files_and_directories",
    "velloquin.cli.utils.functions",
    "velloquin.cli.utils.graphs",
    "velloquin.cli.utils.iterators",
    "velloquin.cli.utils.numbers",
    "velloquin.cli.utils.packages",
    "velloquin.cli.utils.text",
    "velloquin.cli.utils.venvs",
    "velloquin.cloud",
    "velloquin.cloud.api",
    "velloquin.cloud.artifacts",
    "velloquin.cloud.workflows",
}


def test_declared_modules_are_what_the_package_holds():
    assert set(all_modules()) == EXPECTED_MODULES


def test_finder_installed_at_index_2_with_path_hook():
    assert type(sys.meta_path[2]).__name__ == "_ModuleFinder"
    pkg_dir = velloquin.__path__[0]
    assert type(sys.path_importer_cache[pkg_dir]).__name__ == "_PathEntryFinder"
    # Code that lists the hooks (pkgutil, debuggers) can tell which one is ours.
    ours = [hook for hook in sys.path_hooks if getattr(hook, "__module__", None) == "velloquin"]
    assert [hook.__name__ for hook in ours] == ["path_hook_for_velloquin"]
    assert _claims(ours[0], pkg_dir) and _claims(ours[0], pkg_dir + "/cli/dbt")
    assert not _claims(ours[0], "/tmp")


def _claims(hook, path):
    try:
        return hook(path) is not None
    except ImportError:
        return False


def test_every_registered_module_imports():
    names = all_modules()
    assert "velloquin.cli.main" in names and "velloquin.cli.dbt.dialect" in names
    for name in names:
        mod = importlib.import_module(name)
        assert mod.__name__ == name
        assert mod.__file__.endswith(".so") or name == "velloquin.__main__"


def test_package_namespace_is_empty():
    # Only subpackages, bound there by the import system once imported.
    public = {k for k in vars(velloquin) if not (k.startswith("__") and k.endswith("__"))}
    assert public <= {"cli", "cloud"}


def test_packages_have_virtual_paths():
    import velloquin.cli.dbt as pkg
    assert pkg.__path__ == [velloquin.__path__[0] + "/cli/dbt"]


def test_reload_keeps_module_working():
    import velloquin.cli.dbt.dialect as dialect
    before = dialect.DBTDialect
    again = importlib.reload(dialect)
    assert again.DBTDialect is before
    assert again.DBTDialect("duckdb") is before.DUCKDB


def test_reimport_after_removal_from_sys_modules():
    import velloquin.cli.dbt.commands as commands
    del sys.modules["velloquin.cli.dbt.commands"]
    fresh = importlib.import_module("velloquin.cli.dbt.commands")
    assert fresh is not commands
    assert fresh.DEFER_ELIGIBLE == ["run", "test", "build", "compile", "snapshot"]


def test_importing_main_module_does_not_start_the_app():
    code = "import velloquin.__main__ as m; print('imported', m.app.__class__.__name__)"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "imported Typer\n"


def test_unknown_module_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("velloquin.cli.nope")


def test_objects_cross_into_a_spawned_process():
    from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
    from velloquin.cli.lib.errors import VelloquinCliError, VelloquinErrorType
    from velloquin.cli.main import version_callback
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(1) as pool:
        assert pool.apply(operator.attrgetter("value"), (DBTDialect.DUCKDB,)) == "duckdb"
        assert pool.apply(DBTVersion, ("1.9",)) is DBTVersion.v1_9
        # A function defined in C++ pickles by its qualified name and runs there.
        assert pool.apply(version_callback, (False,)) is None
        # A class defined in C++ crosses by reference, its records by value.
        assert pool.apply(getattr, (VelloquinCliError, "__qualname__")) == "VelloquinCliError"
        record = VelloquinCliError(node_id="model.p.m", type=VelloquinErrorType.PARSE_ERROR, msg="bad",
                                   dialect=DBTDialect.DUCKDB)
        assert pool.apply(operator.methodcaller("to_dict"), (record,)) == record.to_dict()


def test_cpp_functions_pickle_by_name():
    from velloquin.cli.main import version_callback
    assert pickle.loads(pickle.dumps(version_callback)) is version_callback


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((["a", "x"], {"a": 1}), {}),
        ((["a"],), {"table_dag_adj": {"a": 1}}),
        ((), {"table_dag_adj": {"a": 1}, "node_ids": ["a"]}),
        ((), {}),
        ((["a"],), {}),
        ((["a"], {}, 3), {}),
        ((["a"], {}), {"node_ids": ["b"]}),
        ((["a"], {}), {"other": 1}),
        ((), {"node_ids": ["a"]}),
    ],
    ids=["positional", "mixed", "keywords", "nothing", "missing one", "one too many", "given twice",
         "unknown keyword", "missing by keyword"],
)
def test_functions_bind_their_arguments_as_their_signature_does(args, kwargs):
    """Functions made in C++ bind a call by name as inspect would, with the same
    error for a call that does not fit."""
    import inspect
    from velloquin.cli.lineage.parse import get_node_list
    try:
        inspect.signature(get_node_list).bind(*args, **kwargs)
    except TypeError as expected:
        with pytest.raises(TypeError) as raised:
            get_node_list(*args, **kwargs)
        assert str(raised.value) == str(expected)
    else:
        assert get_node_list(*args, **kwargs) == ["a"]
