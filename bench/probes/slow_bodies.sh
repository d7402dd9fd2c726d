#!/usr/bin/env bash
# The slow-body probe: 20 connections per case announce 100 MB (or 16 MB)
# bodies, send them at 2 MB/s, then one byte every 20 s, signed in or not;
# prints the server's resident size and threads beside those from before.
#   bench/probes/slow_bodies.sh <release-build-dir> [admin-mysql-url]
#   SECONDS_PER_CASE=120 by default (a case ends early once every connection has its answer).
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench probe_setup pagelark-server
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18230}
DB=${DB:-plk_probe_bodies}
SECRET=probe-bodies-secret
DB_URL="${ADMIN_URL%/}/$DB"
bench_work
eval "$("$BUILD/bench/probes/probe_setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" 0 0 | grep -E '^(USER_ID|TOKEN)=')"
start_server
python3 "$SRC/bench/probes/slow_bodies.py" "$PORT" "$server_pid" "$TOKEN" "${SECONDS_PER_CASE:-120}"
