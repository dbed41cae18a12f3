"""The cloud service client, the workflow runs and the artifact transfer,
against the fake service of tests/fakes on 127.0.0.1."""
import io
import logging
import os
import re
import tempfile
import traceback
import zipfile

import pytest
import requests

from fakes.cloud_service import closed_port_url, zip_bytes
from velloquin.cloud import api, artifacts, workflows
from velloquin.cloud.api import VelloquinCloudAPI

# Values that change a URL's meaning unless they are encoded.
TOKEN = "tok/en?x=1&org_id=evil #é"
ORG = "org&id=1/2"


def error_text(exc):
    """Everything a user can see of an error: its message and the full
    traceback with its chain."""
    return "".join(traceback.format_exception(exc))


def files_under(root):
    """{relative path: bytes} of every file below `root`."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = open(path, "rb").read()
    return found


@pytest.fixture
def service(cloud_service):
    cloud_service.tokens[TOKEN] = ORG
    return cloud_service


@pytest.fixture
def records():
    """Messages that reach the CI logger, with their level."""
    seen = []

    class Collect(logging.Handler):
        def emit(self, record):
            seen.append((record.levelname, record.getMessage()))

    logger = logging.getLogger("velloquin.cli.lib.logger")
    handler = Collect()
    logger.addHandler(handler)
    yield seen
    logger.removeHandler(handler)


# ---------------------------------------------------------------------------
# The client

def test_base_url_comes_from_the_environment_at_construction(monkeypatch):
    monkeypatch.delenv("VELLOQUIN_CLOUD_API_URL", raising=False)
    hosted = VelloquinCloudAPI(org="o", token="t")
    assert hosted.api_url.startswith("https://") and not hosted.api_url.endswith("/")
    monkeypatch.setenv("VELLOQUIN_CLOUD_API_URL", "http://127.0.0.1:9")
    client = VelloquinCloudAPI(org="o", token="t")
    assert list(vars(client).items()) == [
        ("api_url", "http://127.0.0.1:9"),
        ("artifacts_url", "http://127.0.0.1:9/ci/job/artifacts"),
        ("workflow_run_url", "http://127.0.0.1:9/workflow/run"),
        ("org", "o"),
        ("token", "t"),
    ]
    monkeypatch.setenv("VELLOQUIN_CLOUD_API_URL", "http://elsewhere")
    assert client.api_url == "http://127.0.0.1:9"   # fixed when built
    assert hosted.artifacts_url == hosted.api_url + "/ci/job/artifacts"


def test_requests_carry_org_ref_and_token_where_the_service_reads_them(service, tmp_path):
    client = VelloquinCloudAPI(org=ORG, token=TOKEN)
    archive = tmp_path / "a.zip"
    archive.write_bytes(zip_bytes({"manifest.json": b"{}"}))
    with open(archive, "rb") as f:
        uploaded = client.upload_artifacts(ref="unknown", file_buffer=f)
    assert uploaded.status_code == 200 and uploaded.json()["org_id"] == ORG
    upload = service.uploads[0]
    assert upload.form == [("org_id", ORG), ("ref", "unknown"), ("token", TOKEN)]
    assert upload.files == {"artifacts_zip_file": ("artifacts.zip", archive.read_bytes())}
    assert upload.query == []

    service.add_archive("a/b?c", b"PK-by-id", org=ORG)
    by_id = client.get_artifacts(artifact_id="a/b?c")
    assert by_id.ok and by_id.content == b"PK-by-id"
    request = service.requests[-1]
    assert request.path_segments == ["ci", "job", "artifacts", "a/b?c"]   # one segment
    assert request.query == [("token", TOKEN)]

    latest = client.get_latest_artifacts()
    assert latest.content == b"PK-by-id"
    request = service.requests[-1]
    assert request.path == "/ci/job/artifacts/latest"
    assert request.query == [("token", TOKEN), ("org_id", ORG)]

    run = client.create_workflow_run(job_key="CI_JOB")
    assert run.status_code == 201
    request = service.workflow_runs[0]
    assert list(request.json.items()) == [("org_id", ORG), ("token", TOKEN), ("job_key", "CI_JOB")]
    assert request.query == []


@pytest.mark.parametrize("status, recorded", [
    (200, True), (201, True), (204, True), (400, False), (401, False), (404, False), (500, False),
])
def test_workflow_run_reports_whether_the_service_recorded_it(service, status, recorded):
    service.reply("workflow_run", status, "" if status == 204 else "reply")
    assert workflows.create_ci_workflow_run(org=ORG, token=TOKEN) is recorded
    assert workflows.create_refresh_artifacts_workflow_run(org=ORG, token=TOKEN) is recorded
    assert [r.json["job_key"] for r in service.workflow_runs] == ["CI_JOB", "REFRESH_ARTIFACTS"]


def test_a_workflow_run_that_fails_says_why(service, monkeypatch, records):
    service.reply("workflow_run", 500, f"cannot store runs for {TOKEN}", content_type="text/plain; charset=utf-8",
                  times=1)
    assert workflows.create_ci_workflow_run(org=ORG, token=TOKEN) is False
    assert records == [("ERROR", "The Velloquin Cloud service did not create the CI_JOB workflow run: "
                                 "cannot store runs for *** (HTTP status 500)")]
    # A silent service is given a short while, not the time an archive may take.
    records.clear()
    monkeypatch.setattr(api, "WORKFLOW_RUN_TIMEOUT", (2, 0.3))
    service.reply("workflow_run", 201, "{}", delay=1.5)
    with pytest.raises(requests.Timeout):
        workflows.create_refresh_artifacts_workflow_run(org=ORG, token=TOKEN)
    [(level, message)] = records
    assert level == "ERROR" and message.startswith(
        "Could not create the REFRESH_ARTIFACTS workflow run: The Velloquin Cloud service did not answer in time")
    assert api.WORKFLOW_RUN_TIMEOUT != api.REQUEST_TIMEOUT


def test_unknown_token_is_not_a_recorded_run(service):
    assert workflows.create_ci_workflow_run(org=ORG, token="wrong") is False


def upload_through(client, tmp_path):
    path = tmp_path / "x.zip"
    path.write_bytes(b"PK")
    with open(path, "rb") as f:
        return client.upload_artifacts(ref="r", file_buffer=f)


OPERATIONS = {
    "workflow run": lambda client, tmp_path: client.create_workflow_run(job_key="CI_JOB"),
    "upload": upload_through,
    "download by id": lambda client, tmp_path: client.get_artifacts(artifact_id="7"),
    "latest": lambda client, tmp_path: client.get_latest_artifacts(),
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_unreachable_service_gives_a_clear_error_without_the_token(monkeypatch, tmp_path, operation):
    monkeypatch.setenv("VELLOQUIN_CLOUD_API_URL", closed_port_url())
    client = VelloquinCloudAPI(org=ORG, token=TOKEN)
    with pytest.raises(requests.ConnectionError) as caught:
        OPERATIONS[operation](client, tmp_path)
    message = str(caught.value)
    assert message.startswith("Could not connect to the Velloquin Cloud service (")
    assert message.endswith("Connection refused")
    shown = error_text(caught.value)
    assert TOKEN not in shown and "tok%2Fen" not in shown
    if operation in ("download by id", "latest"):
        assert "token=***" in message
    # The workflow function passes the error on rather than reporting "not recorded".
    with pytest.raises(requests.ConnectionError):
        workflows.create_refresh_artifacts_workflow_run(org=ORG, token=TOKEN)


def test_a_silent_service_runs_into_the_time_limit(service, monkeypatch):
    monkeypatch.setattr(api, "REQUEST_TIMEOUT", (2, 0.3))
    service.reply("latest", 200, b"late", delay=1.5)
    with pytest.raises(requests.Timeout) as caught:
        VelloquinCloudAPI(org=ORG, token=TOKEN).get_latest_artifacts()
    assert str(caught.value).startswith("The Velloquin Cloud service did not answer in time (GET ")
    assert TOKEN not in error_text(caught.value)


def test_a_url_without_scheme_fails_without_showing_the_token(monkeypatch):
    monkeypatch.setenv("VELLOQUIN_CLOUD_API_URL", "")
    with pytest.raises(requests.RequestException) as caught:
        VelloquinCloudAPI(org=ORG, token=TOKEN).get_artifacts(artifact_id="1")
    assert "Velloquin Cloud service" in str(caught.value)
    assert TOKEN not in error_text(caught.value)


# ---------------------------------------------------------------------------
# Download

ARCHIVE_A = {"manifest.json": b'{"a": 1}', "compiled/m.sql": b"select 1"}
ARCHIVE_B = {"manifest.json": b'{"b": 2}', "run_results.json": b"{}"}


@pytest.mark.parametrize("artifact_id, expected, sends_org", [
    ("7", ARCHIVE_A, False),
    (None, ARCHIVE_B, True),
    ("", ARCHIVE_B, True),
])
def test_download_by_id_or_latest_unpacks_beside_what_is_there(service, tmp_path, artifact_id, expected, sends_org):
    service.add_archive("7", zip_bytes(ARCHIVE_A), org=ORG)
    service.add_archive("8", zip_bytes(ARCHIVE_B), org=ORG)   # the latest
    target = tmp_path / "artifacts" / "root" / "target"
    target.mkdir(parents=True)
    (target / "keep.txt").write_text("mine")
    (target / "manifest.json").write_text("old")

    returned = artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(target), artifact_id=artifact_id)
    assert returned == str(target)
    assert ("org_id" in service.requests[-1].query_dict) is sends_org
    on_disk = files_under(target)
    assert on_disk.pop("keep.txt") == b"mine"
    assert on_disk.pop("artifacts.zip") == zip_bytes(expected)
    assert on_disk == expected


def test_download_without_unzip_writes_only_the_archive(service, tmp_path):
    service.add_archive("8", zip_bytes(ARCHIVE_B), org=ORG)
    target = tmp_path / "new" / "dir"
    assert artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(target), unzip=False) == str(target)
    assert files_under(target) == {"artifacts.zip": zip_bytes(ARCHIVE_B)}


@pytest.mark.parametrize("route, status, artifact_id", [
    ("download", 404, "nope"),
    ("latest", 500, None),
    ("latest", 302, None),
])
def test_refused_download_names_the_status_and_writes_nothing(service, tmp_path, route, status, artifact_id):
    if status != 404:
        # A service that echoes the request: the token still does not reach the error.
        service.reply(route, status, f"failed for token {TOKEN}")
    target = tmp_path / "target"
    with pytest.raises(Exception) as caught:
        artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(target), artifact_id=artifact_id)
    assert type(caught.value) is Exception
    message = str(caught.value)
    assert message.startswith("Error downloading artifacts: ")
    assert message.endswith(f"(HTTP status {status})")
    assert TOKEN not in error_text(caught.value)
    assert not target.exists()


def symlink_archive():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        link = zipfile.ZipInfo("manifest.json")
        link.external_attr = 0o120777 << 16
        archive.writestr(link, "/etc/passwd")
    return buffer.getvalue()


def damaged_archive():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("manifest.json", b"0123456789")
    data = buffer.getvalue()
    return data.replace(b"0123456789", b"0123456780", 1)


HOSTILE = {
    "absolute path": (zip_bytes({"/tmp/evil.txt": b"x"}), "has an absolute path"),
    "drive path": (zip_bytes({"C:evil.txt": b"x"}), "has an absolute path"),
    "parent": (zip_bytes({"ok.txt": b"x", "../evil.txt": b"x"}), "climbs out of the target directory"),
    "inner parent": (zip_bytes({"a/../../evil.txt": b"x"}), "climbs out of the target directory"),
    "backslash parent": (zip_bytes({"..\\evil.txt": b"x"}), "climbs out of the target directory"),
    "link": (symlink_archive(), "is a link"),
    "archive name": (zip_bytes({"manifest.json": b"{}", "artifacts.zip": b"x"}), "would replace the downloaded archive"),
    "dotted archive name": (zip_bytes({"./artifacts.zip": b"x"}), "would replace the downloaded archive"),
    "not a zip": (b"<html>maintenance</html>", "it is not a zip archive"),
    "damaged": (damaged_archive(), "is damaged"),
    # Built when the case runs: 64 KiB that unpack to 64 MiB.
    "zip bomb": (lambda: deflated_zip({"manifest.json": bytes(64 << 20)}),
                 "more than 100 times the archive's own"),
    "many members": (lambda: zip_bytes({f"compiled/m{i}.sql": b"" for i in range(100_000)}),
                     "it holds 100000 members, more than the limit of 50000"),
}


def deflated_zip(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in members.items():
            archive.writestr(name, content)
    return buffer.getvalue()


@pytest.fixture
def own_tempdir(tmp_path, monkeypatch):
    """The temporary directory of this process, to see what is left there."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_archive_is_refused_before_anything_is_written(service, tmp_path, own_tempdir, case):
    content, reason = HOSTILE[case]
    content = content() if callable(content) else content
    service.add_archive("1", content, org=ORG)
    workdir = tmp_path / "work"
    workdir.mkdir()
    target = workdir / "artifacts" / "root" / "target"
    with pytest.raises(Exception) as caught:
        artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(target))
    assert str(caught.value).startswith("Refusing the downloaded artifact archive: ")
    assert reason in str(caught.value)
    assert sorted(tmp_path.rglob("*")) == [own_tempdir, workdir]


