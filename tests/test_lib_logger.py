"""The CI logger: records on standard output, the organisation id in the
log-shipping context, and shipping only with a configured token (a local HTTP
server stands in for the log-shipping service)."""
import logging

import pytest
from logtail import LogtailHandler
from logtail.helpers import DEFAULT_CONTEXT

from fakes.log_shipping import LogShipping
from velloquin.cli.lib.logger import Logger

TOKEN_VAR = "VELLOQUIN_LOGTAIL_SOURCE_TOKEN"
HOST_VAR = "VELLOQUIN_LOGTAIL_HOST"


class Seen(logging.Handler):
    """Records what reaches the shared logger, with the context active at the time."""

    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage(), DEFAULT_CONTEXT.collapse(), record.exc_info))


@pytest.fixture
def shared_logger(monkeypatch):
    monkeypatch.delenv(TOKEN_VAR, raising=False)
    monkeypatch.delenv(HOST_VAR, raising=False)
    logger = logging.getLogger("velloquin.cli.lib.logger")
    yield logger
    logger.handlers = []


@pytest.fixture
def shipping_service():
    """A stand-in for the log-shipping service on 127.0.0.1."""
    with LogShipping() as shipping:
        yield shipping.url, shipping.received


def test_records_on_stdout_without_token(shared_logger, capsys):
    first = Logger(org="org-1")
    second = Logger(org="org-2")
    assert vars(first) == {"org": "org-1", "logger": shared_logger}
    assert first.logger is second.logger is shared_logger and shared_logger.level == logging.INFO
    # Nothing that could ship a record is attached without a token.
    assert [type(h) for h in shared_logger.handlers] == [logging.StreamHandler]
    first.info("100% done")
    second.error("")
    first.info("a %s b %d")
    assert capsys.readouterr().out == "100% done\n\na %s b %d\n"   # once each, unformatted


def test_levels_and_org_context(shared_logger, capsys):
    early = Logger(org="early")
    late = Logger(org="late")
    seen = Seen()
    shared_logger.addHandler(seen)
    early.info("from early")       # through the later handlers, with its own org
    late.error("from late")
    late.org = "changed"
    late.exception("no error being handled")
    try:
        raise KeyError("lost")
    except KeyError:
        late.exception("while handling")
    levels = [r[0] for r in seen.records]
    assert levels == [logging.INFO, logging.ERROR, logging.ERROR, logging.ERROR]
    assert [r[2] for r in seen.records] == [
        {"org": {"id": "early"}}, {"org": {"id": "late"}}, {"org": {"id": "changed"}}, {"org": {"id": "changed"}}]
    assert seen.records[3][3][0] is KeyError
    assert not DEFAULT_CONTEXT.exists()          # the scope is left after each call
    out = capsys.readouterr().out
    assert out.startswith("from early\nfrom late\nno error being handled\n")
    assert "while handling\nTraceback (most recent call last):" in out and "KeyError: 'lost'" in out


def test_context_is_left_when_logging_fails(shared_logger):
    logger = Logger(org="x")

    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler down")

        def handleError(self, record):
            raise

    shared_logger.addHandler(Broken())
    with pytest.raises(RuntimeError):
        logger.info("boom")
    assert not DEFAULT_CONTEXT.exists()


def test_records_are_shipped_only_with_a_token(shared_logger, shipping_service, monkeypatch, capsys):
    url, received = shipping_service
    monkeypatch.setenv(HOST_VAR, url)
    silent = Logger(org="no-token")
    silent.info("stays here")
    assert not any(isinstance(h, LogtailHandler) for h in shared_logger.handlers)

    monkeypatch.setenv(TOKEN_VAR, "test-source-token")
    logger = Logger(org="org-42")
    shipper, stream = shared_logger.handlers
    assert isinstance(shipper, LogtailHandler) and isinstance(stream, logging.StreamHandler)
    assert shipper.host == url
    logger.info("shipped")
    shipper.flush()
    assert capsys.readouterr().out == "stays here\nshipped\n"
    frames = [frame for _, batch in received for frame in batch]
    assert {auth for auth, _ in received} == {"Bearer test-source-token"}
    assert [f["message"] for f in frames] == ["shipped"]
    assert frames[0]["context"]["org"] == {"id": "org-42"}


def test_a_record_is_printed_once_when_the_root_logger_prints_too(shared_logger, capsys):
    # dbt, once it has run in the process, leaves a handler on the root logger.
    import sys

    root_handler = logging.StreamHandler(sys.stdout)
    logging.getLogger().addHandler(root_handler)
    try:
        Logger(org="o").info("once")
    finally:
        logging.getLogger().removeHandler(root_handler)
    assert capsys.readouterr().out == "once\n"


def test_exception_without_an_error_being_handled_adds_no_traceback(shared_logger, capsys):
    Logger(org="o").exception("Failed to create CI workflow run")
    assert capsys.readouterr().out == "Failed to create CI workflow run\n"


def test_an_unreachable_shipping_service_does_not_hold_up_the_exit(tmp_path):
    """The records are shipped in the background; at exit the flush waits a few
    seconds at most, however the service fails."""
    import os
    import socket
    import subprocess
    import sys
    import time

    # One host refuses connections; the other accepts them and never answers.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        refused = f"http://127.0.0.1:{closed.getsockname()[1]}/"
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    code = ("from velloquin.cli.lib.logger import Logger\n"
            "logger = Logger(org='o')\n"
            "handler = logger.logger.handlers[0]\n"
            "from logtail import LogtailHandler\n"
            "print(isinstance(handler, LogtailHandler), handler.flush_timeout)\n"
            "for i in range(3):\n"
            "    logger.info(f'record {i}')\n")
    try:
        for host in (refused, f"http://127.0.0.1:{silent.getsockname()[1]}/"):
            env = {**os.environ, TOKEN_VAR: "source-token", HOST_VAR: host}
            started = time.monotonic()
            proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                  timeout=300, cwd=tmp_path)
            took = time.monotonic() - started
            assert proc.returncode == 0, proc.stderr
            lines = proc.stdout.splitlines()
            assert lines[0].startswith("True ") and float(lines[0].split()[1]) <= 5
            assert lines[1:4] == ["record 0", "record 1", "record 2"]
            assert took < 30, (host, took)
    finally:
        silent.close()
