#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite against a
# throwaway MariaDB started here and stopped at the end.
#   BUILD_TYPE=Debug|Release|Asan (default Debug)   BUILD_DIR=... (default build/<type>)   JOBS=... (default nproc)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/deps.sh

type=${BUILD_TYPE:-Debug}
build=${BUILD_DIR:-$root/build/$(echo "$type" | tr '[:upper:]' '[:lower:]')}
jobs=${JOBS:-$(nproc)}

# The suite runs with the note-write check (src/db/note_write_check.hpp), and
# with the connection's files as one unity group whatever the build type, as
# Release builds them (scripts/connection_apart.sh checks them apart).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DPAGELARK_WERROR=ON \
  -DPAGELARK_CHECK_NOTE_WRITES=ON -DPAGELARK_UNITY_CONNECTION=ON >/dev/null
ninja -C "$build" -j "$jobs"

dbdir=$(mktemp -d /tmp/pagelark-testdb.XXXXXX)
cleanup() {
  bash "$root/scripts/mariadb.sh" stop "$dbdir" || true
  rm -rf "$dbdir"
}
trap cleanup EXIT
# A port free a moment ago may be taken before MariaDB binds it (many servers
# start on this machine at once): one that cannot bind stops at start, and
# the next try picks another port.
export PAGELARK_TEST_MYSQL_URL=
for try in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  if PAGELARK_TEST_MYSQL_URL=$(MARIADB_FAST=1 bash "$root/scripts/mariadb.sh" start "$dbdir" "$port"); then
    break
  fi
  PAGELARK_TEST_MYSQL_URL=
  bash "$root/scripts/mariadb.sh" stop "$dbdir" || true
  echo "MariaDB did not start on port $port (try $try of 5)" >&2
done
[ -n "$PAGELARK_TEST_MYSQL_URL" ] || { echo "MariaDB did not start" >&2; exit 1; }

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
