"""The dbt health check: debug, deps, parse and docs generate in turn, each
reported on standard output, stopping at the first failure."""
import pytest

from support import write_duckdb_profile, write_numbers_project

from velloquin.cli.ci.checks.dbt_health import run_dbt_health_check
from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTProject

STEPS = ["dbt debug", "dbt deps", "dbt parse", "dbt docs generate"]


class Project:
    """Answers each dbt operation with (stdout, stderr, success) and records the calls."""

    def __init__(self, failing=None):
        self.failing = failing
        self.calls = []

    def _answer(self, label):
        ok = label != self.failing
        return (f"out of {label}", f"err of {label}", ok)

    def run_dbt_command(self, command, *args, **kwargs):
        self.calls.append(("run_dbt_command", command, args, kwargs))
        return self._answer("dbt " + command[0])

    def dbt_parse(self, *args, **kwargs):
        self.calls.append(("dbt_parse", args, kwargs))
        return self._answer("dbt parse")

    def dbt_docs_generate(self, *args, **kwargs):
        self.calls.append(("dbt_docs_generate", args, kwargs))
        return self._answer("dbt docs generate")


def test_all_steps_succeed(capsys):
    project = Project()
    assert run_dbt_health_check(project) is None
    assert project.calls == [("run_dbt_command", ["debug"], (), {}), ("run_dbt_command", ["deps"], (), {}),
                             ("dbt_parse", (), {}), ("dbt_docs_generate", (), {})]
    expected = []
    for label in STEPS:
        expected += [f"Running {label}...", f"\u2705 {label} successful", f"out of {label}"]
    assert capsys.readouterr().out.splitlines() == expected


@pytest.mark.parametrize("failing", STEPS)
def test_the_first_failure_stops_the_check(capsys, failing):
    project = Project(failing)
    with pytest.raises(Exception) as info:
        run_dbt_health_check(project)
    assert type(info.value) is Exception and info.value.args == (f"{failing} failed",)
    done = STEPS.index(failing)
    assert len(project.calls) == done + 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[3 * done:] == [f"Running {failing}...", f"\u274c {failing} failed", f"out of {failing}",
                                f"err of {failing}"]


def test_a_real_project_passes(tmp_path, capsys):
    root = write_numbers_project(tmp_path / "p")
    write_duckdb_profile(root, "numbers", tmp_path / "w.duckdb")
    run_dbt_health_check(DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9))
    out = capsys.readouterr().out
    assert [line for line in out.splitlines() if line.startswith("\u2705")] == [f"\u2705 {s} successful" for s in STEPS]
    assert (root / "target" / "catalog.json").exists()
