"""Preview rows of awkward values on real warehouses (DuckDB and the PostgreSQL
test server): every preview is strict JSON (NaN and the infinities as text),
decimals keep their digits, binary values are hexadecimal text, and a value
the client cannot convert (a date before year 1, an interval beyond Python's
range) is the warehouse's text, with the other rows intact. Columns of one
name each keep their value, and infinite dates and timestamps read as
infinities."""
import json
import uuid
from collections import namedtuple
from decimal import Decimal

import pytest

from support import make_project, postgres_profile, postgres_settings, postgres_sql, result_line, run_cli

# Each model: a row of awkward values, then a row of ordinary ones of the same types.
DUCKDB_SQL = """\
select 'nan'::double as f_nan, 'inf'::double as f_inf, '-inf'::double as f_minf,
    1234567890123456.78::decimal(38, 2) as big, 'ab'::blob as bin, date '0044-03-15 (BC)' as bc,
    interval 3 day as iv, time '10:11:12' as t, timestamp '2024-01-02 03:04:05' as ts,
    'héllo ✓ "q"' as uni, null as nothing, 1 as n
union all
select 1.5, -2.25, 0, 0.01, '\\x00\\xff'::blob, date '2024-01-01', interval 1 hour, time '00:00:00',
    timestamp '2024-01-01', 'x', null, 2
"""

POSTGRES_SQL = """\
select 'NaN'::float8 as f_nan, 'Infinity'::float8 as f_inf, '-Infinity'::float8 as f_minf,
    'NaN'::numeric as n_nan, 1234567890123456.78::numeric as big, '\\x6162'::bytea as bin,
    date '0044-03-15 BC' as bc, date '10000-01-01' as far, interval '1000000000 days' as huge,
    interval '3 days 2 hours' as iv, time '10:11:12' as t, timestamp '2024-01-02 03:04:05' as ts,
    array['\\x6162'::bytea] as bins, 'héllo ✓ "q"' as uni, null::text as nothing, 1 as n
union all
select 1.5, -2.25, 0, 0.01, 0.001, '\\x00ff'::bytea, date '2024-01-01', date '2024-01-02', interval '1 day',
    interval '1 hour', time '00:00:00', timestamp '2024-01-01', array['\\x'::bytea], 'x', null, 2
"""

EXPECTED = {
    "duckdb": [
        {"f_nan": "NaN", "f_inf": "Infinity", "f_minf": "-Infinity", "big": Decimal("1234567890123456.78"),
         "bin": "\\x6162", "bc": "0044-03-15 (BC)", "iv": "3 days, 0:00:00", "t": "10:11:12",
         "ts": "2024-01-02T03:04:05", "uni": "héllo ✓ \"q\"", "nothing": None, "n": 1},
        {"f_nan": Decimal("1.5"), "f_inf": Decimal("-2.25"), "f_minf": Decimal("0.0"), "big": Decimal("0.01"),
         "bin": "\\x00ff", "bc": "2024-01-01", "iv": "1:00:00", "t": "00:00:00", "ts": "2024-01-01T00:00:00",
         "uni": "x", "nothing": None, "n": 2},
    ],
    "postgres": [
        {"f_nan": "NaN", "f_inf": "Infinity", "f_minf": "-Infinity", "n_nan": "NaN",
         "big": Decimal("1234567890123456.78"), "bin": "\\x6162", "bc": "0044-03-15 BC", "far": "10000-01-01",
         "huge": "1000000000 days", "iv": "3 days, 2:00:00", "t": "10:11:12", "ts": "2024-01-02T03:04:05",
         "bins": "[\"\\\\x6162\"]", "uni": "héllo ✓ \"q\"", "nothing": None, "n": 1},
        {"f_nan": Decimal("1.5"), "f_inf": Decimal("-2.25"), "f_minf": Decimal("0.0"), "n_nan": Decimal("0.01"),
         "big": Decimal("0.001"), "bin": "\\x00ff", "bc": "2024-01-01", "far": "2024-01-02", "huge": "1 day, 0:00:00",
         "iv": "1:00:00", "t": "00:00:00", "ts": "2024-01-01T00:00:00", "bins": "[\"\\\\x\"]", "uni": "x",
         "nothing": None, "n": 2},
    ],
}