def test_download_is_streamed_to_disk_and_bounded(service, tmp_path, own_tempdir, monkeypatch):
    """The archive goes to disk piece by piece: its body is never read whole
    into memory."""
    members = {"manifest.json": os.urandom(3 << 20), "catalog.json": b"{}"}
    archive = zip_bytes(members)  # once: a zip holds the time it was made
    service.add_archive("1", archive, org=ORG)

    def whole_body(response):
        raise AssertionError("the whole body was read into memory")

    monkeypatch.setattr(requests.models.Response, "content", property(whole_body))
    target = tmp_path / "target"
    artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(target))
    on_disk = files_under(target)
    assert on_disk.pop("artifacts.zip") == archive and on_disk == members
    assert list(own_tempdir.iterdir()) == []

    monkeypatch.setattr(artifacts, "MAX_DOWNLOAD_BYTES", 1 << 20)
    with pytest.raises(Exception, match="it is larger than the limit of 1048576 bytes"):
        artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(tmp_path / "second"))
    assert not (tmp_path / "second").exists() and list(own_tempdir.iterdir()) == []


@pytest.fixture
def elsewhere():
    """Another host: a second service, reached at another port."""
    from fakes.cloud_service import CloudService

    with CloudService(tokens={"signed-for-storage": ORG}) as other:
        other.add_archive("blob", zip_bytes(ARCHIVE_A), org=ORG)
        yield other


