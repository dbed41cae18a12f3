"""A stand-in for the Velloquin Cloud service on 127.0.0.1, for tests.

It speaks what the client sends and reads:

    POST /ci/job/artifacts            multipart form "org_id", "ref", "token" and the
                                      file "artifacts_zip_file"; stores the archive
                                      and answers JSON {"artifact_id", "org_id", "ref"}
    GET  /ci/job/artifacts/<id>?token=...                 the archive's bytes
    GET  /ci/job/artifacts/latest?token=...&org_id=...    the organisation's latest
    POST /workflow/run                JSON {"org_id", "token", "job_key"}; answers
                                      201 with JSON {"workflow_run_id", "job_key"}

A request with a token the service does not know is answered 401; an unknown
archive 404. Every request is recorded, and any route's reply can be replaced.

    with CloudService(tokens={"secret": "acme"}) as service:
        monkeypatch.setenv("VELLOQUIN_CLOUD_API_URL", service.url)
        ...
        service.requests            # [Request(...), ...] in arrival order
        service.uploads             # the upload requests alone
        service.reply("upload", 500, "boom")        # every later upload gets 500
        service.reply("latest", 200, body=b"...", times=1)
        service.reply("latest", 302, headers={"Location": "http://elsewhere/a.zip"})
        service.add_archive("a1", zip_bytes, org="acme")

A reply can also misbehave as a slow or broken service does (the delays are
bounded, so that a client that never gives up still gets its reply in the end):

        service.reply("latest", 200, body, drip=(1, 0.2), drip_from="headers")
                                    # the status line and headers one byte every
                                    # 0.2 s, then the body at once
        service.reply("latest", 200, body, drip=(65536, 0.25))
                                    # headers at once, then the body in pieces
        service.reply("latest", 200, body, stall_after=1000, stall_for=20)
                                    # 1000 bytes of the body, then nothing for
                                    # 20 s, then the connection is closed
        service.reply("latest", 502, page, drip=(10, 0.05), stall_after=300, stall_for=20)
                                    # 300 bytes of the body in pieces, then nothing

and it can read request bodies as a congested service does:

        service.read_pace = (4096, 0.05)      # 4 KiB, a pause of 0.05 s, 4 KiB, ...
        service.read_stall = (1 << 20, 20)    # 1 MiB, then nothing for 20 s, then the rest

Routes: "upload", "download" (by id), "latest", "workflow_run".
"""
from __future__ import annotations

import http
import http.server
import io
import json
import socket
import threading
import time
import zipfile
from dataclasses import dataclass, field
from email import policy
from email.parser import BytesParser
from typing import Dict, List, Optional, Tuple
from urllib.parse import parse_qsl, unquote, urlsplit

ARTIFACTS_PATH = "/ci/job/artifacts"
WORKFLOW_RUN_PATH = "/workflow/run"
ROUTES = ("upload", "download", "latest", "workflow_run")


@dataclass
class Request:
    """One request as the service received it."""

    method: str
    raw_path: str                      # path and query exactly as sent
    path: str                          # decoded path
    path_segments: List[str]           # decoded, split on the encoded path's "/"
    query: List[Tuple[str, str]]       # decoded query pairs, in order
    headers: Dict[str, str]
    body: bytes
    route: Optional[str] = None
    form: List[Tuple[str, str]] = field(default_factory=list)   # multipart text fields, in order
    files: Dict[str, Tuple[str, bytes]] = field(default_factory=dict)  # field -> (file name, content)
    json: object = None

    @property
    def query_dict(self) -> Dict[str, str]:
        return dict(self.query)

    def archive(self) -> zipfile.ZipFile:
        """The uploaded archive, opened."""
        return zipfile.ZipFile(io.BytesIO(self.files["artifacts_zip_file"][1]))


@dataclass
class Reply:
    status: int
    body: bytes
    content_type: str
    times: Optional[int]   # None: every later request of the route
    delay: float
    headers: Dict[str, str] = field(default_factory=dict)
    drip: Optional[Tuple[int, float]] = None   # (bytes, seconds): pace of the reply
    drip_from: str = "body"                    # "headers": status line and headers paced
    stall_after: Optional[int] = None          # body bytes sent before the stall
    stall_for: float = 0.0


def zip_bytes(members: Dict[str, bytes]) -> bytes:
    """A zip archive holding `members` (name -> content). The same members
    always give the same bytes: each entry's time is fixed, not the clock's,
    which would differ between two calls across a two-second tick."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content in members.items():
            entry = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            # The modes writestr gives an entry named by a string.
            entry.external_attr = (0o40775 << 16 | 0x10) if name.endswith("/") else 0o600 << 16
            archive.writestr(entry, content)
    return buffer.getvalue()


def closed_port_url() -> str:
    """A base URL on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


