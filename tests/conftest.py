import os
import subprocess

import pytest

from fakes.cloud_service import CloudService
from support import QUIET_DBT_ENV, clear_dbt_env

# In-process dbt runs of the tests must not wait on the network either.
for _k, _v in QUIET_DBT_ENV.items():
    os.environ.setdefault(_k, _v)


@pytest.fixture
def clean_dbt_env(monkeypatch):
    """No DBT_PROFILES_DIR or DBT_TARGET_PATH from the environment the tests run in."""
    clear_dbt_env(monkeypatch)


@pytest.fixture
def cloud_service(monkeypatch):
    """The fake cloud service on 127.0.0.1, with VELLOQUIN_CLOUD_API_URL
    pointing at it. Its one token, "test-token", belongs to "test-org"."""
    with CloudService() as service:
        monkeypatch.setenv("VELLOQUIN_CLOUD_API_URL", service.url)
        yield service


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 64 KiB (16 pages) at tmp_path/disk, for as long as the
    test runs; the test is skipped where none can be mounted."""
    disk = tmp_path / "disk"
    disk.mkdir()
    try:
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs", str(disk)],
                              capture_output=True, text=True)
        why = proc.stderr.strip() if proc.returncode != 0 else None
    except OSError as e:
        why = str(e)
    if why is not None:
        pytest.skip(f"cannot mount a small file system here: {why}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", str(disk)], check=True)
