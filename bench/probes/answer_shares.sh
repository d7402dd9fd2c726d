#!/usr/bin/env bash
# The large-answer share probe: a user whose whole list is about 15.5 MB
# sends 8 requests for it that read nothing and one that reads 5 KB a
# second; another user (about 0.45 MB of list) asks for its own whole list
# again and again; prints the other user's latency alone and during the
# burst, and what became of the heavy user's connections. The server runs
# with its default settings.
#   bench/probes/answer_shares.sh <release-build-dir> [admin-mysql-url]
#   SECONDS_TOTAL=60 NOTES=6100 CONTENT_BYTES=2000 OTHER_NOTES=500 HEAVY_CONNS=8 SLOW_RATE=5000
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench probe_setup pagelark-server
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18232}
DB=${DB:-plk_probe_shares}
SECRET=probe-shares-secret
DB_URL="${ADMIN_URL%/}/$DB"
bench_work
eval "$("$BUILD/bench/probes/probe_setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" "${NOTES:-6100}" \
  "${CONTENT_BYTES:-2000}" "${OTHER_NOTES:-500}" 355 | grep -E '^(USER_ID|TOKEN|OTHER_USER_ID|OTHER_TOKEN)=')"
start_server
python3 "$SRC/bench/probes/answer_shares.py" "$PORT" "$TOKEN" "$OTHER_TOKEN" "${SECONDS_TOTAL:-60}"
log="$work/server.log"
echo "server log (heavy user $USER_ID, other user $OTHER_USER_ID): $(grep -c 'large answer refused' "$log" || true) refusals," \
  "$(grep -c ' cut after ' "$log" || true) cuts; the first of each:"
{ grep -m1 'large answer refused' "$log" || true; grep -m1 ' cut after ' "$log" || true; } | sed -E 's/^[^ ]+ +/  /'
