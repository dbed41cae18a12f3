"""Shared helpers of the test suite (and of the benchmarks): running the real
CLI, making and copying small dbt projects with their profiles, reaching the
PostgreSQL server that the test script starts, and building tiny wheels."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import uuid
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "jaffle_shop"

# dbt must never wait on the network from a test.
QUIET_DBT_ENV = {"DO_NOT_TRACK": "1", "DBT_SEND_ANONYMOUS_USAGE_STATS": "false"}

# The variables through which the caller's environment would choose dbt's
# profiles directory and target path for a project.
DBT_ENV = ("DBT_PROFILES_DIR", "DBT_TARGET_PATH")


def run_cli(*args, cwd=None, env=None, timeout=900, module="velloquin"):
    """Run `python -m velloquin ARGS` in a child process, stdin closed."""
    full_env = dict(os.environ)
    full_env.update(QUIET_DBT_ENV)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-m", module, *[str(a) for a in args]],
        capture_output=True, text=True, cwd=cwd, env=full_env, timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


def result_line(proc):
    """The one JSON line a command printed, parsed; asserts it is one ASCII line."""
    out = proc.stdout
    assert out.endswith("\n") and out.count("\n") == 1, out
    assert out.isascii(), out
    return json.loads(out)


def copy_example(dest: Path) -> Path:
    """A fresh copy of the example project (without build products) under dest."""
    target = dest / "jaffle_shop"
    shutil.copytree(EXAMPLE, target, ignore=shutil.ignore_patterns("target", "logs", "dbt_packages"))
    return target


def postgres_settings():
    """Connection settings of the test PostgreSQL server, or None when it is not
    running. Under CI the server must be there: its absence fails the test."""
    host = os.environ.get("VELLOQUIN_TEST_PG_HOST")
    if not host:
        if os.environ.get("CI"):
            pytest.fail("PostgreSQL test server not configured (VELLOQUIN_TEST_PG_HOST unset)")
        pytest.skip("PostgreSQL test server not running (run: eval \"$(bash .ci/postgres.sh)\")")
    return {
        "host": host,
        "port": int(os.environ["VELLOQUIN_TEST_PG_PORT"]),
        "user": os.environ["VELLOQUIN_TEST_PG_USER"],
        "password": os.environ["VELLOQUIN_TEST_PG_PASSWORD"],
        "dbname": os.environ["VELLOQUIN_TEST_PG_DBNAME"],
    }


def postgres_sql(statement, *params):
    """Run one statement on the test PostgreSQL server (autocommit); its rows,
    or None for a statement that returns none."""
    psycopg2 = pytest.importorskip("psycopg2")
    s = postgres_settings()
    conn = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                            dbname=s["dbname"])
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            cur.execute(statement, params)
            return cur.fetchall() if cur.description else None
    finally:
        conn.close()


def clear_dbt_env(monkeypatch):
    """Take DBT_PROFILES_DIR and DBT_TARGET_PATH out of the environment for the
    monkeypatch's lifetime (the conftest fixture `clean_dbt_env` does this per test)."""
    for name in DBT_ENV:
        monkeypatch.delenv(name, raising=False)


def project_yml(name: str) -> str:
    """The dbt_project.yml text of a project `name` that uses the profile of the same name."""
    return f"name: {name}\nversion: '1.0'\nconfig-version: 2\nprofile: {name}\n"


def duckdb_profile(name: str, path: str = None, schema: str = "main", threads: int = 1) -> str:
    """profiles.yml text: profile `name` with one DuckDB target "dev". The
    database file is `path`; by default one in the run's target directory, so
    that every copy of a project has a database of its own."""
    if path is None:
        path = f"{{{{ env_var('DBT_TARGET_PATH', 'target') }}}}/{name}.duckdb"
    return (f"{name}:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: \"{path}\"\n"
            f"      schema: {schema}\n      threads: {threads}\n")


def postgres_profile(name: str, schema: str, threads: int = 1) -> str:
    """profiles.yml text: profile `name` with one target "dev" on the test
    PostgreSQL server, building into `schema` (skips the test when no server runs)."""
    s = postgres_settings()
    return (
        f"{name}:\n"
        f"  target: dev\n"
        f"  outputs:\n"
        f"    dev:\n"
        f"      type: postgres\n"
        f"      host: {s['host']}\n"
        f"      port: {s['port']}\n"
        f"      user: {s['user']}\n"
        f"      password: {s['password']}\n"
        f"      dbname: {s['dbname']}\n"
        f"      schema: {schema}\n"
        f"      threads: {threads}\n"
    )