def refuse(constant):
    raise ValueError(f"not JSON: {constant}")


def strict(text):
    """json.loads refusing NaN and the infinities, decimals kept exactly."""
    return json.loads(text, parse_constant=refuse, parse_float=Decimal)


# A JSON number with a fraction or an exponent, by the text it was written with.
Number = namedtuple("Number", "text")


def as_written(text):
    """json.loads refusing NaN and the infinities, each number that is not an
    integer kept as the text it was written with (0E-10 and 0.0000000000 differ)."""
    return json.loads(text, parse_constant=refuse, parse_float=Number)


@pytest.fixture(params=["duckdb", "postgres"])
def awkward(request, tmp_path):
    dialect = request.param
    schema = f"vq_values_{uuid.uuid4().hex[:10]}"
    if dialect == "postgres":
        postgres_settings()
        profile, sql = postgres_profile("shop", schema), POSTGRES_SQL
    else:
        profile, sql = None, DUCKDB_SQL
    root = make_project(tmp_path / "shop", files={"models/awkward.sql": sql}, profile=profile)
    yield dialect, root
    if dialect == "postgres":
        postgres_sql(f'drop schema if exists "{schema}" cascade')


def test_awkward_values_make_strict_json(awkward):
    dialect, root = awkward
    proc = run_cli("preview", "model.shop.awkward", "model.shop.awkward", "--project-dir", root, "--target-dir",
                   root / "target", "--dialect", dialect, "--version", "1.9")
    line = result_line(proc)
    strict(proc.stdout)
    assert line["success"] is True, line
    for record in line["stdout"]:
        assert record["errors"] == []
        rows = strict(record["preview"])
        assert sorted(rows, key=lambda r: r["n"]) == EXPECTED[dialect]


