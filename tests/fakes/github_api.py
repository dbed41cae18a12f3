"""A small stand-in for GitHub's REST API on 127.0.0.1, as the pull-request bot
reaches it through PyGithub (GITHUB_API_URL is its base URL): the authenticated
user, pull requests, issues with their comments (paged with Link headers),
comment edits and deletions, check runs created and updated, and the workflow
runs of GitHub Actions (a run and one attempt of it), which it may refuse as
GitHub does a token without read access to Actions (`refuse_actions`). Every
request is recorded.

As GitHub does, it refuses (422) a comment body longer than 65,536 characters
and a check-run output title, summary or text longer than 65,535, and a
completed check run set back to queued or in progress; and it refuses the user
lookup (403) to an installation token (a GitHub App's, or an Actions job's
own), whose comments show the app's bot account.

It misbehaves on demand as GitHub does on a bad day (`misbehave`): a refusal
for a rate limit with Retry-After, a 502 or 503, a create performed and then
answered with a 502, or a reply that comes after the client gave up. Its
lists can lag its writes (`list_lag`): a comment or check run shows in a list
only that many seconds after it was made (by `clock`, which a test may
replace to let time pass without waiting).

    with GithubApi() as api:
        repo = api.add_pull_request("octo", "widgets", 7, head_sha="abc")
        ... GithubCIBot(token=api.token, github_api_url=api.url, ...)
        api.check_runs  # what the bot did
"""
import itertools
import json
import re
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlencode, urlparse

BOT_LOGIN = "velloquin-bot"
ACTIONS_LOGIN = "github-actions[bot]"
MAX_COMMENT_BODY = 65536
MAX_CHECK_RUN_TEXT = 65535
SECONDARY_RATE_LIMIT = {"message": "You have exceeded a secondary rate limit. Please wait a few minutes before you "
                                   "try again.",
                        "documentation_url": "https://docs.github.com/rest/overview/rate-limits-for-the-rest-api"}
BAD_GATEWAY = {"message": "Server Error"}

# The server's own waits, kept apart from a test that replaces time.sleep to
# see what the client waits.
_sleep = time.sleep


@dataclass
class Request:
    method: str
    path: str
    query: dict
    body: object
    authorization: str


@dataclass
class Fault:
    """How matching requests misbehave, for the next `times` of them (None: all)."""
    method: str
    pattern: str  # regex the whole path must match
    status: object = 502  # None: the true answer (late, with a delay)
    payload: object = field(default_factory=lambda: dict(BAD_GATEWAY))
    headers: dict = field(default_factory=dict)
    times: object = 1
    perform: bool = False  # do what was asked first, then answer with the fault
    delay: float = 0.0  # seconds before the answer goes out
    hits: int = 0  # requests it answered

    def takes(self, req):
        return (req.method == self.method and re.fullmatch(self.pattern, req.path) is not None
                and (self.times is None or self.hits < self.times))


@dataclass
class PullRequest:
    owner: str
    repo: str
    number: int
    head_sha: str
    comments: list = field(default_factory=list)  # comment ids, in creation order


