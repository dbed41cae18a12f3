"""Preview rows of awkward values on real warehouses (DuckDB and the PostgreSQL
test server): every preview is strict JSON (NaN and the infinities as text),
decimals keep their digits, binary values are hexadecimal text, and a value
the client cannot convert (a date before year 1, an interval beyond Python's
range) is the warehouse's text, with the other rows intact."""
import json
import uuid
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


@pytest.mark.parametrize("saved, expected", [
    # What a dbt run in a child process (older dbt) writes: bare NaN and infinities.
    ('[{"a": NaN, "b": 1.10, "c": "NaN"}, {"a": -Infinity, "b": 2, "c": null}]',
     '[{"a": "NaN", "b": 1.10, "c": "NaN"}, {"a": "-Infinity", "b": 2, "c": null}]'),
    ('[{"a": 1.5, "b": "Infinity"}]', '[{"a": 1.5, "b": "Infinity"}]'),
    ("not json NaN", "not json NaN"),
])
def test_rows_saved_outside_this_process_are_made_strict(tmp_path, monkeypatch, saved, expected):
    import velloquin.cli.preview.query as query_module
    from support import manifest_project, model_node

    monkeypatch.setattr(query_module, "generate_and_execute_macro", lambda proj, **kwargs: ("out", saved))
    proj = manifest_project(tmp_path, "redshift", {"type": "redshift"}, [model_node("m")],
                            compiled={"model.pkg.m": "select 1"})
    assert query_module.get_preview(proj, "model.pkg.m") == ("out", expected)
