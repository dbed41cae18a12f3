"""A small stand-in for GitHub's REST API on 127.0.0.1, as the pull-request bot
reaches it through PyGithub (GITHUB_API_URL is its base URL): the authenticated
user, pull requests, issues with their comments (paged with Link headers),
comment edits, and check runs created and updated. Every request is recorded.

As GitHub does, it refuses (422) a comment body longer than 65,536 characters
and a check-run output title, summary or text longer than 65,535; and it
refuses the user lookup (403) to an installation token (a GitHub App's, or an
Actions job's own), whose comments show the app's bot account.

    with GithubApi() as api:
        repo = api.add_pull_request("octo", "widgets", 7, head_sha="abc")
        ... GithubCIBot(token=api.token, github_api_url=api.url, ...)
        api.check_runs  # what the bot did
"""
import itertools
import json
import re
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlparse

BOT_LOGIN = "velloquin-bot"
ACTIONS_LOGIN = "github-actions[bot]"
MAX_COMMENT_BODY = 65536
MAX_CHECK_RUN_TEXT = 65535


@dataclass
class Request:
    method: str
    path: str
    query: dict
    body: object
    authorization: str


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
        self.comments[cid] = {"id": cid, "body": body, "user": {"login": login}, "_pull": pr}
        pr.comments.append(cid)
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
                with api._lock:
                    api.requests.append(req)
                    status, payload, headers = api._route(req)
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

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
        out = {k: v for k, v in run.items() if k != "edits"}
        out.update(id=cid, url=f"{self.url}/repos/{run['_repo']}/check-runs/{cid}")
        out.pop("_repo")
        return out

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
            ids = pr.comments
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
                                    "output": {"title": None, "summary": None, "text": None}, "edits": []}
            return 201, self._check_run(cid), {}

        m = re.fullmatch(r"/repos/([^/]+/[^/]+)/check-runs/(\d+)", p)
        if m and req.method == "PATCH":
            run = self.check_runs.get(int(m.group(2)))
            if run is None:
                return 404, {"message": "Not Found"}, {}
            run["edits"].append(req.body)
            for key in ("status", "conclusion"):
                if key in req.body:
                    run[key] = req.body[key]
            if "output" in req.body:
                run["output"] = {"title": None, "summary": None, "text": None, **req.body["output"]}
            return 200, self._check_run(int(m.group(2))), {}

        return 404, {"message": "Not Found", "path": p}, {}
