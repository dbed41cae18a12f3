"""The adapter connection on DuckDB: it comes from the profiles file that the
lookup finds at call time, and its handle runs queries."""
import os

import pytest

from support import duckdb_profile, make_project

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.project import DBTProject


def make_root(tmp_path, db_name):
    return make_project(tmp_path / "conn", "conn", profile=duckdb_profile("conn", path=str(tmp_path / db_name)))


def database_file(proj):
    cur = proj.connection.handle.cursor()
    cur.execute("select path from duckdb_databases() where database_name = current_database()")
    return cur.fetchall()[0][0]


def test_handle_runs_queries_on_the_profiles_database(tmp_path):
    proj = DBTProject(dbt_root_path=str(make_root(tmp_path, "root.duckdb")), dialect=DBTDialect.DUCKDB,
                      version=DBTVersion.v1_9)
    assert not hasattr(proj, "connection")
    proj.get_dbt_connection()
    cur = proj.connection.handle.cursor()
    cur.execute("select 40 + 2")
    assert cur.fetchall() == [(42,)]
    assert database_file(proj) == str(tmp_path / "root.duckdb")


@pytest.mark.parametrize("how", ["environment", "constructor argument"])
def test_profiles_dir_is_looked_up_at_call_time(tmp_path, monkeypatch, how):
    root = make_root(tmp_path, "root.duckdb")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "profiles.yml").write_text(duckdb_profile("conn", path=str(tmp_path / "elsewhere.duckdb")),
                                            encoding="utf-8")
    if how == "environment":
        monkeypatch.setenv("DBT_PROFILES_DIR", str(elsewhere))
        expected = "elsewhere.duckdb"
    else:
        # The project's own profiles directory is for its dbt runs; the
        # connection follows the lookup, which finds the root's file.
        expected = "root.duckdb"
    proj = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_9,
                      dbt_profiles_dir=str(elsewhere))
    proj.get_dbt_connection()
    assert database_file(proj) == str(tmp_path / expected)
    assert os.path.exists(tmp_path / expected)
