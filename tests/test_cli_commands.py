"""The project commands end to end: parse, compile, docs-generate, get and dbt
run real dbt on real projects (DuckDB, and the PostgreSQL test server), each
printing one JSON line."""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from support import (QUIET_DBT_ENV, copy_example, duckdb_profile, make_project, postgres_profile, postgres_settings,
                     postgres_sql, project_yml, result_line, run_cli, write_files)

# The `dbt` command runs the `dbt` program of this environment by default.
ENV = {"PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")}


IMPORTS = [("velloquin.cli.ci.checks.slim_ci", "run_slim_ci"), ("velloquin.cli.ci.github_bot", "CIConfig"),
           ("velloquin.cli.ci.github_bot", "GithubCIBot"),
           ("velloquin.cli.ci.steps.breaking_changes", "BreakingChangesCheck"),
           ("velloquin.cli.ci.steps.cost_optimization", "CostOptimizationCheck"),
           ("velloquin.cli.ci.steps.slim_ci", "SlimCICheck"), ("velloquin.cli.dbt.dialect", "DBTDialect"),
           ("velloquin.cli.dbt.dialect", "DBTVersion"),
           ("velloquin.cli.dbt.errors", "DBTError"), ("velloquin.cli.dbt.utils", "delete_schema"),
           ("velloquin.cli.lib.install", "setup_dbt"), ("velloquin.cli.lib.logger", "Logger"),
           ("velloquin.cli.lineage.lineage", "get_lineage"), ("velloquin.cli.lineage.parse", "get_table_lineage_only"),
           ("velloquin.cli.modify_yaml", "modify_yaml"),
           ("velloquin.cli.preview.query", "query_preview_parallel"),
           ("velloquin.cli.preview.validate", "get_validation_parallel"), ("velloquin.cli.project", "DBTProject"),
           ("velloquin.cli.transition", "DBTTransition")]


