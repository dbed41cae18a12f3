"""The `refresh` command end to end: a real dbt run on a DuckDB project, the
upload to the fake cloud service, and its failures. The command runs as
`python -m velloquin refresh ...` would, with the dbt installer replaced
(tests/fakes/cli_without_install.py)."""
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from fakes.cloud_service import CloudService, closed_port_url
from fakes.log_shipping import LogShipping
from support import QUIET_DBT_ENV, copy_example

RUNNER = Path(__file__).resolve().parent / "fakes" / "cli_without_install.py"
WITH_LIMITS = Path(__file__).resolve().parent / "fakes" / "with_limits.py"
TOKEN = "cloud-S3CRET-token"
GITHUB_TOKEN = "ghp_G1THUB-secret"
LOG_TOKEN = "L0gSh1pp1ngS0urceT0ken24"
ORG = "acme"
SECRETS = (TOKEN, GITHUB_TOKEN)


def run_refresh(cwd, env, timeout=600, limits=None):
    """The refresh command; `limits`: the cloud client's time limits to use
    (tests/fakes/with_limits.py)."""
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("DBT_VERSION", "DIALECT", "DBT_ROOT_PATH", "GITHUB_REF", "VELLOQUIN_VARS")}
    full_env.update(QUIET_DBT_ENV)
    full_env.update(env)
    runner = [str(RUNNER)]
    if limits:
        runner = [str(WITH_LIMITS), *runner]
        full_env["VELLOQUIN_TEST_LIMITS"] = json.dumps(limits)
    return subprocess.run(
        [sys.executable, *runner, "refresh", "--org-id", ORG, "--github-token", GITHUB_TOKEN, "--token", TOKEN],
        cwd=cwd, env=full_env, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def assert_in_order(text, messages):
    """Each message occurs in `text` as a line of its own, after the one before."""
    lines = text.splitlines()
    at = 0
    for message in messages:
        first = message.splitlines()[0] if message else ""
        while at < len(lines) and lines[at] != first:
            at += 1
        assert at < len(lines), f"{message!r} missing or out of order in:\n{text}"
        at += 1


def assert_no_secret(*texts):
    for text in texts:
        for secret in SECRETS:
            assert secret not in text


def assert_no_secret_in_files(root):
    for path in Path(root).rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            assert not any(s.encode() in data for s in SECRETS), path


@pytest.fixture
def service():
    with CloudService(tokens={TOKEN: ORG}) as s:
        yield s


@pytest.fixture
def project(tmp_path):
    return copy_example(tmp_path / "src")


@pytest.mark.parametrize("how", ["plain environment", "variables from VELLOQUIN_VARS"])
def test_refresh_uploads_the_target_directory_and_keeps_the_tokens_out(service, project, tmp_path, how):
    workdir = tmp_path / "job"
    workdir.mkdir()
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project)}
    settings = {"DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    if how == "plain environment":
        env.update(settings, GITHUB_REF="refs/heads/main")
        ref = "refs/heads/main"
    else:
        env.update(VELLOQUIN_VARS=json.dumps(settings), GITHUB_REF="")
        ref = "unknown"

    proc = run_refresh(workdir, env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert_in_order(proc.stdout, [
        "[dbt] setting up dbt...", "", "dbt-duckdb 1.9 is already installed",
        "Running dbt deps...", "✅ dbt deps successful",
        "✅ dbt parse successful",
        "[artifacts] zipping artifacts...", "[artifacts] saving artifacts...",
        json.dumps({"artifact_id": "1", "org_id": ORG, "ref": ref}, indent=2),
    ])
    assert "Failed" not in proc.stdout
    # Each record once, though dbt, having run in the process, prints the root
    # logger's records too.
    for record in ("✅ dbt parse successful", "[artifacts] saving artifacts..."):
        assert proc.stdout.splitlines().count(record) == 1 and record not in proc.stderr

    assert [r.json for r in service.workflow_runs] == [
        {"org_id": ORG, "token": TOKEN, "job_key": "REFRESH_ARTIFACTS"}]
    [upload] = service.uploads
    assert upload.form == [("org_id", ORG), ("ref", ref), ("token", TOKEN)]
    assert upload.files["artifacts_zip_file"][0] == "artifacts.zip"

    # The archive holds dbt's artifacts of the target directory in the working
    # directory; not the DuckDB database file that the profile keeps there.
    target = workdir / "velloquin-target"
    archive = upload.archive()
    members = {i.filename: archive.read(i) for i in archive.infolist() if not i.is_dir()}
    on_disk = {str(p.relative_to(target)): p.read_bytes() for p in target.rglob("*")
               if p.is_file() and p.suffix not in (".duckdb", ".wal")}
    assert members == on_disk
    assert {"manifest.json", "catalog.json", "run_results.json"} <= set(members)
    assert any(name.startswith("compiled/") for name in members)
    assert (target / "jaffle_shop.duckdb").exists()
    assert not (project / "velloquin-target").exists()
    assert (workdir / "artifacts.zip").read_bytes() == upload.files["artifacts_zip_file"][1]

    # The tokens reach no output, no uploaded file and nothing dbt wrote,
    # though dbt records the command line it was started with.
    assert_no_secret(proc.stdout, proc.stderr)
    for content in members.values():
        assert not any(s.encode() in content for s in SECRETS)
    assert_no_secret_in_files(tmp_path)
    invocation = json.loads(members["run_results.json"])["args"]["invocation_command"]
    assert "--token ***" in invocation and "--github-token ***" in invocation


def test_refused_records_and_upload_fail_the_command_without_showing_the_token(service, project, tmp_path):
    service.reply("workflow_run", 500, "down")
    service.reply("upload", 500, f"could not store the upload of {TOKEN}")
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project),
           "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    proc = run_refresh(tmp_path, env)
    assert proc.returncode == 1
    failure = f"Refresh Failed: Error uploading artifacts: could not store the upload of *** (HTTP status 500)"
    # A refused workflow-run record is logged and the refresh goes on.
    assert_in_order(proc.stdout, [
        "Failed to create refresh artifacts workflow run", "✅ dbt parse successful",
        "[artifacts] saving artifacts...", failure])
    assert "Traceback" in proc.stderr
    assert len(service.uploads) == 1
    assert_no_secret(proc.stdout, proc.stderr)
    assert_no_secret_in_files(tmp_path)


@pytest.mark.parametrize("misbehaviour, limits, why", [
    (dict(delay=4), {"WORKFLOW_RUN_TIMEOUT": [2, 0.5]}, "did not answer in time"),
    (dict(stall_after=5, stall_for=20), {"STALL_TIMEOUT": 1},
     "made no progress for 1 s (POST {url}/workflow/run): the reply (HTTP status 201) stopped arriving after 5 bytes"),
    # Headers that come a byte at a time, each within the read limit.
    (dict(drip=(1, 0.2), drip_from="headers"), {"WORKFLOW_RUN_TIMEOUT": [2, 1]},
     "did not answer in time (POST {url}/workflow/run): the reply's headers had not all come 3 s after the request "
     "began"),
])
def test_a_slow_workflow_run_record_is_logged_and_the_refresh_goes_on(service, project, tmp_path, misbehaviour,
                                                                      limits, why):
    """The record is bookkeeping: a service too slow to answer it still gets the upload."""
    why = why.format(url=service.url)
    service.reply("workflow_run", 201, '{"workflow_run_id": 1}', times=1, **misbehaviour)
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project),
           "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    proc = run_refresh(tmp_path, env, limits=limits)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    first, second = proc.stdout.splitlines()[:2]
    assert first.startswith("Could not create the REFRESH_ARTIFACTS workflow run: The Velloquin Cloud service ")
    assert why in first and f"POST {service.url}/workflow/run" in first
    assert second == "Failed to create refresh artifacts workflow run"
    assert_in_order(proc.stdout, ["✅ dbt parse successful", "[artifacts] saving artifacts..."])
    assert len(service.uploads) == 1
    assert_no_secret(proc.stdout, proc.stderr)


