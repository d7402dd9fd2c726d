#!/usr/bin/env bash
# What a held connection costs: 3,000 connections from 60 loopback addresses
# per case (silent, idle after one answer, a sign-in body held at 8 KiB);
# prints the server's resident size before and after, a connection's share of
# it, and its open files. With BASELINE_BUILD set, the same cases against that
# build's server first.
#   bench/probes/held_connections.sh <release-build-dir> [admin-mysql-url]
#   CONNECTIONS=3000 by default.
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench probe_setup pagelark-server
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18232}
DB=${DB:-plk_probe_held}
SECRET=probe-held-secret
DB_URL="${ADMIN_URL%/}/$DB"
bench_work
setup="$BUILD/bench/probes/probe_setup"
builds=("$BUILD")
[ -n "${BASELINE_BUILD:-}" ] && builds=("$(cd "$BASELINE_BUILD" && pwd)" "$BUILD")
"$setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" 0 0 >/dev/null
for build in "${builds[@]}"; do
  echo "== $build/pagelark-server"
  BUILD=$build start_server
  python3 "$SRC/bench/probes/held_connections.py" "$PORT" "$server_pid" "${CONNECTIONS:-3000}"
  grep -m3 -E 'closing connection|accept failed' "$work/server.log" | sed 's/^/    /' || true
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
done
