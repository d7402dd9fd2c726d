#!/usr/bin/env bash
# Another user's 300 KB note saves beside crowds that fill the memory for
# request bodies (2,700 anonymous sign-in heads; 56 trickled saves of one
# user); with BASELINE_BUILD set, the same cases against that build's
# server first.
#   bench/probes/body_shares.sh <release-build-dir> [admin-mysql-url]
#   TRIES=5 saves per case; PROBE_CASES picks cases by a word of their name.
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench probe_setup pagelark-server
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18231}
DB=${DB:-plk_probe_body_shares}
SECRET=probe-body-shares-secret
DB_URL="${ADMIN_URL%/}/$DB"
bench_work
setup="$BUILD/bench/probes/probe_setup"
builds=("$BUILD")
[ -n "${BASELINE_BUILD:-}" ] && builds=("$(cd "$BASELINE_BUILD" && pwd)" "$BUILD")
for build in "${builds[@]}"; do
  eval "$("$setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" 0 0 2 | grep -E '^(USER_ID|TOKEN)(_2)?=')"
  echo "== $build/pagelark-server"
  BUILD=$build start_server
  python3 "$SRC/bench/probes/body_shares.py" "$PORT" "$server_pid" "$TOKEN" "$TOKEN_2" "${TRIES:-5}"
  echo "  log lines of refused or cut bodies: $(grep -cE 'request body (refused|cut)' "$work/server.log" || true), for example:"
  for kind in "refused with 503 on POST" "refused with 503 on PUT" "cut with 408 on POST" "cut with 408 on PUT"; do
    grep -m1 "request body $kind" "$work/server.log" | sed 's/^/    /' || true
  done
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
done
