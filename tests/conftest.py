import os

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
