"""Slim CI: the run of a pull request's changed models in its own schema, the
markdown report of the run, the slim CI check step and the slim-ci command,
on real dbt with DuckDB and the PostgreSQL test server."""
import json
import os
import re
import uuid
from types import SimpleNamespace

import pytest

from support import (Warehouse, build_main_branch, result_line, run_cli, write_duckdb_profile,
                     write_numbers_project)

import velloquin.cli.ci.checks.slim_ci as slim
import velloquin.cli.ci.steps.slim_ci as step_module
from velloquin.cli.ci.steps.slim_ci import SlimCICheck
from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTProject
from velloquin.cli.transition import DBTTransition


def result(status, unique_id="model.shop.orders", execution_time=1.2345, **extra):
    return {"status": status, "timing": [], "thread_id": "Thread-1", "execution_time": execution_time,
            "adapter_response": {}, "message": extra.pop("message", "OK"), "failures": extra.pop("failures", None),
            "unique_id": unique_id, **extra}


def transition_with(results, elapsed=12.345):
    run_results = {"results": results, "elapsed_time": elapsed, "metadata": {"dbt_version": "1.9.0"},
                   "args": {"which": "build"}}
    return SimpleNamespace(after=SimpleNamespace(run_results=run_results), defer=True)


HEADER_ROW = ("<thead><tr style=\"text-align: right;\"><th></th><th>status</th><th>type</th><th>name</th>"
              "<th>seconds</th><th>message</th><th>failures</th></tr></thead>")


def rows(table):
    return re.findall(r"<tr>(.*?)</tr>", table)


# ---------------------------------------------------------------------------
# Report

@pytest.mark.parametrize(
    "statuses, alert",
    [
        (["success", "pass"], "> [!Note]\n> - Run succeeded in 12.0 seconds\n\n ### Summary\n"),
        (["success", "warn"], "> [!Warning]\n> - Run failed in 12.0 seconds\n\n ### Summary\n"),
        (["error", "skipped"], "> [!Warning]\n> - Run failed in 12.0 seconds\n\n ### Summary\n"),
    ],
)
def test_report_alert_table_and_details(statuses, alert):
    t = transition_with([result(s, f"model.shop.m{i}") for i, s in enumerate(statuses)])
    report = slim.get_slim_ci_summary(t)
    assert report.startswith(alert)
    table = report[len(alert):report.index("\n\n ### Details\n")]
    assert HEADER_ROW in table and "\n" not in table
    marks = {"success": slim.SUCCESS_EMOJI, "pass": slim.SUCCESS_EMOJI, "warn": slim.WARNING_EMOJI,
             "skipped": slim.WARNING_EMOJI, "error": slim.ERROR_EMOJI}
    assert [r.split("</td>")[0] for r in rows(table)] == [f"<td>{marks[s]}" for s in statuses]
    assert f"<td>{statuses[0]}</td><td>model</td><td>m0</td><td>1.2</td><td>OK</td>" in table
    details = report[report.index("\n\n ### Details\n") + len("\n\n ### Details\n"):]
    assert re.fullmatch(r"<details><summary>Metadata</summary>\n<table.*</table></details>\n"
                        r"<details><summary>Arguments</summary>\n<table.*</table></details>\n"
                        r"<details><summary>Run results</summary>\n<table.*</table></details>\n", details)
    assert slim.get_slim_ci_success(t) is (alert.startswith("> [!Note]"))
    assert slim.get_slim_ci_summary(t, append_details=False) == report[:report.index("\n\n ### Details\n")]


@pytest.mark.parametrize("elapsed, shown", [(12.345, "12.0"), (5.67, "6.0"), (0.0567, "0.06"), (9.5, "10.0"),
                                            (0.0, "0")])
def test_report_rounds_the_elapsed_time_to_one_digit(elapsed, shown):
    report = slim.get_slim_ci_summary(transition_with([result("success")], elapsed), append_details=False)
    assert report.startswith(f"> [!Note]\n> - Run succeeded in {shown} seconds\n")