class CloudService:
    def __init__(self, tokens: Optional[Dict[str, str]] = None):
        # token -> organisation id it belongs to
        self.tokens: Dict[str, str] = dict(tokens if tokens is not None else {"test-token": "test-org"})
        self.requests: List[Request] = []
        self.archives: Dict[str, Tuple[str, bytes]] = {}   # id -> (org, archive bytes)
        self._latest: Dict[str, str] = {}                  # org -> id
        self._replies: Dict[str, List[Reply]] = {}
        # (bytes, seconds): request bodies are read this slowly, as a
        # congested service reads an upload.
        self.read_pace: Optional[Tuple[int, float]] = None
        # (bytes, seconds): the service reads this much of a request body, then
        # nothing for that long, then the rest.
        self.read_stall: Optional[Tuple[int, float]] = None
        self._lock = threading.Lock()
        self._server: Optional[http.server.ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    # -- lifecycle ---------------------------------------------------------
    def start(self) -> "CloudService":
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                if service.read_pace is not None or service.read_stall is not None:
                    # A small window, so that a slow reader slows the sender down.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)

            def handle(self):
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
                    pass   # the client gave up on the connection (an error reply quoted in part)

            def do_GET(self):
                service._handle(self)

            def do_POST(self):
                service._handle(self)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    def __enter__(self) -> "CloudService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def url(self) -> str:
        """The base URL to put in VELLOQUIN_CLOUD_API_URL."""
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    # -- configuration -----------------------------------------------------
    def reply(self, route: str, status: int, body=b"", content_type: str = "text/plain",
              times: Optional[int] = None, delay: float = 0.0, headers: Optional[Dict[str, str]] = None,
              drip: Optional[Tuple[int, float]] = None, drip_from: str = "body",
              stall_after: Optional[int] = None, stall_for: float = 0.0) -> None:
        """Answer the next `times` requests of `route` (all later ones when None)
        with this status, body (bytes, text, or a JSON-able value) and further
        headers, after waiting `delay` seconds; paced or stalled as the module
        documentation shows."""
        assert route in ROUTES, route
        assert drip_from in ("headers", "body"), drip_from
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, bytes):
            body = json.dumps(body).encode()
            content_type = "application/json"
        with self._lock:
            self._replies.setdefault(route, []).append(Reply(status, body, content_type, times, delay,
                                                             dict(headers or {}), drip, drip_from,
                                                             stall_after, stall_for))

    def add_archive(self, artifact_id: str, content: bytes, org: str = "test-org") -> None:
        """Store an archive as if it had been uploaded; it becomes `org`'s latest."""
        with self._lock:
            self.archives[artifact_id] = (org, content)
            self._latest[org] = artifact_id

    # -- what was received -------------------------------------------------
    def of_route(self, route: str) -> List[Request]:
        return [r for r in self.requests if r.route == route]

    @property
    def uploads(self) -> List[Request]:
        return self.of_route("upload")

    @property
    def workflow_runs(self) -> List[Request]:
        return self.of_route("workflow_run")

    # -- the service ---------------------------------------------------------
    def _handle(self, handler: http.server.BaseHTTPRequestHandler) -> None:
        body = self._read_body(handler, int(handler.headers.get("Content-Length") or 0))
        split = urlsplit(handler.path)
        request = Request(
            method=handler.command,
            raw_path=handler.path,
            path=unquote(split.path),
            path_segments=[unquote(s) for s in split.path.split("/")[1:]],
            query=parse_qsl(split.query, keep_blank_values=True),
            headers=dict(handler.headers.items()),
            body=body,
        )
        request.route = self._route_of(request)
        content_type = handler.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            self._parse_form(request, content_type)
        elif content_type.startswith("application/json"):
            request.json = json.loads(body)
        with self._lock:
            self.requests.append(request)
            override = self._take_override(request.route)
        if override is not None:
            time.sleep(override.delay)
            if override.drip is not None or override.stall_after is not None:
                return self._send_badly(handler, override)
            return self._send(handler, override.status, override.body, override.content_type, override.headers)
        status, payload, kind = self._answer(request)
        self._send(handler, status, payload, kind)

    def _read_body(self, handler, length: int) -> bytes:
        """The request body, read at `read_pace` and stopped as `read_stall` says."""
        size, pause = self.read_pace or (max(length, 1), 0.0)
        stall_at, stall_for = self.read_stall or (length + 1, 0.0)
        pieces, read = [], 0
        while read < length:
            end = stall_at if read < stall_at <= length else length
            piece = handler.rfile.read(min(size, end - read))
            if not piece:
                break
            pieces.append(piece)
            read += len(piece)
            if read == stall_at:
                time.sleep(stall_for)
            elif pause:
                time.sleep(pause)
        return b"".join(pieces)

    @staticmethod
    def _route_of(request: Request) -> Optional[str]:
        segments = request.raw_path.split("?", 1)[0].split("/")
        if request.method == "POST" and request.path == ARTIFACTS_PATH:
            return "upload"
        if request.method == "POST" and request.path == WORKFLOW_RUN_PATH:
            return "workflow_run"
        if request.method == "GET" and segments[1:4] == ["ci", "job", "artifacts"] and len(segments) == 5:
            return "latest" if segments[4] == "latest" else "download"
        return None

    @staticmethod
    def _parse_form(request: Request, content_type: str) -> None:
        message = BytesParser(policy=policy.default).parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + request.body)
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            filename = part.get_filename()
            content = part.get_payload(decode=True)
            if filename is None:
                request.form.append((name, content.decode()))
            else:
                request.files[name] = (filename, content)

    def _take_override(self, route: Optional[str]) -> Optional[Reply]:
        queue = self._replies.get(route) or []
        while queue:
            reply = queue[0]
            if reply.times is None:
                return reply
            if reply.times > 0:
                reply.times -= 1
                if reply.times == 0:
                    queue.pop(0)
                return reply
            queue.pop(0)
        return None

    def _answer(self, request: Request):
        route = request.route
        if route is None:
            return 404, b"no such endpoint", "text/plain"
        if route == "upload":
            form = dict(request.form)
            org = self.tokens.get(form.get("token"))
            if org is None or org != form.get("org_id"):
                return 401, b"invalid token", "text/plain"
            if "artifacts_zip_file" not in request.files:
                return 400, b"no archive", "text/plain"
            with self._lock:
                artifact_id = str(len(self.archives) + 1)
                self.archives[artifact_id] = (org, request.files["artifacts_zip_file"][1])
                self._latest[org] = artifact_id
            reply = {"artifact_id": artifact_id, "org_id": org, "ref": form.get("ref")}
            return 200, json.dumps(reply).encode(), "application/json"
        if route == "workflow_run":
            data = request.json or {}
            org = self.tokens.get(data.get("token"))
            if org is None or org != data.get("org_id"):
                return 401, b"invalid token", "text/plain"
            reply = {"workflow_run_id": len(self.workflow_runs), "job_key": data.get("job_key")}
            return 201, json.dumps(reply).encode(), "application/json"
        query = request.query_dict
        org = self.tokens.get(query.get("token"))
        if org is None:
            return 401, b"invalid token", "text/plain"
        with self._lock:
            if route == "latest":
                if query.get("org_id") != org or org not in self._latest:
                    return 404, b"no artifacts for this organisation", "text/plain"
                artifact_id = self._latest[org]
            else:
                artifact_id = request.path_segments[3]
            stored = self.archives.get(artifact_id)
        if stored is None or stored[0] != org:
            return 404, b"artifact not found", "text/plain"
        return 200, stored[1], "application/zip"

    @staticmethod
    def _send_badly(handler, reply: Reply) -> None:
        """The reply written straight to the socket, paced or stalled."""
        lines = [f"HTTP/1.1 {reply.status} {http.HTTPStatus(reply.status).phrase}",
                 f"Content-Type: {reply.content_type}", f"Content-Length: {len(reply.body)}",
                 "Connection: close"]
        lines += [f"{name}: {value}" for name, value in reply.headers.items()]
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        handler.close_connection = True
        out = handler.wfile
        try:
            body = reply.body
            if reply.stall_after is not None:
                body = body[:reply.stall_after]
            if reply.drip is None:
                out.write(head + body)
            else:
                size, pause = reply.drip
                paced, whole = (body, b"") if reply.drip_from == "body" else (head, body)
                if reply.drip_from == "body":
                    out.write(head)
                for at in range(0, len(paced), size):
                    out.write(paced[at:at + size])
                    out.flush()
                    time.sleep(pause)
                out.write(whole)
            out.flush()
            if reply.stall_after is not None:
                time.sleep(reply.stall_for)
        except (BrokenPipeError, ConnectionResetError):
            pass   # the client gave up

    @staticmethod
    def _send(handler, status: int, body: bytes, content_type: str, headers: Optional[Dict[str, str]] = None) -> None:
        try:
            handler.send_response(status)
            handler.send_header("Content-Type", content_type)
            if "Content-Length" not in (headers or {}):  # a reply may claim a length of its own
                handler.send_header("Content-Length", str(len(body)))
            for name, value in (headers or {}).items():
                handler.send_header(name, value)
            handler.end_headers()
            handler.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass   # the client gave up (a test of its time limit)
