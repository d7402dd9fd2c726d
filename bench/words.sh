#!/usr/bin/env bash
# The word book's read routes of the real server binary against the same
# statements run by a bare loop over the pool, in one run: GET /api/words at
# limit 100 and 1000 and with a search, the review queue and the statistics,
# at 16 connections, over a user with 20,000 cards, 60,000 review logs and
# 10,000 sightings; first the plans of those statements (the run fails at the
# end when one scans a whole table).
#   bench/words.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench words_bench pagelark-server
set -euo pipefail
BUILD=${1:?release build dir}
ADMIN_URL=${2:-${PAGELARK_TEST_MYSQL_URL:-mysql://root@127.0.0.1:33306/}}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNS=${CONNS:-16}
PORT=${PORT:-18212}
DB=${DB:-plk_bench_words}
SECRET=bench-words-secret
SRC=$(cd "$(dirname "$0")/.." && pwd)
DB_URL="${ADMIN_URL%/}/$DB"

server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true; }
trap cleanup EXIT

echo "generating 20,000 cards, 60,000 review logs and 10,000 sightings beside other users' rows into $DB ..."
eval "$("$BUILD/bench/words_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN)=')"

echo "plans (statement table type key rows extra):"
full_scans=0
"$BUILD/bench/words_bench" explain "$DB_URL" "$USER_ID" | tee /dev/stderr | awk '$3 == "ALL" {bad = 1} END {exit bad}' ||
  { full_scans=1; echo "a statement scans a whole table (measuring anyway)" >&2; }

work=$(mktemp -d)
DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$PORT" HOST=127.0.0.1 PLK_DATA_DIR="$work" \
  "$BUILD/pagelark-server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done

declare -A PATHS=(
  [list100]="/api/words?limit=100"
  [list1000]="/api/words?limit=1000"
  [search]="/api/words?limit=100&q=ab"
  [queue]="/api/words/queue"
  [stats]="/api/words/stats"
)
for name in list100 list1000 search queue stats; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT${PATHS[$name]}")
  [ "$code" = 200 ] || { echo "$name answers $code" >&2; exit 1; }
done

wrk_measure() {  # conns url -> "rate p50 p99"
  wrk -t"$THREADS" -c"$1" -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$2" | awk '
    /Requests\/sec/ {rate=$2}
    /^ +50%/ {p50=$2}
    /^ +99%/ {p99=$2}
    END {print rate, p50, p99}'
}

printf "%-9s %5s | %10s %9s %9s | %10s %9s %9s | %s\n" case conns route/s p50 p99 bare-sql/s p50ms p99ms ratio
for name in list100 list1000 search queue stats; do
  read -r r_rate r_p50 r_p99 < <(wrk_measure "$CONNS" "http://127.0.0.1:$PORT${PATHS[$name]}")
  read -r b_rate b_p50 b_p99 < <("$BUILD/bench/words_bench" bare "$DB_URL" "$USER_ID" "$name" "$CONNS" "$DURATION" | tail -n 1)
  ratio=$(awk -v a="$r_rate" -v b="$b_rate" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf "%-9s %5s | %10s %9s %9s | %10s %9s %9s | %s (aim >= 0.5)\n" \
    "$name" "$CONNS" "$r_rate" "$r_p50" "$r_p99" "$b_rate" "$b_p50" "$b_p99" "$ratio"
done
[ "$full_scans" = 0 ] || { echo "some plans scan a whole table; see above" >&2; exit 1; }
