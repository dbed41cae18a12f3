import os

import pytest

from support import QUIET_DBT_ENV, clear_dbt_env

# In-process dbt runs of the tests must not wait on the network either.
for _k, _v in QUIET_DBT_ENV.items():
    os.environ.setdefault(_k, _v)


@pytest.fixture
def clean_dbt_env(monkeypatch):
    """No DBT_PROFILES_DIR or DBT_TARGET_PATH from the environment the tests run in."""
    clear_dbt_env(monkeypatch)
