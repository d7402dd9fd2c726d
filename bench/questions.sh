#!/usr/bin/env bash
# The question and quote-topic read routes of the real server binary against
# the same statements run by a bare loop over the pool, in one run: the list,
# a search, the review queue (200 cards) and a topic of 500 items, at 16 and
# 64 connections; first the plans of those statements, refused when one scans
# a whole table.
#   bench/questions.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench questions_bench pagelark-server
set -euo pipefail
BUILD=${1:?release build dir}
ADMIN_URL=${2:-${PAGELARK_TEST_MYSQL_URL:-mysql://root@127.0.0.1:33306/}}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
PORT=${PORT:-18211}
DB=${DB:-plk_bench_questions}
SECRET=bench-questions-secret
SRC=$(cd "$(dirname "$0")/.." && pwd)
DB_URL="${ADMIN_URL%/}/$DB"

server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true; }
trap cleanup EXIT

echo "generating 5,000 questions, 20,000 steps and a 500-item topic beside other users' rows into $DB ..."
eval "$("$BUILD/bench/questions_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN|TOPIC_ID)=')"

echo "plans (statement table type key rows extra):"
"$BUILD/bench/questions_bench" explain "$DB_URL" "$USER_ID" "$TOPIC_ID" | tee /dev/stderr | awk '$3 == "ALL" {bad = 1} END {exit bad}' ||
  { echo "a statement scans a whole table" >&2; exit 1; }

work=$(mktemp -d)
DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$PORT" HOST=127.0.0.1 PLK_DATA_DIR="$work" \
  "$BUILD/pagelark-server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done

declare -A PATHS=(
  [list]="/api/questions"
  [search]="/api/questions?q=%E6%B2%B3%E6%B5%81"
  [queue]="/api/questions/queue?day=2024-06-01&limit=200"
  [topic]="/api/quote-topics/$TOPIC_ID"
)
for name in list search queue topic; do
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

printf "%-8s %5s | %10s %9s %9s | %10s %9s %9s | %s\n" case conns route/s p50 p99 bare-sql/s p50ms p99ms ratio
for name in list search queue topic; do
  for conns in 16 64; do
    read -r r_rate r_p50 r_p99 < <(wrk_measure "$conns" "http://127.0.0.1:$PORT${PATHS[$name]}")
    read -r b_rate b_p50 b_p99 < <("$BUILD/bench/questions_bench" bare "$DB_URL" "$USER_ID" "$TOPIC_ID" "$name" "$conns" "$DURATION" | tail -n 1)
    ratio=$(awk -v a="$r_rate" -v b="$b_rate" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    printf "%-8s %5s | %10s %9s %9s | %10s %9s %9s | %s (aim >= 0.6)\n" \
      "$name" "$conns" "$r_rate" "$r_p50" "$r_p99" "$b_rate" "$b_p50" "$b_p99" "$ratio"
  done
done
