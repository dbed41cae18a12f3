"""Editor commands that are cancelled, and SQL that must not reach the warehouse
as more than it says: versioned models previewed and validated as edited, a
preview cancelled by each signal (its pool workers end, its temporary files go,
the interruption is reported as a failure), leftovers of a killed run removed
by the next run, the `dbt` command's child ending with the tool and a
cancelled run cancelling its PostgreSQL query, and model SQL that appends a
statement of its own refused before anything runs. Real dbt on DuckDB and on
the PostgreSQL test server."""
import functools
import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from support import QUIET_DBT_ENV, make_project, postgres_profile, postgres_settings, postgres_sql, result_line, run_cli

from velloquin.cli.preview.query import query_preview_parallel
from velloquin.cli.preview.validate import get_validation_parallel
from velloquin.cli.project import DBTProject


def cli(command, root, dialect, *args):
    return run_cli(command, *args, "--project-dir", root, "--target-dir", Path(root) / "target",
                   "--dialect", dialect, "--version", "1.9")


def rows(record):
    assert record["errors"] == [], record
    return json.loads(record["preview"])


# ---------------------------------------------------------------------------
# Versioned models: the compile step selects the one version asked for

VERSIONS_YML = """version: 2
models:
  - name: dim
    latest_version: 1
    versions:
      - v: 1
        defined_in: dim
      - v: 2
"""


def test_edited_versioned_model_is_previewed_and_validated_as_edited(tmp_path):
    root = make_project(tmp_path / "ver", "ver", files={
        "models/dim.sql": "select 1 as id, 'one' as tag\n",
        "models/dim_v2.sql": "select 2 as id, 'old' as tag\n",
        "models/schema.yml": VERSIONS_YML,
    })
    proj = DBTProject(dbt_root_path=str(root), dialect="duckdb", version="1.9")
    out, err, ok = proj.run_dbt_command(["compile"], write_json=True)
    assert ok, out + err

    # Edited after the last compile: both commands must compile it again.
    (root / "models" / "dim_v2.sql").write_text("select 2 as id, 'new' as tag\n", encoding="utf-8")
    [v2] = result_line(cli("preview", root, "duckdb", "model.ver.dim.v2"))["stdout"]
    assert rows(v2) == [{"id": 2, "tag": "new"}]

    (root / "models" / "dim_v2.sql").write_text("select 2 as id from no_such_table\n", encoding="utf-8")
    [v2] = result_line(cli("validate", root, "duckdb", "model.ver.dim.v2"))["stdout"]
    [error] = v2["errors"]
    assert "no_such_table" in error["msg"] and "no_such_table" in error["context"]["sql"]

    # Each version by itself, also several at once.
    (root / "models" / "dim_v2.sql").write_text("select 2 as id, 'newer' as tag\n", encoding="utf-8")
    proj = DBTProject(dbt_root_path=str(root), dialect="duckdb", version="1.9", manifest_req=True)
    result = query_preview_parallel(proj, ["model.ver.dim.v1", "model.ver.dim.v2"], recompile=True)
    assert [rows(r) for r in result["stdout"]] == [[{"id": 1, "tag": "one"}], [{"id": 2, "tag": "newer"}]]


# ---------------------------------------------------------------------------
# SQL that is not one statement

# Model SQL that closes the tool's wrapper and appends a statement of its own.
APPENDS_DDL = "select 1 as x) as qp; create table {table} as select 1 as y; select * from (select 1 as x\n"
# Semicolons in strings, identifiers and comments, and trailing ones: one statement.
ONE_STATEMENT = ("select 'a;b' as \"c;d\" -- e;\n/* f; */\n; -- the end\n;\n")


def postgres_project(root, name, schema, files):
    return make_project(root, name, profile=postgres_profile(name, schema), files=files)


@pytest.fixture
def pg_schema():
    postgres_settings()
    name = f"vq_cancel_{uuid.uuid4().hex[:10]}"
    yield name
    postgres_sql(f'drop schema if exists "{name}" cascade')


