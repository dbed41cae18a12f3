"""How DBTProject invokes dbt: the argument list, and the `dbt` child process
(dbt before 1.5, or a forced terminal) run against a small stub `dbt` program
that records how it was called. dbt before 1.8 does not install on this
interpreter, so the old flags are checked on the stub."""
import os
import stat
import sys

import pytest

from support import make_project

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTProject

STUB = """#!/bin/sh
{{
  echo "which={which}"
  echo "cwd=$(pwd -P)"
  echo "profiles=$DBT_PROFILES_DIR"
  echo "target=$DBT_TARGET_PATH"
  for a in "$@"; do echo "arg=$a"; done
}} > "$STUB_RECORD"
case " $* " in
  *" parse "*) mkdir -p "$DBT_TARGET_PATH"
               printf '{{"nodes": {{"model.s.a": {{}}}}, "parent_map": {{}}}}' > "$DBT_TARGET_PATH/manifest.json";;
esac
printf '%s' "$STUB_OUT"
printf '%s' "$STUB_ERR" >&2
exit "${{STUB_CODE:-0}}"
"""


def write_stub(directory, which):
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "dbt"
    path.write_text(STUB.format(which=which), encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


@pytest.fixture
def env(tmp_path, monkeypatch, clean_dbt_env):
    """A project root, a record file, and an interpreter directory holding a stub dbt.
    PATH leads to neither the stub nor a real dbt."""
    for k in ("STUB_OUT", "STUB_ERR", "STUB_CODE"):
        monkeypatch.delenv(k, raising=False)
    root = make_project(tmp_path / "shop")
    record = tmp_path / "record.txt"
    monkeypatch.setenv("STUB_RECORD", str(record))
    interpreter_dir = tmp_path / "venv" / "bin"
    write_stub(interpreter_dir, "beside")
    # multiprocessing takes the interpreter of the children it starts from
    # sys.executable when it is first imported: imported before the stub
    # stands in, it keeps the real one for every later dbt run in this process.
    import multiprocessing.spawn  # noqa: F401
    monkeypatch.setattr(sys, "executable", str(interpreter_dir / "python"))
    empty = tmp_path / "empty_path"
    empty.mkdir()
    monkeypatch.setenv("PATH", f"{empty}:/usr/bin:/bin")
    return root, record, tmp_path


def read_record(record):
    lines = record.read_text(encoding="utf-8").splitlines()
    info = dict(line.split("=", 1) for line in lines if not line.startswith("arg="))
    info["args"] = [line[4:] for line in lines if line.startswith("arg=")]
    return info


def project(root, version="1.4", **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion(version), **kwargs)


# ---------------------------------------------------------------------------
# The argument list


@pytest.mark.parametrize(
    "version, command, kwargs, expected",
    [
        ("1.7", ["run", "-s", "M"], {}, ["--no-write-json", "--no-use-colors", "--no-populate-cache", "run", "-s",
                                        "M", "--target-path", "T"]),
        ("1.4", ["run", "-s", "M"], {}, ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats",
                                        "--cache-selected-only", "run", "-s", "M", "--target-path", "T"]),
        ("1.7", ["run"], {"write_json": True, "dbt_cache": True}, ["--no-use-colors", "run", "--target-path", "T"]),
        ("1.4", ["run"], {"write_json": True, "dbt_cache": True},
         ["--no-use-colors", "--no-anonymous-usage-stats", "run", "--target-path", "T"]),
        ("1.9", ["build"], {"defer": True}, ["--no-write-json", "--no-use-colors", "--no-populate-cache", "build",
                                             "--defer", "--state", "D", "--target-path", "T"]),
        ("1.9", ["docs", "generate"], {"defer": True}, ["--no-write-json", "--no-use-colors", "--no-populate-cache",
                                                        "docs", "generate", "--target-path", "T"]),
        ("1.9", ["deps"], {}, ["--no-write-json", "--no-use-colors", "--no-populate-cache", "deps"]),
        ("1.9", ["-f", "run"], {"defer": True}, ["--no-write-json", "--no-use-colors", "--no-populate-cache", "-f",
                                                 "run", "--defer", "--state", "D", "--target-path", "T"]),
        ("1.9", [], {"cli_args": ["test", "-s", "x"], "defer": True},
         ["--no-write-json", "--no-use-colors", "--no-populate-cache", "test", "-s", "x", "--defer", "--state", "D",
          "--target-path", "T"]),
        ("1.9", ["run"], {"cli_args": [], "defer": None}, ["--no-write-json", "--no-use-colors",
                                                           "--no-populate-cache", "run", "--target-path", "T"]),
    ],
)
def test_argument_list(env, version, command, kwargs, expected):
    root, _, tmp = env
    p = project(root, version, target_path=str(tmp / "t"), deferral_target_path=str(tmp / "d"))
    marks = {"T": p.target_path, "D": p.deferral_target_path}
    assert p.generate_run_dbt_command(command, **kwargs) == [marks.get(w, w) for w in expected]


def test_argument_list_errors(env):
    root, record, _ = env
    p = project(root, "1.9")
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        p.run_dbt_command(["run"], defer=True)
    with pytest.raises(IndexError):
        p.run_dbt_command(["--version"])
    p.deferral_target_path = ""
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        p.generate_run_dbt_command(["compile"], defer=True)
    assert not record.exists()  # dbt never started


