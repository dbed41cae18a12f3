"""dbt vocabulary: error markers and output adjustment, profile schema keys,
macro templates and the text helpers."""
import copy

import pytest

from velloquin.cli.dbt.dialect import DBTDialect
from velloquin.cli.dbt.errors import DBTError
from velloquin.cli.dbt.profile_helpers import MAXIMUM_BYTES_BILLED, SCHEMA_HELPER
from velloquin.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE
from velloquin.cli.utils.text import get_text_after, indent_sql


def test_markers_in_test_order():
    assert [DBTError.RUNTIME, DBTError.COMPILATION, DBTError.DEPENDENCY, DBTError.DATABASE] == [
        "Runtime Error", "Compilation Error", "Dependency Error", "Database Error"]


@pytest.mark.parametrize("text, has, extracted", [
    (None, False, None),
    ("", False, None),
    ("database error: lower case only", False, None),
    ("all fine", False, None),
    ("x\nDatabase Error\n  relation missing  \n", True, "relation missing"),
    ("compiling... Compilation Error", True, ""),
    # The marker order decides, not the position in the text.
    ("Dependency Error a\nCompilation Error  b ", True, "b"),
    ("Database Error first Runtime Error second", True, "second"),
    ("Runtime Error x Runtime Error y", True, "x Runtime Error y"),
])
def test_has_and_extract_dbt_error(text, has, extracted):
    assert DBTError.has_dbt_error(text) is has
    assert DBTError.extract_dbt_error(text) == extracted


@pytest.mark.parametrize("result, expected", [
    # dbt wrote its error to stdout of a failed run: moved to stderr, trimmed.
    ({"success": False, "stdout": "Database Error\n  boom  ", "stderr": ""},
     {"success": False, "stdout": "", "stderr": "boom"}),
    ({"success": False, "stdout": "Runtime Error x", "stderr": None},
     {"success": False, "stdout": "", "stderr": "x"}),
    # A stderr of its own, a success, or no marker: unchanged.
    ({"success": False, "stdout": "Database Error boom", "stderr": "other"},
     {"success": False, "stdout": "Database Error boom", "stderr": "other"}),
    ({"success": True, "stdout": "Database Error boom", "stderr": ""},
     {"success": True, "stdout": "Database Error boom", "stderr": ""}),
    ({"success": False, "stdout": "nothing", "stderr": ""},
     {"success": False, "stdout": "nothing", "stderr": ""}),
    # A batch payload passes through.
    ({"success": True, "stdout": [{"node": 1}], "stderr": ""},
     {"success": True, "stdout": [{"node": 1}], "stderr": ""}),
])
def test_adj_dbt_output(result, expected):
    out = DBTError.adj_dbt_output(**result)
    assert out == expected
    assert list(out) == ["success", "stdout", "stderr"]
    assert out is not result


def test_dbt_error_is_a_plain_class_that_subclasses_can_extend():
    assert DBTError.__bases__ == (object,)
    assert DBTError.__module__ == "velloquin.cli.dbt.errors"

    class Extra(DBTError):
        RUNTIME = "Fatal"

    assert Extra.has_dbt_error("a Fatal b") and not DBTError.has_dbt_error("a Fatal b")
    assert Extra.adj_dbt_output(success=False, stdout="Fatal: x", stderr="")["stderr"] == ": x"


def test_schema_helper_entries():
    assert list(SCHEMA_HELPER) == ["snowflake", "databricks", "redshift", "postgres", "duckdb", "bigquery"]
    for dialect in DBTDialect:
        entry = SCHEMA_HELPER[dialect]          # members and texts find the same entry
        assert entry is SCHEMA_HELPER[dialect.value]
        assert len(entry) == 1
    assert SCHEMA_HELPER["duckdb"] == {"schema": {"value": "", "add_if_missing": False}}
    assert SCHEMA_HELPER[DBTDialect.BIGQUERY] == {
        "dataset": {"value": "", "alternative_keys": ["schema"], "add_if_missing": False}}
    bq_key = [k for k in SCHEMA_HELPER if k == "bigquery"][0]
    assert bq_key is DBTDialect.BIGQUERY
    # No two dialects share an entry map.
    ids = {id(v["schema"]) for k, v in SCHEMA_HELPER.items() if k != "bigquery"}
    assert len(ids) == 5
    # A filled deep copy leaves the placeholders alone.
    filled = copy.deepcopy(SCHEMA_HELPER)
    for keys in filled.values():
        for rule in keys.values():
            rule["value"] = "pr_42"
    assert all(rule["value"] == "" for keys in SCHEMA_HELPER.values() for rule in keys.values())


def test_maximum_bytes_billed():
    assert MAXIMUM_BYTES_BILLED == {
        "bigquery": {"maximum_bytes_billed": {"value": 1, "alternative_keys": [], "add_if_missing": True}}}
    assert MAXIMUM_BYTES_BILLED["bigquery"] is MAXIMUM_BYTES_BILLED[DBTDialect.BIGQUERY]


def test_macro_templates_byte_exact():
    assert BASIC_MACRO_TEMPLATE == "{% macro <macro_name>() %}\n<macro_contents>\n{% endmacro %}"
    assert QUERY_PREVIEW_TEMPLATE == (
        "{% macro <macro_name>() %}\n{% set preview %}\n<macro_contents>\n{% endset %}\n"
        "{% set results = run_query(preview) %}\n{{ results.to_json('<save_path>') }}\n{% endmacro %}")
    assert "<save_path>" not in BASIC_MACRO_TEMPLATE
    for placeholder in ("<macro_name>", "<macro_contents>", "<save_path>"):
        assert QUERY_PREVIEW_TEMPLATE.count(placeholder) == 1


@pytest.mark.parametrize("string, text, expected", [
    ("abcabc", "b", "cabc"),
    ("abc", "x", ""),
    ("abc", "", "abc"),
    ("abc", "c", ""),
    ("prefix ünïcode Error: tail", "Error", ": tail"),
])
def test_get_text_after(string, text, expected):
    assert get_text_after(string, text) == expected
    assert get_text_after(string=string, text=text) == expected


@pytest.mark.parametrize("sql, expected", [
    (None, None),
    ("", None),
    ("select 1\nfrom t\n", "    select 1\n    from t"),
    ("a\n\nb", "    a\n    \n    b"),
    ("a\r\nb\rc\u2028d", "    a\n    b\n    c\n    d"),
])
def test_indent_sql(sql, expected):
    assert indent_sql(sql) == expected
