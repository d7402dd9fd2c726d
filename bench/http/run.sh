#!/usr/bin/env bash
# Request rate of the HTTP layer against a bare Beast responder, same wrk
# settings, in one run. Prints both rates, the ratio and p99 latencies.
#   bench/http/run.sh <build-dir> [target-url-of-real-server]
# With a second argument, that URL (e.g. http://127.0.0.1:8002/api/health of
# the real binary) is measured instead of layer_responder.
set -euo pipefail
BUILD=${1:?build dir}
REAL=${2:-}
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
SERVER_THREADS=${SERVER_THREADS:-4}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

"$BUILD/bench/http/bare_responder" 18101 "$SERVER_THREADS" & pids+=($!)
if [ -z "$REAL" ]; then
  "$BUILD/bench/http/layer_responder" 18102 "$SERVER_THREADS" & pids+=($!)
  REAL=http://127.0.0.1:18102/api/health
fi
sleep 0.5

measure() {  # url -> "rate p99"
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$1" | awk '
    /Requests\/sec/ {rate=$2}
    /^ +99%/ {p99=$2}
    END {print rate, p99}'
}
read -r bare_rate bare_p99 < <(measure http://127.0.0.1:18101/api/health)
read -r layer_rate layer_p99 < <(measure "$REAL")
echo "bare Beast responder : $bare_rate req/s  p99 $bare_p99"
echo "layer /api/health    : $layer_rate req/s  p99 $layer_p99"
awk -v a="$layer_rate" -v b="$bare_rate" 'BEGIN {printf "ratio                : %.3f (aim >= 0.7)\n", a / b}'