def test_download_follows_redirects_but_takes_the_token_to_no_other_host(service, elsewhere, tmp_path):
    from urllib.parse import quote

    service.add_archive("7", zip_bytes(ARCHIVE_B), org=ORG)
    token_query = f"token={quote(TOKEN, safe='')}"
    # On the service itself, the token goes along.
    service.reply("latest", 302, headers={"Location": f"/ci/job/artifacts/7?{token_query}"}, times=1)
    artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(tmp_path / "a"))
    assert (tmp_path / "a" / "run_results.json").read_bytes() == ARCHIVE_B["run_results.json"]

    # To another host, only an address without the token is followed.
    storage = f"{elsewhere.url}/ci/job/artifacts/blob?token=signed-for-storage"
    service.reply("latest", 307, headers={"Location": storage}, times=1)
    artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(tmp_path / "b"))
    assert (tmp_path / "b" / "compiled" / "m.sql").read_bytes() == ARCHIVE_A["compiled/m.sql"]
    assert len(elsewhere.requests) == 1

    service.reply("latest", 302, headers={"Location": f"{elsewhere.url}/ci/job/artifacts/blob?{token_query}"})
    with pytest.raises(Exception) as caught:
        artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(tmp_path / "c"))
    assert str(caught.value).startswith("The Velloquin Cloud service redirected the download to another host")
    assert TOKEN not in error_text(caught.value) and "token=***" in str(caught.value)
    assert len(elsewhere.requests) == 1 and not (tmp_path / "c").exists()


