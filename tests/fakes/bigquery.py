"""A small stand-in for BigQuery's REST API on 127.0.0.1, for the real
google-cloud-bigquery client pointed at it through BIGQUERY_EMULATOR_HOST.

It serves what the tool asks of BigQuery: dry-run jobs (the bytes a query would
process, or a 400 error with a message), table metadata with nested schemas,
table rows, and query jobs over its tables (plain reads, a limit, block
sampling, and the INFORMATION_SCHEMA.TABLE_STORAGE row counts). Every request
is recorded, so tests can see what reached "BigQuery".

`BigQueryProject` is a DBTProject whose adapter connection is that client: dbt's
BigQuery adapter is not part of the test environment, and the tool only reads
the client off the connection (`connection.handle`).
"""
import json
import re
import threading
import types
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

from velloquin.cli.project import DBTProject

PREFIX = "/bigquery/v2"


def field(name, type_, mode="NULLABLE", fields=None):
    out = {"name": name, "type": type_, "mode": mode}
    if fields:
        out["fields"] = fields
    return out


def _cell(value):
    if value is None:
        return {"v": None}
    if isinstance(value, dict):  # a RECORD value: its sub-fields in order
        return {"v": {"f": [_cell(v) for v in value.values()]}}
    return {"v": str(value)}


def _rows(rows):
    return [{"f": [_cell(v) for v in row]} for row in rows]


def _error(code, message, reason, status):
    return code, {"error": {"code": code, "message": message, "status": status,
                            "errors": [{"message": message, "domain": "global", "reason": reason}]}}


