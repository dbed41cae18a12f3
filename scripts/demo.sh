#!/usr/bin/env bash
# Set everything up, then run velloquin on a copy of the bundled example project
# with DuckDB: parse it, compile a model, and answer a question about it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export DO_NOT_TRACK=1 DBT_SEND_ANONYMOUS_USAGE_STATS=false
work=$(mktemp -d)
cp -r "$root/examples/jaffle_shop" "$work/"
project="$work/jaffle_shop"
vq() {
  echo "\$ python -m velloquin $*" >&2
  (cd "$work" && "$root/.venv/bin/python" -m velloquin "$@")
}
opts=(--project-dir "$project" --target-dir "$project/target" --dialect duckdb --version 1.9)
vq --version
vq parse "${opts[@]}"
vq compile model.jaffle_shop.customers "${opts[@]}"
vq get dialect "${opts[@]}"
# Build the example, then ask the warehouse about its models.
vq dbt seed "${opts[@]}"
vq dbt run "${opts[@]}"
vq preview model.jaffle_shop.customers --limit 3 "${opts[@]}"
vq validate model.jaffle_shop.orders "${opts[@]}"
vq describe model.jaffle_shop.orders --no-update "${opts[@]}"