class GithubApi:
    def __init__(self, token="ghs_fake_token_0123456789abcdef", login=BOT_LOGIN, page_size=30, path_prefix=""):
        # path_prefix: where the API lies on its host, "/api/v3" for a GitHub
        # Enterprise Server; `url` ends with it.
        self.path_prefix = path_prefix
        # token -> login of its account; None: a token GitHub refuses the user
        # lookup (an Actions job's own token, which comments as ACTIONS_LOGIN).
        self.accounts = {token: login}
        self.installation_tokens = set()  # tokens refused the user lookup
        self.token = token
        self.page_size = page_size
        self.pulls = {}  # (owner, repo, number) -> PullRequest
        self.comments = {}  # id -> comment payload (with "_pull")
        self.check_runs = {}  # id -> {"name", "head_sha", "status", "conclusion", "output", "edits": [...]}
        self.requests = []
        self.fail = {}  # (method, path regex) -> (status, payload): refuse matching requests
        self.faults = []  # Fault, tried in order
        # Seconds before a comment or check run made shows in a list, as told by `clock`.
        self.list_lag = 0.0
        self.clock = time.monotonic
        self.actions_runs = {}  # (owner/repo, run id) -> {attempt number: workflow run payload}
        self.actions_refusal = None  # 403 or 404: how GitHub refuses the Actions runs (see refuse_actions)
        self._ids = itertools.count(1001)
        self._lock = threading.Lock()
        self._server = None

    # -- set-up -------------------------------------------------------------
    def add_pull_request(self, owner, repo, number, head_sha="0123456789abcdef0123456789abcdef01234567"):
        pr = PullRequest(owner, repo, number, head_sha)
        self.pulls[(owner, repo, number)] = pr
        return pr

    def add_installation_token(self, token, app_slug="velloquin-app"):
        """A GitHub App installation token: its comments are written by the
        app's bot account "<slug>[bot]", and GET /user is refused to it."""
        self.accounts[token] = f"{app_slug}[bot]"
        self.installation_tokens.add(token)

    def add_comment(self, owner, repo, number, body, login):
        """A comment by `login`; an account whose login ends in "[bot]" is a bot."""
        pr = self.pulls[(owner, repo, number)]
        cid = next(self._ids)
        self.comments[cid] = {"id": cid, "body": body, "user": {"login": login}, "_pull": pr,
                              "_listed_from": self.clock() + self.list_lag}
        pr.comments.append(cid)
        return cid

    def add_actions_run(self, owner, repo, run_id, attempt=1, status="in_progress", conclusion=None):
        """Attempt `attempt` of the GitHub Actions workflow run `run_id`."""
        attempts = self.actions_runs.setdefault((f"{owner}/{repo}", int(run_id)), {})
        attempts[int(attempt)] = {"id": int(run_id), "name": "CI", "run_number": int(run_id) % 1000,
                                  "run_attempt": int(attempt), "event": "pull_request", "status": status,
                                  "conclusion": conclusion}
        return attempts[int(attempt)]

    def end_actions_run(self, owner, repo, run_id, attempt=1, conclusion="cancelled"):
        """The attempt ended (a cancelled job, a finished one)."""
        run = self.actions_runs[(f"{owner}/{repo}", int(run_id))][int(attempt)]
        run.update(status="completed", conclusion=conclusion)

    def refuse_actions(self, status=403):
        """Every token is refused the Actions runs, as GitHub refuses a job's
        token whose workflow's `permissions:` leave out `actions: read`: with a
        403 "Resource not accessible by integration", or with a 404 as for a
        private repository's runs a token may not see."""
        self.actions_refusal = status

    def misbehave(self, method, pattern, status=502, payload=None, headers=None, times=1, perform=False, delay=0.0):
        """The next `times` requests (None: every one) of `method` on a path
        matching `pattern` get `status` with `payload` and `headers`; with
        `perform` the request is carried out first (a create GitHub made but
        answered with an error); `delay` holds the answer back that long; a
        `status` of None sends the true answer (late, with a delay)."""
        fault = Fault(method, pattern, status, dict(BAD_GATEWAY) if payload is None else payload, headers or {},
                      times, perform, delay)
        self.faults.append(fault)
        return fault

    def add_check_run(self, owner, repo, name, head_sha, status="queued", conclusion=None, external_id=None):
        """A check run made by someone else (an Actions job, another app)."""
        cid = next(self._ids)
        self.check_runs[cid] = {"_repo": f"{owner}/{repo}", "name": name, "head_sha": head_sha, "status": status,
                                "conclusion": conclusion, "external_id": external_id,
                                "output": {"title": None, "summary": None, "text": None}, "edits": [],
                                "_listed_from": self.clock() + self.list_lag}
        return cid

    def comment_bodies(self, owner, repo, number):
        pr = self.pulls[(owner, repo, number)]
        return [(self.comments[c]["user"]["login"], self.comments[c]["body"]) for c in pr.comments]

    def pull_request_event(self, owner, repo, number):
        """The payload GitHub writes for a pull_request event."""
        return {"action": "synchronize", "number": number,
                "pull_request": {"number": number,
                                 "_links": {"self": {"href": f"{self.url}/repos/{owner}/{repo}/pulls/{number}"}}}}

    # -- server -------------------------------------------------------------
    def __enter__(self):
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = json.loads(raw) if raw else None
                parsed = urlparse(self.path)
                path = unquote(parsed.path)
                if api.path_prefix and path.startswith(api.path_prefix + "/"):
                    path = path[len(api.path_prefix):]
                req = Request(self.command, path, parse_qs(parsed.query), body,
                              self.headers.get("Authorization", ""))
                delay = 0.0
                with api._lock:
                    api.requests.append(req)
                    fault = next((f for f in api.faults if f.takes(req)), None)
                    if fault is None:
                        status, payload, headers = api._route(req)
                    else:
                        fault.hits += 1
                        delay = fault.delay
                        if fault.perform or fault.status is None:
                            status, payload, headers = api._route(req)
                        if fault.status is not None:
                            status, payload, headers = fault.status, fault.payload, fault.headers
                if delay:
                    _sleep(delay)
                data = b"" if status == 204 else json.dumps(payload).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json; charset=utf-8")
                    self.send_header("Content-Length", str(len(data)))
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up waiting

            do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = _handle

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}{self.path_prefix}"
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()

    # -- API ----------------------------------------------------------------
    def _user(self, login):
        return {"login": login, "id": abs(hash(login)) % 10**6, "type": "Bot" if login.endswith("[bot]") else "User",
                "url": f"{self.url}/users/{login}"}

    @staticmethod
    def _too_long(texts, limit):
        """GitHub's refusal of the first text over `limit` characters, or None."""
        for name, text in texts:
            if isinstance(text, str) and len(text) > limit:
                return 422, {"message": f"Validation failed: {name} is too long ({len(text)} characters, "
                                        f"at most {limit} are allowed)"}, {}
        return None

    def _comment(self, c):
        pr = c["_pull"]
        return {"id": c["id"], "body": c["body"], "user": self._user(c["user"]["login"]),
                "url": f"{self.url}/repos/{pr.owner}/{pr.repo}/issues/comments/{c['id']}",
                "issue_url": f"{self.url}/repos/{pr.owner}/{pr.repo}/issues/{pr.number}"}

    def _check_run(self, cid):
        run = self.check_runs[cid]
        out = {k: v for k, v in run.items() if not k.startswith("_") and k != "edits"}
        out.update(id=cid, url=f"{self.url}/repos/{run['_repo']}/check-runs/{cid}")
        return out

    def _listed(self, item):
        """Whether a list shows `item` yet (see list_lag)."""
        return self.clock() >= item.get("_listed_from", 0)

    def _route(self, req):
        for (method, pattern), (status, payload) in self.fail.items():
            if req.method == method and re.fullmatch(pattern, req.path):
                return status, payload, {}
        token = re.sub(r"^(token|Bearer) ", "", req.authorization)
        if token not in self.accounts:
            return 401, {"message": "Bad credentials"}, {}
        login = self.accounts[token]
        refused_lookup = login is None or token in self.installation_tokens
        if login is None:
            login = ACTIONS_LOGIN
        p = req.path
        if req.method == "GET" and p == "/user":
            if refused_lookup:
                return 403, {"message": "Resource not accessible by integration"}, {}
            return 200, self._user(login), {}

        m = re.fullmatch(r"/repos/([^/]+)/([^/]+)/(pulls|issues)/(\d+)", p)
        if m and req.method == "GET":
            owner, repo, kind, number = m.group(1), m.group(2), m.group(3), int(m.group(4))
            pr = self.pulls.get((owner, repo, number))
            if pr is None:
                return 404, {"message": "Not Found"}, {}
            base = f"{self.url}/repos/{owner}/{repo}"
            if kind == "pulls":
                return 200, {"number": number, "url": f"{base}/pulls/{number}", "state": "open",
                             "head": {"sha": pr.head_sha, "ref": "feature"}, "base": {"ref": "main"}}, {}
            return 200, {"number": number, "url": f"{base}/issues/{number}", "state": "open",
                         "comments_url": f"{base}/issues/{number}/comments",
                         "pull_request": {"url": f"{base}/pulls/{number}"}}, {}

        m = re.fullmatch(r"/repos/([^/]+)/([^/]+)/issues/(\d+)/comments", p)
        if m:
            pr = self.pulls.get((m.group(1), m.group(2), int(m.group(3))))
            if pr is None:
                return 404, {"message": "Not Found"}, {}
            if req.method == "POST":
                refused = self._too_long([("body", req.body["body"])], MAX_COMMENT_BODY)
                if refused:
                    return refused
                cid = self.add_comment(pr.owner, pr.repo, pr.number, req.body["body"], login)
                return 201, self._comment(self.comments[cid]), {}
            size = int(req.query.get("per_page", [self.page_size])[0])
            page = int(req.query.get("page", ["1"])[0])
            ids = [c for c in pr.comments if self._listed(self.comments[c])]
            chunk = ids[(page - 1) * size: page * size]
            last = max(1, -(-len(ids) // size))
            links = []
            link_base = f"{self.url}{p}?per_page={size}&page="
            if page < last:
                links.append(f'<{link_base}{page + 1}>; rel="next"')
                links.append(f'<{link_base}{last}>; rel="last"')
            if page > 1:
                links.append(f'<{link_base}{page - 1}>; rel="prev"')
                links.append(f'<{link_base}1>; rel="first"')
            headers = {"Link": ", ".join(links)} if links else {}
            return 200, [self._comment(self.comments[c]) for c in chunk], headers

        m = re.fullmatch(r"/repos/([^/]+)/([^/]+)/issues/comments/(\d+)", p)
        if m and req.method == "DELETE":
            c = self.comments.pop(int(m.group(3)), None)
            if c is None:
                return 404, {"message": "Not Found"}, {}
            c["_pull"].comments.remove(c["id"])
            return 204, None, {}
        if m and req.method == "PATCH":
            c = self.comments.get(int(m.group(3)))
            if c is None:
                return 404, {"message": "Not Found"}, {}
            refused = self._too_long([("body", req.body["body"])], MAX_COMMENT_BODY)
            if refused:
                return refused
            c["body"] = req.body["body"]
            return 200, self._comment(c), {}

        output = (req.body or {}).get("output") if isinstance(req.body, dict) else None
        if "/check-runs" in p and output:
            refused = self._too_long([(f"output.{k}", output.get(k)) for k in ("title", "summary", "text")],
                                     MAX_CHECK_RUN_TEXT)
            if refused:
                return refused

        m = re.fullmatch(r"/repos/([^/]+/[^/]+)/check-runs", p)
        if m and req.method == "POST":
            cid = next(self._ids)
            self.check_runs[cid] = {"_repo": m.group(1), "name": req.body["name"], "head_sha": req.body["head_sha"],
                                    "status": req.body.get("status", "queued"), "conclusion": None,
                                    "external_id": req.body.get("external_id"),
                                    "output": {"title": None, "summary": None, "text": None}, "edits": [],
                                    "_listed_from": self.clock() + self.list_lag}
            return 201, self._check_run(cid), {}

        m = re.fullmatch(r"/repos/([^/]+/[^/]+)/check-runs/(\d+)", p)
        if m and req.method == "PATCH":
            run = self.check_runs.get(int(m.group(2)))
            if run is None:
                return 404, {"message": "Not Found"}, {}
            if run["status"] == "completed" and req.body.get("status") in ("queued", "in_progress"):
                return 422, {"message": "Validation Failed: a completed check run cannot be set back to "
                                        f"{req.body['status']}"}, {}
            run["edits"].append(req.body)
            for key in ("status", "conclusion"):
                if key in req.body:
                    run[key] = req.body[key]
            if "output" in req.body:
                run["output"] = {"title": None, "summary": None, "text": None, **req.body["output"]}
            return 200, self._check_run(int(m.group(2))), {}

        m = re.fullmatch(r"/repos/([^/]+/[^/]+)/commits/([^/]+)", p)
        if m and req.method == "GET":
            return 200, {"sha": m.group(2), "url": f"{self.url}{p}"}, {}

        m = re.fullmatch(r"/repos/([^/]+/[^/]+)/commits/([^/]+)/check-runs", p)
        if m and req.method == "GET":
            return self._list_check_runs(req, m.group(1), m.group(2))

        m = re.fullmatch(r"/repos/([^/]+/[^/]+)/actions/runs/(\d+)(?:/attempts/(\d+))?", p)
        if m and req.method == "GET":
            return self._actions_run(m.group(1), int(m.group(2)), m.group(3))

        return 404, {"message": "Not Found", "path": p}, {}

    def _list_check_runs(self, req, repo, sha):
        """A commit's check runs, newest first: all of them with filter=all,
        else the newest of each name; paged as GitHub pages them."""
        q = {k: v[0] for k, v in req.query.items()}
        runs = [cid for cid, r in sorted(self.check_runs.items(), reverse=True)
                if r["_repo"] == repo and r["head_sha"] == sha and self._listed(r)
                and q.get("check_name", r["name"]) == r["name"] and q.get("status", r["status"]) == r["status"]]
        if q.get("filter", "latest") == "latest":
            seen, latest = set(), []
            for cid in runs:
                if self.check_runs[cid]["name"] not in seen:
                    seen.add(self.check_runs[cid]["name"])
                    latest.append(cid)
            runs = latest
        size, page = int(q.get("per_page", self.page_size)), int(q.get("page", 1))
        chunk = runs[(page - 1) * size: page * size]
        headers = {}
        if page * size < len(runs):
            query = urlencode({**{k: v for k, v in q.items() if k != "page"}, "page": page + 1})
            headers["Link"] = f'<{self.url}{req.path}?{query}>; rel="next"'
        return 200, {"total_count": len(runs), "check_runs": [self._check_run(c) for c in chunk]}, headers

    def _actions_run(self, repo, run_id, attempt):
        """A workflow run as its latest attempt shows it, or one attempt of it."""
        if self.actions_refusal == 403:
            return 403, {"message": "Resource not accessible by integration",
                         "documentation_url": "https://docs.github.com/rest/actions/workflow-runs"}, {}
        if self.actions_refusal == 404:
            return 404, {"message": "Not Found",
                         "documentation_url": "https://docs.github.com/rest/actions/workflow-runs"}, {}
        attempts = self.actions_runs.get((repo, run_id))
        if not attempts or (attempt is not None and int(attempt) not in attempts):
            return 404, {"message": "Not Found"}, {}
        number = max(attempts) if attempt is None else int(attempt)
        run = dict(attempts[number])
        base = f"{self.url}/repos/{repo}/actions/runs/{run_id}"
        run.update(url=base, html_url=f"https://github.example/{repo}/actions/runs/{run_id}",
                   jobs_url=f"{base}/attempts/{number}/jobs" if attempt else f"{base}/jobs")
        if number > 1:
            run["previous_attempt_url"] = f"{base}/attempts/{number - 1}"
        return 200, run, {}
