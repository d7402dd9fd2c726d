#!/usr/bin/env bash
# What a head or a trailer of many lines, and a chunk line that never ends,
# cost the server beside a plain request (see framing_cost.py). With
# BASELINE_BUILD set, the same cases against that build's server first.
#   bench/probes/framing_cost.sh <release-build-dir> [admin-mysql-url]
#   ROUNDS=1000 requests a case by default.
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench probe_setup pagelark-server
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18233}
DB=${DB:-plk_probe_framing}
SECRET=probe-framing-secret
DB_URL="${ADMIN_URL%/}/$DB"
bench_work
builds=("$BUILD")
[ -n "${BASELINE_BUILD:-}" ] && builds=("$(cd "$BASELINE_BUILD" && pwd)" "$BUILD")
"$BUILD/bench/probes/probe_setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" 0 0 >/dev/null
for build in "${builds[@]}"; do
  echo "== $build/pagelark-server"
  BUILD=$build start_server
  python3 "$SRC/bench/probes/framing_cost.py" "$PORT" "$server_pid" "${ROUNDS:-1000}"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
done