def write_files(root: Path, files: dict) -> Path:
    """`files` (a map from a path relative to `root` to its text) written under
    `root` as UTF-8, directories made as needed."""
    root = Path(root)
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


def make_project(root: Path, name: str = "shop", files: dict = None, profile: str = None,
                 project_text: str = None) -> Path:
    """A small dbt project at `root` (created): dbt_project.yml (`project_text`,
    by default `project_yml(name)`), profiles.yml (`profile`, by default a
    DuckDB profile) and `files`, a map from a path relative to the root to its text."""
    return write_files(root, {"dbt_project.yml": project_yml(name) if project_text is None else project_text,
                              "profiles.yml": duckdb_profile(name) if profile is None else profile,
                              **(files or {})})


def write_postgres_profile(project_dir: Path, profile: str, schema: str) -> Path:
    """Write a profiles.yml for `profile` pointing at the test server."""
    return write_files(project_dir, {"profiles.yml": postgres_profile(profile, schema)}) / "profiles.yml"


def write_duckdb_profile(project_dir: Path, profile: str, database: Path, schema: str = "main") -> Path:
    """Write a profiles.yml for `profile` on the DuckDB file `database`, which
    several projects (a main branch and a pull request) can share as their
    warehouse."""
    return write_files(project_dir, {"profiles.yml": duckdb_profile(profile, str(database), schema)}) / "profiles.yml"


def write_numbers_project(root: Path, profile: str = "numbers") -> Path:
    """A small dbt project without its profiles.yml: the seed raw_numbers, the
    models doubled (a view), total (a table, with a not_null test) and
    untouched, which does not depend on the others."""
    return write_files(root, {
        "dbt_project.yml": project_yml(profile) + f"models:\n  {profile}:\n    +materialized: table\n",
        "seeds/raw_numbers.csv": "n\n1\n2\n3\n",
        "models/doubled.sql": "select n, n * 2 as d from {{ ref('raw_numbers') }}\n",
        "models/total.sql": "select sum(d) as total from {{ ref('doubled') }}\n",
        "models/untouched.sql": "select 1 as one\n",
        "models/schema.yml": "version: 2\nmodels:\n  - name: total\n    columns:\n      - name: total\n"
                             "        data_tests:\n          - not_null\n",
    })


def build_wheel(folder: Path, name: str, version: str, files=None, entry_points: str = None, requires=()):
    """Writes a minimal pure-Python wheel of distribution `name` at `version`
    (with `entry_points`, the text of its entry_points.txt, and the
    requirements `requires`)."""
    dist = name.replace("-", "_")
    module = f"fake_{dist}"
    files = dict(files or {})
    files.setdefault(f"{module}/__init__.py", f"VERSION = {version!r}\n")
    info = f"{dist}-{version}.dist-info"
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n" + "".join(
        f"Requires-Dist: {r}\n" for r in requires)
    if entry_points:
        files[f"{info}/entry_points.txt"] = entry_points
    files[f"{info}/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: velloquin-tests\nRoot-Is-Purelib: true\n"
                              "Tag: py3-none-any\n")
    record = []
    for path, text in files.items():
        data = text.encode("utf-8")
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = "\n".join(record) + "\n"
    wheel = folder / f"{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as zf:
        for path, text in files.items():
            zf.writestr(path, text)
    return wheel


def build_dbt_wheel(folder: Path, name: str, version: str, starts: bool = True, files=None, requires=()):
    """A tiny stand-in for a dbt package: dbt-core brings the `dbt` program's
    module (whose import fails unless `starts`), an adapter "dbt-X" its module
    dbt.adapters.X; any other name is a plain package."""
    files = dict(files or {})
    entry_points = None
    if name == "dbt-core":
        files["dbt/cli/main.py"] = "def cli():\n    return 0\n" if starts else "import distutils  # gone since 3.12\n"
        entry_points = "[console_scripts]\ndbt = dbt.cli.main:cli\n"
    elif name.startswith("dbt-"):
        files[f"dbt/adapters/{name[4:]}/__init__.py"] = f"VERSION = {version!r}\n"
    return build_wheel(folder, name, version, files, entry_points, requires)


