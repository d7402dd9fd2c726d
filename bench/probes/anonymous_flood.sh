#!/usr/bin/env bash
# A signed-in user's answer times alone and beside a flood of requests
# without a sign-in: one user reads one of its notes (GET /api/notes/{id})
# and the health page with its token (now and then the health page without
# it), one request after another on one connection, first alone, then
# while wrk asks GET /home/ without a sign-in at FLOOD_CONNS connections as
# fast as the server answers. The servers run
# on SERVER_CPUS, wrk on FLOOD_CPUS and the reader on READER_CPUS, so the
# flood's generator takes no time of the server's cores. With
# BASELINE_BUILD, that build's server runs beside this one's on the same
# database, the two taking turns (the baseline first in odd rounds), and the
# run ends with the medians of this build over the baseline. Builds
# nothing: give Release builds (ninja -C <dir> pagelark-server probe_setup;
# the baseline needs pagelark-server only).
#   bench/probes/anonymous_flood.sh <release-build-dir> [admin-mysql-url]
#   BASELINE_BUILD=<dir> ROUNDS=3 PHASE_SECS=5 FLOOD_CONNS=256
#   SERVER_CPUS=0-5 FLOOD_CPUS=6-9 READER_CPUS=10   (taskset lists)
#   HTTP_ANONYMOUS_RATE=... passes on to both servers
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18762}
DB=${DB:-plk_probe_anon_flood}
SECRET=probe-anon-flood-secret
DB_URL="${ADMIN_URL%/}/$DB"
SERVER_CPUS=${SERVER_CPUS:-0-5}
export FLOOD_CPUS=${FLOOD_CPUS:-6-9}
READER_CPUS=${READER_CPUS:-10}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh installs it)" >&2; exit 1; }
bench_work
eval "$("$BUILD/bench/probes/probe_setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" 20 1000 |
  grep -E '^(USER_ID|TOKEN)=')"

SERVER_RUNNER="taskset -c $SERVER_CPUS" start_builds
echo "servers: $builds (ports $ports) on cpus $SERVER_CPUS; wrk on $FLOOD_CPUS; reader on $READER_CPUS; user $USER_ID"
cpu_share_start
taskset -c "$READER_CPUS" python3 "$SRC/bench/probes/anonymous_flood.py" "$ports" "$names" "$TOKEN"
cpu_share_report
