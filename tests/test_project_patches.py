"""Temporary patches of a project: the profile target (and the schema switch on
it) and installed modules' source files. profiles.yml holds credentials and
the user's settings: a patch never writes it; dbt reads a patched copy in a
private directory for the call's duration."""
import copy
import inspect
import os
import stat
import sys
from pathlib import Path

import pytest
from ruamel.yaml import YAML

from support import copy_example, make_project

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.dbt.macros import generate_and_execute_macro
from velloquin.cli.dbt.profile_helpers import SCHEMA_HELPER
from velloquin.cli.dbt.templates import BASIC_MACRO_TEMPLATE
from velloquin.cli.project import DBTProject

# Comments, odd quoting and spacing: a re-dump of the document would change them.
PROFILES = """\
# credentials live here
shop:
  target: dev
  outputs:
    dev:
      type: {type}
      path: 'target/x.duckdb'     # quoted oddly
      schema:   main
{extra}      threads: 1
    prod: {{type: duckdb, schema: prod_schema, path: p.duckdb}}
other:
  target: t
  outputs:
    t: {{type: postgres, schema: s}}
"""


def make_root(tmp_path, dialect="duckdb", extra="", name="proj"):
    return make_project(tmp_path / name, "shop", profile=PROFILES.format(type=dialect, extra=extra))


def open_project(root, dialect=DBTDialect.DUCKDB, **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=DBTVersion.v1_9, **kwargs)


def load(path):
    return YAML().load(path.read_text(encoding="utf-8"))


def active_target(proj):
    return dict(load(proj_profiles(proj))["shop"]["outputs"]["dev"])


def proj_profiles(proj):
    return Path(proj.get_profiles_dir()) / "profiles.yml"


def dir_listing(path):
    return sorted(os.listdir(path.parent))


# ---------------------------------------------------------------------------
# Profile patch


@pytest.mark.parametrize(
    "entry, expected",
    [
        ({"schema": {"value": "new"}}, {"schema": "new"}),
        ({"missing": {"value": 7, "add_if_missing": True}}, {"missing": 7}),
        ({"missing": {"value": 7, "add_if_missing": False}}, {}),
        ({"dataset": {"value": "ds", "alternative_keys": ["nope", "schema", "threads"]}}, {"schema": "ds"}),
        ({"dataset": {"value": "ds", "alternative_keys": ["nope"]}}, {}),
        ({"schema": {"value": "s2"}, "threads": {"value": 8}}, {"schema": "s2", "threads": 8}),
    ],
    ids=["present key", "added key", "missing key left", "first alternative", "no alternative", "two rules"],
)
@pytest.mark.parametrize("key", [DBTDialect.DUCKDB, "duckdb"], ids=["member", "text"])
def test_profile_patch_rules_hold_during_the_call_and_the_file_comes_back(tmp_path, entry, expected, key):
    proj = open_project(make_root(tmp_path))
    path = proj_profiles(proj)
    os.chmod(path, 0o600)
    before = path.read_bytes()
    original_target = active_target(proj)
    seen = {}

    @DBTProject.patch_profile_temporarily({key: entry, "bigquery": {"dataset": {"value": "x"}}})
    def inspect_profile(self, a, b=None):
        copy = proj_profiles(self)
        seen["copy"] = copy
        seen["target"] = active_target(self)
        seen["document"] = load(copy)
        seen["dbt reads"] = Path(self.dbt_profiles_dir) / "profiles.yml"
        seen["modes"] = [stat.S_IMODE(os.stat(p).st_mode) for p in (copy.parent, copy)]
        seen["user file"] = path.read_bytes()
        return (a, b)

    assert inspect_profile(proj, 1, b=2) == (1, 2)
    assert seen["target"] == {**original_target, **expected}
    if "missing" in expected:
        assert list(seen["target"])[-1] == "missing"
    # Other targets and profiles keep their values.
    assert dict(seen["document"]["shop"]["outputs"]["prod"])["schema"] == "prod_schema"
    assert dict(seen["document"]["other"]["outputs"]["t"]) == {"type": "postgres", "schema": "s"}
    # The copy is the file dbt reads, private to this user; the user's file
    # stays as it was all along.
    assert seen["dbt reads"] == seen["copy"] != path
    assert all(mode & 0o077 == 0 for mode in seen["modes"])
    assert seen["user file"] == before
    assert not seen["copy"].parent.exists()
    assert proj_profiles(proj) == path and Path(proj.dbt_profiles_dir) == path.parent
    assert path.read_bytes() == before
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert dir_listing(path) == ["dbt_project.yml", "profiles.yml"]


