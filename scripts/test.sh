#!/usr/bin/env bash
# Set everything up (the tool, test dependencies, a throwaway PostgreSQL server)
# and run the whole test suite. Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh --test
eval "$(bash .ci/postgres.sh)"
export DO_NOT_TRACK=1 DBT_SEND_ANONYMOUS_USAGE_STATS=false
# Run from a neutral directory so that the installed package, not the source
# tree, is what the tests import.
cd "$root/tests"
exec "$root/.venv/bin/python" -m pytest -p no:cacheprovider -n "${VELLOQUIN_TEST_WORKERS:-4}" "$@" "$root/tests"
