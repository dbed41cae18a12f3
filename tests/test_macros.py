"""The macro runner and schema deletion on DuckDB: the tool's SQL reaches the
warehouse as written, Jinja contents run as Jinja, the temporary files never
outlive a call, and the schema name cannot change the statement."""
import json
import os
import re
import shutil

import pytest

from support import copy_example, make_project

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.dbt.errors import DBTError
from velloquin.cli.dbt.macros import generate_and_execute_macro
from velloquin.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE
from velloquin.cli.dbt.utils import delete_schema
from velloquin.cli.project import DBTProject


def open_project(root, cls=DBTProject):
    return cls(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = copy_example(tmp_path_factory.mktemp("macros"))
    (root / "target").mkdir()
    return open_project(root)


class Recorder(DBTProject):
    """A project that records what would be run instead of running dbt, and
    what the macro file held at that moment."""

    out = "ok"

    def run_dbt_command(self, command, **kwargs):
        files = sorted(p for p in os.listdir(self.macro_path) if p.endswith(".velloquin.sql"))
        texts = [open(os.path.join(self.macro_path, p), encoding="utf-8").read() for p in files]
        self.calls.append({"command": list(command), "kwargs": kwargs, "files": files, "texts": texts})
        if isinstance(self.out, Exception):
            raise self.out
        return (self.out, "", True)


@pytest.fixture
def recorder(tmp_path):
    root = make_project(tmp_path / "rec", "rec")
    (root / "macros").mkdir()
    rec = open_project(root, Recorder)
    rec.calls = []
    return rec


def leftovers(proj):
    found = [p for p in os.listdir(proj.macro_path) if p.endswith(".velloquin.sql")]
    if os.path.isdir(proj.target_path):
        found += [p for p in os.listdir(proj.target_path) if re.fullmatch(r"(preview|test)_\d+\.json", p)]
    return found


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def preview(proj, sql, prefix="preview"):
    return generate_and_execute_macro(
        proj, macro_name_prefix=prefix, macro_file_prefix=prefix, macro_template=QUERY_PREVIEW_TEMPLATE,
        macro_contents=sql, save_path=proj.target_path, save_file_prefix="test", save_file_suffix="json")


# Texts that Jinja, the template's placeholders or a naive escape would change.
TRICKY = {
    "var": "{{ this }}",
    "tag": "{% if true %}x{% endif %}",
    "ends": "%} and }}",
    "comment": "{# not a comment #}",
    "raw": "{% raw %}{% endraw %}",
    "endmacro": "{% endmacro %}",
    "endset": "{% endset %}",
    "placeholders": "<macro_name> <macro_contents> <save_path>",
    "quotes": "it's \"quoted\"",
    "backslashes": "C:\\temp\\new \\n \\\\",
    "unicode": "über 😀 – ü",
}


@pytest.mark.parametrize("layout", ["one line", "multi line with CTE"])
def test_compiled_sql_reaches_the_warehouse_unrendered(project, layout):
    columns = [f"{sql_literal(value)} as {name}" for name, value in TRICKY.items()]
    if layout == "one line":
        sql = "select " + ", ".join(columns) + "\n"
    else:
        sql = "with t as (\n  select\n    " + ",\n    ".join(columns) + "\n)\nselect * from t\n"
    out, saved = preview(project, sql)
    assert not DBTError.has_dbt_error(out), out
    assert json.loads(saved) == [TRICKY]
    assert leftovers(project) == []


def test_jinja_contents_run_as_jinja_and_get_the_placeholders(project):
    contents = "{% do log('macro says ' ~ (6 * 7) ~ ' in <macro_name>', info=true) %}\n"
    out, saved = generate_and_execute_macro(project, "jinja_check", "jinja_check", BASIC_MACRO_TEMPLATE, contents)
    assert saved is None
    assert re.search(r"macro says 42 in jinja_check_\d+", out), out
    assert leftovers(project) == []


def test_macro_args_reach_the_macro(project):
    template = "{% macro <macro_name>(n) %}\n<macro_contents>\n{% endmacro %}"
    out, _ = generate_and_execute_macro(project, "with_args", "with_args", template,
                                        "{% do log('n is ' ~ (n + 1), info=true) %}", macro_args="{n: 41}")
    assert "n is 42" in out, out


@pytest.mark.parametrize(
    "template, contents",
    [
        (QUERY_PREVIEW_TEMPLATE, "select * from no_such_table_anywhere\n"),
        (QUERY_PREVIEW_TEMPLATE, "select 1 as a, 2 as a2 from (select 1) where 1 = 'x' + 1\n"),
        (BASIC_MACRO_TEMPLATE, "{% do run_query('select * from no_such_table_anywhere') %}\n"),
        (BASIC_MACRO_TEMPLATE, "{% if %}\n"),
    ],
    ids=["missing table", "type error", "jinja run_query", "jinja syntax"],
)
def test_failed_dbt_runs_come_back_in_the_output_and_leave_no_file(project, template, contents):
    out, saved = generate_and_execute_macro(
        project, "failing", "failing", template, contents,
        save_path=project.target_path, save_file_prefix="test", save_file_suffix="json")
    assert DBTError.has_dbt_error(out), out
    assert saved is None
    assert leftovers(project) == []


def test_a_raising_run_still_removes_the_macro_file(recorder):
    recorder.out = RuntimeError("dbt exploded")
    with pytest.raises(RuntimeError, match="dbt exploded"):
        preview(recorder, "select 1\n")
    assert len(recorder.calls[0]["files"]) == 1  # it was there during the run
    assert leftovers(recorder) == []


def test_macro_file_shape_names_and_result_paths(recorder, tmp_path):
    out, saved = generate_and_execute_macro(recorder, "describe", "describe", QUERY_PREVIEW_TEMPLATE,
                                            "select 1\n", save_path="rel/dir", save_file_prefix="test",
                                            save_file_suffix="json")
    assert (out, saved) == ("ok", None)
    call = recorder.calls[0]
    name = call["command"][1]
    assert call["command"] == ["run-operation", name]
    assert call["kwargs"] == {"write_json": False, "dbt_cache": False}
    digits = re.fullmatch(r"describe_(\d+)", name).group(1)
    assert call["files"] == [f"describe_{digits}.velloquin.sql"]
    # A relative save path lies under the project root.
    result = os.path.join(recorder.dbt_root_path, "rel", "dir", f"test_{digits}.json")
    assert os.path.isdir(os.path.dirname(result))
    text = call["texts"][0]
    assert text.startswith(f"{{% macro {name}() %}}\n{{% set preview %}}\n")
    assert f"to_json('{result}')" in text
    assert text.endswith("{% endmacro %}")


def test_names_differ_between_calls(recorder):
    for _ in range(40):
        generate_and_execute_macro(recorder, "p", "p", BASIC_MACRO_TEMPLATE, "x")
    names = [c["command"][1] for c in recorder.calls]
    assert len(set(names)) == len(names)
    assert all(re.fullmatch(r"p_\d+", n) for n in names)


@pytest.mark.parametrize("missing", ["save_path", "save_file_prefix", "save_file_suffix"])
def test_without_a_complete_save_target_no_result_file_is_set(recorder, missing):
    kwargs = {"save_path": recorder.target_path, "save_file_prefix": "test", "save_file_suffix": "json"}
    kwargs[missing] = ""
    template = "{% macro <macro_name>() %}\n<macro_contents> '<save_path>'\n{% endmacro %}"
    generate_and_execute_macro(recorder, "p", "p", template, "select", **kwargs)
    assert "'<save_path>'" in recorder.calls[0]["texts"][0]


def test_result_path_with_a_quote_is_a_valid_literal(tmp_path):
    root = copy_example(tmp_path / "it's a dir")
    (root / "target").mkdir()
    proj = open_project(root)
    out, saved = preview(proj, "select 42 as answer\n")
    assert json.loads(saved) == [{"answer": 42}], out
    assert leftovers(proj) == []


@pytest.mark.parametrize(
    "dry_run, out, success, last_line",
    [
        (False, "Done.", True, "{% do run_query(delete_stmt) %}"),
        (True, 'DROP SCHEMA IF EXISTS "ci_1" CASCADE;', True, "{% do log(delete_stmt, info=true) %}"),
        (False, "Encountered an error:\nDatabase Error\n  permission denied", False,
         "{% do run_query(delete_stmt) %}"),
    ],
)
def test_delete_schema_macro_and_result(recorder, dry_run, out, success, last_line):
    recorder.out = out
    assert delete_schema(recorder, "ci_1", dry_run=dry_run) == (out, "", success)
    call = recorder.calls[0]
    name = call["command"][1]
    assert re.fullmatch(r"delete_schema_\d+", name)
    assert call["texts"] == [
        f"{{% macro {name}() %}}\n{{% set delete_stmt %}}\n"
        "DROP SCHEMA IF EXISTS {{ adapter.quote_as_configured('ci_1', 'schema') }} CASCADE;\n"
        f"{{% endset %}}\n{last_line}\n\n{{% endmacro %}}"
    ]


@pytest.mark.parametrize(
    "schema",
    ["ci; drop schema keep cascade; --", "a b", "x\"y", "1abc", "", "{{ log('x') }}", "schema.name",
     "caf\u00e9", None, 5],
)
def test_delete_schema_refuses_names_that_are_no_plain_identifier(recorder, schema):
    with pytest.raises(ValueError, match="Invalid schema name"):
        delete_schema(recorder, schema)
    assert recorder.calls == []
    assert leftovers(recorder) == []


def test_delete_schema_dry_run_on_duckdb_logs_the_statement(project):
    out, err, success = delete_schema(project, "velloquin_ci_dry", dry_run=True)
    assert success, out
    assert err == ""
    assert 'DROP SCHEMA IF EXISTS "velloquin_ci_dry" CASCADE;' in out
