"""What the describe, preview and validate commands hand to the project and to
their batch functions, and how they print the batch's result or an error: run
in process with the project class and the batch functions replaced."""
import json
import os

import pytest
from typer.testing import CliRunner

import velloquin.cli.main as cli
import velloquin.cli.preview.describe as describe_module

PROJECT = ["--project-dir", "p", "--target-dir", "t", "--dialect", "postgres", "--version", "1.9"]


class Recorded:
    def __init__(self):
        self.project = None
        self.batch = None


@pytest.fixture
def recorded(monkeypatch):
    seen = Recorded()

    class Project:
        def __init__(self, **kwargs):
            seen.project = kwargs

    def batch(name, result):
        def run(proj, node_ids, **kwargs):
            seen.batch = (name, node_ids, kwargs)
            if isinstance(result, Exception):
                raise result
            return result
        return run

    def install(result={"success": True, "stdout": [], "stderr": ""}):
        monkeypatch.setattr(cli, "DBTProject", Project)
        monkeypatch.setattr(cli, "query_preview_parallel", batch("preview", result))
        monkeypatch.setattr(cli, "get_validation_parallel", batch("validate", result))
        monkeypatch.setattr(describe_module, "describe_parallel", batch("describe", result))
        return seen
    return install


def invoke(*args):
    result = CliRunner().invoke(cli.app, list(args))
    assert result.exit_code == 0, result.output
    lines = result.stdout.splitlines()
    assert len(lines) == 1
    return json.loads(lines[0])


@pytest.mark.parametrize(
    "args, project, batch",
    [
        (["preview", "m1"], {"manifest_req": False}, {"limit": 100, "recompile": True, "defer": False}),
        (["preview", "m1", "m2", "--limit", "5"], {"manifest_req": True},
         {"limit": 5, "recompile": True, "defer": False}),
        (["preview", "m1", "--no-recompile"], {"manifest_req": True}, {"limit": 100, "recompile": False, "defer": False}),
        (["validate", "m1"], {"manifest_req": False, "catalog_req": False},
         {"recompile": True, "only_check_database": True, "defer": False}),
        (["validate", "m1", "m2", "--no-only-check-database"], {"manifest_req": True, "catalog_req": True},
         {"recompile": True, "only_check_database": False, "defer": False}),
        (["describe", "m1", "m2"], {}, {"update": True, "defer": False}),
        (["describe", "m1", "--no-update", "--deferral-target-dir", "state"], {}, {"update": False, "defer": True}),
        (["preview", "m1", "--deferral-target-dir", ""], {"manifest_req": False},
         {"limit": 100, "recompile": True, "defer": False}),
    ],
)
def test_project_and_batch_arguments(recorded, args, project, batch):
    seen = recorded()
    assert invoke(*args, *PROJECT) == {"success": True, "stdout": [], "stderr": ""}
    deferral = args[args.index("--deferral-target-dir") + 1] if "--deferral-target-dir" in args else None
    assert seen.project == {"dbt_root_path": "p", "target_path": "t", "dialect": "postgres", "version": "1.9",
                            "deferral_target_path": deferral, **project}
    name, node_ids, kwargs = seen.batch
    assert name == args[0] and node_ids == [a for a in args[1:] if a.startswith("m")]
    assert kwargs == batch


@pytest.mark.parametrize("command", ["preview", "validate", "describe"])
def test_failed_compile_moves_the_dbt_error_to_stderr(recorded, command):
    recorded({"success": False, "stdout": "12:00 Compilation Error in model m1\n  bad ref\n", "stderr": ""})
    assert invoke(command, "m1", *PROJECT) == {"success": False, "stdout": "",
                                                "stderr": "in model m1\n  bad ref"}


@pytest.mark.parametrize("command", ["preview", "validate", "describe"])
def test_an_error_of_the_batch_is_printed(recorded, command):
    recorded(RuntimeError("pool broke"))
    assert invoke(command, "m1", *PROJECT) == {"success": False, "stdout": "", "stderr": "pool broke"}


@pytest.mark.parametrize("command", ["preview", "validate", "describe", "install-dbt"])
def test_a_result_that_cannot_be_encoded_is_an_error_line(recorded, monkeypatch, command):
    """A value that JSON cannot encode (here a set) makes the command print its
    error form, not a traceback."""
    recorded({"success": True, "stdout": [{"errors": [], "preview": {1, 2}}], "stderr": ""})
    monkeypatch.setattr(cli, "setup_dbt", lambda dialect, version: ("", {"not", "json"}))
    args = ["--dialect", "postgres", "--version", "1.9"] if command == "install-dbt" else ["m1", *PROJECT]
    line = invoke(command, *args)
    assert line["success"] is False and line["stdout"] == ""
    assert "is not JSON serializable" in line["stderr"]