# Columns of one name, and infinite dates and timestamps (beside real values at
# the types' ends, beside dates and timestamps before year 1, in arrays, and a
# row of ordinary ones): per dialect, the SQL and the rows.
SAME_NAMES_SQL = "select 1 as dup, 2 as dup, 3 as dup_2, 4 as dup\n"
INFINITE = {
    "duckdb": """\
select 'infinity'::timestamp as t, '-infinity'::timestamp as t_neg, 'infinity'::date as d, '-infinity'::date as d_neg,
    timestamp '9999-12-31 23:59:59.999999' as t_last, date '9999-12-31' as d_last, date '0001-01-01' as d_first,
    ['infinity'::date, date '2024-01-01'] as ds, 'infinity'::date as d_bc, '-infinity'::date as d_bc_neg,
    'infinity'::timestamp as t_bc, '-infinity'::timestamp as t_bc_neg, timestamp '2024-01-02 03:04:05' as t_bc_plain,
    [date '0044-03-15 (BC)', date '2024-01-01'] as ds_bc, [timestamp '2024-01-01 10:00:00', 'infinity'] as ts_inf,
    1 as n
union all
select timestamp '2024-01-02 03:04:05', timestamp '2024-01-01', date '2024-01-01', date '2024-01-02',
    timestamp '2024-01-01', date '2024-01-01', date '2024-01-01', [], date '0044-03-15 (BC)',
    date '0044-03-15 (BC)', make_timestamp(-43, 3, 15, 10, 0, 0), make_timestamp(-43, 3, 15, 10, 0, 0),
    make_timestamp(-43, 3, 15, 10, 0, 0), [], [], 2
""",
    "postgres": """\
select 'infinity'::timestamp as t, '-infinity'::timestamp as t_neg, 'infinity'::timestamptz as tz,
    '-infinity'::timestamptz as tz_neg, 'infinity'::date as d, '-infinity'::date as d_neg,
    timestamp '9999-12-31 23:59:59.999999' as t_last, date '9999-12-31' as d_last, date '0001-01-01' as d_first,
    array['infinity'::date, '2024-01-01'] as ds, 'infinity'::date as d_bc, '-infinity'::date as d_bc_neg,
    'infinity'::timestamp as t_bc, '-infinity'::timestamp as t_bc_neg, timestamp '2024-01-02 03:04:05' as t_bc_plain,
    'infinity'::timestamptz as tz_bc, array['0044-03-15 BC', '2024-01-01']::date[] as ds_bc,
    array['2024-01-01 10:00:00', 'infinity']::timestamp[] as ts_inf,
    array['2024-01-01 10:00:00+00', '-infinity']::timestamptz[] as tzs_inf, 1 as n
union all
select timestamp '2024-01-02 03:04:05', timestamp '2024-01-01', timestamptz '2024-01-01 00:00:00+00',
    timestamptz '2024-01-01 00:00:00+00', date '2024-01-01', date '2024-01-02', timestamp '2024-01-01',
    date '2024-01-01', date '2024-01-01', array[]::date[], date '0044-03-15 BC', date '0044-03-15 BC',
    timestamp '0044-03-15 10:00:00 BC', timestamp '0044-03-15 10:00:00 BC', timestamp '0044-03-15 10:00:00 BC',
    timestamptz '0044-03-15 10:00:00+00 BC', array[]::date[], array[]::timestamp[], array[]::timestamptz[], 2
""",
}
INFINITE_ROWS = {
    "duckdb": [
        {"t": "Infinity", "t_neg": "-Infinity", "d": "Infinity", "d_neg": "-Infinity",
         "t_last": "9999-12-31T23:59:59.999999", "d_last": "9999-12-31", "d_first": "0001-01-01",
         "ds": '["Infinity", "2024-01-01"]', "d_bc": "Infinity", "d_bc_neg": "-Infinity", "t_bc": "Infinity",
         "t_bc_neg": "-Infinity", "t_bc_plain": "2024-01-02T03:04:05", "ds_bc": '["0044-03-15 (BC)", "2024-01-01"]',
         "ts_inf": '["2024-01-01T10:00:00", "Infinity"]', "n": 1},
        {"t": "2024-01-02T03:04:05", "t_neg": "2024-01-01T00:00:00", "d": "2024-01-01", "d_neg": "2024-01-02",
         "t_last": "2024-01-01T00:00:00", "d_last": "2024-01-01", "d_first": "2024-01-01", "ds": "[]",
         "d_bc": "0044-03-15 (BC)", "d_bc_neg": "0044-03-15 (BC)", "t_bc": "0044-03-15 (BC) 10:00:00",
         "t_bc_neg": "0044-03-15 (BC) 10:00:00", "t_bc_plain": "0044-03-15 (BC) 10:00:00", "ds_bc": "[]",
         "ts_inf": "[]", "n": 2},
    ],
    "postgres": [
        {"t": "Infinity", "t_neg": "-Infinity", "tz": "Infinity", "tz_neg": "-Infinity", "d": "Infinity",
         "d_neg": "-Infinity", "t_last": "9999-12-31T23:59:59.999999", "d_last": "9999-12-31",
         "d_first": "0001-01-01", "ds": '["Infinity", "2024-01-01"]', "d_bc": "Infinity", "d_bc_neg": "-Infinity",
         "t_bc": "Infinity", "t_bc_neg": "-Infinity", "t_bc_plain": "2024-01-02T03:04:05", "tz_bc": "Infinity",
         "ds_bc": '["0044-03-15 BC", "2024-01-01"]', "ts_inf": '["2024-01-01T10:00:00", "Infinity"]',
         "tzs_inf": '["2024-01-01T10:00:00+00:00", "-Infinity"]', "n": 1},
        {"t": "2024-01-02T03:04:05", "t_neg": "2024-01-01T00:00:00", "tz": "2024-01-01T00:00:00+00:00",
         "tz_neg": "2024-01-01T00:00:00+00:00", "d": "2024-01-01", "d_neg": "2024-01-02",
         "t_last": "2024-01-01T00:00:00", "d_last": "2024-01-01", "d_first": "2024-01-01", "ds": "[]",
         "d_bc": "0044-03-15 BC", "d_bc_neg": "0044-03-15 BC", "t_bc": "0044-03-15 10:00:00 BC",
         "t_bc_neg": "0044-03-15 10:00:00 BC", "t_bc_plain": "0044-03-15 10:00:00 BC",
         "tz_bc": "0044-03-15 10:00:00+00 BC", "ds_bc": "[]", "ts_inf": "[]", "tzs_inf": "[]", "n": 2},
    ],
}


