"""DBTTransition: the main branch's project and the working tree's, wired for
deferral, with packages and prior run results, on real dbt with DuckDB."""
import inspect
import json
import os
import shutil

import pytest

from support import copy_example

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTProject
from velloquin.cli.transition import DBTTransition

DUCK = {"dialect": DBTDialect.DUCKDB, "version": DBTVersion.v1_9}


@pytest.fixture(scope="module")
def main_artifacts(tmp_path_factory):
    """artifacts/root holding the main branch's project, with its parsed
    manifest in artifacts/root/target."""
    base = tmp_path_factory.mktemp("main")
    root = copy_example(base)
    os.rename(root, base / "root")
    root = base / "root"
    proj = DBTProject(dbt_root_path=str(root), target_path=str(root / "target"), **DUCK)
    stdout, stderr, success = proj.dbt_parse()
    assert success, stdout + stderr
    assert (root / "target" / "manifest.json").exists()
    return root / "target"


@pytest.fixture
def working_tree(tmp_path):
    root = copy_example(tmp_path)
    orders = root / "models" / "marts" / "orders.sql"
    orders.write_text(orders.read_text(encoding="utf-8") + "-- changed on the branch\n", encoding="utf-8")
    return root


def test_create_for_ci_wires_deferral_to_the_main_state(main_artifacts, working_tree):
    t = DBTTransition.create_for_ci(project_dir=str(working_tree), target_dir=str(working_tree / "target"),
                                    artifacts_dir_main=str(main_artifacts), deps=False, **DUCK)
    assert list(vars(t)) == ["before", "after", "defer"]
    assert t.defer is True
    assert t.before.dbt_root_path == str(main_artifacts.parent)
    assert t.before.target_path == str(main_artifacts)
    assert "nodes" in t.before.manifest
    assert t.after.dbt_root_path == str(working_tree)
    assert t.after.deferral_target_path == str(main_artifacts)
    assert not hasattr(t.after, "run_results")

    # A deferred run of the working tree compares against the main branch's state.
    stdout, stderr, success = t.after.run_dbt_command(["compile", "-s", "state:modified"], defer=True)
    assert success, stdout + stderr
    compiled = working_tree / "target" / "compiled" / "jaffle_shop" / "models" / "marts"
    assert os.listdir(compiled) == ["orders.sql"]


def test_relative_artifacts_dir_roots_the_before_project_at_its_parent(main_artifacts, working_tree, monkeypatch):
    monkeypatch.chdir(main_artifacts.parent.parent)
    t = DBTTransition.create_for_ci(str(working_tree), str(working_tree / "target"), "root/target", deps=False,
                                    **DUCK)
    assert t.before.dbt_root_path == str(main_artifacts.parent)
    assert t.after.deferral_target_path == str(main_artifacts)


def test_without_deferral_nothing_happens_in_the_before_project(main_artifacts, working_tree):
    t = DBTTransition.create_for_ci(str(working_tree), str(working_tree / "target"), str(main_artifacts),
                                    deps=False, defer=False, **DUCK)
    assert t.defer is False
    assert not hasattr(t.before, "manifest")
    assert not hasattr(t.after, "deferral_target_path")


def test_missing_before_manifest_is_parsed(tmp_path, working_tree):
    before_root = copy_example(tmp_path / "artifacts")
    t = DBTTransition.create_for_ci(str(working_tree), str(working_tree / "target"), str(before_root / "target"),
                                    deps=False, **DUCK)
    assert (before_root / "target" / "manifest.json").exists()
    assert "model.jaffle_shop.orders" in t.before.manifest["nodes"]