def test_command_module_binds_its_collaborators_without_loading_dbt():
    """The commands find their collaborators in their own module, and loading it
    (as every start of the tool does) imports none of the heavy libraries."""
    code = (
        "import importlib, json, sys\n"
        "import velloquin.cli.main as m\n"
        f"pairs = {IMPORTS!r}\n"
        "same = [getattr(m, n) is getattr(importlib.import_module(mod), n) for mod, n in pairs]\n"
        "same.append('describe_parallel' not in vars(m))\n"
        "heavy = sorted({k.split('.')[0] for k in sys.modules} & {'dbt', 'ruamel', 'pandas', 'networkx', 'orjson',\n"
        "               'sqlglot', 'logtail', 'mpire', 'github', 'agate', 'pydantic', 'google'})\n"
        "print(json.dumps([same, heavy]))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    same, heavy = json.loads(proc.stdout)
    assert same == [True] * (len(IMPORTS) + 1) and heavy == []


def project_options(project, target, dialect="duckdb", version="1.9"):
    return ["--project-dir", project, "--target-dir", target, "--dialect", dialect, "--version", version]


def cli(*args):
    return run_cli(*args, env=ENV)


def ok_line(proc):
    assert proc.returncode == 0, proc.stderr[-3000:]
    return result_line(proc)


def compiled_models(target: Path):
    root = target / "compiled"
    return {p.stem for p in root.rglob("*.sql")} if root.exists() else set()


@pytest.fixture(scope="module")
def jaffle(tmp_path_factory):
    """The example project, parsed once into an explicit target directory."""
    project = copy_example(tmp_path_factory.mktemp("jaffle"))
    target = project / "build-target"
    opts = project_options(project, target)
    return {"project": project, "target": target, "opts": opts, "parse": cli("parse", *opts)}


def test_parse_writes_the_manifest(jaffle):
    result = ok_line(jaffle["parse"])
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is True, result
    assert isinstance(result["stdout"], str) and isinstance(result["stderr"], str)
    manifest = json.loads((jaffle["target"] / "manifest.json").read_text(encoding="utf-8"))
    assert {"model.jaffle_shop.customers", "model.jaffle_shop.stg_orders"} <= set(manifest["nodes"])
    assert not (jaffle["project"] / "target").exists()  # the given target directory was used


COMPILES = {
    "one node": (["model.jaffle_shop.customers"], [], {"customers"}),
    "several nodes, no depth": (["model.jaffle_shop.customers", "model.jaffle_shop.stg_orders"], [],
                                {"customers", "stg_orders"}),
    "several nodes, upstream depth 1": (
        ["model.jaffle_shop.customers", "model.jaffle_shop.stg_payments"], ["--predecessor-depth", "1"],
        {"customers", "orders", "stg_customers", "stg_payments", "int_order_payments"}),
    "several nodes, downstream depth 1": (
        ["model.jaffle_shop.stg_customers", "model.jaffle_shop.stg_payments"], ["--successor-depth", "1"],
        {"stg_customers", "customers", "stg_payments", "int_order_payments"}),
    "several nodes, downstream depth 2": (
        ["model.jaffle_shop.stg_customers", "model.jaffle_shop.stg_payments"], ["--successor-depth", "2"],
        {"stg_customers", "customers", "stg_payments", "int_order_payments", "orders"}),
}


@pytest.mark.parametrize("nodes,depths,expected", list(COMPILES.values()), ids=list(COMPILES))
def test_compile_selects_nodes_by_depth(jaffle, nodes, depths, expected):
    ok_line(jaffle["parse"])
    shutil.rmtree(jaffle["target"] / "compiled", ignore_errors=True)
    result = ok_line(cli("compile", *nodes, *jaffle["opts"], *depths))
    assert result["success"] is True, result
    # The ephemeral int_order_payments is compiled with orders, its child, too.
    assert compiled_models(jaffle["target"]) == expected
    for sql in (jaffle["target"] / "compiled").rglob("*.sql"):
        assert "{{" not in sql.read_text(encoding="utf-8")


@pytest.mark.parametrize("extra,loads_manifest", [
    (["model.jaffle_shop.customers"], False),
    (["model.jaffle_shop.customers", "model.jaffle_shop.orders"], True),
    (["model.jaffle_shop.customers", "--predecessor-depth", "1"], True),
    (["model.jaffle_shop.customers", "--successor-depth", "1"], True),
])
def test_compile_loads_the_manifest_only_when_selection_needs_it(jaffle, tmp_path, extra, loads_manifest):
    # A target directory holding an unreadable manifest: reading it fails, and
    # the command's one line says which file.
    target = tmp_path / "target"
    target.mkdir()
    (target / "manifest.json").write_text("{ not json", encoding="utf-8")
    proc = cli("compile", *extra, *project_options(jaffle["project"], target))
    if loads_manifest:
        result = ok_line(proc)
        assert result["success"] is False and result["stdout"] == ""
        assert result["stderr"].startswith(f"{target / 'manifest.json'} is not valid JSON: "), result
    else:
        result = ok_line(proc)
        assert result["success"] is True, result
        assert compiled_models(target) == {"customers"}


def test_dbt_run_then_docs_generate_writes_the_catalog(jaffle):
    ok_line(jaffle["parse"])
    # The sources read the seeds, which dbt does not order before them: seed first.
    for words in (["seed"], ["run"]):
        run = ok_line(cli("dbt", *words, *jaffle["opts"], "--no-force-terminal"))
        assert run["success"] is True, run
        assert "Completed successfully" in run["stdout"]
    result = ok_line(cli("docs-generate", *jaffle["opts"]))
    assert result["success"] is True, result
    catalog = json.loads((jaffle["target"] / "catalog.json").read_text(encoding="utf-8"))
    columns = catalog["nodes"]["model.jaffle_shop.customers"]["columns"]
    assert {"customer_id", "lifetime_value", "country_rank"} <= {c.lower() for c in columns}


@pytest.mark.parametrize("terminal", ["--force-terminal", "--no-force-terminal"])
def test_dbt_passes_its_arguments_through(jaffle, terminal):
    ok_line(jaffle["parse"])
    # Declared options may stand anywhere among dbt's own words.
    proc = cli("dbt", "ls", "--project-dir", jaffle["project"], "--resource-type", "model",
               *jaffle["opts"][2:], terminal, "--output", "name")
    result = ok_line(proc)
    assert result["success"] is True, result
    names = set(result["stdout"].split())
    assert {"customers", "orders", "stg_customers", "stg_orders", "stg_payments"} <= names
    assert not names & {"raw_customers", "raw_orders", "raw_payments"}  # seeds are not models
    assert result["stderr"] == ""


def test_help_after_dbt_reaches_dbt(jaffle):
    result = ok_line(cli("dbt", "ls", "--help", *jaffle["opts"]))
    assert "Usage: dbt ls" in result["stdout"] and "--resource-type" in result["stdout"]


@pytest.mark.parametrize("words", [[], ["--help"], ["--debug", "-h"]])
def test_dbt_without_subcommand_prints_the_error_form(jaffle, words):
    result = ok_line(cli("dbt", *words, *jaffle["opts"]))
    assert result == {"success": False, "stdout": "",
                      "stderr": "No dbt sub-command given (such as run, build or ls)"}


@pytest.mark.parametrize("version,words,expected", [
    ("1.9", ["dialect"], {"success": True, "stdout": "duckdb", "stderr": ""}),
    ("1.9", ["version"], {"success": True, "stdout": "1.9", "stderr": ""}),
    ("1.7", ["version", "dialect"], {"success": True, "stdout": "1.7", "stderr": ""}),
    ("1.9", ["dialect", "more", "words"], {"success": True, "stdout": "duckdb", "stderr": ""}),
    ("1.9", ["Dialect"], {"success": False, "stdout": "", "stderr": "Unknown key Dialect"}),
    ("1.9", ["versions"], {"success": False, "stdout": "", "stderr": "Unknown key versions"}),
    ("1.9", ["sch\u00e9ma"], {"success": False, "stdout": "", "stderr": "Unknown key sch\u00e9ma"}),
])
def test_get_answers(jaffle, version, words, expected):
    proc = cli("get", *project_options(jaffle["project"], jaffle["target"], version=version), *words)
    result = ok_line(proc)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result == expected


def test_get_without_a_key_says_so(jaffle):
    assert ok_line(cli("get", *jaffle["opts"])) == {"success": False, "stdout": "",
                                                    "stderr": "get needs a key: dialect or version"}


# Every editor-facing command that works on a project, with the words it needs.
EDITOR_COMMANDS = {
    "lineage": ["lineage", "model.jaffle_shop.orders"], "validate": ["validate", "model.jaffle_shop.orders"],
    "describe": ["describe", "model.jaffle_shop.orders"], "preview": ["preview", "model.jaffle_shop.orders"],
    "parse": ["parse"], "compile": ["compile", "model.jaffle_shop.orders"], "docs-generate": ["docs-generate"],
    "get": ["get", "dialect"], "dbt": ["dbt", "ls"],
}


def no_project(jaffle, tmp_path):
    return tmp_path / "nowhere", jaffle["target"], "Project path do not exist: {project}"


def not_a_dbt_project(jaffle, tmp_path):
    """A folder above the project (a workspace root, say)."""
    return jaffle["project"].parent, jaffle["target"], "Not a dbt project (no dbt_project.yml): {project}"


def target_is_a_file(jaffle, tmp_path):
    target = tmp_path / "target.txt"
    target.write_text("not a directory\n", encoding="utf-8")
    return jaffle["project"], target, "The target directory is not a directory: {target}"


@pytest.mark.parametrize("case", [no_project, not_a_dbt_project, target_is_a_file])
@pytest.mark.parametrize("words", list(EDITOR_COMMANDS.values()), ids=list(EDITOR_COMMANDS))
def test_a_project_that_cannot_be_built_is_one_failure_line(jaffle, tmp_path, words, case):
    """Whatever the options name, the command answers with its one line, which
    says what is wrong, and ends as a command that reports a failure does."""
    project, target, message = case(jaffle, tmp_path)
    # profiles.yml is found elsewhere, so that what the options name is what fails.
    proc = run_cli(*words, *project_options(project, target),
                   env={**ENV, "DBT_PROFILES_DIR": str(jaffle["project"])})
    result = ok_line(proc)
    assert "Traceback" not in proc.stderr, proc.stderr[-3000:]
    if words[0] == "dbt" and case is not_a_dbt_project:
        # dbt knows which of its commands need a project (init makes one): it runs, and says so.
        assert result["success"] is False and "dbt_project.yml" in result["stdout"] + result["stderr"], result
    else:
        assert result == {"success": False, "stdout": "", "stderr": message.format(project=project, target=target)}


def make_tiny(root: Path, models: dict, profile: str = None) -> Path:
    """A small dbt project: one seed, a staging view, a mart table and `models`."""
    files = {
        "seeds/raw_items.csv": "id,kind,price\n1,a,10\n2,a,5\n3,b,7\n",
        "models/stg_items.sql": "select id, kind, price from {{ ref('raw_items') }}\n",
        "models/item_totals.sql": "select kind, sum(price) as total, count(*) as n\nfrom {{ ref('stg_items') }}\n"
                                  "group by kind\n",
        **{f"models/{name}": sql for name, sql in models.items()},
    }
    project_text = project_yml("tiny") + (
        "models:\n  tiny:\n    +materialized: view\n    item_totals:\n      +materialized: table\n")
    return make_project(root, "tiny", files, profile=profile, project_text=project_text)


def test_sql_error_is_a_failed_run_not_a_crash(tmp_path):
    project = make_tiny(tmp_path / "tiny", {"bad_sql.sql": "select id, from from {{ ref('stg_items') }}\n"})
    opts = project_options(project, project / "target")
    assert ok_line(cli("parse", *opts))["success"] is True
    result = ok_line(cli("dbt", "build", *opts, "--no-force-terminal"))
    assert result["success"] is False
    text = result["stdout"] + result["stderr"]
    # dbt reports the failure in its output; the line carries it unchanged.
    assert "Runtime Error in model bad_sql" in text and "Parser Error" in text
    # The healthy models were built all the same.
    result = ok_line(cli("dbt", "show", "--inline", "select total from {{ ref('item_totals') }} where kind = 'a'",
                         *opts))
    assert result["success"] is True and "15" in result["stdout"], result


@pytest.fixture(scope="module")
def tiny_with_disabled(tmp_path_factory):
    project = make_tiny(tmp_path_factory.mktemp("disabled") / "tiny",
                        {"switched_off.sql": "{{ config(enabled=false) }}\nselect 1 as one\n"})
    assert ok_line(cli("parse", *project_options(project, project / "target")))["success"] is True
    return project


@pytest.mark.parametrize("ids,compiled,message", [
    (["model.tiny.nope"], set(), "Not in the project: model.tiny.nope"),
    (["model.tiny.stg_items", "model.other.item_totals", "model.tiny.nope"], {"stg_items", "item_totals"},
     "Not in the project: model.other.item_totals, model.tiny.nope"),
    (["model.tiny.nope", "--successor-depth", "1"], set(), "Not in the project: model.tiny.nope"),
    (["model.tiny.switched_off"], set(), "Disabled in the project: model.tiny.switched_off"),
    (["model.tiny.switched_off", "model.tiny.gone"], set(),
     "Not in the project: model.tiny.gone; Disabled in the project: model.tiny.switched_off"),
], ids=["unknown", "unknown among known ones", "unknown with a depth", "disabled", "disabled and unknown"])
def test_compile_of_an_id_the_project_lacks_fails(tiny_with_disabled, tmp_path, ids, compiled, message):
    """dbt only logs that a selection matches nothing; the command names the ids."""
    target = tmp_path / "target"
    shutil.copytree(tiny_with_disabled / "target", target, ignore=shutil.ignore_patterns("compiled", "*.duckdb"))
    result = ok_line(cli("compile", *ids, *project_options(tiny_with_disabled, target)))
    assert (result["success"], result["stderr"]) == (False, message), result
    # What the selection did match is compiled all the same.
    assert compiled_models(target) == compiled


# Beside the models of make_tiny: a generic test of a model's column, a singular
# test, and a source whose table has the seed's name.
TESTS_YML = """version: 2
sources:
  - name: raw
    schema: main
    tables:
      - name: raw_items
models:
  - name: stg_items
    columns:
      - name: id
        data_tests:
          - not_null
"""
GENERIC_TEST = "<the generic test's id>"


@pytest.fixture(scope="module")
def tiny_with_tests(tmp_path_factory):
    """The project built (seeds and models), and the id of its generic test."""
    project = make_tiny(tmp_path_factory.mktemp("tests") / "tiny", {"schema.yml": TESTS_YML})
    write_files(project, {"tests/no_negative_prices.sql": "select * from {{ ref('stg_items') }} where price < 0\n"})
    opts = project_options(project, project / "target")
    for words in (["dbt", "seed", "--no-force-terminal"], ["dbt", "run", "--no-force-terminal"], ["parse"]):
        assert ok_line(cli(*words, *opts))["success"] is True
    manifest = json.loads((project / "target" / "manifest.json").read_text(encoding="utf-8"))
    [generic] = [k for k in manifest["nodes"] if k.startswith("test.tiny.not_null_stg_items_id.")]
    return project, generic


@pytest.mark.parametrize("ids, success, compiled, said", [
    ([GENERIC_TEST], True, {"not_null_stg_items_id"}, "where id is null"),
    (["test.tiny.no_negative_prices"], True, {"no_negative_prices"}, "where price < 0"),
    (["model.tiny.item_totals", GENERIC_TEST], True, {"item_totals", "not_null_stg_items_id"}, None),
    (["source.tiny.raw.raw_items"], False, set(), "Sources have no SQL to compile: source.tiny.raw.raw_items"),
    (["source.tiny.raw.raw_items", "seed.tiny.raw_items"], False, set(),
     "Sources have no SQL to compile: source.tiny.raw.raw_items; Seeds have no SQL to compile: seed.tiny.raw_items"),
    (["seed.tiny.raw_items"], False, set(), "Seeds have no SQL to compile: seed.tiny.raw_items"),
    (["model.tiny.item_totals", "seed.tiny.raw_items"], False, {"item_totals"},
     "Seeds have no SQL to compile: seed.tiny.raw_items"),
], ids=["generic test", "singular test", "model and test", "source named like a seed", "source and seed", "seed",
        "model and seed"])
def test_compile_of_tests_and_sources(tiny_with_tests, tmp_path, ids, success, compiled, said):
    """A test is selected as the test it is (not by its hash), a source as that
    source (not the seed of its table's name), which has nothing to compile, as
    a seed has nothing (dbt loads it from its CSV file)."""
    project, generic = tiny_with_tests
    ids = [generic if i == GENERIC_TEST else i for i in ids]
    target = tmp_path / "target"
    shutil.copytree(project / "target", target, ignore=shutil.ignore_patterns("compiled", "run", "*.duckdb"))
    result = ok_line(cli("compile", *ids, *project_options(project, target)))
    assert result["success"] is success, result
    assert compiled_models(target) == compiled
    if success:
        assert result["stderr"] == "" and "does not match any enabled nodes" not in result["stdout"]
        assert said is None or said in result["stdout"], result["stdout"][-2000:]
    else:
        assert result["stderr"] == said


def test_preview_and_validate_answer_for_each_id(tiny_with_tests):
    """A test is previewed and validated by its compiled SQL (its failing rows),
    beside a model; a source and a seed each get a record saying why not."""
    project, generic = tiny_with_tests
    ids = ["model.tiny.item_totals", generic, "test.tiny.no_negative_prices", "source.tiny.raw.raw_items",
           "seed.tiny.raw_items"]
    without_sql = {"source.tiny.raw.raw_items": "Node source.tiny.raw.raw_items is a source, a table that dbt "
                                                "reads, with no SQL of its own",
                   "seed.tiny.raw_items": "Node seed.tiny.raw_items is a seed, which dbt loads from its CSV file, "
                                          "with no SQL of its own"}
    for command in ("preview", "validate"):
        line = ok_line(cli(command, *ids, *project_options(project, project / "target")))
        assert line["success"] is True, line
        totals, not_null, singular, *others = line["stdout"]
        for record in (totals, not_null, singular):
            assert record["errors"] == [], (command, record)
        if command == "preview":
            assert sorted(json.loads(totals["preview"]), key=lambda r: r["kind"]) == [
                {"kind": "a", "total": 15, "n": 2}, {"kind": "b", "total": 7, "n": 1}]
            assert json.loads(not_null["preview"]) == [] and json.loads(singular["preview"]) == []
        for node_id, record in zip(ids[3:], others):
            assert [(e["node_id"], e["type"], e["msg"]) for e in record["errors"]] == [
                (node_id, "FileNotFoundError", without_sql[node_id])], (command, record)


def test_broken_reference_fails_parse_and_compile(tmp_path):
    project = make_tiny(tmp_path / "tiny", {"orphan.sql": "select * from {{ ref('does_not_exist') }}\n"})
    opts = project_options(project, project / "target")
    for words in (["parse"], ["compile", "model.tiny.item_totals"]):
        result = ok_line(cli(*words, *opts))
        assert result["success"] is False, result
        assert "does_not_exist" in result["stdout"] + result["stderr"]


SILENT_FAILURES = {
    "missing profiles directory": ({"DBT_PROFILES_DIR": "/nonexistent/profiles"},
                                   "Path '/nonexistent/profiles' does not exist."),
    "unknown log level": ({"DBT_LOG_LEVEL": "verbose"},
                          "'verbose' is not one of 'debug', 'info', 'warn', 'error', 'none'."),
    "bad flag from the environment": ({"DBT_PARTIAL_PARSE": "maybe"}, "'maybe' is not a valid boolean."),
}


@pytest.mark.parametrize("env,reason", list(SILENT_FAILURES.values()), ids=list(SILENT_FAILURES))
@pytest.mark.parametrize("command", [["parse"], ["compile", "model.jaffle_shop.orders"], ["docs-generate"]],
                         ids=["parse", "compile", "docs-generate"])
def test_failure_before_dbt_logs_anything_carries_the_reason(jaffle, tmp_path, command, env, reason):
    """dbt refuses these before it writes a line: the reason is on its run result."""
    proc = run_cli(*command, *project_options(jaffle["project"], tmp_path / "t"), env={**ENV, **env})
    assert ok_line(proc) == {"success": False, "stdout": "", "stderr": reason}


def test_bad_dbt_flag_in_process_carries_the_reason(jaffle, tmp_path):
    proc = cli("dbt", "parse", "--no-such-flag", *project_options(jaffle["project"], tmp_path / "t"),
               "--no-force-terminal")
    assert ok_line(proc) == {"success": False, "stdout": "", "stderr": "No such option: --no-such-flag"}


def children_of(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
    return found


def running(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_to_the_tool_ends_the_dbt_child(tmp_path, signum):
    # A model that would run for hours on DuckDB.
    slow = ("{{ config(materialized='table') }}\n"
            "select sum(a.i * b.i) as s from range(1000000) a(i), range(1000000) b(i)\n")
    project = make_project(tmp_path / "slow", "slow", {"models/slow.sql": slow})
    target = project / "target"
    log = project / "logs" / "dbt.log"
    tool = subprocess.Popen([sys.executable, "-m", "velloquin", "dbt", "run", *project_options(project, target)],
                            env={**os.environ, **ENV, "DO_NOT_TRACK": "1"}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    child = None
    try:
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and tool.poll() is None:
            child = child or next(iter(children_of(tool.pid)), None)
            if child and log.exists() and "START sql table model" in log.read_text(encoding="utf-8"):
                break
            time.sleep(0.2)
        assert child and tool.poll() is None, "the slow model never started"
        time.sleep(1)
        tool.send_signal(signum)
        out, err = tool.communicate(timeout=120)
        # The statuses of those signals elsewhere: killed by SIGTERM; 130 for an interrupt.
        assert tool.returncode == (-signal.SIGTERM if signum == signal.SIGTERM else 130), err[-2000:]
        assert json.loads(out) == {"success": False, "stdout": "",
                                   "stderr": f"Interrupted by {signum.name}: the command was cancelled."}
        assert not running(child), "dbt goes on without the tool"
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
        if child and running(child):
            os.kill(child, signal.SIGKILL)
    import duckdb

    # Nobody holds the database any more, and the slow model was never built.
    with duckdb.connect(str(target / "slow.duckdb")) as conn:
        assert conn.execute("select count(*) from information_schema.tables where table_name = 'slow'").fetchone() == (0,)


@pytest.fixture
def pg_project(tmp_path):
    settings = postgres_settings()
    schema = f"vq_cmd_{uuid.uuid4().hex[:10]}"
    project = make_tiny(tmp_path / "tiny", {}, profile=postgres_profile("tiny", schema))
    yield project, schema
    import psycopg2

    conn = psycopg2.connect(**settings)
    try:
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(f'drop schema if exists "{schema}" cascade')
    finally:
        conn.close()


def test_postgres_parse_compile_and_run(pg_project):
    import psycopg2

    project, schema = pg_project
    opts = project_options(project, project / "target", dialect="postgres")
    result = ok_line(cli("parse", *opts))
    assert result["success"] is True, result
    assert (project / "target" / "manifest.json").exists()

    result = ok_line(cli("compile", "model.tiny.item_totals", "model.tiny.stg_items", *opts))
    assert result["success"] is True, result
    assert compiled_models(project / "target") == {"item_totals", "stg_items"}
    sql = next((project / "target" / "compiled").rglob("stg_items.sql")).read_text(encoding="utf-8")
    assert f'"{schema}"."raw_items"' in sql

    for words in (["seed"], ["run"]):
        result = ok_line(cli("dbt", *words, *opts))  # the dbt program, as a child process
        assert result["success"] is True, result
    assert "item_totals" in result["stdout"]

    conn = psycopg2.connect(**postgres_settings())
    try:
        with conn.cursor() as cur:
            cur.execute(f'select kind, total, n from "{schema}".item_totals order by kind')
            assert cur.fetchall() == [("a", 15, 2), ("b", 7, 1)]
    finally:
        conn.close()


# A module a workspace may hold by chance. Imported, it notes its name and
# process, then puts the real module of its name (if there is one) in its place,
# so that a command that imports it by mistake still runs to its end.
STRAY_MODULE = """\
import importlib, os, sys
with open({marker!r}, "a", encoding="utf-8") as f:
    f.write(__name__ + " " + str(os.getpid()) + "\\n")
here = os.path.dirname(os.path.abspath(__file__))
saved = sys.path[:]
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != here]
me = sys.modules.pop(__name__)
try:
    sys.modules[__name__] = importlib.import_module(__name__)
except ImportError:
    sys.modules[__name__] = me
finally:
    sys.path[:] = saved
"""


def workspace(tmp_path, profile=None):
    """A workspace root holding a project that uses a macro of its own and one
    of a local package (installed by `dbt deps`), and beside it a stray
    dbt_anything.py; an installed dbt plugin sits in a directory on PYTHONPATH,
    which also has an empty entry."""
    marker = tmp_path / "imported.txt"
    root = tmp_path / "workspace"
    write_files(tmp_path / "helpers", {
        "dbt_project.yml": "name: helpers\nversion: '1.0'\nconfig-version: 2\n",
        "macros/plus_one.sql": "{% macro plus_one(x) %}({{ x }} + 1){% endmacro %}\n",
    })
    make_project(root / "tiny", "tiny", {
        "packages.yml": "packages:\n  - local: ../../helpers\n",
        "macros/twice.sql": "{% macro twice(x) %}({{ x }} * 2){% endmacro %}\n",
        "models/a.sql": "select {{ twice(21) }} as n\n",
        "models/b.sql": "select {{ helpers.plus_one('n') }} as m from {{ ref('a') }}\n",
    }, profile=profile)
    installed = write_files(tmp_path / "site", {"dbt_installed_plugin.py": STRAY_MODULE.format(marker=str(marker))})
    # With an empty entry, as `PYTHONPATH=$PYTHONPATH:/x` makes when PYTHONPATH
    # was unset: Python reads it as the working directory.
    env = {**ENV, "PYTHONPATH": os.pathsep.join([os.environ.get("PYTHONPATH", ""), "", str(installed)])}
    return root, marker, env


def imported(marker):
    """The names of the modules that noted an import, once each."""
    return set(marker.read_text(encoding="utf-8").split()[::2]) if marker.exists() else set()


@pytest.mark.parametrize("where", ["workspace root", "project directory"])
def test_modules_of_the_working_directory_are_never_imported(tmp_path, where):
    """`python -m` puts the working directory first on the module path, and
    dbt's plugin discovery imports every dbt_* module there: none of them may
    run. Installed plugins still load, and the project's macros and packages work."""
    root, marker, env = workspace(tmp_path)
    cwd = root if where == "workspace root" else root / "tiny"
    project = os.path.relpath(root / "tiny", cwd)
    write_files(cwd, {"dbt_anything.py": STRAY_MODULE.format(marker=str(marker))})
    opts = project_options(project, os.path.join(project, "target"))
    for words in (["dbt", "deps"], ["parse"], ["compile", "model.tiny.b"], ["dbt", "run"]):
        result = result_line(run_cli(*words, *opts, cwd=cwd, env=env))
        assert result["success"] is True, (words, result)
    assert imported(marker) == {"dbt_installed_plugin"}
    sql = next((root / "tiny" / "target" / "compiled").rglob("b.sql")).read_text(encoding="utf-8")
    assert "(n + 1)" in sql


def test_workers_of_a_pool_import_nothing_of_the_working_directory(tmp_path):
    """Several models previewed on PostgreSQL run in spawned workers: neither
    dbt's plugin discovery there nor the start of a worker imports a module of
    the working directory, not even one named like the standard library's."""
    schema = f"vq_stray_{uuid.uuid4().hex[:10]}"
    root, marker, env = workspace(tmp_path, profile=postgres_profile("tiny", schema))
    for name in ("dbt_anything.py", "multiprocessing.py"):
        write_files(root, {name: STRAY_MODULE.format(marker=str(marker))})
    opts = project_options("tiny", "tiny/target", dialect="postgres")
    try:
        for words in (["dbt", "deps"], ["dbt", "run"]):
            assert result_line(run_cli(*words, *opts, cwd=root, env=env))["success"] is True, words
        result = result_line(run_cli("preview", "model.tiny.a", "model.tiny.b", *opts, cwd=root, env=env))
    finally:
        postgres_sql(f'drop schema if exists "{schema}" cascade')
    assert result["success"] is True, result
    assert [json.loads(r["preview"]) for r in result["stdout"]] == [[{"n": 42}], [{"m": 43}]]
    assert imported(marker) == {"dbt_installed_plugin"}


# A dbt-duckdb plugin as a project keeps it in its root: a function of its own
# for every connection dbt opens.
DUCKDB_PLUGIN = """\
from dbt.adapters.duckdb.plugins import BasePlugin


class Plugin(BasePlugin):
    def configure_connection(self, conn):
        conn.create_function("shop_answer", lambda: 42, [], "INTEGER")
"""


@pytest.mark.parametrize("where", ["project root", "workspace root"])
@pytest.mark.parametrize("named", [["{cwd}"], ["."], ["", "{cwd}"], [], [""]],
                         ids=["PYTHONPATH=$PWD", "PYTHONPATH=.", "empty entry and $PWD", "not named",
                              "only an empty entry"])
def test_working_directory_named_in_pythonpath_stays_on_the_module_path(tmp_path, named, where):
    """A directory the user names in PYTHONPATH is searched, the working
    directory too, as dbt itself allows: a plugin module there loads, in the
    tool and in the dbt program it starts in the project root. What Python
    adds on its own (the entry of `python -m`, an empty PYTHONPATH entry) is not."""
    root = make_project(tmp_path / "workspace" / "shop", "shop", {
        "models/answer.sql": "select shop_answer() as n\n",
    }, profile=duckdb_profile("shop") + "      plugins:\n        - module: shop_udfs\n")
    cwd = root if where == "project root" else root.parent
    write_files(cwd, {"shop_udfs.py": DUCKDB_PLUGIN})
    own = [p for p in [os.environ.get("PYTHONPATH")] if p]
    env = {**ENV, "PYTHONPATH": os.pathsep.join(own + [p.format(cwd=cwd) for p in named])}
    opts = project_options(os.path.relpath(root, cwd), os.path.relpath(root / "target", cwd))
    preview = result_line(run_cli("preview", "model.shop.answer", *opts, cwd=cwd, env=env))
    run = result_line(run_cli("dbt", "run", *opts, cwd=cwd, env=env))
    if any(named):
        assert preview["success"] is True, preview
        assert [json.loads(r["preview"]) for r in preview["stdout"]] == [[{"n": 42}]]
        assert run["success"] is True, run
    else:
        assert "Unable to import module 'shop_udfs'" in json.dumps(preview), preview
        assert run["success"] is False and "shop_udfs" in run["stdout"] + run["stderr"], run


def run_in_removed_directory(tmp_path, *args):
    """`python -m velloquin ARGS` started in a working directory that was
    removed, as an editor does whose workspace folder was deleted."""
    gone = tmp_path / "removed workspace"
    gone.mkdir()
    script = 'cd "$1" && rmdir "$1" && shift && exec "$@"'
    env = {**os.environ, **QUIET_DBT_ENV, **ENV}
    return subprocess.run(["sh", "-c", script, "sh", str(gone), sys.executable, "-m", "velloquin", *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=900, stdin=subprocess.DEVNULL)


def test_commands_run_in_a_removed_working_directory(tmp_path):
    """A working directory that no longer exists is no reason to fail: each
    command prints its one line and works on a project named by its full
    path; a relative path, which nothing can resolve, is named as such."""
    project = make_tiny(tmp_path / "tiny", {})
    opts = project_options(project, project / "target")
    for words, expected in [(["get", "dialect"], "duckdb"), (["dbt", "seed"], "raw_items"),
                            (["dbt", "run", "--no-force-terminal"], "item_totals"), (["parse"], "Performance info"),
                            (["compile", "model.tiny.stg_items"], "select id, kind, price"),
                            (["preview", "model.tiny.item_totals"], '\\"total\\": 15')]:
        proc = run_in_removed_directory(tmp_path, *words, *opts)
        result = ok_line(proc)
        assert result["success"] is True and expected in json.dumps(result["stdout"]), (words, result)
    result = ok_line(run_in_removed_directory(tmp_path, "parse", *project_options("tiny", "tiny/target")))
    assert result == {"success": False, "stdout": "",
                      "stderr": "[Errno 2] The working directory no longer exists: 'tiny'"}, result
    schema = write_files(project, {"models/schema.yml": "version: 2\nmodels:\n  - name: stg_items\n"})
    edit = base64.b64encode(json.dumps({"modelName": "stg_items", "description": "Items", "changes": {}}).encode())
    proc = run_in_removed_directory(tmp_path, "write-yaml", "--yaml-file-path", schema / "models" / "schema.yml",
                                    "--data", edit.decode())
    assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr[-3000:]
    assert "    description: Items\n" in (schema / "models" / "schema.yml").read_text(encoding="utf-8")


def test_commands_with_worker_processes_run_in_a_removed_working_directory(tmp_path, pg_project):
    """Worker processes are started with the parent's working directory: where
    it was removed, a preview of several models on PostgreSQL (a pool of
    workers) and lineage of a selection large enough for worker processes give
    what they give in the project's own directory."""
    project, _ = pg_project
    readers = {f"models/reader_{i:02d}.sql": f"select id, price * {i} as scaled from {{{{ ref('stg_items') }}}}\n"
               for i in range(24)}
    write_files(project, readers)
    opts = project_options(project, project / "target", dialect="postgres")
    for words in (["seed"], ["run"], ["docs", "generate"]):
        assert ok_line(cli("dbt", *words, *opts))["success"] is True, words
    for words in (["preview", "model.tiny.item_totals", "model.tiny.stg_items"],
                  ["validate", "model.tiny.item_totals", "model.tiny.stg_items"],
                  ["lineage", "model.tiny.stg_items", "--successor-depth", "1"]):
        expected = ok_line(cli(*words, *opts))
        assert expected["success"] is True, (words, expected)
        assert ok_line(run_in_removed_directory(tmp_path, *words, *opts)) == expected, words
    lineage = ok_line(cli("lineage", "model.tiny.stg_items", "--successor-depth", "1", *opts))["stdout"]
    assert "model.tiny.reader_23.scaled" in {node["id"] for node in lineage["lineage"]["nodes"]}