def preview_models(tmp_path, dialect, models):
    """The preview records of `models` (a map from name to SQL) of a project
    on `dialect` (in a schema of its own on the PostgreSQL test server)."""
    schema = f"vq_values_{uuid.uuid4().hex[:10]}"
    profile = None
    if dialect == "postgres":
        postgres_settings()
        profile = postgres_profile("shop", schema)
    root = make_project(tmp_path / "shop", files={f"models/{name}.sql": sql for name, sql in models.items()},
                        profile=profile)
    try:
        proc = run_cli("preview", *[f"model.shop.{name}" for name in models], "--project-dir", root,
                       "--target-dir", root / "target", "--dialect", dialect, "--version", "1.9")
    finally:
        if dialect == "postgres":
            postgres_sql(f'drop schema if exists "{schema}" cascade')
    line = result_line(proc)
    assert [r["errors"] for r in line["stdout"]] == [[]] * len(models), line
    return line["stdout"]


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_every_column_keeps_its_value_and_infinite_dates_say_so(tmp_path, dialect):
    same_names, infinite = preview_models(tmp_path, dialect, {"same_names": SAME_NAMES_SQL,
                                                              "infinite": INFINITE[dialect]})
    # Every pair as written (a name twice in one row would hide a value): the
    # names the query gives once keep their values, and no value is lost.
    [pairs] = json.loads(same_names["preview"], object_pairs_hook=list)
    names = [name for name, _ in pairs]
    assert len(set(names)) == len(names) and sorted(value for _, value in pairs) == [1, 2, 3, 4]
    assert (dict(pairs)["dup"], dict(pairs)["dup_2"]) == (1, 3)
    assert sorted(strict(infinite["preview"]), key=lambda r: r["n"]) == INFINITE_ROWS[dialect]