class FakeBigQuery:
    """The state of the fake service: tables, dry-run answers and a request log."""

    def __init__(self):
        self.tables = {}  # (project, dataset, table) -> {"schema": [...], "rows": [...], "type": ...}
        self.dry_runs = []  # (pattern, bytes or None, error message or None), first match wins
        self.storage = []  # (project, region, dataset, table, total rows) for TABLE_STORAGE
        self.requests = []  # (method, path, body)
        self.jobs = {}
        self.lock = threading.Lock()

    # -- set-up --------------------------------------------------------------
    def add_table(self, project, dataset, table, schema, rows=(), type_="TABLE"):
        self.tables[(project, dataset, table)] = {"schema": schema, "rows": [list(r) for r in rows], "type": type_}

    def answer_dry_run(self, pattern, bytes_processed=None, error=None):
        self.dry_runs.append((re.compile(pattern, re.S), bytes_processed, error))

    # -- what was asked ------------------------------------------------------
    def queries(self, dry_run=None):
        found = []
        for method, path, body in self.requests:
            if method == "POST" and path.endswith("/jobs") and body:
                config = body.get("configuration", {})
                if dry_run is None or bool(config.get("dryRun")) == dry_run:
                    found.append(config["query"]["query"])
        return found

    # -- serving -------------------------------------------------------------
    def handle(self, method, url, body):
        parsed = urlparse(url)
        path = parsed.path
        with self.lock:
            self.requests.append((method, path, body))
        if not path.startswith(PREFIX):
            return 404, {"error": {"code": 404, "message": "unknown path " + path}}
        parts = path[len(PREFIX):].strip("/").split("/")
        if method == "POST" and len(parts) == 3 and parts[2] == "jobs":
            return self.insert_job(parts[1], body)
        if method == "GET" and len(parts) == 4 and parts[2] == "queries":
            return self.query_results(parts[1], parts[3], parse_qs(parsed.query))
        if method == "GET" and len(parts) == 4 and parts[2] == "jobs":
            return self.get_job(parts[1], parts[3])
        if method == "GET" and len(parts) in (6, 7) and parts[2] == "datasets" and parts[4] == "tables":
            key = (parts[1], parts[3], parts[5])
            if key not in self.tables:
                return _error(404, f"Not found: Table {parts[1]}:{parts[3]}.{parts[5]}", "notFound", "NOT_FOUND")
            if len(parts) == 6:
                return 200, self.table_resource(key)
            rows = self.tables[key]["rows"]
            return 200, {"kind": "bigquery#tableDataList", "totalRows": str(len(rows)), "rows": _rows(rows)}
        return 404, {"error": {"code": 404, "message": "unknown path " + path}}

    def table_resource(self, key):
        table = self.tables[key]
        return {
            "kind": "bigquery#table",
            "id": "{}:{}.{}".format(*key),
            "tableReference": {"projectId": key[0], "datasetId": key[1], "tableId": key[2]},
            "schema": {"fields": table["schema"]},
            "numRows": str(len(table["rows"])),
            "type": table["type"],
        }

    def insert_job(self, project, body):
        config = body["configuration"]
        query = config["query"]["query"]
        reference = dict(body.get("jobReference") or {})
        reference.setdefault("projectId", project)
        reference.setdefault("jobId", uuid.uuid4().hex)
        reference.setdefault("location", "US")
        if config.get("dryRun"):
            for pattern, bytes_processed, error in self.dry_runs:
                if pattern.search(query):
                    if error is not None:
                        return _error(400, error, "invalidQuery", "INVALID_ARGUMENT")
                    stats = {} if bytes_processed is None else {"totalBytesProcessed": str(bytes_processed)}
                    return 200, {"kind": "bigquery#job", "jobReference": reference, "configuration": config,
                                 "status": {"state": "DONE"}, "statistics": {"query": stats, **stats}}
            return _error(400, "Unrecognized name in the fake: " + query[:40], "invalidQuery", "INVALID_ARGUMENT")
        answer = self.run_query(query)
        if isinstance(answer, tuple):
            return answer
        job = {"kind": "bigquery#job", "jobReference": reference, "configuration": config,
               "status": {"state": "DONE"}, "statistics": {"query": {"totalBytesProcessed": "0"}}}
        with self.lock:
            self.jobs[reference["jobId"]] = (job, answer)
        return 200, job

    def run_query(self, query):
        """Rows of the few query shapes the tool sends: {"schema": [...], "rows": [...]}."""
        storage = re.fullmatch(
            r"select table_schema as dataset_id, table_name as table_id, total_rows from "
            r"`([^`]+)`\.`([^`]+)`\.INFORMATION_SCHEMA\.TABLE_STORAGE", query.strip())
        if storage:
            project, region = storage.groups()
            rows = [[d, t, n] for p, r, d, t, n in self.storage if (p, r) == (project, region)]
            schema = [field("dataset_id", "STRING"), field("table_id", "STRING"), field("total_rows", "INTEGER")]
            return {"schema": schema, "rows": rows}
        read = re.fullmatch(
            r"select \* from (?:`([^`]+)`\.`([^`]+)`\.`([^`]+)`|([\w-]+)\.([\w-]+)) ?"
            r"(?:limit (\d+)|TABLESAMPLE SYSTEM \(([\d.]+) PERCENT\))?", query)
        if not read:
            return _error(400, "Syntax error in the fake: " + query[:60], "invalidQuery", "INVALID_ARGUMENT")
        project, dataset, table, bare_dataset, bare_table, limit, percent = read.groups()
        if bare_dataset:  # no project named: BigQuery reads the client's default project
            project, dataset, table = "default-project-of-client", bare_dataset, bare_table
        key = (project, dataset, table)
        if key not in self.tables:
            return _error(404, f"Not found: Table {project}:{dataset}.{table}", "notFound", "NOT_FOUND")
        rows = self.tables[key]["rows"]
        if limit is not None:
            rows = rows[: int(limit)]
        if percent is not None:
            rows = rows[: max(1, round(len(rows) * float(percent) / 100))]
        return {"schema": self.tables[key]["schema"], "rows": rows}

    def get_job(self, project, job_id):
        if job_id not in self.jobs:
            return _error(404, "Not found: Job " + job_id, "notFound", "NOT_FOUND")
        return 200, self.jobs[job_id][0]

    def query_results(self, project, job_id, params):
        if job_id not in self.jobs:
            return _error(404, "Not found: Job " + job_id, "notFound", "NOT_FOUND")
        job, answer = self.jobs[job_id]
        out = {"kind": "bigquery#getQueryResultsResponse", "jobReference": job["jobReference"],
               "jobComplete": True, "schema": {"fields": answer["schema"]},
               "totalRows": str(len(answer["rows"]))}
        if params.get("maxResults", [""])[0] != "0":
            out["rows"] = _rows(answer["rows"])
        return 200, out


def serve(fake):
    """Start the fake on 127.0.0.1 (a free port); returns (server, base URL)."""

    class Handler(BaseHTTPRequestHandler):
        def _answer(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            body = json.loads(raw) if raw else None
            code, payload = fake.handle(method, self.path, body)
            data = json.dumps(payload).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self._answer("GET")

        def do_POST(self):
            self._answer("POST")

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


class BigQueryProject(DBTProject):
    """A project whose adapter connection carries a real BigQuery client, made
    without credentials; BIGQUERY_EMULATOR_HOST decides where it sends requests."""

    def get_dbt_connection(self):
        from google.auth.credentials import AnonymousCredentials
        from google.cloud import bigquery

        project = self.get_profile_target()[1]["project"]
        client = bigquery.Client(project=project, credentials=AnonymousCredentials())
        self.connection = types.SimpleNamespace(handle=client)
