"""Operations against a real PostgreSQL server through dbt-postgres: a build
into a switched schema, dropping a schema, and an adapter connection."""
import os
import re
import uuid

import pytest

from support import make_project, postgres_profile, postgres_settings, postgres_sql

from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.dbt.utils import delete_schema
from velloquin.cli.project import DBTProject

psycopg2 = pytest.importorskip("psycopg2")


sql = postgres_sql


def schema_exists(name):
    return bool(sql("select 1 from information_schema.schemata where schema_name = %s", name))


def tables_in(schema):
    rows = sql("select table_name from information_schema.tables where table_schema = %s order by 1", schema)
    return [r[0] for r in rows]


@pytest.fixture(scope="module")
def names():
    tag = uuid.uuid4().hex[:10]
    made = {"base": f"vq_base_{tag}", "ci": f"vq_ci_{tag}", "drop": f"vq_drop_{tag}", "keep": f"vq_keep_{tag}"}
    yield made
    for schema in made.values():
        for name in (schema, schema.title()):
            sql(f'drop schema if exists "{name}" cascade')


@pytest.fixture(scope="module")
def project(tmp_path_factory, names):
    root = make_project(tmp_path_factory.mktemp("pg") / "pgshop", "pgshop", {
        "seeds/raw_numbers.csv": "n\n1\n2\n3\n",
        "models/doubled.sql": "select n, n * 2 as d from {{ ref('raw_numbers') }}\n",
        "models/total.sql": "{{ config(materialized='table') }}\nselect sum(d) as total from {{ ref('doubled') }}\n",
    }, profile=postgres_profile("pgshop", names["base"]))
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_9)


def test_schema_switch_builds_into_the_switched_schema(project, names):
    profiles = os.path.join(project.dbt_root_path, "profiles.yml")
    os.chmod(profiles, 0o600)
    before = open(profiles, "rb").read()

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(proj, ci_schema=None):
        return proj.run_dbt_command(["build"], write_json=True)

    stdout, stderr, success = build(project, ci_schema=names["ci"])
    assert success, stdout + stderr
    assert tables_in(names["ci"]) == ["doubled", "raw_numbers", "total"]
    assert sql(f"select total from {names['ci']}.total") == [(12,)]
    assert not schema_exists(names["base"])
    assert open(profiles, "rb").read() == before
    assert os.stat(profiles).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("case", [str.lower, str.title])
def test_delete_schema_drops_a_real_schema(project, names, case):
    # dbt quotes the schemas it creates on PostgreSQL, so a name with capitals
    # keeps them; the drop quotes it the same way.
    schema = case(names["drop"])
    sql(f'create schema "{schema}"')
    sql(f'create table "{schema}".t (x int)')

    out, err, success = delete_schema(project, schema, dry_run=True)
    assert success and err == "", out
    assert f'DROP SCHEMA IF EXISTS "{schema}" CASCADE;' in out
    assert schema_exists(schema)

    out, err, success = delete_schema(project, schema)
    assert success and err == "", out
    assert not schema_exists(schema)

    # Dropping it again is no failure.
    out, _, success = delete_schema(project, schema)
    assert success, out


def test_delete_schema_reports_a_failed_drop(project):
    # A plain identifier that PostgreSQL refuses to drop.
    out, err, success = delete_schema(project, "pg_catalog")
    assert not success
    assert err == ""
    assert "Database Error" in out or "Runtime Error" in out, out


@pytest.mark.parametrize("template", ["x; drop schema {keep} cascade; --", "{keep} cascade; select 1"])
def test_delete_schema_refuses_an_injected_statement(project, names, template):
    sql(f"create schema if not exists {names['keep']}")
    with pytest.raises(ValueError, match="Invalid schema name"):
        delete_schema(project, template.format(keep=names["keep"]))
    assert schema_exists(names["keep"])


def test_adapter_connection_runs_queries(project):
    from dbt_common.events.functions import get_event_manager

    loggers = get_event_manager().loggers
    project.get_dbt_connection()
    first = project.connection
    assert get_event_manager().loggers is loggers
    assert re.fullmatch(r"[A-Za-z]{100}", first.name)
    cur = first.handle.cursor()
    cur.execute("select current_database(), 41 + 1")
    assert cur.fetchall() == [(postgres_settings()["dbname"], 42)]

    project.get_dbt_connection()
    assert project.connection is not first
    assert project.connection.name != first.name