# Ranges with infinite and missing bounds, and numbers inside arrays, JSON and
# records (beside the same at the top level, and arrays of integers and texts):
# a range as PostgreSQL writes it, a number with every digit and no exponent.
NESTED = {
    "postgres": """\
select daterange('2024-01-01', 'infinity') as open_end, daterange('-infinity', '2024-01-01') as open_start,
    int4range(null, 5) as no_lower, numrange(1.10, null) as no_upper, tsrange('2024-01-01', 'infinity') as ts,
    tstzrange('-infinity', null) as tz, 'empty'::int4range as nothing, int8range(1, 5, '[]') as closed,
    array[int4range(1, 3), int4range(null, 2)] as ranges,
    '{1.10,12345678901234567890.123456789}'::numeric[] as numbers,
    '{"a": 1.10, "b": [12345678901234567890.123456789, 0.000001230]}'::jsonb as doc,
    '{"a":  1.10}'::json as raw_doc, array['{"x": 0.10}'::jsonb] as docs,
    array[0::numeric(38, 10), 0.0000001]::numeric[] as small, 0::numeric(38, 10) as zero,
    json_build_object('z', 0.0000000000::numeric) as small_doc, '0.00000015'::jsonb as small_jsonb,
    '{"a": 1e5, "b": 1.5E-3, "c": 1e200000}'::json as exp_doc, '1E+5'::json as big_json,
    array[row(1, 0.0000001)] as records, array[1, 2] as ints, array['a', 'b'] as texts
""",
    "duckdb": """\
select [1.10, 12345678901234567890.123456789]::decimal(38, 10)[] as numbers,
    {'x': 1.10::decimal(10, 2), 'y': [2.5::double, 1e300::double]} as record,
    map([1, 2], [0.1::decimal(5, 3), 2]) as by_key,
    [0::decimal(38, 10), 0.0000001::decimal(38, 10)] as small, 0::decimal(38, 10) as zero,
    {'z': 0::decimal(38, 10)} as small_record, map([1], [0.0000001::decimal(10, 8)]) as small_by_key,
    [1, 2] as ints, ['a', 'b'] as texts
""",
}
NESTED_ROWS = {
    "postgres": [{
        "open_end": "[2024-01-01,infinity)", "open_start": "[-infinity,2024-01-01)", "no_lower": "(,5)",
        "no_upper": "[1.10,)", "ts": '["2024-01-01 00:00:00",infinity)', "tz": "[-infinity,)", "nothing": "empty",
        "closed": "[1,6)", "ranges": '["[1,3)", "(,2)"]', "numbers": "[1.10, 12345678901234567890.123456789]",
        "doc": '{"a": 1.10, "b": [12345678901234567890.123456789, 0.000001230]}', "raw_doc": '{"a": 1.10}',
        "docs": '[{"x": 0.10}]', "small": "[0.0000000000, 0.0000001]", "zero": Number("0.0000000000"),
        "small_doc": '{"z": 0.0000000000}', "small_jsonb": Number("0.00000015"),
        # Past what a decimal type holds, the exponent stays.
        "exp_doc": '{"a": 100000, "b": 0.0015, "c": 1E+200000}', "big_json": 100000,
        "records": '["(1,0.0000001)"]', "ints": "[1, 2]", "texts": '["a", "b"]'}],
    "duckdb": [{"numbers": "[1.1000000000, 12345678901234567890.1234567890]", "record": '{"x": 1.10, "y": [2.5, 1e+300]}',
                "by_key": '{"1": 0.100, "2": 2.000}', "small": "[0.0000000000, 0.0000001000]",
                "zero": Number("0.0000000000"), "small_record": '{"z": 0.0000000000}',
                "small_by_key": '{"1": 0.00000010}', "ints": "[1, 2]", "texts": '["a", "b"]'}],
}


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_ranges_as_written_and_nested_numbers_with_every_digit(tmp_path, dialect):
    [record] = preview_models(tmp_path, dialect, {"nested": NESTED[dialect]})
    assert as_written(record["preview"]) == NESTED_ROWS[dialect]


@pytest.mark.parametrize("saved, expected", [
    # What a dbt run in a child process (older dbt) writes: bare NaN and infinities.
    ('[{"a": NaN, "b": 1.10, "c": "NaN"}, {"a": -Infinity, "b": 2, "c": null}]',
     '[{"a": "NaN", "b": 1.10, "c": "NaN"}, {"a": "-Infinity", "b": 2, "c": null}]'),
    ('[{"a": 1.5, "b": "Infinity"}]', '[{"a": 1.5, "b": "Infinity"}]'),
    # Numbers as they were written: a float's exponent form, a decimal's digits.
    ('[{"a": NaN, "b": 1e-07, "c": 0.0000001, "d": [1e+300, 0.000]}]',
     '[{"a": "NaN", "b": 1e-07, "c": 0.0000001, "d": [1e+300, 0.000]}]'),
    ("not json NaN", "not json NaN"),
])
def test_rows_saved_outside_this_process_are_made_strict(tmp_path, monkeypatch, saved, expected):
    import velloquin.cli.preview.query as query_module
    from support import manifest_project, model_node

    monkeypatch.setattr(query_module, "generate_and_execute_macro", lambda proj, **kwargs: ("out", saved))
    proj = manifest_project(tmp_path, "redshift", {"type": "redshift"}, [model_node("m")],
                            compiled={"model.pkg.m": "select 1"})
    assert query_module.get_preview(proj, "model.pkg.m") == ("out", expected)
