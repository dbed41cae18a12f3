"""The per-model error record: kinds, serialised form, context and transfer
between processes."""
import copy
import json
import multiprocessing
import operator
import pickle
import sys

import pytest

from velloquin.cli.dbt.dialect import DBTDialect
from velloquin.cli.lib.errors import (VelloquinCliError, VelloquinErrorType, build_sqlglot_context,
                                      format_jinja_sql)


def pushdown_projections():
    pass


def normalize():
    pass


@pytest.fixture
def record():
    return VelloquinCliError("model.shop.orders", type=VelloquinErrorType.PARSE_ERROR, msg="bad sql",
                             dialect=DBTDialect.DUCKDB)


def test_error_kinds():
    assert [(m.name, m.value) for m in VelloquinErrorType] == [
        ("FILE_NOT_FOUND", "FileNotFoundError"), ("DATABASE_ERROR", "DatabaseError"),
        ("OPTIMIZE_ERROR", "OptimizeError"), ("PARSE_ERROR", "ParseError"), ("CYCLE_ERROR", "CycleError"),
        ("NO_CONTENTS_ERROR", "NoContentsError"), ("MISCELLANEOUS_ERROR", "MiscellaneousError")]
    assert VelloquinErrorType.CYCLE_ERROR == "CycleError"
    assert isinstance(VelloquinErrorType.CYCLE_ERROR, str)
    with pytest.raises(ValueError):
        VelloquinErrorType("cycleerror")


def test_to_dict_and_repr(record):
    d = record.to_dict()
    assert list(d) == ["node_id", "type", "msg", "dialect", "context"]
    assert d == {"node_id": "model.shop.orders", "type": "ParseError", "msg": "bad sql",
                 "dialect": "duckdb", "context": None}
    assert type(d["type"]) is str and d["dialect"] is DBTDialect.DUCKDB
    assert json.dumps(d) == ('{"node_id": "model.shop.orders", "type": "ParseError", "msg": "bad sql", '
                             '"dialect": "duckdb", "context": null}')
    assert record.to_dict() is not d
    assert repr(record) == str(d)


@pytest.mark.parametrize("call", [
    lambda: VelloquinCliError("n", VelloquinErrorType.CYCLE_ERROR, None, DBTDialect.POSTGRES),
    lambda: VelloquinCliError(node_id="n", type=VelloquinErrorType.CYCLE_ERROR, msg=None,
                              dialect=DBTDialect.POSTGRES),
    lambda: VelloquinCliError("n", type=VelloquinErrorType.CYCLE_ERROR, msg=None, dialect=DBTDialect.POSTGRES),
])
def test_construction_forms(call):
    r = call()
    assert list(vars(r)) == ["node_id", "type", "msg", "dialect", "context"]
    assert (r.node_id, r.type, r.msg, r.dialect, r.context) == (
        "n", VelloquinErrorType.CYCLE_ERROR, None, DBTDialect.POSTGRES, None)


def test_missing_argument_is_a_type_error():
    with pytest.raises(TypeError):
        VelloquinCliError("n", VelloquinErrorType.CYCLE_ERROR)


@pytest.mark.parametrize("sql, rules, expected", [
    ("select a,\n\n   \r\n    b\r\nfrom t  \n\n", [pushdown_projections, normalize],
     {"sql": "select a,\n    b\nfrom t  ", "adj_rules": "[pushdown_projections, normalize]"}),
    ("", (), {"sql": "", "adj_rules": "[]"}),
    (" \n\t\n", [], {"sql": "", "adj_rules": "[]"}),
    ("x\u2028\u2028y\x0cz", (normalize,), {"sql": "x\ny\nz", "adj_rules": "[normalize]"}),
    # Whatever cannot be built gives an empty context.
    (None, [], {}),
    ("select 1", None, {}),
    ("select 1", [object()], {}),
])
def test_attach_context(record, sql, rules, expected):
    record.attach_context(sql, rules)
    assert record.context == expected
    assert list(record.context) == list(expected)
    assert record.to_dict()["context"] is record.context


def test_second_attach_replaces_context(record):
    record.attach_context("select 1", [])
    record.attach_context("select 2", [normalize])
    assert record.context == {"sql": "select 2", "adj_rules": "[normalize]"}


def test_interrupt_is_not_swallowed():
    class Rude:
        @property
        def __name__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        build_sqlglot_context("select 1", [Rude()])


def test_formatting_with_sqlfmt():
    from sqlfmt.api import Mode, format_string
    from sqlfmt.exception import SqlfmtError

    sql = "SELECT a,B FROM   t"
    assert format_jinja_sql(sql) == format_string(sql, Mode()) != sql
    rejected = "select a) from t"
    with pytest.raises(SqlfmtError):
        format_string(rejected, Mode())
    assert format_jinja_sql(rejected) == rejected
    assert build_sqlglot_context("SELECT a,B\n\nFROM   t", [], True) == {
        "sql": format_string("SELECT a,B\nFROM   t", Mode()), "adj_rules": "[]"}
    assert build_sqlglot_context(rejected, [], format_sql=True)["sql"] == rejected


def test_missing_formatter(monkeypatch):
    """Formatting is asked for but the formatter cannot be imported: an empty
    context from the builder, the import error from the formatter itself."""
    monkeypatch.setitem(sys.modules, "sqlfmt.api", None)
    assert build_sqlglot_context("select 1", [], format_sql=True) == {}
    assert build_sqlglot_context("select 1", []) == {"sql": "select 1", "adj_rules": "[]"}
    with pytest.raises(ImportError):
        format_jinja_sql("select 1")


@pytest.mark.parametrize("duplicate", [
    *[lambda r, p=p: pickle.loads(pickle.dumps(r, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    copy.copy, copy.deepcopy,
], ids=[*(f"protocol-{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)), "copy", "deepcopy"])
def test_record_pickles_with_its_kind_and_context(record, duplicate):
    record.attach_context("select 1", [normalize])
    twin = duplicate(record)
    assert type(twin) is VelloquinCliError and twin is not record
    assert vars(twin) == vars(record)
    assert list(vars(twin)) == ["node_id", "type", "msg", "dialect", "context"]
    assert twin.type is VelloquinErrorType.PARSE_ERROR and twin.dialect is DBTDialect.DUCKDB
    twin.msg = "changed"
    assert record.msg == "bad sql"


def test_record_crosses_a_spawned_process(record):
    record.attach_context("select 1\n\nfrom t", [])
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        back = pool.apply(operator.methodcaller("to_dict"), (record,))
        echoed = pool.apply(operator.attrgetter("__class__.__module__"), (record,))
    assert back == record.to_dict()
    assert back["dialect"] is DBTDialect.DUCKDB
    assert echoed == "velloquin.cli.lib.errors"


class Annotated(VelloquinCliError):
    def __init__(self, *args, note, **kwargs):
        super().__init__(*args, **kwargs)
        self.note = note


def test_python_subclass_keeps_its_fields_through_pickle():
    r = Annotated("n", VelloquinErrorType.DATABASE_ERROR, "m", DBTDialect.BIGQUERY, note="x")
    copy = pickle.loads(pickle.dumps(r))
    assert type(copy) is Annotated and copy.note == "x" and copy.to_dict() == r.to_dict()
