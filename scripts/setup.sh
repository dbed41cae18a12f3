#!/usr/bin/env bash
# Set up .venv on CPython 3.12 with velloquin built and installed.
#   scripts/setup.sh          the tool and DuckDB's dbt adapter
#   scripts/setup.sh --test   also what the tests need (dbt-postgres, pytest)
# PYTHON=/path/to/python3.12 picks the interpreter explicitly.
set -euo pipefail
cd "$(dirname "$0")/.."

extras=""
[ "${1:-}" = "--test" ] && extras="[test]"

is_py312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }

find_python() {
  local candidates=()
  [ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
  candidates+=(python3.12)
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/3.12*/bin/python3.12)
  fi
  candidates+=(/usr/local/bin/python3.12 /usr/bin/python3.12 python3)
  for c in "${candidates[@]}"; do
    # A pyenv shim can exist and still fail: run it before trusting it.
    if is_py312 "$c"; then command -v "$c" || echo "$c"; return 0; fi
  done
  echo "CPython 3.12 not found; set PYTHON=/path/to/python3.12" >&2
  return 1
}

if [ ! -x .venv/bin/python ] || ! is_py312 .venv/bin/python; then
  py=$(find_python)
  rm -rf .venv
  "$py" -m venv .venv
fi
export PIP_DISABLE_PIP_VERSION_CHECK=1
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q ".${extras}"