@pytest.mark.parametrize("seconds, shown", [(0.12345, "0.12"), (1.2345, "1.2"), (45.678, "46.0"), (123.4, "123.0"),
                                            (0.0, "0")])
def test_summary_table_rounds_seconds_and_names_nodes(seconds, shown):
    t = transition_with([result("pass", "test.shop.not_null_orders_id.5d2a1", seconds, node_type="ignored")])
    assert f"<td>pass</td><td>test</td><td>not_null_orders_id</td><td>{shown}</td>" in \
        slim.get_slim_ci_summary_table(t)


def test_summary_table_shortens_to_fit(monkeypatch):
    t = transition_with([result("success", "model.a.ok"), result("warn", "model.a.warned"),
                         result("error", "model.a.broken")])
    full = slim.get_slim_ci_summary_table(t)
    notice = "\n> [!IMPORTANT]\n > Some portions not included due to GitHub's character limit."
    without_success = slim.get_slim_ci_summary_table(t, include=slim.ALL_EMOJIS[1:])
    errors_only = slim.get_slim_ci_summary_table(t, include=slim.ALL_EMOJIS[2:])
    assert len(rows(full)) == 3 and len(rows(without_success)) == 2 and len(rows(errors_only)) == 1

    def table_of(limit):
        monkeypatch.setattr(slim, "MAX_GITHUB_COMMENT_LENGTH", limit)
        report = slim.get_slim_ci_summary(t, append_details=False)
        return report[report.index(" ### Summary\n") + len(" ### Summary\n"):]

    assert table_of(len(full)) == full
    assert table_of(len(full) - 1) == without_success + notice
    assert table_of(len(without_success + notice) - 1) == errors_only + notice
    assert table_of(len(errors_only + notice) - 1) == "> [!IMPORTANT]\n > Not included due to GitHub's character limit.\n"


def test_details_blocks_and_their_budget():
    t = transition_with([result("success")])
    helper = slim.slim_ci_details_helper
    assert helper(t, "metadata") == "<details><summary>Metadata</summary>\n" + slim.FULL_TRUNCATE_MSG + "</details>\n"
    as_json = helper(t, "args", name="arguments", tabular=False, cur_len=0)
    assert as_json == ("<details><summary>Arguments</summary>\n```yaml\n" + json.dumps({"which": "build"}, indent=4)
                       + "\n```</details>\n")
    body = as_json[len("<details><summary>Arguments</summary>\n"):-len("</details>\n")]
    assert helper(t, "args", tabular=False, cur_len=65000 - len(body)).endswith(body + "</details>\n")
    assert slim.FULL_TRUNCATE_MSG in helper(t, "args", tabular=False, cur_len=65001 - len(body))
    table = helper(t, "metadata", cur_len=0)
    assert "<th>value</th>" in table and "<th>dbt_version</th><td>1.9.0</td>" in table


def test_a_run_that_executed_nothing_reports_an_empty_table():
    t = transition_with([])
    assert slim.get_slim_ci_success(t) is True
    report = slim.get_slim_ci_summary(t)
    assert report.startswith("> [!Note]\n> - Run succeeded in 12.0 seconds\n\n ### Summary\n<table")
    table = slim.get_slim_ci_summary_table(t)
    assert HEADER_ROW in table and rows(table) == []


# ---------------------------------------------------------------------------
# The check step

class CheckRun:
    def __init__(self):
        self.edits = []

    def edit(self, **kwargs):
        self.edits.append(kwargs)


class FakeAfter:
    def __init__(self, loaded):
        self.loaded = loaded

    def get_run_results(self):
        self.run_results = self.loaded
        return self.loaded


RESULTS = {"results": [result("success")], "elapsed_time": 1.0, "metadata": {}, "args": {}}
FAILED_RESULTS = {**RESULTS, "results": [result("success"), result("fail", "test.shop.t.1")]}


