#!/usr/bin/env bash
# Set everything up, then run velloquin on a copy of the bundled example project
# with DuckDB: parse it, compile a model, answer a question about it, build it
# and print where the columns of a model come from.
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
vq dbt seed "${opts[@]}"
vq dbt run "${opts[@]}"
vq docs-generate "${opts[@]}"
vq lineage model.jaffle_shop.customers "${opts[@]}"
# Ask the warehouse about the built models.
vq preview model.jaffle_shop.customers --limit 3 "${opts[@]}"
vq validate model.jaffle_shop.orders "${opts[@]}"
vq describe model.jaffle_shop.orders --no-update "${opts[@]}"
