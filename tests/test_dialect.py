"""Dialect and version vocabulary, and the dbt command lists."""
import json

import pytest

from velloquin.cli.dbt.commands import DEFER_ELIGIBLE, NOT_TARGET_ELIGIBLE
from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion


def test_members_in_order():
    assert [d.value for d in DBTDialect] == ["bigquery", "snowflake", "databricks", "redshift", "postgres", "duckdb"]
    assert [v.name for v in DBTVersion] == ["v1_3", "v1_4", "v1_5", "v1_6", "v1_7", "v1_8", "v1_9"]
    assert DBTVersion("1.9") is DBTVersion.v1_9
    assert DBTDialect("duckdb") is DBTDialect.DUCKDB


def test_members_are_their_text():
    assert DBTDialect.BIGQUERY == "bigquery"
    assert {"bigquery": 1}[DBTDialect.BIGQUERY] == 1
    assert {DBTDialect.BIGQUERY: 2}["bigquery"] == 2
    assert DBTVersion.v1_7.split(".") == ["1", "7"]
    assert json.dumps({"d": DBTDialect.POSTGRES, "v": DBTVersion.v1_8}) == '{"d": "postgres", "v": "1.8"}'
    assert isinstance(DBTDialect.DUCKDB, str)
    assert DBTDialect.__module__ == "velloquin.cli.dbt.dialect"


@pytest.mark.parametrize("enum,text", [(DBTDialect, "DuckDB"), (DBTDialect, ""), (DBTDialect, "oracle"),
                                       (DBTVersion, "1.10"), (DBTVersion, "1.2"), (DBTVersion, "v1_9")])
def test_unknown_text_is_a_value_error(enum, text):
    with pytest.raises(ValueError) as err:
        enum(text)
    assert enum.__name__ in str(err.value)


def test_command_lists():
    assert DEFER_ELIGIBLE == ["run", "test", "build", "compile", "snapshot"]
    assert NOT_TARGET_ELIGIBLE == ["debug", "deps", "init"]
    assert "compile" in DEFER_ELIGIBLE and "compile" not in NOT_TARGET_ELIGIBLE
    for cmd in ("parse", "docs", "run-operation"):
        assert cmd not in DEFER_ELIGIBLE and cmd not in NOT_TARGET_ELIGIBLE