def tables(dialect, root, schema):
    if dialect == "postgres":
        return [r[0] for r in postgres_sql(
            "select table_name from information_schema.tables where table_schema = %s", schema)]
    import duckdb

    # Opened as dbt-duckdb opens it, which may still hold it in this process.
    with duckdb.connect(str(root / "target" / "stmt.duckdb")) as conn:
        return [r[0] for r in conn.execute("select table_name from information_schema.tables").fetchall()]


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_sql_with_a_second_statement_is_refused_and_nothing_runs(tmp_path, dialect, request):
    schema = request.getfixturevalue("pg_schema") if dialect == "postgres" else "main"
    files = {"models/ddl.sql": APPENDS_DDL.format(table=f"{schema}.evil"),
             "models/semi.sql": ONE_STATEMENT,
             "models/keep.sql": "select 1 as k\n"}
    if dialect == "postgres":
        root = postgres_project(tmp_path / "stmt", "stmt", schema, files)
        postgres_sql(f'create schema "{schema}"')
    else:
        root = make_project(tmp_path / "stmt", "stmt", files=files)
    ids = ["model.stmt.ddl", "model.stmt.semi"]

    for command in ("preview", "validate"):
        line = result_line(cli(command, root, dialect, *ids))
        assert line["success"] is True, line
        ddl, semi = line["stdout"]
        [error] = ddl["errors"]
        assert error["type"] == "MiscellaneousError"
        assert error["msg"].startswith("The model's SQL is not a single statement: a semicolon on line 1")
        assert "nothing was run" in error["msg"]
        assert semi["errors"] == [], semi
        if command == "preview":
            assert rows(semi) == [{"c;d": "a;b"}]
    # Validation of every model in the calling process too (DuckDB runs there).
    proj = DBTProject(dbt_root_path=str(root), dialect=dialect, version="1.9", manifest_req=True)
    result = get_validation_parallel(proj, ids, recompile=False)
    assert [bool(r["errors"]) for r in result["stdout"]] == [True, False]

    assert "evil" not in tables(dialect, root, schema)


# Valid SQL in forms that only a reading by the warehouse's own rules gets
# right, each one statement, and its rows.
READ_AS_ONE = {
    "escape": ("select E'it\\'s; fine' as s\n", [{"s": "it's; fine"}]),
    "nested": ("/* a /* b */ c; */ select 1 as one\n", [{"one": 1}]),
    "dollar": ("select $q$a;b$q$ as d, $$c;'d$$ as e\n", [{"d": "a;b", "e": "c;'d"}]),
    "backslash": ("select 'C:\\dir\\' as p -- the end;\n;\n", [{"p": "C:\\dir\\"}]),
}
# A second statement that creates {table}, behind the same forms: a backslash
# ends nothing in a plain string, \\ in an E'' string is one backslash, and a
# nested comment ends where its depth comes back to nothing.
SECOND_BEHIND = {
    "after_backslash": "select 'a\\' as p; create table {table} as select 1 as y; select '' as q\n",
    "after_escape": "select E'\\\\' as a; create table {table} as select 1 as y\n",
    "after_nested": "/* a /* b */ ; */ select 1 as x; create table {table} as select 1 as y\n",
}


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_sql_is_read_as_the_warehouse_reads_it(tmp_path, dialect, request):
    schema = request.getfixturevalue("pg_schema") if dialect == "postgres" else "main"
    files = {f"models/{name}.sql": sql for name, (sql, _) in READ_AS_ONE.items()}
    files.update({f"models/{name}.sql": sql.format(table=f"{schema}.{name}") for name, sql in SECOND_BEHIND.items()})
    files["models/unended.sql"] = "select 1 as x,\n  'never ended as y\n"
    files["models/comments.sql"] = "-- to be written\n/* later; */\n"
    if dialect == "postgres":
        root = postgres_project(tmp_path / "stmt", "stmt", schema, files)
        postgres_sql(f'create schema "{schema}"')
    else:
        root = make_project(tmp_path / "stmt", "stmt", files=files)
    names = [*READ_AS_ONE, *SECOND_BEHIND, "unended", "comments"]
    ids = [f"model.stmt.{name}" for name in names]

    for command in ("preview", "validate"):
        line = result_line(cli(command, root, dialect, *ids))
        assert line["success"] is True, line
        records = dict(zip(names, line["stdout"]))
        for name, (_, expected) in READ_AS_ONE.items():
            assert records[name]["errors"] == [], (command, name, records[name])
            if command == "preview":
                assert rows(records[name]) == expected
        messages = {name: [(e["type"], e["msg"]) for e in records[name]["errors"]]
                    for name in [*SECOND_BEHIND, "unended", "comments"]}
        for name in SECOND_BEHIND:
            [(kind, msg)] = messages[name]
            assert kind == "MiscellaneousError" and msg.startswith(
                "The model's SQL is not a single statement: a semicolon on line 1 "), (command, name, msg)
        assert messages["unended"] == [("MiscellaneousError", "The model's SQL could not be read: a string that "
                                        "starts on line 2 does not end, and nothing was run.")]
        assert messages["comments"] == [("MiscellaneousError", "The model's SQL holds no query, only comments "
                                         "or blanks, and nothing was run.")]
    assert not set(SECOND_BEHIND) & set(tables(dialect, root, schema))