@pytest.mark.parametrize("slow", ["read slowly", "answered late"])
def test_an_upload_that_keeps_moving_or_is_answered_late_goes_through(service, project, tmp_path, slow):
    """Read by the service for several times the stall limit, most of it after
    the client has handed over its last byte; or answered 2.5 times the stall
    limit after it went out: the upload is not given up."""
    if slow == "read slowly":
        service.read_pace = (2 << 10, 0.01)
        reply = {"artifact_id": "1", "org_id": ORG, "ref": "unknown"}
    else:
        reply = {"artifact_id": "late", "org_id": ORG, "ref": "unknown"}
        service.reply("upload", 200, reply, delay=2.5)
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project),
           "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    proc = run_refresh(tmp_path, env, limits={"STALL_TIMEOUT": 1})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert_in_order(proc.stdout, ["[artifacts] saving artifacts...", json.dumps(reply, indent=2)])
    [upload] = service.uploads
    assert upload.files["artifacts_zip_file"][1] == (tmp_path / "artifacts.zip").read_bytes()
    if slow == "read slowly":   # the service took more than twice the stall limit to read it
        size, pause = service.read_pace
        assert len(upload.body) / size * pause > 2


def test_an_upload_refused_with_a_reply_that_stops_fails_naming_it(service, project, tmp_path):
    """A 502 whose page stops after 100 bytes: the run ends after the stall
    limit, quoting what came and naming the request and the status."""
    page = f"<html>{TOKEN} bad gateway" + " bad gateway" * 500 + "</html>"
    service.reply("upload", 502, page, content_type="text/html", stall_after=100, stall_for=30)
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project),
           "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    proc = run_refresh(tmp_path, env, limits={"STALL_TIMEOUT": 1})
    assert proc.returncode == 1
    came = page.encode()[:100].decode().replace(TOKEN, "***")
    failure = (f"Refresh Failed: Error uploading artifacts: {came}... [the rest did not arrive within 1 s "
               f"(POST {service.url}/ci/job/artifacts)] (HTTP status 502)")
    assert_in_order(proc.stdout, ["[artifacts] saving artifacts...", failure])
    assert_no_secret(proc.stdout, proc.stderr)


