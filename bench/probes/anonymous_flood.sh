#!/usr/bin/env bash
# A signed-in user's answer times alone and beside floods: one user reads
# one of its notes (GET /api/notes/{id}) and the health page with its token
# (now and then the health page without it, and a front-end page load of
# index.html and 30 assets over 6 connections), one request after another
# on one connection, first alone, then beside each flood in turn, at the
# server's full rate from wrk at FLOOD_CONNS connections: GET /home/ without
# a sign-in, another account's GET /api/health, and the same with a
# well-signed token naming no user (a deleted account's). The servers run
# on SERVER_CPUS, wrk on FLOOD_CPUS and the reader on READER_CPUS, so the
# flood's generator takes no time of the server's cores. With
# BASELINE_BUILD, that build's server runs beside this one's on the same
# database, the two taking turns (the baseline first in odd rounds), and the
# run ends with the medians of this build over the baseline. The servers
# serve a front end of their own (REPO_ROOT in the work folder). Builds
# nothing: give Release builds (ninja -C <dir> pagelark-server probe_setup;
# the baseline needs pagelark-server only).
#   bench/probes/anonymous_flood.sh <release-build-dir> [admin-mysql-url]
#   BASELINE_BUILD=<dir> ROUNDS=3 PHASE_SECS=5 FLOOD_CONNS=256 FLOODS=anonymous,account,ghost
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
eval "$("$BUILD/bench/probes/probe_setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" 20 1000 2 |
  grep -E '^(USER_ID|TOKEN|TOKEN_2|GHOST_TOKEN)=')"
# A front end of about 30 files, and the site's page the anonymous flood asks.
export REPO_ROOT=$work/site
mkdir -p "$REPO_ROOT/frontend/dist/assets" "$REPO_ROOT/website"
head -c 2048 /dev/zero | tr '\0' x >"$REPO_ROOT/frontend/dist/index.html"
for i in $(seq -w 0 29); do head -c 16384 /dev/zero | tr '\0' y >"$REPO_ROOT/frontend/dist/assets/a$i.js"; done
cp "$REPO_ROOT/frontend/dist/index.html" "$REPO_ROOT/website/index.html"

SERVER_RUNNER="taskset -c $SERVER_CPUS" start_builds
echo "servers: $builds (ports $ports) on cpus $SERVER_CPUS; wrk on $FLOOD_CPUS; reader on $READER_CPUS; user $USER_ID"
cpu_share_start
taskset -c "$READER_CPUS" python3 "$SRC/bench/probes/anonymous_flood.py" "$ports" "$names" "$TOKEN" "$TOKEN_2" "$GHOST_TOKEN"
cpu_share_report