def statement_sent(tmp_path, monkeypatch, dialect, sql):
    """What a preview of `sql` sends to the warehouse: the SQL inside the
    wrapper, or the refusal (then nothing is sent)."""
    import velloquin.cli.preview.query as query_module
    from support import manifest_project, model_node

    sent = []
    monkeypatch.setattr(query_module, "generate_and_execute_macro",
                        lambda proj, **kwargs: sent.append(kwargs["macro_contents"]) or ("out", "[]"))
    proj = manifest_project(tmp_path, dialect, {"type": dialect}, [model_node("m")])
    out, saved = query_module.get_preview(proj, "model.pkg.m", sql, None)
    if saved is None:
        assert sent == []
        return out
    [statement] = sent
    assert statement.startswith("select * from (\n") and statement.endswith("\n) as qp \n")
    return statement[len("select * from (\n"):-len("\n) as qp \n")]


@pytest.mark.parametrize("sql, postgres, duckdb", [
    ("select 1", "select 1", "select 1"),
    ("select 1 ;; -- done; really\n", "select 1 ", "select 1 "),
    ("select 'a'';b' as \"c\"\";d\"", "select 'a'';b' as \"c\"\";d\"", "select 'a'';b' as \"c\"\";d\""),
    ("select e'\\\\';", "select e'\\\\'", "select e'\\\\'"),
    ("select U&'d\\0061t;a' as u", "select U&'d\\0061t;a' as u", "select U&'d\\0061t;a' as u"),
    ("select $1, $tag$ $x$ ; $tag$ as t", "select $1, $tag$ $x$ ; $tag$ as t", "select $1, $tag$ $x$ ; $tag$ as t"),
    ("select x$$ as a; select 2", "not a single statement: a semicolon on line 1", "not a single statement"),
    ("select 1 as x -- c;\r; select 2", "not a single statement: a semicolon on line 1",
     "not a single statement"),
    ("; select 1", "not a single statement: a semicolon on line 1", "not a single statement"),
    ("select 1;\n\nselect 2;", "not a single statement: a semicolon on line 1", "not a single statement"),
    ("select /* a /* b */ 1", "could not be read: a /* comment that starts on line 1 does not end",
     "could not be read: a /* comment"),
    ("select\n\"a", "could not be read: a quoted name that starts on line 2 does not end", "could not be read"),
    ("select E'\\'", "could not be read: an E'' string that starts on line 1 does not end", "could not be read"),
    ("select $a$ x $b$", "could not be read: a $a$ string that starts on line 1 does not end", "could not be read"),
    (" ;\n-- nothing\n", "holds no query", "holds no query"),
    # Syntax errors are the warehouse's to report: the SQL is sent as it is.
    ("select from from", "select from from", "select from from"),
    # Brackets: real ones must balance, those in strings, names and comments do not count.
    ("select (1", "does not balance its brackets: a ( on line 1 is never closed",
     "does not balance its brackets: a ( on line 1 is never closed"),
    ("select 1\n) as qp, (select 2", "does not balance its brackets: a ) on line 2 closes no bracket",
     "does not balance its brackets: a ) on line 2 closes no bracket"),
    ("select [(1]) as a", "does not balance its brackets: a ] on line 1 closes the ( of line 1",
     "does not balance its brackets: a ] on line 1 closes the ( of line 1"),
    ("select [1, 2][1] as a, '(' as \"[\" -- )\n", "select [1, 2][1] as a, '(' as \"[\" -- )\n",
     "select [1, 2][1] as a, '(' as \"[\" -- )\n"),
    # A string goes on after a line break: PostgreSQL with its own kind (here an
    # E'' string, where \' escapes), DuckDB as a plain string.
    ("select E'a'\n'\\' as x", "could not be read: an E'' string that starts on line 1 does not end",
     "select E'a'\n'\\' as x"),
    # DuckDB's Unicode blanks are sent as blanks, so that DuckDB reads them as
    # this reading did; where DuckDB would not take one for a blank, nothing is sent.
    # (PostgreSQL reads such a space as a letter of a name.)
    ("select\u3000'a\u00a0b' ;\u00a0;", "not a single statement: a semicolon on line 1", "select   'a\u00a0b' "),
    ("select 1 as a$b$c,\u00a02 as d", "select 1 as a$b$c,\u00a02 as d",
     "could not be read: DuckDB takes the Unicode space on line 1 for part of a name"),
    # Read one way or the other as a backslash in a string escapes or not, which
    # the server is asked about: no server here.
    ("select 'a\\' as p", "could not be read: how it reads depends on whether a backslash in a string escapes",
     "select 'a\\' as p"),
])
def test_statement_reading_per_dialect(tmp_path, monkeypatch, sql, postgres, duckdb):
    for dialect, expected in (("postgres", postgres), ("duckdb", duckdb)):
        got = statement_sent(tmp_path / dialect, monkeypatch, dialect, sql)
        if expected.startswith(("not a single", "could not", "holds no", "does not balance")):
            assert got.startswith(f"The model's SQL {'is ' if expected.startswith('not') else ''}{expected}"), (
                dialect, got)
            assert got.endswith("nothing was run.")
        else:
            assert got == expected, dialect