@pytest.mark.parametrize("secret", ["GitHub token", "log token"])
def test_an_upload_reply_that_is_no_json_shows_no_part_of_a_secret_where_its_quote_ends(service, project, tmp_path,
                                                                                        secret):
    """The quote of a reply that is not JSON ends after 200 characters: here,
    in the middle of a secret of the run that the reply echoes."""
    token = {"GitHub token": GITHUB_TOKEN, "log token": LOG_TOKEN}[secret]
    service.reply("upload", 200, "x" * 195 + token + " and the rest", content_type="text/html")
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project),
           "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    with LogShipping() as shipping:
        proc = run_refresh(tmp_path, {**env, "VELLOQUIN_LOGTAIL_SOURCE_TOKEN": LOG_TOKEN,
                                      "VELLOQUIN_LOGTAIL_HOST": shipping.url})
    assert proc.returncode == 1
    failure = ("Refresh Failed: The Velloquin Cloud service answered the upload with a reply that is not JSON "
               "(HTTP status 200, text/html): '" + "x" * 195 + "***")
    assert failure in proc.stdout and any(frame["message"].startswith(failure) for frame in shipping.frames)
    for text in (proc.stdout, proc.stderr, json.dumps(shipping.frames)):
        assert token[:5] not in text


def test_unreachable_service_ends_the_command_before_any_record(project, tmp_path):
    url = closed_port_url()
    env = {"VELLOQUIN_CLOUD_API_URL": url, "DBT_ROOT_PATH": str(project), "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    proc = run_refresh(tmp_path, env, timeout=120)
    assert proc.returncode == 1
    failure = f"Could not connect to the Velloquin Cloud service (POST {url}/workflow/run): [Errno 111] Connection refused"
    assert proc.stdout == f"Could not create the REFRESH_ARTIFACTS workflow run: {failure}\n"
    assert f"requests.exceptions.ConnectionError: {failure}" in proc.stderr
    assert_no_secret(proc.stderr)
    assert not (tmp_path / "velloquin-target").exists()


@pytest.mark.parametrize("env, records", [
    ({"DBT_VERSION": "", "DIALECT": "duckdb"},
     ["DBT_VERSION environment variable not set", "Refresh Failed: DBT_VERSION environment variable not set"]),
    ({"DBT_VERSION": "1.9", "DIALECT": ""},
     ["DIALECT environment variable not set", "Refresh Failed: DIALECT environment variable not set"]),
    ({"DIALECT": "duckdb"},
     ["DBT_VERSION environment variable not set", "Refresh Failed: DBT_VERSION environment variable not set"]),
    ({"DBT_VERSION": "1.9", "DIALECT": "oracle"}, ["Refresh Failed: 'oracle' is not a valid DBTDialect"]),
    ({"VELLOQUIN_VARS": '["DBT_VERSION"]'}, ["Refresh Failed: VELLOQUIN_VARS must hold a JSON object"]),
    ({"VELLOQUIN_VARS": '{"DBT_VERSION": 1.9}'},
     ["Refresh Failed: VELLOQUIN_VARS member 'DBT_VERSION' must be a JSON string"]),
    ({"VELLOQUIN_VARS": "DBT_VERSION=1.9"},
     ["Refresh Failed: VELLOQUIN_VARS must hold a JSON object: Expecting value: line 1 column 1 (char 0)"]),
])
def test_bad_configuration_is_logged_and_ends_the_command(service, tmp_path, env, records):
    proc = run_refresh(tmp_path, {"VELLOQUIN_CLOUD_API_URL": service.url, **env}, timeout=120)
    assert proc.returncode == 1
    lines = [line for line in proc.stdout.splitlines() if line and not line.startswith((" ", "Traceback"))]
    assert lines[:len(records)] == records
    # The failure record carries the error itself; the process ends with its traceback.
    assert proc.stdout.splitlines()[-1].endswith(": " + records[-1].removeprefix("Refresh Failed: "))
    assert "Traceback (most recent call last)" in proc.stderr
    assert len(service.workflow_runs) == 1 and service.uploads == []
    assert not (tmp_path / "velloquin-target").exists()


def test_failed_parse_uploads_nothing(service, project, tmp_path):
    (project / "models" / "marts" / "orders.sql").write_text("select * from {{ ref('orders' }}\n")
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project),
           "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    proc = run_refresh(tmp_path, env)
    assert proc.returncode == 1
    assert_in_order(proc.stdout, ["✅ dbt deps successful", "❌ dbt parse failed", "Refresh Failed: dbt parse failed"])
    assert "[artifacts] zipping artifacts..." not in proc.stdout
    assert service.uploads == []