@pytest.mark.parametrize("mapping", [{}, {"bigquery": {"dataset": {"value": "x"}}}, {"duckdb": {}}])
def test_profile_patch_without_an_entry_never_touches_the_file(tmp_path, mapping):
    proj = open_project(make_root(tmp_path))
    # Without an entry the file is not even read: its absence does not matter.
    path = proj_profiles(proj)
    os.remove(path)

    @DBTProject.patch_profile_temporarily(mapping)
    def work(self, x):
        return x * 2

    assert work(proj, 21) == 42
    assert not path.exists()


@pytest.mark.parametrize("error", [RuntimeError("boom"), KeyboardInterrupt()])
def test_profile_patch_restores_the_bytes_when_the_call_fails(tmp_path, error):
    proj = open_project(make_root(tmp_path))
    path = proj_profiles(proj)
    before = path.read_bytes()

    @DBTProject.patch_profile_temporarily({"duckdb": {"schema": {"value": "patched"}}})
    def fail(self):
        assert active_target(self)["schema"] == "patched"
        raise error

    with pytest.raises(type(error)) as caught:
        fail(proj)
    assert caught.value is error
    assert path.read_bytes() == before


def test_profile_patch_keeps_a_symbolic_link(tmp_path):
    root = make_root(tmp_path)
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    os.replace(root / "profiles.yml", secrets / "profiles.yml")
    os.symlink(secrets / "profiles.yml", root / "profiles.yml")
    before = (secrets / "profiles.yml").read_bytes()
    proj = open_project(root)

    @DBTProject.patch_profile_temporarily({"duckdb": {"schema": {"value": "linked"}}})
    def work(self):
        assert (secrets / "profiles.yml").read_bytes() == before
        return load(proj_profiles(self))["shop"]["outputs"]["dev"]["schema"]

    assert work(proj) == "linked"
    assert os.path.islink(root / "profiles.yml")
    assert (secrets / "profiles.yml").read_bytes() == before


def test_profile_patch_wrapper_needs_the_project_by_position(tmp_path):
    @DBTProject.patch_profile_temporarily({"duckdb": {"schema": {"value": "x"}}})
    def work(self):
        return 1

    with pytest.raises(TypeError):
        work(self=open_project(make_root(tmp_path)))


# ---------------------------------------------------------------------------
# Schema switch


@DBTProject.set_schema_temporarily("ci_schema")
def switched(project, ci_schema=None, extra="e"):
    """Reads the active target while the schema is switched."""
    return active_target(project), extra


@DBTProject.set_schema_temporarily("ci_schema")
def switched_with_default(project, ci_schema="dflt"):
    return active_target(project)["schema"]


@pytest.mark.parametrize(
    "call, schema",
    [
        (lambda p: switched(p, ci_schema="kw")[0]["schema"], "kw"),
        (lambda p: switched(p, "pos")[0]["schema"], "pos"),
        (lambda p: switched(p, "", extra="x")[0]["schema"], ""),
        (lambda p: switched_with_default(p), "dflt"),
    ],
    ids=["keyword", "positional", "empty text", "default"],
)
def test_schema_switch_finds_the_schema_by_parameter_name(tmp_path, call, schema):
    proj = open_project(make_root(tmp_path))
    before = proj_profiles(proj).read_bytes()
    assert call(proj) == schema
    assert proj_profiles(proj).read_bytes() == before


@pytest.mark.parametrize("call", [lambda p: switched(p), lambda p: switched(p, None), lambda p: switched(p, ci_schema=None)])
def test_schema_switch_without_a_schema_fails_before_touching_anything(tmp_path, call):
    proj = open_project(make_root(tmp_path))
    os.remove(proj_profiles(proj))
    with pytest.raises(ValueError, match="^ci_schema argument is required$"):
        call(proj)


def test_schema_switch_binding_errors_come_from_the_signature(tmp_path):
    proj = open_project(make_root(tmp_path))
    with pytest.raises(TypeError):
        switched(proj, "a", "b", "c")
    with pytest.raises(TypeError):
        switched(project=proj, ci_schema="x")