def warehouse_query(dialect, root, statement):
    if dialect == "postgres":
        return postgres_sql(statement)
    import duckdb

    with duckdb.connect(str(root / "target" / "stmt.duckdb")) as conn:
        return conn.execute(statement).fetchall()


# SQL that closes the bracket the tool puts around it: validation wraps it in
# EXPLAIN ( ... ), which it would make EXPLAIN (ANALYZE) DELETE ..., run.
CLOSES_THE_BRACKET = {
    "deletes": "ANALYZE) DELETE FROM {{ ref('victim') }} RETURNING (1\n",
    "creates": "ANALYZE) CREATE TABLE {schema}.made AS SELECT (1\n",
}
UNBALANCED = ("The model's SQL does not balance its brackets: a ) on line 1 closes no bracket. Only a single "
              "complete statement is run, and nothing was run.")
# Brackets in strings, quoted names, comments and dollar-quoted strings, and
# real ones that balance: one complete statement.
BRACKETS_INSIDE = "select '(' as a, 2 as \")\" /* ) */, $q$)$q$ as c -- (\n, ((1)) as d\n"


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_sql_that_closes_the_wrapping_bracket_runs_nothing(tmp_path, dialect, request):
    schema = request.getfixturevalue("pg_schema") if dialect == "postgres" else "main"
    files = {f"models/{name}.sql": sql.replace("{schema}", schema) for name, sql in CLOSES_THE_BRACKET.items()}
    files["models/victim.sql"] = "{{ config(materialized='table') }}\nselect 1 as id union all select 2 as id\n"
    files["models/inside.sql"] = BRACKETS_INSIDE
    if dialect == "postgres":
        root = postgres_project(tmp_path / "stmt", "stmt", schema, files)
    else:
        root = make_project(tmp_path / "stmt", "stmt", files=files)
    assert result_line(cli("dbt", root, dialect, "run", "-s", "victim", "--no-force-terminal"))["success"] is True
    ids = ["model.stmt.deletes", "model.stmt.creates", "model.stmt.inside"]

    for command in ("validate", "preview"):
        line = result_line(cli(command, root, dialect, *ids))
        assert line["success"] is True, line
        deletes, creates, inside = line["stdout"]
        for record in (deletes, creates):
            assert [(e["type"], e["msg"]) for e in record["errors"]] == [("MiscellaneousError", UNBALANCED)], (
                command, record)
        assert inside["errors"] == [], (command, inside)
        if command == "preview":
            assert rows(inside) == [{"a": "(", ")": 2, "c": ")", "d": 1}]
    assert warehouse_query(dialect, root, f"select count(*) from {schema}.victim") == [(2,)]
    assert "made" not in tables(dialect, root, schema)