# ---------------------------------------------------------------------------
# The child process


def test_old_dbt_runs_as_child_process_with_old_flags(env, monkeypatch):
    root, record, _ = env
    monkeypatch.setenv("DBT_TARGET_PATH", "/not/this/one")
    p = project(root, "1.4", target_path="target_dir")
    monkeypatch.setenv("STUB_OUT", "Done.")
    assert p.run_dbt_command(["run", "-s", "orders"]) == ("Done.", "", True)
    info = read_record(record)
    assert info["which"] == "beside"
    assert info["cwd"] == os.path.realpath(root)
    assert (info["profiles"], info["target"]) == (p.dbt_profiles_dir, p.target_path)
    assert info["args"] == ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats",
                            "--cache-selected-only", "run", "-s", "orders", "--target-path", p.target_path]
    assert os.environ["DBT_TARGET_PATH"] == "/not/this/one"  # the tool's own environment is untouched


def test_forced_terminal_and_old_parse(env):
    root, record, _ = env
    p = project(root, "1.9")
    assert p.run_dbt_command(["ls"], use_manifest_obj=True, force_terminal=True)[2] is True
    assert read_record(record)["args"] == ["--no-write-json", "--no-use-colors", "--no-populate-cache", "ls",
                                           "--target-path", p.target_path]
    old = project(root, "1.4")
    old.mount_manifest()
    assert read_record(record)["args"] == ["--no-use-colors", "--no-anonymous-usage-stats", "--cache-selected-only",
                                           "parse", "--write-manifest", "--target-path", old.target_path]
    assert old.manifest == {"nodes": {"model.s.a": {}}, "parent_map": {}}
    assert not hasattr(old, "manifest_obj")


@pytest.mark.parametrize(
    "out, err, code, success",
    [
        ("Completed successfully", "", 0, True),
        ("", "", 2, False),  # a failing exit status is a failure even without an error text
        ("Completed", "", 1, False),
        ("Database Error in model x", "", 0, False),
        ("Compilation Error", "", 0, False),
        ("Completed", "a warning", 0, False),
    ],
)
def test_child_process_outcome(env, monkeypatch, out, err, code, success):
    root, _, _ = env
    monkeypatch.setenv("STUB_OUT", out)
    monkeypatch.setenv("STUB_ERR", err)
    monkeypatch.setenv("STUB_CODE", str(code))
    p = project(root, "1.4")
    assert p.dbt_cli(["run"]) == (out, err, success)
    assert p.run_dbt_command(["run"]) == (out, err, success)


def test_program_beside_the_interpreter_wins_over_path(env, monkeypatch):
    root, record, tmp = env
    on_path = tmp / "on_path"
    write_stub(on_path, "path")
    monkeypatch.setenv("PATH", f"{on_path}:/usr/bin:/bin")
    p = project(root, "1.4")
    p.run_dbt_command(["run"])
    assert read_record(record)["which"] == "beside"

    # An interpreter directory without dbt: the search path decides.
    monkeypatch.setattr(sys, "executable", str(tmp / "bare" / "python"))
    p.run_dbt_command(["run"])
    assert read_record(record)["which"] == "path"

    monkeypatch.setenv("PATH", str(tmp / "empty_path"))
    with pytest.raises(FileNotFoundError):
        p.run_dbt_command(["run"])


# ---------------------------------------------------------------------------
# The in-process path around the runner


class CannedRunner(DBTProject):
    """The runner's outcome is given; what the project makes of it is checked."""

    def dbt_runner(self, command, use_manifest_obj=False):
        self.seen = (list(command), use_manifest_obj)
        return self.canned


@pytest.mark.parametrize(
    "canned, run_result, parse_result",
    [
        (("out", "", True, "M"), ("out", "", True), ("out", "", True)),
        (("out", "a warning", True, "M"), ("out", "a warning", False), ("out", "a warning", True)),
        (("out", "", False, None), ("out", "", False), ("out", "", False)),
    ],
)
def test_standard_error_fails_a_run_but_not_an_in_process_parse(env, canned, run_result, parse_result):
    root, _, _ = env
    p = CannedRunner(dbt_root_path=str(root), dialect="duckdb", version="1.9")
    p.canned = canned
    assert p.run_dbt_command(["run"], use_manifest_obj=True) == run_result
    assert p.seen[1] is True
    assert p.dbt_parse() == parse_result
    assert p.seen == (["--no-use-colors", "--no-populate-cache", "parse", "--target-path", p.target_path], False)
    assert getattr(p, "manifest_obj", None) == ("M" if canned[2] else None)


def test_in_process_run_restores_everything_when_it_fails(env, monkeypatch, tmp_path):
    root, _, _ = env
    monkeypatch.setenv("DBT_TARGET_PATH", "/before")
    monkeypatch.chdir(tmp_path)
    p = project(root, "1.9")
    p.target_path = 123  # cannot go into the environment: the run fails after it began
    stdout, stderr = sys.stdout, sys.stderr
    with pytest.raises(TypeError):
        p.run_dbt_command(["parse"])
    assert (sys.stdout, sys.stderr) == (stdout, stderr)
    assert os.getcwd() == str(tmp_path)
    assert os.environ["DBT_TARGET_PATH"] == "/before" and "DBT_PROFILES_DIR" not in os.environ