@pytest.mark.parametrize(
    "triple, loaded, conclusion, commented",
    [
        (("built", "", True), RESULTS, "success", True),
        (("built", "", True), FAILED_RESULTS, "failure", True),
        (("no results", "", True), None, "failure", False),
        (("no results", "", True), {}, "failure", False),
        # Results that all passed do not turn a failed run into a success.
        (("parse error", "Compilation Error", False), RESULTS, "failure", True),
        (("nothing to do", "", True), {**RESULTS, "results": []}, "success", True),
    ],
)
def test_slim_ci_step_outcomes(monkeypatch, triple, loaded, conclusion, commented):
    calls = []
    monkeypatch.setattr(step_module, "run_slim_ci", lambda *a, **k: calls.append((a, k)) or triple)
    transition = SimpleNamespace(after=FakeAfter(loaded), defer=True)
    comments = []
    step = SlimCICheck()
    run = CheckRun()
    step.register_check_run(run)
    assert step.run(transition=transition, ci_schema="velloquin_ci_x", retry=False,
                    create_comment=comments.append) is None
    assert calls == [((transition,), {"ci_schema": "velloquin_ci_x", "retry": False})]
    assert run.edits[0] == {"status": "in_progress"}
    assert run.edits[-1] == {"status": "completed", "conclusion": conclusion}
    assert sum(1 for e in run.edits if "status" in e) == 2
    if commented:
        report = slim.get_slim_ci_summary(transition, run_succeeded=triple[2])
        assert comments == ["Slim CI Results:\n" + report]
        # The comment tells the check's outcome.
        outcome = "succeeded" if conclusion == "success" else "failed"
        assert comments[0].startswith(f"Slim CI Results:\n> [!{'Note' if outcome == 'succeeded' else 'Warning'}]\n"
                                      f"> - Run {outcome} in ")
        assert run.edits[1] == {"output": {"title": "Slim CI", "summary": report}}
    shown = f"```{triple[0]}```" + (f"\n```{triple[1]}```" if triple[1] else "")
    if not commented:
        # No report: the comment says the run failed, in place of what an
        # earlier run reported.
        assert comments == ["Slim CI Results:\n> [!Warning]\n> - Run failed before it reported any result\n\n" + shown]
    if conclusion == "failure":
        assert run.edits[-2] == {"output": {"title": "Slim CI failed", "summary": shown, "text": shown}}


def test_slim_ci_step_error_fails_its_check_run_and_propagates(monkeypatch):
    def broken(*a, **k):
        raise RuntimeError("dbt exploded")

    monkeypatch.setattr(step_module, "run_slim_ci", broken)
    step = SlimCICheck()
    run = CheckRun()
    step.register_check_run(run)
    with pytest.raises(RuntimeError, match="dbt exploded"):
        step.run(transition=None, ci_schema="s", retry=False, create_comment=None)
    shown = "```dbt exploded```"
    assert run.edits == [{"status": "in_progress"}, {"status": "completed", "conclusion": "failure"},
                         {"output": {"title": "Slim CI failed", "summary": shown, "text": shown}}]
    assert (step.title, step.summary, step.text) == ("Slim CI failed", shown, shown)


# ---------------------------------------------------------------------------
# Which dbt run

class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, command, **kwargs):
        self.calls.append((command, kwargs))
        return ("out", "", True)


@pytest.fixture
def recording_project(tmp_path):
    root = write_numbers_project(tmp_path / "rec")
    write_duckdb_profile(root, "numbers", tmp_path / "rec.duckdb")
    proj = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)
    proj.run_dbt_command = Recorder()
    return proj


BUILD_MODIFIED = (["build", "-s", "state:modified+"], {"write_json": True, "defer": True})