# DuckDB reads these Unicode spaces as blanks: before E'\' one starts an E''
# string whose escaped quote hides a second statement from a reading that
# takes the space for a letter of a name.
DUCKDB_SPACES = {"nbsp": "\u00a0", "ideographic": "\u3000", "en_quad": "\u2000", "bom": "\ufeff"}
BEHIND_A_SPACE = ("select{space}E'\\' as x, ' ); create table main.hidden_{name} as select 1 as y; "
                  "select * from (select 1 as z --'\n")


def test_duckdb_reads_unicode_spaces_as_blanks(tmp_path):
    files = {}
    for name, space in DUCKDB_SPACES.items():
        files[f"models/behind_{name}.sql"] = BEHIND_A_SPACE.format(space=space, name=name)
        files[f"models/between_{name}.sql"] = f"select{space}1 as one\n"  # a blank between words
        files[f"models/inside_{name}.sql"] = f"select 'a{space}b' as s\n"  # a character of a string
    # DuckDB's own finding of such blanks takes the quote in the comment for
    # the start of a string: it reads the space after it as a letter.
    files["models/thrown_off.sql"] = "/* it's */ select\u00a02 as two\n"
    root = make_project(tmp_path / "stmt", "stmt", files=files)
    names = [f"{kind}_{name}" for name in DUCKDB_SPACES for kind in ("behind", "between", "inside")]
    ids = [f"model.stmt.{name}" for name in [*names, "thrown_off"]]

    for command in ("preview", "validate"):
        line = result_line(cli(command, root, "duckdb", *ids))
        assert line["success"] is True, line
        records = dict(zip([*names, "thrown_off"], line["stdout"]))
        for name, space in DUCKDB_SPACES.items():
            [error] = records[f"behind_{name}"]["errors"]
            assert (error["type"], error["msg"]) == ("MiscellaneousError", (
                "The model's SQL is not a single statement: a semicolon on line 1 ends a statement and more "
                "follows. Only a single statement is run, and nothing was run.")), (command, name)
            for kind in ("between", "inside"):
                assert records[f"{kind}_{name}"]["errors"] == [], (command, name, records[f"{kind}_{name}"])
            if command == "preview":
                assert rows(records[f"between_{name}"]) == [{"one": 1}]
                assert rows(records[f"inside_{name}"]) == [{"s": f"a{space}b"}]
        [error] = records["thrown_off"]["errors"]
        assert (error["type"], error["msg"]) == ("MiscellaneousError", (
            "The model's SQL could not be read: DuckDB takes the Unicode space on line 1 for part of a name, not "
            "for a blank (a quote or $ before it that it takes for the start of a string throws its reading of "
            "blanks off), and nothing was run."))
    assert not [t for t in tables("duckdb", root, "main") if t.startswith("hidden")]


@pytest.fixture
def escaping_role():
    """A login role of the test server for which standard_conforming_strings is
    off (a backslash in a plain string escapes the next character), and a
    schema of its own."""
    s = postgres_settings()
    name = f"vq_escaping_{uuid.uuid4().hex[:10]}"
    postgres_sql(f"create role {name} login password 'pw'")
    postgres_sql(f"alter role {name} set standard_conforming_strings = off")
    postgres_sql(f'grant create on database "{s["dbname"]}" to {name}')
    yield name
    postgres_sql(f'drop schema if exists "{name}" cascade')
    postgres_sql(f"drop owned by {name}")
    postgres_sql(f"drop role {name}")


# With a backslash escaping, '\' as x, ' is one string, and the statement
# closes the tool's wrapper and creates a table; read the other way, the
# whole of it is in strings.
ESCAPED_QUOTE = {
    "preview": "select '\\' as x, ' ) as qp; create table {schema}.hidden as select 1 as y; "
               "select * from (select 1 as z --'\n",
    "validate": "select '\\' as x, ' ); create table {schema}.hidden as select 1 as y; "
                "select * from (select 1 as z --'\n",
}


