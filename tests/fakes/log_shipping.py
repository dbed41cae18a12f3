"""A stand-in for the log-shipping service on 127.0.0.1, for tests: it takes
the batches the CI logger's handler posts (msgpack) and keeps them.

    with LogShipping() as shipping:
        env = {"VELLOQUIN_LOGTAIL_SOURCE_TOKEN": "...", "VELLOQUIN_LOGTAIL_HOST": shipping.url}
        ...
        shipping.received      # [(Authorization header, [frame, ...]), ...] in arrival order
        shipping.frames        # every frame of every batch
"""
import http.server
import threading

import msgpack


class LogShipping:
    def __init__(self):
        self.received = []
        self._server = None

    def __enter__(self) -> "LogShipping":
        received = self.received

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                received.append((self.headers["Authorization"], msgpack.unpackb(body, raw=False)))
                self.send_response(202)
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()

    @property
    def url(self) -> str:
        """The address to put in VELLOQUIN_LOGTAIL_HOST."""
        return f"http://127.0.0.1:{self._server.server_address[1]}/"

    @property
    def frames(self):
        """Every frame of every batch received."""
        return [frame for _, batch in self.received for frame in batch]