@pytest.mark.parametrize(
    "prior, version, retry, defer, expected",
    [
        ("absent", "1.9", True, True, BUILD_MODIFIED),
        ("present", "1.5", True, True, BUILD_MODIFIED),
        ("present", "1.9", False, True, BUILD_MODIFIED),
        ("none", "1.6", True, True, (["retry"], {"write_json": True})),
        ("absent", "1.9", True, False, (["build"], {"write_json": True})),
    ],
)
def test_the_run_chosen(recording_project, prior, version, retry, defer, expected):
    proj = recording_project
    proj.dbt1_6 = version >= "1.6"
    if prior != "absent":
        proj.run_results = None if prior == "none" else {"results": []}
    profiles = os.path.join(proj.dbt_root_path, "profiles.yml")
    before = open(profiles, "rb").read()
    seen = []
    # The profile dbt reads during the run: a patched copy, the user's file untouched.
    proj.run_dbt_command = lambda command, **kw: seen.append(
        (command, kw, (open(os.path.join(proj.dbt_profiles_dir, "profiles.yml"), encoding="utf-8").read(),
                       open(profiles, "rb").read()))) or ("o", "e", False)
    out = slim.run_slim_ci(SimpleNamespace(after=proj, defer=defer), ci_schema="velloquin_ci_7", retry=retry)
    assert out == ("o", "e", False)
    assert [(c, k) for c, k, _ in seen] == [expected]
    dbt_reads, user_file = seen[0][2]
    assert "schema: velloquin_ci_7" in dbt_reads and user_file == before
    assert open(profiles, "rb").read() == before


@pytest.mark.parametrize("schema, error", [
    (None, "ci_schema argument is required"),
    ("", "Invalid schema name"),
    ("ci'; drop table x; --", "Invalid schema name"),
    ("{{ env_var('GITHUB_TOKEN') }}", "Invalid schema name"),
])
def test_the_run_refuses_a_schema_that_is_no_plain_identifier(recording_project, schema, error):
    profiles = os.path.join(recording_project.dbt_root_path, "profiles.yml")
    before = open(profiles, "rb").read()
    with pytest.raises(ValueError, match=re.escape(error)):
        slim.run_slim_ci(SimpleNamespace(after=recording_project, defer=True), ci_schema=schema)
    assert recording_project.run_dbt_command.calls == []
    assert open(profiles, "rb").read() == before


# ---------------------------------------------------------------------------
# On a real warehouse

@pytest.fixture(params=["duckdb", "postgres"])
def shop(request, tmp_path):
    """The main branch's project built into the warehouse, its artifacts in
    artifacts/root/target, and a pull request's working tree that changes the
    model doubled."""
    wh = Warehouse(request.param, tmp_path)
    main_root = write_numbers_project(tmp_path / "artifacts" / "root")
    wh.profile(main_root)
    build_main_branch(main_root)
    pr = write_numbers_project(tmp_path / "pr")
    wh.profile(pr)
    (pr / "models" / "doubled.sql").write_text("select n, n * 3 as d from {{ ref('raw_numbers') }}\n",
                                               encoding="utf-8")
    yield SimpleNamespace(wh=wh, main_target=main_root / "target", pr=pr, dialect=request.param)
    wh.drop_made()


def make_transition(shop):
    return DBTTransition.create_for_ci(project_dir=str(shop.pr), target_dir=str(shop.pr / "velloquin-target"),
                                       artifacts_dir_main=str(shop.main_target), dialect=DBTDialect(shop.dialect),
                                       version=DBTVersion.v1_9, deps=False)