def test_archive_beyond_the_size_limit_is_refused(service, tmp_path, monkeypatch):
    monkeypatch.setattr(artifacts, "MAX_ARCHIVE_BYTES", 10)
    service.add_archive("1", zip_bytes({"a": b"12345", "b": b"123456"}), org=ORG)
    with pytest.raises(Exception, match="unpack to 11 bytes, more than the limit of 10"):
        artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(tmp_path / "t"))
    assert not (tmp_path / "t").exists()
    monkeypatch.setattr(artifacts, "MAX_ARCHIVE_BYTES", 11)
    artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(tmp_path / "t"))
    assert (tmp_path / "t" / "b").read_bytes() == b"123456"


def test_no_member_is_written_through_a_link_already_in_the_target(service, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = tmp_path / "target"
    target.mkdir()
    (target / "compiled").symlink_to(outside)
    service.add_archive("1", zip_bytes({"compiled/m.sql": b"select 1"}), org=ORG)
    with pytest.raises(Exception, match="would be written outside the target directory"):
        artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(target))
    assert list(outside.iterdir()) == [] and sorted(p.name for p in target.iterdir()) == ["compiled"]


# ---------------------------------------------------------------------------
# Upload

class FakeProject:
    """What save_artifacts uses of a DBTProject: its target directory and the
    docs generation, which succeeds unless told otherwise."""

    def __init__(self, target_path, docs_fail=False):
        self.target_path = str(target_path)
        self.docs_fail = docs_fail
        self.calls = []

    def dbt_docs_generate(self, compile=False):
        self.calls.append(compile)
        if self.docs_fail:
            return "12:00:00  Encountered an error", "Compilation Error in model m", False
        return "12:00:00  Catalog written", "", True


def fill_target(target):
    (target / "compiled" / "jaffle").mkdir(parents=True)
    (target / "compiled" / "jaffle" / "m.sql").write_text("select 1")
    (target / "manifest.json").write_text('{"nodes": {}}')
    (target / "catalog.json").write_text("{}")


def test_save_packs_the_whole_target_and_uploads_it(service, tmp_path, monkeypatch, records):
    workdir = tmp_path / "work"
    target = workdir / "velloquin-target"
    target.mkdir(parents=True)
    fill_target(target)
    monkeypatch.chdir(workdir)
    project = FakeProject(target)

    reply = artifacts.save_artifacts(org=ORG, ref="refs/heads/main", token=TOKEN, dbt_project=project)
    assert reply == {"artifact_id": "1", "org_id": ORG, "ref": "refs/heads/main"}
    assert project.calls == [True]
    assert records == [("INFO", "[artifacts] zipping artifacts..."), ("INFO", "[artifacts] saving artifacts...")]
    upload = service.uploads[0]
    assert upload.form == [("org_id", ORG), ("ref", "refs/heads/main"), ("token", TOKEN)]
    received = upload.archive()
    members = {i.filename: received.read(i) for i in received.infolist() if not i.is_dir()}
    assert members == files_under(target)
    # The archive is left in the working directory; a second run replaces it.
    assert (workdir / "artifacts.zip").read_bytes() == upload.files["artifacts_zip_file"][1]
    (target / "run_results.json").write_text("{}")
    artifacts.save_artifacts(org=ORG, ref="r", token=TOKEN, dbt_project=project)
    assert (workdir / "artifacts.zip").read_bytes() == service.uploads[1].files["artifacts_zip_file"][1]
    assert "run_results.json" in zipfile.ZipFile(workdir / "artifacts.zip").namelist()
    assert sorted(p.name for p in workdir.iterdir()) == ["artifacts.zip", "velloquin-target"]

    # What one run uploads, another downloads whole.
    fetched = tmp_path / "fetched"
    artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(fetched))
    unpacked = files_under(fetched)
    unpacked.pop("artifacts.zip")
    assert unpacked == files_under(target)


