import os

from support import QUIET_DBT_ENV

# In-process dbt runs of the tests must not wait on the network either.
for _k, _v in QUIET_DBT_ENV.items():
    os.environ.setdefault(_k, _v)