def test_slim_ci_builds_the_changed_models_in_the_pull_request_schema(shop):
    schema = f"velloquin_ci_{shop.wh.tag}"
    shop.wh.made.append(schema)
    transition = make_transition(shop)
    out, err, success = slim.run_slim_ci(transition, ci_schema=schema, retry=False)
    assert success and err == "", out + err
    assert shop.wh.tables_in(schema) == ["doubled", "total"]
    assert shop.wh.query(f"select total from {schema}.total") == [(18,)]
    assert shop.wh.query(f"select total from {shop.wh.base}.total") == [(12,)]
    results = transition.after.get_run_results()
    assert sorted(r["unique_id"].split(".")[2] for r in results["results"]) == [
        "doubled", "not_null_total_total", "total"]
    assert slim.get_slim_ci_success(transition)

    # A later run that cannot even parse leaves no results of its own: the
    # earlier green ones are gone rather than reported again.
    (shop.pr / "models" / "total.sql").write_text("select {{ sum(d) from {{ ref('doubled') }}\n", encoding="utf-8")
    out, err, success = slim.run_slim_ci(transition, ci_schema=schema, retry=False)
    assert not success
    assert transition.after.get_run_results() is None


def slim_ci_cli(shop, pr_id, *extra):
    return run_cli("slim-ci", "--project-dir", shop.pr, "--target-dir", shop.pr / "velloquin-target",
                   "--artifacts-dir-main", shop.main_target, "--dialect", shop.dialect, "--version", "1.9",
                   "--pr-id", pr_id, *extra)


def test_slim_ci_command_prints_its_line_for_a_green_and_a_failing_build(shop):
    schema = f"Velloquin_CI_{shop.wh.tag}"
    shop.wh.made.append(schema)
    proc = slim_ci_cli(shop, schema)
    assert proc.returncode == 0, proc.stderr[-3000:]
    line = result_line(proc)
    assert line["success"] is True and line["stderr"] == "", line
    assert "Completed successfully" in line["stdout"]
    assert {s.lower() for s in shop.wh.schemas()} >= {schema.lower()}

    (shop.pr / "models" / "total.sql").write_text("select sum(d) as total from {{ ref('doubled') }} where\n",
                                                  encoding="utf-8")
    proc = slim_ci_cli(shop, schema)
    assert proc.returncode == 0, proc.stderr[-3000:]
    line = result_line(proc)
    assert line["success"] is False
    assert "error" in (line["stdout"] + line["stderr"]).lower()


@pytest.mark.parametrize("pr_id", ["x; drop schema main cascade; --", "{{ env_var('HOME') }}", "a-b.c", "1abc"])
def test_slim_ci_command_refuses_a_hostile_pr_id_before_dbt_runs(shop, pr_id):
    profiles = shop.pr / "profiles.yml"
    before = profiles.read_bytes()
    proc = slim_ci_cli(shop, pr_id)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert "Invalid schema name" in proc.stderr
    # Refused before dbt ran at all: profile as it was, no target written, the
    # main branch's relations in place.
    assert profiles.read_bytes() == before
    assert not (shop.pr / "velloquin-target").exists()
    assert shop.wh.tables_in(shop.wh.base) == ["doubled", "raw_numbers", "total", "untouched"]


@pytest.mark.parametrize("main", ["empty", "target"])
def test_slim_ci_command_refuses_main_artifacts_without_mains_state(tmp_path, main):
    """No manifest of main's, or the pull request's own target: the build would
    compare the pull request with itself and build nothing."""
    pr = write_numbers_project(tmp_path / "pr")
    write_duckdb_profile(pr, "numbers", tmp_path / "pr.duckdb")
    target = pr / "velloquin-target"
    (tmp_path / "empty").mkdir()
    if main == "target":
        target.mkdir()
        (target / "manifest.json").write_text("{}", encoding="utf-8")
    artifacts = tmp_path / "empty" if main == "empty" else target
    proc = run_cli("slim-ci", "--project-dir", pr, "--target-dir", target, "--artifacts-dir-main", artifacts,
                   "--dialect", "duckdb", "--version", "1.9", "--pr-id", "velloquin_ci_1")
    assert proc.returncode == 1 and proc.stdout == ""
    reason = {"empty": "hold no manifest.json", "target": "are the pull request's own target directory"}[main]
    assert f"The main branch's artifacts (--artifacts-dir-main) {reason}" in proc.stderr
    assert not (tmp_path / "pr.duckdb").exists() and not (pr / "logs").exists()