@pytest.mark.parametrize("given", [True, False], ids=["prior results", "empty dir text"])
def test_prior_run_results_are_carried_over(main_artifacts, working_tree, tmp_path, given):
    prior = tmp_path / "last_run"
    prior.mkdir()
    results = {"metadata": {"dbt_version": "1.9.11"}, "results": [{"unique_id": "model.jaffle_shop.orders",
                                                                   "status": "error"}]}
    (prior / "run_results.json").write_text(json.dumps(results), encoding="utf-8")
    (working_tree / "target").mkdir()
    t = DBTTransition.create_for_ci(str(working_tree), str(working_tree / "target"), str(main_artifacts),
                                    deps=False, artifacts_dir_last_run=str(prior) if given else "", **DUCK)
    if given:
        assert t.after.run_results == results
        with open(t.after.run_results_path, encoding="utf-8") as f:
            assert json.load(f) == results
    else:
        assert not hasattr(t.after, "run_results")


@pytest.mark.parametrize("prior", ["empty", "absent"])
def test_a_prior_run_directory_without_run_results_means_no_earlier_run(main_artifacts, working_tree, tmp_path,
                                                                         prior):
    # A first run on a fresh checkout: the directory is empty, or not made yet.
    prior_dir = tmp_path / "last_run"
    if prior == "empty":
        prior_dir.mkdir()
    t = DBTTransition.create_for_ci(str(working_tree), str(working_tree / "target"), str(main_artifacts),
                                    deps=False, artifacts_dir_last_run=str(prior_dir), **DUCK)
    assert not hasattr(t.after, "run_results")
    assert not (working_tree / "target" / "run_results.json").exists()


def test_missing_main_artifacts_parent_fails_first(tmp_path, working_tree):
    with pytest.raises(Exception, match="Project path do not exist: .*nowhere"):
        DBTTransition.create_for_ci(str(working_tree), str(working_tree / "target"),
                                    str(tmp_path / "nowhere" / "target"), **DUCK)


class Logged(DBTProject):
    """A real project that also notes, in a shared log, which dbt runs it made."""

    def run_dbt_command(self, command, *args, **kwargs):
        self.log.append((self.role, list(command)))
        return super().run_dbt_command(command, *args, **kwargs)

    def dbt_parse(self):
        self.log.append((self.role, ["parse"]))
        return super().dbt_parse()


def logged(role, log, **kwargs):
    proj = Logged(**kwargs, **DUCK)
    proj.role, proj.log = role, log
    return proj


@pytest.mark.parametrize(
    "deps, defer, before_manifest, expected",
    [
        (True, True, False, [("after", ["deps"]), ("before", ["deps"]), ("before", ["parse"])]),
        (True, True, True, [("after", ["deps"])]),
        (False, True, False, [("before", ["parse"])]),
        (True, False, False, [("after", ["deps"])]),
    ],
    ids=["deps and parse", "manifest present", "parse without deps", "no deferral"],
)
def test_order_of_dbt_runs(tmp_path, main_artifacts, deps, defer, before_manifest, expected):
    before_root = copy_example(tmp_path / "b")
    if before_manifest:
        shutil.copytree(main_artifacts, before_root / "target")
    after_root = copy_example(tmp_path / "a")
    log = []
    before = logged("before", log, dbt_root_path=str(before_root))
    after = logged("after", log, dbt_root_path=str(after_root))
    DBTTransition(before, after, defer=defer, deps=deps)
    assert log == expected
    assert hasattr(before, "manifest") == defer


def test_declared_shape_and_subclasses(main_artifacts, working_tree):
    init = inspect.signature(DBTTransition)
    assert [(p.name, p.default) for p in init.parameters.values()][2:] == [
        ("defer", True), ("deps", False), ("prior_run_results_dir", None)]
    assert init.parameters["before_project"].annotation is DBTProject
    create = inspect.signature(DBTTransition.create_for_ci)
    assert list(create.parameters)[:5] == ["project_dir", "target_dir", "artifacts_dir_main", "dialect", "version"]
    assert (create.parameters["deps"].default, create.parameters["defer"].default) == (True, True)
    assert DBTTransition.__annotations__ == {"before": DBTProject, "after": DBTProject, "defer": bool}

    class Mine(DBTTransition):
        pass

    t = Mine.create_for_ci(str(working_tree), str(working_tree / "target"), str(main_artifacts), deps=False,
                           defer=False, **DUCK)
    assert type(t) is Mine