@pytest.mark.parametrize(
    "dialect, extra, expected",
    [
        (DBTDialect.BIGQUERY, "      dataset: ds\n", {"dataset": "new", "schema": "main"}),
        (DBTDialect.BIGQUERY, "", {"schema": "new"}),
        (DBTDialect.POSTGRES, "", {"schema": "new"}),
        (DBTDialect.SNOWFLAKE, "", {"schema": "new"}),
    ],
    ids=["bigquery dataset", "bigquery schema only", "postgres", "snowflake"],
)
def test_schema_switch_per_dialect(tmp_path, dialect, extra, expected):
    proj = open_project(make_root(tmp_path, dialect=dialect.value, extra=extra), dialect=dialect)
    helper_before = copy.deepcopy(SCHEMA_HELPER)
    target, _ = switched(proj, "new")
    for key, value in expected.items():
        assert target[key] == value
    if dialect == DBTDialect.BIGQUERY and not extra:
        assert "dataset" not in target
    assert SCHEMA_HELPER == helper_before


def test_schema_switch_leaves_a_target_without_schema_alone(tmp_path):
    root = make_root(tmp_path, dialect="postgres")
    text = (root / "profiles.yml").read_text(encoding="utf-8").replace("      schema:   main\n", "")
    (root / "profiles.yml").write_text(text, encoding="utf-8")
    proj = open_project(root, dialect=DBTDialect.POSTGRES)
    target, _ = switched(proj, "new")
    assert "schema" not in target


def test_schema_switch_wrapper_looks_like_the_function():
    assert switched.__name__ == "switched"
    assert switched.__doc__ == "Reads the active target while the schema is switched."
    assert switched.__wrapped__.__name__ == "switched"
    assert inspect.signature(switched) == inspect.signature(switched.__wrapped__)
    assert switched.__module__ == __name__


def test_nested_switches_unwind_in_reverse_order(tmp_path):
    proj = open_project(make_root(tmp_path))
    before = proj_profiles(proj).read_bytes()
    seen = []

    @DBTProject.set_schema_temporarily("inner_schema")
    def inner(project, inner_schema):
        seen.append(active_target(project)["schema"])

    @DBTProject.set_schema_temporarily("outer_schema")
    def outer(project, outer_schema):
        seen.append(active_target(project)["schema"])
        inner(project, "b")
        seen.append(active_target(project)["schema"])

    outer(proj, "a")
    assert seen == ["a", "b", "a"]
    assert proj_profiles(proj).read_bytes() == before


def test_schema_switch_reaches_dbt_through_a_relative_profiles_dir(tmp_path, monkeypatch):
    """The patched file is the one dbt reads, also when DBT_PROFILES_DIR is relative."""
    root = copy_example(tmp_path)
    (root / "target").mkdir()
    (root / "conf").mkdir()
    os.replace(root / "profiles.yml", root / "conf" / "profiles.yml")
    # A decoy in the root that dbt must not read while the variable is set.
    (root / "profiles.yml").write_text("jaffle_shop: {target: x, outputs: {x: {type: postgres}}}\n", encoding="utf-8")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    monkeypatch.setenv("DBT_PROFILES_DIR", "conf")
    proj = open_project(root)
    before = (root / "conf" / "profiles.yml").read_bytes()

    @DBTProject.set_schema_temporarily("ci_schema")
    def which_schema(project, ci_schema):
        out, _ = generate_and_execute_macro(project, "which", "which", BASIC_MACRO_TEMPLATE,
                                            "{% do log('schema is ' ~ target.schema, info=true) %}")
        return out

    out = which_schema(proj, "switched_schema")
    assert "schema is switched_schema" in out, out
    assert (root / "conf" / "profiles.yml").read_bytes() == before


# ---------------------------------------------------------------------------
# Module patch

MODULE_TEXT = 'VALUE = "ORIGINAL"\n'


@pytest.fixture
def patch_target(tmp_path, monkeypatch):
    """An importable module of our own whose source file the patch rewrites; the
    child interpreter finds it (and this package) through PYTHONPATH."""
    libdir = tmp_path / "lib"
    libdir.mkdir()
    path = libdir / "vq_patch_target.py"
    path.write_text(MODULE_TEXT, encoding="utf-8")
    monkeypatch.syspath_prepend(str(libdir))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(libdir)] + sys.path))
    yield path
    sys.modules.pop("vq_patch_target", None)


