"""DBTProject construction without dbt runs: version switches, target, artifact
and macro paths, the profiles lookup and the profile file, DBTArgs, the module
variable `yaml`, attribute order and absence."""
import dataclasses
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTArgs, DBTProject
import velloquin.cli.project as project_module

PROFILES = textwrap.dedent(
    """\
    # credentials of the shop
    shop:
      target: dev
      outputs:
        dev:
          type: duckdb
          path: dev.duckdb
          schema: main
          database: dev_db
        prod:
          type: duckdb
          path: prod.duckdb
          schema: prod
          project: prod_project
    """
)


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path, clean_dbt_env):
    """No dbt variables, and a home directory without ~/.dbt."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


def make_root(tmp_path, project_yml="name: shop\nprofile: shop\n", profiles=PROFILES, name="shop"):
    root = tmp_path / name
    root.mkdir()
    if project_yml is not None:
        (root / "dbt_project.yml").write_text(project_yml, encoding="utf-8")
    if profiles is not None:
        (root / "profiles.yml").write_text(profiles, encoding="utf-8")
    return root


def build(root, version="1.9", **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion(version), **kwargs)


@pytest.mark.parametrize(
    "version, expected",
    [("1.3", ((1, 3), False, False)), ("1.4", ((1, 4), False, False)), ("1.5", ((1, 5), True, False)),
     ("1.6", ((1, 6), True, True)), ("1.7", ((1, 7), True, True)), ("1.9", ((1, 9), True, True))],
)
def test_version_switches(tmp_path, version, expected):
    p = build(make_root(tmp_path), version)
    assert (p.version_tuple, p.dbt1_5, p.dbt1_6) == expected
    assert p.version is DBTVersion(version) and p.dialect is DBTDialect.DUCKDB


def test_attributes_in_constructor_order_and_absent_until_set(tmp_path):
    root = make_root(tmp_path)
    p = build(root)
    assert list(vars(p)) == [
        "dbt_root_path", "dialect", "version", "version_tuple", "dbt1_5", "dbt1_6", "dbt_project_yml",
        "target_path", "manifest_path", "catalog_path", "compiled_sql_path", "run_sql_path", "run_results_path",
        "macro_path", "dbt_profiles_dir",
    ]
    for name in ["manifest", "manifest_obj", "model_graph", "catalog", "run_results", "db", "connection",
                 "deferral_target_path", "packages_path", "profile_name"]:
        assert not hasattr(p, name), name
    # A target path given to the constructor is set before the project file is read.
    q = build(root, target_path=str(tmp_path / "t"), deferral_target_path=str(tmp_path / "d"))
    assert list(vars(q))[:8] == ["dbt_root_path", "dialect", "version", "version_tuple", "dbt1_5", "dbt1_6",
                                 "target_path", "dbt_project_yml"]
    assert list(vars(q))[-2:] == ["deferral_target_path", "dbt_profiles_dir"]
    assert DBTProject.max_threads == 4 and p.max_threads == 4


def test_paths_are_absolute_and_derived_from_target(tmp_path, monkeypatch, clean_env):
    root = make_root(tmp_path)
    monkeypatch.chdir(tmp_path)
    p = build("shop/../shop", target_path="~/out", deferral_target_path="prod/target")
    assert p.dbt_root_path == str(root)
    assert p.target_path == str(clean_env / "out")
    assert p.deferral_target_path == str(tmp_path / "prod" / "target")
    t = p.target_path
    assert (p.manifest_path, p.catalog_path, p.compiled_sql_path, p.run_sql_path, p.run_results_path) == (
        f"{t}/manifest.json", f"{t}/catalog.json", f"{t}/compiled", f"{t}/run", f"{t}/run_results.json")


TEMPLATED = "target-path: \"{{ env_var('X', 'target') }}\"\n"


@pytest.mark.parametrize(
    "project_yml, version, env, arg, expected",
    [
        (None, "1.9", None, None, "target"),
        ("", "1.9", None, None, "target"),
        ("target-path: build\n", "1.6", None, None, "build"),
        ("target-path: build\n", "1.5", None, None, "build"),
        ("target-path: build\n", "1.7", None, None, "target"),
        ("target-path: build\n", "1.9", None, None, "target"),
        (TEMPLATED, "1.9", None, None, "target"),
        ("target-path: build\n", "1.6", "envtarget", None, "envtarget"),
        ("target-path: build\n", "1.6", "{{ weird }}", None, "{{ weird }}"),
        ("target-path: build\n", "1.6", "", None, ""),
        ("target-path: build\n", "1.6", "/abs/target", None, "/abs/target"),
        (TEMPLATED, "1.6", "envtarget", "given", "given"),
        ("target-path: build\n", "1.6", None, "", "build"),
    ],
)
def test_target_path_resolution(tmp_path, monkeypatch, project_yml, version, env, arg, expected):
    root = make_root(tmp_path, project_yml=project_yml)
    if env is not None:
        monkeypatch.setenv("DBT_TARGET_PATH", env)
    monkeypatch.chdir(root)
    p = build(root, version, target_path=arg)
    assert p.target_path == os.path.join(str(root), expected)
    assert p.manifest_path == os.path.join(p.target_path, "manifest.json")


def test_templated_target_path_is_refused_up_to_1_6(tmp_path):
    root = make_root(tmp_path, project_yml=TEMPLATED)
    with pytest.raises(Exception) as info:
        build(root, "1.6")
    assert str(info.value) == (
        "Velloquin CLI does not support templated target paths. "
        "Please specify target explicitly or use DBT_TARGET_PATH")


@pytest.mark.parametrize(
    "project_yml, macro_dir, packages_dir",
    [
        (None, "macros", "dbt_packages"),
        ("name: shop\n", "macros", "dbt_packages"),
        ("macro-paths: [other, macros]\n", "macros", "dbt_packages"),
        ("macro-paths: [other, more]\n", "other", "dbt_packages"),
        ("macro-paths: [/abs/macros]\npackages-install-path: pkgs\n", "/abs/macros", "pkgs"),
    ],
)
def test_macro_and_packages_paths(tmp_path, project_yml, macro_dir, packages_dir):
    root = make_root(tmp_path, project_yml=project_yml)
    p = build(root)
    assert p.macro_path == os.path.join(str(root), macro_dir)
    assert not hasattr(p, "packages_path")
    assert p.get_packages_path() == os.path.join(str(root), packages_dir)
    assert p.packages_path == os.path.join(str(root), packages_dir)
    assert p.get_macro_path() == p.macro_path


def test_empty_macro_paths_fails(tmp_path):
    with pytest.raises(IndexError):
        build(make_root(tmp_path, project_yml="macro-paths: []\n"))


def test_invalid_project_yml_propagates(tmp_path):
    with pytest.raises(Exception) as info:
        build(make_root(tmp_path, project_yml="name: [unclosed\n"))
    assert "YAML" in type(info.value).__name__ or "yaml" in type(info.value).__module__


def test_missing_root_is_reported_first(tmp_path, monkeypatch):
    # No profiles anywhere and a catalog asked for: the missing root is what is reported.
    missing = tmp_path / "nowhere"
    with pytest.raises(Exception) as info:
        build(missing, manifest_req=True, catalog_req=True)
    assert str(info.value) == f"Project path do not exist: {missing}"
    monkeypatch.setenv("DBT_TARGET_PATH", "x")
    with pytest.raises(Exception, match="Project path do not exist: "):
        build(missing, version="1.6")
    # A name that is not valid UTF-8 (kept through surrogate escapes) gets the same report.
    odd = os.path.join(str(tmp_path), os.fsdecode(b"caf\xe9"))
    with pytest.raises(Exception) as info:
        build(odd)
    assert type(info.value) is Exception and str(info.value) == "Project path do not exist: " + odd


def test_unknown_keywords_are_ignored(tmp_path):
    root = make_root(tmp_path)
    p = build(root, manifest_path="/elsewhere/manifest.json", connection="x", db="other")
    assert p.manifest_path == os.path.join(str(root), "target", "manifest.json")
    assert not hasattr(p, "connection") and not hasattr(p, "db")


# ---------------------------------------------------------------------------
# Profiles lookup


def test_profiles_lookup_order(tmp_path, monkeypatch, clean_env):
    root = make_root(tmp_path)
    (clean_env / ".dbt").mkdir()
    (clean_env / ".dbt" / "profiles.yml").write_text(PROFILES, encoding="utf-8")
    p = build(root)
    assert p.get_profiles_dir() == str(root) == p.dbt_profiles_dir

    (root / "profiles.yml").unlink()
    assert p.get_profiles_dir() == str(clean_env / ".dbt")

    # The variable wins even when its directory holds no profiles.yml.
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("DBT_PROFILES_DIR", str(empty))
    assert p.get_profiles_dir() == str(empty)

    (clean_env / ".dbt" / "profiles.yml").unlink()
    monkeypatch.delenv("DBT_PROFILES_DIR")
    with pytest.raises(Exception) as info:
        p.get_profiles_dir()
    assert str(info.value) == "Could not find profiles.yml file"
    with pytest.raises(Exception, match="^Could not find profiles.yml file$"):
        build(root)


def test_relative_profiles_dir_is_resolved_where_dbt_resolves_it(tmp_path, monkeypatch):
    # dbt runs in the project root and reads the variable as given, so a relative
    # value names a directory below the root, whatever the caller's directory is.
    root = make_root(tmp_path, profiles=None)
    (root / "conf").mkdir()
    (root / "conf" / "profiles.yml").write_text(PROFILES, encoding="utf-8")
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "conf").mkdir(parents=True)
    (elsewhere / "conf" / "profiles.yml").write_text("decoy: {}\n", encoding="utf-8")
    monkeypatch.chdir(elsewhere)
    monkeypatch.setenv("DBT_PROFILES_DIR", "conf")
    p = build(root)
    assert p.get_profiles_dir() == os.path.join(str(root), "conf") == p.dbt_profiles_dir
    document, target = p.get_profile_target()
    assert target["path"] == "dev.duckdb"
    monkeypatch.setenv("DBT_PROFILES_DIR", "")
    (root / "profiles.yml").write_text(PROFILES, encoding="utf-8")
    assert p.get_profiles_dir() == str(root)


def test_profiles_dir_argument_is_kept_unchanged(tmp_path):
    root = make_root(tmp_path, profiles=None)
    p = build(root, dbt_profiles_dir="~/not/checked")
    assert p.dbt_profiles_dir == "~/not/checked"


# ---------------------------------------------------------------------------
# Profile target, database name and rewriting the profile


def test_profile_target_is_the_default_target_and_part_of_the_document(tmp_path):
    p = build(make_root(tmp_path))
    document, target = p.get_profile_target()
    assert target["schema"] == "main"
    target["schema"] = "changed"
    assert document["shop"]["outputs"]["dev"]["schema"] == "changed"


@pytest.mark.parametrize(
    "project_yml, profiles, error, message",
    [
        ("name: shop\nprofile: shop\n", "other: {target: dev, outputs: {dev: {}}}\n", KeyError, "shop"),
        ("name: shop\nprofile: shop\n", "shop: {target: ci, outputs: {dev: {}}}\n", KeyError, "ci"),
        ("name: shop\nprofile: shop\n", "shop: {outputs: {dev: {}}}\n", KeyError, "target"),
    ],
)
def test_profile_target_lookup_errors(tmp_path, project_yml, profiles, error, message):
    p = build(make_root(tmp_path, project_yml=project_yml, profiles=profiles))
    with pytest.raises(error, match=message):
        p.get_profile_target()


def test_profile_target_rereads_the_project_file(tmp_path):
    root = make_root(tmp_path)
    p = build(root)
    (root / "dbt_project.yml").unlink()
    with pytest.raises(Exception, match="^No dbt project yml found$"):
        p.get_profile_target()
    assert p.dbt_project_yml is None


@pytest.mark.parametrize(
    "target, expected",
    [("{type: duckdb, project: p1, database: d1}", "p1"), ("{type: duckdb, database: d1}", "d1"),
     ("{type: duckdb}", None)],
)
def test_get_db(tmp_path, target, expected):
    root = make_root(tmp_path, profiles=f"shop:\n  target: dev\n  outputs:\n    dev: {target}\n")
    p = build(root)
    if expected is None:
        with pytest.raises(Exception, match="^No database name found in profile target$"):
            p.get_db()
        assert not hasattr(p, "db")
        return
    p.get_db()
    assert p.db == expected
    (root / "profiles.yml").write_text("shop:\n  target: dev\n  outputs:\n    dev: {database: new}\n", "utf-8")
    p.get_db()
    assert p.db == expected  # held: the file is not read again
    p.get_db(force_read=True)
    assert p.db == "new"


def test_update_profile_keeps_comments_order_and_permissions(tmp_path):
    root = make_root(tmp_path)
    path = root / "profiles.yml"
    os.chmod(path, 0o640)
    p = build(root)
    document, target = p.get_profile_target()
    target["schema"] = "ci_schema"
    target["extra"] = ["a", "b"]
    p.update_profile(document)
    text = path.read_text(encoding="utf-8")
    assert text.startswith("# credentials of the shop\nshop:\n  target: dev\n")
    assert "      schema: ci_schema\n" in text
    assert "      extra:\n        - a\n        - b\n" in text
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert sorted(os.listdir(root)) == ["dbt_project.yml", "profiles.yml"]  # no temporary file left


def test_update_profile_writes_through_a_symlink_and_leaves_nothing_on_failure(tmp_path, monkeypatch):
    root = make_root(tmp_path, profiles=None)
    real_dir = tmp_path / "secrets"
    real_dir.mkdir()
    real = real_dir / "profiles.yml"
    real.write_text(PROFILES, encoding="utf-8")
    os.chmod(real, 0o600)
    (root / "profiles.yml").symlink_to(real)
    p = build(root)
    document, target = p.get_profile_target()
    target["schema"] = "other"
    p.update_profile(document)
    assert (root / "profiles.yml").is_symlink()
    assert "schema: other" in real.read_text(encoding="utf-8")
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o600

    before = real.read_bytes()

    class Unwritable:
        pass

    with pytest.raises(Exception):
        p.update_profile({"shop": Unwritable()})
    assert real.read_bytes() == before
    assert sorted(os.listdir(real_dir)) == ["profiles.yml"]


# ---------------------------------------------------------------------------
# DBTArgs, yaml and the module


def test_dbt_args_record():
    a = DBTArgs("/profiles", "/project")
    b = DBTArgs(profiles_dir="/profiles", project_dir="/project")
    assert a == b and a.vars == {} and a.vars is not b.vars
    assert (a.profile, a.target, a.threads) == (None, None, None)
    assert [f.name for f in dataclasses.fields(DBTArgs)] == [
        "profiles_dir", "project_dir", "profile", "target", "vars", "threads"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.profile = "x"
    ns = a.to_namespace()
    assert vars(ns) == {"profiles_dir": "/profiles", "project_dir": "/project", "profile": None, "target": None,
                        "vars": {}, "threads": None}
    ns.vars["k"] = 1
    assert a.vars == {}
    c = DBTArgs("p", "q", vars={"nested": {"x": 1}})
    c.to_namespace().vars["nested"]["x"] = 2
    assert c.vars == {"nested": {"x": 1}}


def test_yaml_round_trip_and_indentation():
    import io

    yaml = project_module.yaml
    assert yaml is project_module.yaml
    doc = yaml.load("# top\nkey:\n  items: [1, 2]\n  nested: {a: 1}\n")
    doc["key"]["items"] = [1, 2]
    out = io.StringIO()
    yaml.dump(doc, out)
    assert out.getvalue() == "# top\nkey:\n  items:\n    - 1\n    - 2\n  nested: {a: 1}\n"


def test_module_loads_without_heavy_imports():
    code = ("import sys, velloquin.cli.project as p; "
            "heavy = [m for m in ('dbt', 'ruamel.yaml', 'networkx') if m in sys.modules]; "
            "print(heavy); p.yaml; print('ruamel.yaml' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ}).stdout
    assert out == "[]\nTrue\n"


def test_method_signatures():
    import inspect

    sig = lambda name: str(inspect.signature(getattr(DBTProject, name)))  # noqa: E731
    assert sig("mount_manifest") == "(self, read=True, force_read=False, force_run=False)"
    assert sig("mount_catalog") == "(self, read=True, force_run=False, force_read=False)"
    assert list(inspect.signature(DBTProject.dbt_compile).parameters) == [
        "self", "node_ids", "write_json", "dbt_cache", "predecessor_depth", "successor_depth",
        "update_manifest", "prevent_recursion", "defer"]
    assert list(inspect.signature(DBTProject.run_dbt_command).parameters) == [
        "self", "command", "cli_args", "write_json", "dbt_cache", "use_manifest_obj", "defer", "force_terminal"]
    own = [k for k in vars(DBTProject) if not k.startswith("_") and callable(vars(DBTProject)[k])]
    assert own[:3] == ["mount_manifest", "build_model_graph", "get_ancestors_and_descendants"]
    assert own[-1] == "get_db"


def test_update_profile_creates_a_missing_file_as_open_would(tmp_path, monkeypatch):
    root = make_root(tmp_path)
    target_dir = tmp_path / "profiles_here"
    target_dir.mkdir()
    monkeypatch.setenv("DBT_PROFILES_DIR", str(target_dir))
    p = build(root)
    umask = os.umask(0o022)
    try:
        p.update_profile({"shop": {"target": "dev", "outputs": {"dev": {"type": "duckdb"}}}})
    finally:
        os.umask(umask)
    path = target_dir / "profiles.yml"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o644
    assert path.read_text(encoding="utf-8") == "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"


def test_copies_and_every_pickle_protocol(tmp_path):
    import copy
    import pickle

    p = build(make_root(tmp_path))
    for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(p, protocol=proto)).__dict__ == p.__dict__
    clone = copy.deepcopy(p)
    assert type(clone) is DBTProject and clone.__dict__ == p.__dict__
    # The old protocols cannot carry the round-trip YAML document; they must say
    # so with a Python error, not take the interpreter down.
    code = textwrap.dedent(f"""
        import pickle
        from velloquin.cli.project import DBTProject
        p = DBTProject(dbt_root_path={str(p.dbt_root_path)!r}, dialect="duckdb", version="1.9")
        try:
            pickle.dumps(p, protocol=0)
        except TypeError:
            print("refused")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stdout) == (0, "refused\n"), proc.stderr
