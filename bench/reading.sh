#!/usr/bin/env bash
# The reading read routes of the real server binary against the same
# statements run by a bare loop over the pool, in one run: the status list,
# the quote list and the yearly report of a user with 5,000 book notes and
# 20,000 highlights, at 16 and 64 connections; then a 50 MiB e-book download
# by 8 clients beside the uploads route serving the same bytes.
#   bench/reading.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench reading_bench pagelark-server
set -euo pipefail
BUILD=${1:?release build dir}
ADMIN_URL=${2:-${PAGELARK_TEST_MYSQL_URL:-mysql://root@127.0.0.1:33306/}}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
PORT=${PORT:-18226}
DB=${DB:-plk_bench_reading}
SECRET=bench-reading-secret
SRC=$(cd "$(dirname "$0")/.." && pwd)
DB_URL="${ADMIN_URL%/}/$DB"

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating 5,000 books with statuses and 20,000 highlights beside other users' rows into $DB ..."
eval "$("$BUILD/bench/reading_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" "$work" | grep -E '^(USER_ID|TOKEN|BOOK_ID)=')"

DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$PORT" HOST=127.0.0.1 PLK_DATA_DIR="$work" \
  "$BUILD/pagelark-server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done

declare -A PATHS=(
  [status]="/api/reading/status"
  [quotes]="/api/reading/quotes"
  [annual]="/api/reading/annual?year=2024"
  [ebook]="/api/ebooks/$BOOK_ID/file"
  [upload]="/uploads/bench/book.bin"
)
for name in status quotes annual ebook upload; do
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
for name in status quotes annual; do
  for conns in 16 64; do
    read -r r_rate r_p50 r_p99 < <(wrk_measure "$conns" "http://127.0.0.1:$PORT${PATHS[$name]}")
    read -r b_rate b_p50 b_p99 < <("$BUILD/bench/reading_bench" bare "$DB_URL" "$USER_ID" "$name" "$conns" "$DURATION" | tail -n 1)
    ratio=$(awk -v a="$r_rate" -v b="$b_rate" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    printf "%-8s %5s | %10s %9s %9s | %10s %9s %9s | %s (aim >= 0.6)\n" \
      "$name" "$conns" "$r_rate" "$r_p50" "$r_p99" "$b_rate" "$b_p50" "$b_p99" "$ratio"
  done
done

printf "\n50 MiB download, 8 clients:\n"
read -r e_rate _ _ < <(wrk_measure 8 "http://127.0.0.1:$PORT${PATHS[ebook]}")
read -r u_rate _ _ < <(wrk_measure 8 "http://127.0.0.1:$PORT${PATHS[upload]}")
ratio=$(awk -v a="$e_rate" -v b="$u_rate" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
printf "ebook route %s/s, uploads route %s/s, ratio %s (aim >= 0.8)\n" "$e_rate" "$u_rate" "$ratio"