TABLE = {DBTDialect.DUCKDB: {"vq_patch_target": [("ORIGINAL", "PATCHED")]}}


class Holder:
    @DBTProject.patch_module_temporarily({"bigquery": {"vq_patch_target": []}, "duckdb": {}})
    def in_process(self, word):
        return os.getpid(), word

    @DBTProject.patch_module_temporarily(TABLE)
    def show(self, word, n=0):
        import os
        import vq_patch_target
        # A body line that starts with an at sign is no decorator but goes too:
        @staticmethod
        def unused():
            pass
        print(vq_patch_target.VALUE, word, n, type(self).__name__, self.dialect.value, self.version.value,
              os.path.basename(self.dbt_root_path))

    @DBTProject.patch_module_temporarily(TABLE)
    def fail(self):
        import vq_patch_target
        raise ValueError("child failed with " + vq_patch_target.VALUE)


def test_module_patch_without_a_table_runs_in_process(tmp_path):
    proj = open_project(make_root(tmp_path))
    assert Holder().in_process.__wrapped__.__name__ == "in_process"
    assert Holder.in_process(proj, "w") == (os.getpid(), "w")


def test_module_patch_runs_the_method_in_a_child_on_patched_sources(tmp_path, patch_target):
    proj = open_project(make_root(tmp_path))
    stdout, stderr, status = Holder.show(proj, "hi", n=3)
    assert (stdout, status) == ("PATCHED hi 3 DecoratorHelper duckdb 1.9 proj\n", 0), stderr
    assert patch_target.read_text(encoding="utf-8") == MODULE_TEXT
    # The calling process keeps what it had imported.
    assert sys.modules["vq_patch_target"].VALUE == "ORIGINAL"


def test_module_patch_reports_a_failing_child_and_restores(tmp_path, patch_target):
    proj = open_project(make_root(tmp_path))
    stdout, stderr, status = Holder.fail(proj)
    assert status != 0
    assert "ValueError: child failed with PATCHED" in stderr
    assert patch_target.read_text(encoding="utf-8") == MODULE_TEXT


def test_module_patch_of_a_method_without_python_source_fails_after_restoring(tmp_path, patch_target):
    """The project's own methods are compiled code: there is no source text to
    run in a child, so the call fails, and the patched files come back first."""
    proj = open_project(make_root(tmp_path))
    patched = DBTProject.patch_module_temporarily(TABLE)(DBTProject.get_packages_path)
    with pytest.raises(OSError, match="could not get source"):
        patched(proj)
    assert patch_target.read_text(encoding="utf-8") == MODULE_TEXT


def test_profile_values_mean_to_dbt_what_they_meant_while_a_patch_holds(tmp_path):
    """dbt reads profiles.yml with a YAML 1.1 reader: a quoted 'yes' or '0123'
    written back unquoted would become a boolean or a number (a password no
    longer matching), and a long escaped text folded after an escape would
    read back with a space in it."""
    import yaml as pyyaml
    key = '"' + "-----BEGIN KEY-----\\n" + "\\\\d{3}abc" * 12 + "\\n-----END KEY-----" + '"'
    extra = (
        "      password: 'yes'\n"
        "      user: 'on'\n"
        "      role: '0123'\n"
        "      warehouse: \"12:30\"\n"
        f"      private_key: {key}\n"
    )
    proj = open_project(make_root(tmp_path, extra=extra))
    path = proj_profiles(proj)
    expected = pyyaml.safe_load(path.read_text(encoding="utf-8"))["shop"]["outputs"]["dev"]
    seen = {}

    @DBTProject.patch_profile_temporarily({"duckdb": {"schema": {"value": "other"}}})
    def read_as_dbt(self):
        copy = Path(self.dbt_profiles_dir) / "profiles.yml"
        seen["target"] = pyyaml.safe_load(copy.read_text(encoding="utf-8"))["shop"]["outputs"]["dev"]

    read_as_dbt(proj)
    assert seen["target"] == {**expected, "schema": "other"}
    assert [seen["target"][k] for k in ("password", "user", "role", "warehouse")] == ["yes", "on", "0123", "12:30"]
