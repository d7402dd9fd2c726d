#!/usr/bin/env bash
# Another user's list and pull beside one user's load and beside an
# anonymous flood: a heavy user (NOTES notes) asks for its list at
# HEAVY_CONNS connections, then GET /home/ is asked without a sign-in at
# FLOOD_CONNS; meanwhile another user (OTHER_NOTES notes) asks for its list
# and its full pull in turn. Prints that user's latency alone and beside
# each load. With BASELINE_BUILD, that build's server runs beside this
# one's on the same database, both up at once, the two taking turns (the
# baseline first in odd rounds), and the run ends with the medians of this
# build over the baseline.
#   bench/probes/other_user.sh <release-build-dir> [admin-mysql-url]
#   BASELINE_BUILD=<dir> ROUNDS=4 PHASE_SECS=4 NOTES=2000 OTHER_NOTES=500 CONTENT_BYTES=1000
#   HEAVY_CONNS=64 FLOOD_CONNS=256
# Build: ninja -C build-bench probe_setup pagelark-server
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18742}
DB=${DB:-plk_probe_other}
SECRET=probe-other-secret
DB_URL="${ADMIN_URL%/}/$DB"
bench_work
eval "$("$BUILD/bench/probes/probe_setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" "${NOTES:-2000}" \
  "${CONTENT_BYTES:-1000}" "${OTHER_NOTES:-500}" "${CONTENT_BYTES:-1000}" | grep -E '^(USER_ID|TOKEN|OTHER_USER_ID|OTHER_TOKEN)=')"

start_builds
echo "servers: $builds (ports $ports); heavy user $USER_ID, other user $OTHER_USER_ID"
cpu_share_start
python3 "$SRC/bench/probes/other_user.py" "$ports" "$names" "$TOKEN" "$OTHER_TOKEN"
cpu_share_report