def test_save_of_the_working_directory_does_not_pack_its_own_archive(service, tmp_path, monkeypatch):
    fill_target(tmp_path)
    before = files_under(tmp_path)
    monkeypatch.chdir(tmp_path)
    artifacts.save_artifacts(org=ORG, ref="r", token=TOKEN, dbt_project=FakeProject(tmp_path))
    received = service.uploads[0].archive()
    assert {i.filename for i in received.infolist() if not i.is_dir()} == set(before)


@pytest.mark.parametrize("status", [500, 401, 302])
def test_save_answered_outside_2xx_fails_naming_the_status(service, tmp_path, monkeypatch, status):
    service.reply("upload", status, {"error": f"token {TOKEN} rejected"})
    fill_target(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as caught:
        artifacts.save_artifacts(org=ORG, ref="r", token=TOKEN, dbt_project=FakeProject(tmp_path))
    message = str(caught.value)
    assert message.startswith("Error uploading artifacts: ") and message.endswith(f"(HTTP status {status})")
    assert "rejected" in message and TOKEN not in error_text(caught.value)


def test_save_without_a_target_directory_uploads_nothing(service, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        artifacts.save_artifacts(org=ORG, ref="r", token=TOKEN, dbt_project=FakeProject(tmp_path / "missing"))
    assert service.requests == []


def test_save_after_failed_docs_generation_logs_it_and_uploads_nothing(service, tmp_path, monkeypatch, records):
    fill_target(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception, match="^dbt docs generate failed$"):
        artifacts.save_artifacts(org=ORG, ref="r", token=TOKEN, dbt_project=FakeProject(tmp_path, docs_fail=True))
    assert records == [("ERROR", "❌ dbt docs generate failed"), ("INFO", "12:00:00  Encountered an error"),
                       ("ERROR", "Compilation Error in model m")]
    assert service.requests == [] and not (tmp_path / "artifacts.zip").exists()


@pytest.mark.parametrize("body, content_type, shown", [
    (b"<html>Bad gateway</html>", "text/html", "(HTTP status 200, text/html): '<html>Bad gateway</html>'"),
    (b"", "application/json", "(HTTP status 200, application/json): ''"),
])
def test_save_answered_with_no_json_says_so(service, tmp_path, monkeypatch, body, content_type, shown):
    service.reply("upload", 200, body, content_type=content_type)
    fill_target(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as caught:
        artifacts.save_artifacts(org=ORG, ref="r", token=TOKEN, dbt_project=FakeProject(tmp_path))
    assert str(caught.value) == ("The Velloquin Cloud service answered the upload with a reply that is not JSON "
                                 + shown)


@pytest.mark.parametrize("status", [307, 308])
def test_requests_with_the_token_in_their_body_follow_no_redirect(service, elsewhere, tmp_path, monkeypatch, status):
    """A 307/308 makes a client send the same body again to the new address:
    the token in the form or JSON body would reach whatever host the reply names."""
    service.reply("upload", status, headers={"Location": f"{elsewhere.url}/ci/job/artifacts"})
    service.reply("workflow_run", status, headers={"Location": f"{elsewhere.url}/workflow/run"})
    fill_target(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as caught:
        artifacts.save_artifacts(org=ORG, ref="r", token=TOKEN, dbt_project=FakeProject(tmp_path))
    assert str(caught.value).endswith(f"(HTTP status {status})")
    assert workflows.create_ci_workflow_run(org=ORG, token=TOKEN) is False
    assert elsewhere.requests == []


# ---------------------------------------------------------------------------
# A slow service: a transfer is given up when it makes no progress, never
# because it takes long. Every byte that moves is progress; the wait for the
# reply to a request that has gone out is the read limit's, not the stall
# limit's.

@pytest.fixture
def stall_limit(monkeypatch):
    """Sets the stall limit, in seconds (not raising: a client without it is
    seen to wait for whatever the service does)."""
    def set_limit(seconds):
        monkeypatch.setattr(api, "STALL_TIMEOUT", float(seconds), raising=False)
    return set_limit


def download_latest(client, tmp_path):
    target = tmp_path / "target"
    artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(target))
    return files_under(target)


def upload_of(size):
    """An upload of `size` random bytes; returns them with the reply's JSON."""
    def upload(client, tmp_path):
        path = tmp_path / "big.zip"
        path.write_bytes(os.urandom(size))
        with open(path, "rb") as f:
            reply = client.upload_artifacts(ref="r", file_buffer=f)
        assert reply.status_code == 200
        return path.read_bytes(), reply.json()
    return upload


def an_archive(size):
    return zip_bytes({"manifest.json": os.urandom(size)})


# Each misbehaviour ends by itself (the service goes on or closes within some
# 20 s), so that a client that never gives up ends these cases with a reply
# instead of hanging.
LATEST = "GET {url}/ci/job/artifacts/latest?token=***&org_id=org%26id%3D1%2F2"
STALLS = {
    "download, the body stops": (
        lambda s, limits: s.reply("latest", 200, an_archive(100 << 10), stall_after=40 << 10, stall_for=20),
        download_latest, LATEST, r"the archive stopped arriving after 40960 bytes"),
    "download, the body drips, then stops": (
        lambda s, limits: s.reply("latest", 200, an_archive(1 << 10), drip=(1, 0.002), stall_after=300, stall_for=20),
        download_latest, LATEST, r"the archive stopped arriving after 300 bytes"),
    # The connection's time limit shorter than the stall limit, as it is
    # outside tests: a stalled body is given up by the stall limit all the same.
    "upload, the service stops reading": (
        lambda s, limits: (setattr(s, "read_stall", (1 << 20, 20)), limits.setattr(api, "REQUEST_TIMEOUT", (0.2, 30))),
        upload_of(24 << 20), "POST {url}/ci/job/artifacts", r"the upload stopped going out after \d+ of \d+ bytes"),
    "upload, the reply stops": (
        lambda s, limits: s.reply("upload", 200, '{"artifact_id": "1"}', stall_after=5, stall_for=20),
        upload_through, "POST {url}/ci/job/artifacts", r"the reply \(HTTP status 200\) stopped arriving after 5 bytes"),
    "workflow run, the reply stops": (
        lambda s, limits: s.reply("workflow_run", 201, '{"workflow_run_id": 1}', stall_after=5, stall_for=20),
        OPERATIONS["workflow run"], "POST {url}/workflow/run",
        r"the reply \(HTTP status 201\) stopped arriving after 5 bytes"),
}


@pytest.mark.parametrize("case", STALLS)
def test_a_transfer_without_progress_is_given_up_naming_it(service, tmp_path, monkeypatch, stall_limit, case):
    misbehave, operation, target, what = STALLS[case]
    stall_limit(1)
    misbehave(service, monkeypatch)
    with pytest.raises(requests.Timeout) as caught:
        operation(VelloquinCloudAPI(org=ORG, token=TOKEN), tmp_path)
    message = str(caught.value)
    prefix = "The Velloquin Cloud service made no progress for 1 s (" + target.format(url=service.url) + "): "
    assert message.startswith(prefix) and re.fullmatch(what, message[len(prefix):]), message
    assert TOKEN not in error_text(caught.value)
    assert not (tmp_path / "target").exists()


# Slow but moving, or answered after the stall limit: each case takes some
# seconds, several times the stall limit in all, while no byte waits for more
# than a few hundredths of a second (the stall limit is 40 times that), so
# that a busy machine does not make a case fail.
ARCHIVE_1M = an_archive(1 << 20)
ARCHIVE_4K = an_archive(4 << 10)
MOVING = {
    "download, in pieces": (
        lambda s, limits: s.reply("latest", 200, ARCHIVE_1M, drip=(16 << 10, 0.05)), download_latest,
        {"artifacts.zip": ARCHIVE_1M, "manifest.json": zipfile.ZipFile(io.BytesIO(ARCHIVE_1M)).read("manifest.json")}),
    "download, 900 B/s": (
        lambda s, limits: s.reply("latest", 200, ARCHIVE_4K, drip=(9, 0.01)), download_latest,
        {"artifacts.zip": ARCHIVE_4K, "manifest.json": zipfile.ZipFile(io.BytesIO(ARCHIVE_4K)).read("manifest.json")}),
    "download, 1.6 KB/s": (
        lambda s, limits: s.reply("latest", 200, ARCHIVE_4K, drip=(16, 0.01)), download_latest,
        {"artifacts.zip": ARCHIVE_4K, "manifest.json": zipfile.ZipFile(io.BytesIO(ARCHIVE_4K)).read("manifest.json")}),
    "download, the headers drip": (
        lambda s, limits: s.reply("latest", 200, ARCHIVE_4K, drip=(1, 0.03), drip_from="headers"), download_latest,
        {"artifacts.zip": ARCHIVE_4K, "manifest.json": zipfile.ZipFile(io.BytesIO(ARCHIVE_4K)).read("manifest.json")}),
    # More than the socket buffers hold: read by the service as it goes out,
    # and for seconds after the client has handed over its last byte.
    "upload, read slowly": (
        lambda s, limits: setattr(s, "read_pace", (32 << 10, 0.04)), upload_of(3 << 20), None),
    # A pause longer than the connection's time limit, shorter than the stall
    # limit, once the socket buffers are full.
    "upload, the service pauses": (
        lambda s, limits: (setattr(s, "read_stall", (2 << 20, 0.3)), limits.setattr(api, "REQUEST_TIMEOUT", (0.1, 30))),
        upload_of(8 << 20), None),
}
# The reply comes 2.5 times the stall limit after the request, well within
# the read limit.
LATE = {
    "download": (lambda s, delay: s.reply("latest", 200, ARCHIVE_4K, delay=delay),
                 lambda client, tmp_path: download_latest(client, tmp_path)["artifacts.zip"], ARCHIVE_4K),
    "upload": (lambda s, delay: s.reply("upload", 200, {"artifact_id": "late"}, delay=delay),
               lambda client, tmp_path: upload_through(client, tmp_path).json(), {"artifact_id": "late"}),
    "workflow run": (lambda s, delay: s.reply("workflow_run", 201, {"workflow_run_id": 7}, delay=delay),
                     lambda client, tmp_path: workflows.create_ci_workflow_run(org=ORG, token=TOKEN), True),
}


@pytest.mark.parametrize("case", MOVING)
def test_a_transfer_that_keeps_moving_is_not_cut_off(service, tmp_path, monkeypatch, stall_limit, case):
    misbehave, operation, expected = MOVING[case]
    stall_limit(2)
    misbehave(service, monkeypatch)
    result = operation(VelloquinCloudAPI(org=ORG, token=TOKEN), tmp_path)
    if expected is None:   # an upload: the service got every byte
        sent, reply = result
        assert service.uploads[-1].files["artifacts_zip_file"][1] == sent
        assert reply == {"artifact_id": "1", "org_id": ORG, "ref": "r"}
    else:
        assert result == expected


@pytest.mark.parametrize("case", LATE)
def test_a_reply_later_than_the_stall_limit_is_waited_for(service, tmp_path, stall_limit, case):
    misbehave, operation, expected = LATE[case]
    stall_limit(1)
    misbehave(service, 2.5)
    assert operation(VelloquinCloudAPI(org=ORG, token=TOKEN), tmp_path) == expected
    assert api.REQUEST_TIMEOUT[1] > 2.5 and api.WORKFLOW_RUN_TIMEOUT[1] > 2.5


# A reply that trickles in, as a broken proxy sends it, is given up too: its
# headers have the read limit for the whole wait (with the connection's limit
# for a request without a body), however they drip; a body is given up at a
# piece that ends a stall limit in which fewer than MIN_TRANSFER_RATE bytes a
# second moved. Each trickle ends by itself within some 30 s, so that a client
# that waits for it ends these cases with a reply.
REPLY_LIMITS = {"REQUEST_TIMEOUT": (2, 1), "WORKFLOW_RUN_TIMEOUT": (2, 1), "STALL_TIMEOUT": 1.0,
                "MIN_TRANSFER_RATE": 64}
LATE_HEADERS = "The Velloquin Cloud service did not answer in time ({target}): the reply's headers had not all come "
TOO_SLOW = ("The Velloquin Cloud service moved <n> bytes in 1 s, fewer than the 64 a transfer must move ({target}): "
            "{what} was arriving too slowly after <n> bytes")
A_PAGE = '{"artifact_id": "1", "padding": "' + "x" * 300 + '"}'
UPLOAD = "POST {url}/ci/job/artifacts"
TRICKLES = {
    "download, the headers": (
        lambda s: s.reply("latest", 200, ARCHIVE_4K, drip=(1, 0.2), drip_from="headers"), download_latest,
        LATE_HEADERS.format(target=LATEST) + "3 s after the request began"),
    "upload, the reply's headers": (
        lambda s: s.reply("upload", 200, A_PAGE, drip=(1, 0.2), drip_from="headers"), upload_through,
        LATE_HEADERS.format(target=UPLOAD) + "1 s after the upload had gone out"),
    "workflow run, the reply's headers": (
        lambda s: s.reply("workflow_run", 201, A_PAGE, drip=(1, 0.2), drip_from="headers"),
        OPERATIONS["workflow run"],
        LATE_HEADERS.format(target="POST {url}/workflow/run") + "3 s after the request began"),
    "download, the body": (
        lambda s: s.reply("latest", 200, an_archive(256), drip=(1, 0.05)), download_latest,
        TOO_SLOW.format(target=LATEST, what="the archive")),
    "upload, the reply's body": (
        lambda s: s.reply("upload", 200, A_PAGE, drip=(1, 0.05)), upload_through,
        TOO_SLOW.format(target=UPLOAD, what="the reply (HTTP status 200)")),
}


@pytest.mark.parametrize("case", TRICKLES)
def test_a_reply_that_trickles_in_is_given_up_naming_it(service, tmp_path, monkeypatch, case):
    misbehave, operation, expected = TRICKLES[case]
    for name, value in REPLY_LIMITS.items():
        monkeypatch.setattr(api, name, value, raising=False)
    misbehave(service)
    with pytest.raises(requests.Timeout) as caught:
        operation(VelloquinCloudAPI(org=ORG, token=TOKEN), tmp_path)
    # <n>: a count of bytes, which depends on the pace of the machine.
    pattern = re.escape(expected.replace("{url}", service.url)).replace("<n>", r"\d+")
    assert re.fullmatch(pattern, str(caught.value)), str(caught.value)
    assert TOKEN not in error_text(caught.value)
    assert not (tmp_path / "target").exists()


# ---------------------------------------------------------------------------
# Huge replies are quoted capped

def failed_download(tmp_path, records):
    with pytest.raises(Exception) as caught:
        artifacts.get_artifacts(token=TOKEN, org=ORG, target_filepath=str(tmp_path / "target"))
    return str(caught.value)


def failed_upload(tmp_path, records):
    fill_target(tmp_path)
    os.chdir(tmp_path)
    with pytest.raises(Exception) as caught:
        artifacts.save_artifacts(org=ORG, ref="r", token=TOKEN, dbt_project=FakeProject(tmp_path))
    return str(caught.value)


def refused_workflow_run(tmp_path, records):
    assert workflows.create_ci_workflow_run(org=ORG, token=TOKEN) is False
    [(level, message)] = records
    return message


QUOTED = {
    "download": ("latest", failed_download, "Error downloading artifacts: "),
    "upload": ("upload", failed_upload, "Error uploading artifacts: "),
    "workflow run": ("workflow_run", refused_workflow_run,
                     "The Velloquin Cloud service did not create the CI_JOB workflow run: "),
}


@pytest.mark.parametrize("token_at", ["start", "the cut"])
@pytest.mark.parametrize("case", QUOTED)
def test_a_huge_error_reply_is_quoted_capped_saying_how_much_was_left_out(service, tmp_path, monkeypatch, records,
                                                                         case, token_at):
    """A 5 MB error page: its first 2000 characters are quoted, then how many
    bytes were left out; the token is hidden, also where the cut would halve it."""
    monkeypatch.chdir(tmp_path)
    route, operation, prefix = QUOTED[case]
    filler = "bad gateway " * 450_000
    if token_at == "start":
        body = TOKEN + " " + filler
        shown = "*** " + filler[:1996]
        covered = len(TOKEN.encode()) + 1 + 1996
    else:
        body = "x" * 1999 + TOKEN + filler
        shown = "x" * 1999 + "*"
        # Counted in the reply as shown: the mask's two other stars are left out.
        covered = 1999 + len(TOKEN.encode()) - 2
    service.reply(route, 502, body, content_type="text/html; charset=utf-8")
    message = operation(tmp_path, records)
    left_out = len(body.encode()) - covered
    assert message == prefix + shown + f"... [{left_out} more bytes left out] (HTTP status 502)"
    assert TOKEN[:4] not in message


@pytest.mark.parametrize("case", QUOTED)
def test_an_error_reply_of_an_odd_length_is_quoted_all_the_same(service, tmp_path, monkeypatch, records, case):
    """A length that is no number of bytes ("²" is a digit to str.isdigit, not
    to int) only leaves the size of the rest unknown."""
    monkeypatch.chdir(tmp_path)
    route, operation, prefix = QUOTED[case]
    body = "bad gateway " * 2000
    service.reply(route, 502, body, headers={"Content-Length": "\u00b2", "Connection": "close"})
    message = operation(tmp_path, records)
    assert message.startswith(prefix + body[:2000] + "... ["), message[-300:]
    assert message.endswith("left out] (HTTP status 502)"), message[-300:]


# An error reply is only quoted: it is read for the stall limit at most, and
# what has come by then is quoted, naming the request.
ERROR_PAGE = "<html>" + "bad gateway " * 250 + "</html>"
SLOW_ERRORS = {
    # The token is cut where the body stops: what came of it is hidden too.
    "stops after 100 bytes": ("x" * 90 + TOKEN + ERROR_PAGE, dict(stall_after=100, stall_for=10), "x" * 90 + "***"),
    "drips at 200 B/s": (TOKEN + " " + ERROR_PAGE, dict(drip=(10, 0.05)), None),
}
REQUESTS = {"download": LATEST, "upload": "POST {url}/ci/job/artifacts", "workflow run": "POST {url}/workflow/run"}


@pytest.mark.parametrize("how", SLOW_ERRORS)
@pytest.mark.parametrize("case", QUOTED)
def test_an_error_reply_that_comes_slowly_is_quoted_as_far_as_it_came(service, tmp_path, monkeypatch, records,
                                                                      stall_limit, case, how):
    monkeypatch.chdir(tmp_path)
    stall_limit(1)
    route, operation, prefix = QUOTED[case]
    body, misbehaviour, shown = SLOW_ERRORS[how]
    service.reply(route, 502, body, content_type="text/html; charset=utf-8", **misbehaviour)
    message = operation(tmp_path, records)
    ending = (f"... [the rest did not arrive within 1 s ({REQUESTS[case].format(url=service.url)})]"
              " (HTTP status 502)")
    assert message.startswith(prefix) and message.endswith(ending), message
    quoted = message[len(prefix):-len(ending)]
    if shown is not None:
        assert quoted == shown
    else:   # as much as came in the second
        assert ("*** " + ERROR_PAGE).startswith(quoted)
    assert TOKEN[:4] not in message
