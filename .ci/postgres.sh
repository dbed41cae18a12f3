#!/usr/bin/env bash
# Start a throwaway PostgreSQL cluster on 127.0.0.1 for the tests (installing
# Debian's server first when it is missing) and print the environment the
# tests read. Usage: eval "$(bash .ci/postgres.sh)"
set -euo pipefail
PORT=${VELLOQUIN_TEST_PG_PORT:-55432}
DATA=${VELLOQUIN_TEST_PG_DATA:-/tmp/velloquin-pg-$PORT}
if ! ls /usr/lib/postgresql/*/bin/pg_ctl >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q postgresql >/dev/null
fi
BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
as_postgres() { su postgres -s /bin/sh -c "$1"; }
if ! as_postgres "$BIN/pg_ctl -D $DATA status" >/dev/null 2>&1; then
  rm -rf "$DATA"
  mkdir -p "$DATA"
  chown postgres "$DATA"
  as_postgres "$BIN/initdb -D $DATA -A trust -U postgres" >/dev/null
  as_postgres "$BIN/pg_ctl -D $DATA -o '-p $PORT -k /tmp -c listen_addresses=127.0.0.1 -c max_connections=200' -l $DATA/server.log -w start" >/dev/null
fi
for i in $(seq 1 30); do
  if psql -h 127.0.0.1 -p "$PORT" -U postgres -c 'select 1' >/dev/null 2>&1; then break; fi
  sleep 1
done
psql -h 127.0.0.1 -p "$PORT" -U postgres -tc "select 1 from pg_database where datname='velloquin_test'" | grep -q 1 \
  || psql -h 127.0.0.1 -p "$PORT" -U postgres -c "create database velloquin_test" >/dev/null
echo "export VELLOQUIN_TEST_PG_HOST=127.0.0.1"
echo "export VELLOQUIN_TEST_PG_PORT=$PORT"
echo "export VELLOQUIN_TEST_PG_USER=postgres"
echo "export VELLOQUIN_TEST_PG_PASSWORD=postgres"
echo "export VELLOQUIN_TEST_PG_DBNAME=velloquin_test"