class Warehouse:
    """The warehouse that a main branch and its pull requests share: a DuckDB
    file, or a schema of its own on the PostgreSQL test server (dropped by
    `drop_made`, with every schema a test adds to `made`)."""

    def __init__(self, dialect, tmp_path):
        self.dialect = dialect
        self.tag = uuid.uuid4().hex[:8]
        self.db = tmp_path / "warehouse.duckdb"
        self.base = "main" if dialect == "duckdb" else f"vq_main_{self.tag}"
        self.made = [self.base] if dialect == "postgres" else []
        if dialect == "postgres":
            postgres_settings()

    def profile(self, root, profile="numbers"):
        if self.dialect == "duckdb":
            write_duckdb_profile(root, profile, self.db, self.base)
        else:
            write_postgres_profile(root, profile, self.base)

    def query(self, statement):
        if self.dialect == "postgres":
            return postgres_sql(statement)
        import duckdb

        with duckdb.connect(str(self.db)) as conn:
            return conn.execute(statement).fetchall()

    def tables_in(self, schema):
        return sorted(r[0] for r in self.query(
            f"select table_name from information_schema.tables where table_schema = '{schema}'"))

    def schemas(self):
        return {r[0] for r in self.query("select schema_name from information_schema.schemata")}

    def drop_made(self):
        if self.dialect == "postgres":
            for schema in self.made:
                postgres_sql(f'drop schema if exists "{schema}" cascade')


def build_main_branch(root):
    """dbt build of the project at `root` into its profile's schema, with its
    artifacts in root/target; run by the `dbt` program in a child process, so
    that this process holds no DuckDB lock that would keep a command's child
    process out of the warehouse."""
    dbt = os.path.join(os.path.dirname(sys.executable), "dbt")
    proc = subprocess.run([dbt, "build", "--project-dir", root, "--profiles-dir", root, "--target-path",
                           root / "target"], capture_output=True, text=True, timeout=600,
                          env={**os.environ, **QUIET_DBT_ENV}, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert (root / "target" / "manifest.json").exists()


def seed_and_run(proj):
    """Build a project's seeds, then its models: the sources read the seeds,
    which dbt does not order before them."""
    for words in (["seed"], ["run"]):
        out, err, ok = proj.run_dbt_command(words, write_json=True)
        assert ok, out[-3000:] + err[-3000:]


def copy_example_to_postgres(dest: Path, schema: str) -> Path:
    """A copy of the example project that builds into `schema` of the test
    PostgreSQL server, its sources read from there too."""
    root = copy_example(dest)
    write_postgres_profile(root, "jaffle_shop", schema)
    sources = root / "models" / "staging" / "sources.yml"
    sources.write_text(sources.read_text(encoding="utf-8").replace("schema: main", f"schema: {schema}"),
                       encoding="utf-8")
    return root


def model_node(name, database="db", schema="analytics", package="pkg", materialized="table", **extra):
    """A manifest node as dbt writes it, with the fields the tool reads."""
    node = {
        "unique_id": f"model.{package}.{name}", "resource_type": "model", "name": name, "alias": name,
        "database": database, "schema": schema, "fqn": [package, name],
        "original_file_path": f"models/{name}.sql",
        "config": {"materialized": materialized, "enabled": True, "schema": None},
    }
    config = extra.pop("config", {})
    node.update(extra)
    node["config"].update(config)
    return node


def manifest_project(root: Path, dialect, target: dict, nodes=(), sources=(), compiled=None, cls=None):
    """A project for a warehouse that has no dbt adapter here: dbt_project.yml,
    profiles.yml with `target` as its one output, and a hand-written
    manifest.json (plus compiled SQL files, by node id) in target/. `cls` is the
    project class (DBTProject by default)."""
    from velloquin.cli.project import DBTProject

    root.mkdir(parents=True, exist_ok=True)
    (root / "dbt_project.yml").write_text("name: pkg\nprofile: pkg\nconfig-version: 2\n", encoding="utf-8")
    lines = ["pkg:", "  target: dev", "  outputs:", "    dev:"]
    lines += [f"      {k}: {v}" for k, v in target.items()]
    (root / "profiles.yml").write_text("\n".join(lines) + "\n", encoding="utf-8")
    manifest = {"nodes": {n["unique_id"]: n for n in nodes}, "sources": {s["unique_id"]: s for s in sources},
                "parent_map": {n["unique_id"]: [] for n in nodes}}
    (root / "target").mkdir(exist_ok=True)
    (root / "target" / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    for node_id, sql in (compiled or {}).items():
        node = manifest["nodes"][node_id]
        path = root / "target" / "compiled" / node_id.split(".")[1] / node["original_file_path"]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(sql, encoding="utf-8")
    return (cls or DBTProject)(dbt_root_path=str(root), dialect=dialect, version="1.9")


def leave_free_pages(disk, pages):
    """Fill `disk` (a small file system) with a file "filler" until `pages`
    free pages of 4 KiB are left."""
    free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize // 4096
    (disk / "filler").write_bytes(b"x" * (free - pages) * 4096)
    assert os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize // 4096 == pages