def test_postgres_reads_strings_as_the_server_is_set(tmp_path, escaping_role):
    name = escaping_role
    profile = postgres_profile("stmt", name).replace(f"user: {postgres_settings()['user']}", f"user: {name}")
    profile = profile.replace(f"password: {postgres_settings()['password']}", "password: pw")
    files = {f"models/{command}_hidden.sql": sql.replace("{schema}", name) for command, sql in ESCAPED_QUOTE.items()}
    files["models/escaped.sql"] = "select 'it\\'s' as s\n"  # valid with the server's setting
    root = make_project(tmp_path / "stmt", "stmt", files=files, profile=profile)
    postgres_sql(f'create schema "{name}" authorization {name}')

    for command in ("preview", "validate"):
        line = result_line(cli(command, root, "postgres", f"model.stmt.{command}_hidden", "model.stmt.escaped"))
        assert line["success"] is True, line
        hidden, escaped = line["stdout"]
        assert [(e["type"], e["msg"]) for e in hidden["errors"]] == [("MiscellaneousError", (
            "The model's SQL is not a single statement: a semicolon on line 1 ends a statement and more "
            "follows. Only a single statement is run, and nothing was run."))], (command, hidden)
        assert escaped["errors"] == [], (command, escaped)
        if command == "preview":
            assert rows(escaped) == [{"s": "it's"}]
    assert "hidden" not in tables("postgres", root, name)


# ---------------------------------------------------------------------------
# Cancelling

MARK = "VQ_CANCEL_TEST"


def processes_marked(mark):
    """Pids of the live processes whose environment carries MARK=mark: the
    command's and everything it started, also once they are re-parented."""
    needle = f"{MARK}={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if needle in environ and state != b"Z":
            found.append(int(entry))
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


@pytest.fixture
def mark():
    """A mark for the processes of one test's command; whatever carries it is
    killed at the end, so that a failing test leaves nothing running."""
    value = uuid.uuid4().hex
    yield value
    for pid in processes_marked(value):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    pytest.fail(f"timed out waiting for {what}")