def test_failed_docs_generation_is_logged_and_uploads_nothing(service, project, tmp_path):
    # Parses, but does not compile.
    (project / "models" / "broken.sql").write_text(
        "{% if execute %}{{ exceptions.raise_compiler_error('the docs cannot be built') }}{% endif %}\nselect 1\n")
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project),
           "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    proc = run_refresh(tmp_path, env)
    assert proc.returncode == 1
    assert_in_order(proc.stdout, ["✅ dbt parse successful", "❌ dbt docs generate failed",
                                  "Refresh Failed: dbt docs generate failed"])
    assert "the docs cannot be built" in proc.stdout
    assert "[artifacts] zipping artifacts..." not in proc.stdout
    assert service.uploads == [] and not (tmp_path / "artifacts.zip").exists()


def test_only_dbts_artifacts_are_uploaded_and_no_link_is_followed(service, project, tmp_path):
    outside = tmp_path / "outside"
    (outside / "keys").mkdir(parents=True)
    (outside / "keys" / "id_rsa").write_text("PRIVATE KEY")
    (outside / "secret.json").write_text('{"password": "hunter2"}')
    target = tmp_path / "velloquin-target"
    (target / "compiled").mkdir(parents=True)
    # Links dbt never makes: named like its artifacts, and inside its folders.
    (target / "sources.json").symlink_to(outside / "secret.json")
    (target / "compiled" / "keys").symlink_to(outside / "keys")
    (target / "compiled" / "stolen.sql").symlink_to(outside / "keys" / "id_rsa")
    (target / "notes.txt").write_text("not dbt's")
    env = {"VELLOQUIN_CLOUD_API_URL": service.url, "DBT_ROOT_PATH": str(project),
           "DBT_VERSION": "1.9", "DIALECT": "duckdb"}
    proc = run_refresh(tmp_path, env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    [upload] = service.uploads
    archive = upload.archive()
    names = [i.filename for i in archive.infolist() if not i.is_dir()]
    assert "manifest.json" in names and "catalog.json" in names
    assert not {"sources.json", "notes.txt", "jaffle_shop.duckdb", "compiled/stolen.sql"} & set(names)
    assert not any(name.startswith("compiled/keys") for name in names)
    content = b"".join(archive.read(name) for name in names)
    assert b"PRIVATE KEY" not in content and b"hunter2" not in content
