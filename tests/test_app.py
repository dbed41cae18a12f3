"""The command line as users see it: version flag, help, choices, defaults,
usage errors, and how typer hands parameters to each command."""
import pytest
from typer.main import get_command

import velloquin.cli.main as cli
from support import run_cli

PROJECT = ["--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb", "--version", "1.9"]

COMMANDS = ["lineage", "validate", "describe", "preview", "parse", "compile", "docs-generate", "get",
            "write-yaml", "dbt", "install-dbt", "ci", "refresh", "slim-ci"]


def parse_params(command, args):
    """The parameters typer would hand the command function, without running it."""
    group = get_command(cli.app)
    cmd = group.commands[command]
    ctx = cmd.make_context(command, list(args))
    return ctx


@pytest.mark.parametrize("args", [["--version"], ["--version", "parse"], ["--version", "lineage", "--bogus"]])
def test_version_flag_prints_one_line_and_stops(args):
    proc = run_cli(*args)
    assert proc.returncode == 0
    assert proc.stdout == "Velloquin CLI Version: 0.4.11\n"


def test_running_cli_main_as_main_module_behaves_like_package():
    proc = run_cli("--version", module="velloquin.cli.main")
    assert (proc.returncode, proc.stdout) == (0, "Velloquin CLI Version: 0.4.11\n")


def test_commands_declared_in_order():
    assert list(get_command(cli.app).commands) == COMMANDS
    assert cli.__version__ == "0.4.11"


def test_app_help_lists_every_command():
    proc = run_cli("--help")
    assert proc.returncode == 0
    assert "Usage: python -m velloquin" in proc.stdout
    for name in COMMANDS:
        assert name in proc.stdout


@pytest.mark.parametrize("command,help_text", [
    ("lineage", "The node(s) to get lineage for"),
    ("validate", "The node(s) to validate"),
    ("describe", "The node(s) to validate"),
    ("preview", "The node(s) to preview"),
    ("compile", "The node(s) to preview"),
])
def test_node_id_help_texts(command, help_text):
    proc = run_cli(command, "--help", env={"COLUMNS": "200"})
    assert proc.returncode == 0
    assert help_text in proc.stdout
    for option in ("--project-dir", "--target-dir", "--dialect", "--version"):
        assert option in proc.stdout
    assert "bigquery|snowflake|databricks|redshift|postgres|duckdb" in proc.stdout
    assert "1.3|1.4|1.5|1.6|1.7|1.8|1.9" in proc.stdout


@pytest.mark.parametrize("command,expected", [
    ("lineage", ["--predecessor-depth", "--successor-depth", "--filter", "--table-only", "--no-table-only",
                 "[default: 1]"]),
    ("validate", ["--only-check-database", "--no-only-check-database", "--recompile", "--no-recompile",
                  "--deferral-target-dir"]),
    ("preview", ["--limit", "[default: 100]"]),
    ("slim-ci", ["--artifacts-dir-main", "--pr-id", "--retry", "--no-retry", "--artifacts-dir-last-run"]),
    ("write-yaml", ["--yaml-file-path", "--data", "--file"]),
    ("ci", ["--org-id", "--github-token", "--token"]),
    ("get", ["--project-dir"]),
])
def test_command_help_shows_options(command, expected):
    proc = run_cli(command, "--help", env={"COLUMNS": "200"})
    assert proc.returncode == 0
    for text in expected:
        assert text in proc.stdout, text


def test_dbt_does_not_take_help_for_itself():
    proc = run_cli("dbt", "--help", *PROJECT)
    assert "Usage: python -m velloquin dbt" not in proc.stdout + proc.stderr


@pytest.mark.parametrize("args", [
    [],                                                   # no command
    ["nonexistent"],                                      # unknown command
    ["parse"],                                            # required options missing
    ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "DUCKDB", "--version", "1.9"],
    ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb", "--version", "1.10"],
    ["parse", *PROJECT, "surplus"],                       # positional item on a command without any
    ["parse", *PROJECT, "--bogus"],                       # undeclared option
    ["lineage", *PROJECT],                                # node id missing
    ["compile", *PROJECT, "--predecessor-depth", "x", "model.a.b"],
    ["install-dbt", "--dialect", "oracle", "--version", "1.9"],
])
def test_usage_errors_exit_2_with_nothing_on_stdout(args):
    proc = run_cli(*args)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr


def test_parameters_reach_the_command_as_declared():
    ctx = parse_params("lineage", ["a", "b", *PROJECT, "--filter", "x", "--filter", "y"])
    assert ctx.params["node_id"] == ("a", "b")
    assert ctx.params["filter"] == ("x", "y")
    assert (ctx.params["predecessor_depth"], ctx.params["successor_depth"]) == (1, 1)
    assert ctx.params["table_only"] is False
    ctx = parse_params("compile", ["m", *PROJECT])
    assert (ctx.params["predecessor_depth"], ctx.params["successor_depth"]) == (0, 0)
    assert ctx.params["deferral_target_dir"] is None
    ctx = parse_params("validate", ["m", *PROJECT, "--no-recompile"])
    assert (ctx.params["only_check_database"], ctx.params["recompile"]) == (True, False)
    assert parse_params("describe", ["m", *PROJECT]).params["update"] is True
    assert parse_params("preview", ["m", *PROJECT]).params["limit"] == 100
    assert parse_params("dbt", PROJECT).params["force_terminal"] is True
    slim = ["--project-dir", "p", "--target-dir", "t", "--artifacts-dir-main", "a", "--dialect", "postgres",
            "--version", "1.7", "--pr-id", "1"]
    assert parse_params("slim-ci", slim).params["retry"] is False


def test_get_and_dbt_keep_undeclared_items_in_order():
    ctx = parse_params("dbt", ["ls", "--project-dir", "p", "--resource-type", "model", "--target-dir", "t",
                               "--dialect", "duckdb", "--help", "--version", "1.9", "--no-force-terminal", "-x"])
    assert ctx.args == ["ls", "--resource-type", "model", "--help", "-x"]
    assert ctx.params["force_terminal"] is False
    assert ctx.params["project_dir"] == "p" and ctx.params["version"] == "1.9"
    ctx = parse_params("get", [*PROJECT, "dialect", "more"])
    assert ctx.args == ["dialect", "more"]