def start_cli(mark, command, root, *args):
    """The command started as an editor starts it: in a session of its own,
    interrupts not ignored (whatever the test runner does with them)."""
    env = {**os.environ, **QUIET_DBT_ENV, MARK: mark}
    return subprocess.Popen(
        [sys.executable, "-m", "velloquin", command, *args, "--project-dir", str(root), "--target-dir",
         str(root / "target"), "--dialect", "postgres", "--version", "1.9"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
        start_new_session=True, preexec_fn=functools.partial(signal.signal, signal.SIGINT, signal.SIG_DFL))


def sleeping_queries(tag):
    """Backends of the test server running a statement that holds `tag`."""
    return postgres_sql("select pid from pg_stat_activity where query like %s and pid <> pg_backend_pid()",
                        f"%{tag}%")


def end_sleeping_queries(tag):
    postgres_sql("select pg_terminate_backend(pid) from pg_stat_activity where query like %s "
                 "and pid <> pg_backend_pid()", f"%{tag}%")


# The name of a temporary file of the macro runner: a prefix and a stamp of many digits.
TEMPORARY = re.compile(r"[a-z_]+_\d{26,}\.(velloquin\.sql|json)")


def temporary_files(root):
    return sorted(p.name for folder in ("macros", "target") if (root / folder).exists()
                  for p in (root / folder).iterdir() if TEMPORARY.fullmatch(p.name))


@pytest.fixture
def slow_project(tmp_path, pg_schema):
    """Three models whose preview waits on the server (tagged, so that the test
    finds and ends their queries), and a table model that does the same on a run."""
    tag = f"vq_sleep_{uuid.uuid4().hex[:8]}"
    sql = f"select 1 as s, '{tag}' as tag from pg_sleep(120)\n"
    files = {f"models/slow_{n}.sql": sql for n in "abc"}
    # Run in the calling process, where a signal waits for the client library
    # to return from the server.
    files["models/slow_short.sql"] = sql.replace("120", "15")
    files["models/slow_table.sql"] = "{{ config(materialized='table') }}\n" + sql
    root = postgres_project(tmp_path / "slow", "slow", pg_schema, files)
    yield root, tag
    end_sleeping_queries(tag)


def interrupt(proc, tag, queries, signum, group=False, before=lambda: None):
    """Waits until `queries` statements tagged `tag` run on the server for the
    command `proc`, calls `before`, then sends it `signum` (to its whole process
    group with `group`); its (stdout, stderr) once it has ended."""
    try:
        wait_for(lambda: len(sleeping_queries(tag)) >= queries, 240, "the command's queries on the server")
        before()
        (os.killpg if group else os.kill)(proc.pid, signum)
        return proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def interrupted_line(proc, out, err, signum):
    """The line of a command that `signum` cancelled, which ended as a program
    ends on that signal."""
    assert proc.returncode == (130 if signum == signal.SIGINT else -signum), err[-3000:]
    assert "Traceback" not in err, err[-3000:]
    line = result_line(subprocess.CompletedProcess(proc.args, proc.returncode, out, err))
    assert line == {"success": False, "stdout": "",
                    "stderr": f"Interrupted by {signal.Signals(signum).name}: the command was cancelled."}


POOL = ["model.slow.slow_a", "model.slow.slow_b", "model.slow.slow_c"]


@pytest.mark.parametrize("models, signum", [(POOL, signal.SIGTERM), (POOL, signal.SIGINT), (POOL, signal.SIGHUP),
                                            (["model.slow.slow_short"], signal.SIGINT)],
                         ids=["pool-TERM", "pool-INT", "pool-HUP", "one-INT"])
def test_cancelled_preview_ends_its_workers_and_files(slow_project, mark, models, signum):
    root, tag = slow_project
    proc = start_cli(mark, "preview", root, *models)

    def running():
        # The workers wait on the server, each with its temporary files in place.
        assert temporary_files(root)
        started = processes_marked(mark)
        assert len(started) >= (1 if len(models) == 1 else 4), [cmdline(p) for p in started]

    interrupted_line(proc, *interrupt(proc, tag, len(models), signum, before=running), signum)
    wait_for(lambda: not processes_marked(mark), 30, "every process of the command to end")
    assert temporary_files(root) == []


def stamped(prefix, pid, ending):
    """The name of a temporary file of the macro runner written by process `pid`."""
    return f"{prefix}_{time.time_ns()}{pid % 10_000_000:07d}000000{ending}"


def test_files_of_a_killed_run_are_removed_by_the_next_run(slow_project, mark):
    root, tag = slow_project
    proc = start_cli(mark, "preview", root, "model.slow.slow_a")
    left = []
    interrupt(proc, tag, 1, signal.SIGKILL, group=True, before=lambda: left.extend(temporary_files(root)))
    assert left and temporary_files(root) == left
    # A file of a run that is still going is not touched: this one's process lives.
    live = root / "macros" / stamped("preview", os.getpid(), ".velloquin.sql")
    live.write_text("{% macro not_ours() %}{% endmacro %}\n", encoding="utf-8")
    # One that a run killed while writing it goes before dbt parses the project.
    ended = subprocess.Popen(["true"])
    ended.wait()
    (root / "macros" / stamped("validate", ended.pid, ".velloquin.sql")).write_text("{% macro half(",
                                                                                   encoding="utf-8")

    (root / "models" / "slow_a.sql").write_text("select 1 as fast\n", encoding="utf-8")
    [record] = result_line(cli("preview", root, "postgres", "model.slow.slow_a"))["stdout"]
    assert rows(record) == [{"fast": 1}]
    assert temporary_files(root) == [live.name]
    live.unlink()


def test_killed_dbt_command_leaves_no_dbt_child(slow_project, mark):
    root, tag = slow_project
    proc = start_cli(mark, "dbt", root, "run", "-s", "slow_table")

    def dbt_runs():
        children = [p for p in processes_marked(mark) if p != proc.pid]
        assert any("dbt" in cmdline(p) for p in children), [cmdline(p) for p in children]

    # The whole process group of the tool; dbt runs in a group of its own.
    interrupt(proc, tag, 1, signal.SIGKILL, group=True, before=dbt_runs)
    wait_for(lambda: not processes_marked(mark), 30, "the dbt child to end with the tool")


def test_cancelled_dbt_command_cancels_its_query(slow_project, mark):
    root, tag = slow_project
    proc = start_cli(mark, "dbt", root, "run", "-s", "slow_table")
    interrupted_line(proc, *interrupt(proc, tag, 1, signal.SIGTERM), signal.SIGTERM)
    # dbt cancelled its query as it went: the server is not left running it.
    wait_for(lambda: not sleeping_queries(tag), 30, "the query to be cancelled on the server")
    assert not processes_marked(mark)
