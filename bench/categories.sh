#!/usr/bin/env bash
# GET /api/categories of the real server binary (2,000 categories, 20 of them
# canvases of about 200 KB) against the same SELECT run by a bare loop over
# the pool, in one run, at 4 and 16 connections; then the configuration
# validator against Boost.JSON on a 500-node canvas.
#   bench/categories.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench categories_bench pagelark-server
set -euo pipefail
BUILD=${1:?release build dir}
ADMIN_URL=${2:-${PAGELARK_TEST_MYSQL_URL:-mysql://root@127.0.0.1:33306/}}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
PORT=${PORT:-18212}
DB=${DB:-plk_bench_categories}
SECRET=bench-categories-secret
SRC=$(cd "$(dirname "$0")/.." && pwd)
DB_URL="${ADMIN_URL%/}/$DB"

server_pid=
work=$(mktemp -d)
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating 2,000 categories (20 canvases of ~200 KB) for two users into $DB ..."
eval "$("$BUILD/bench/categories_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN)=')"

DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$PORT" HOST=127.0.0.1 PLK_DATA_DIR="$work" \
  "$BUILD/pagelark-server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
URL="http://127.0.0.1:$PORT/api/categories"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "$URL")
[ "$code" = 200 ] || { echo "GET /api/categories answers $code" >&2; exit 1; }

printf "%5s | %10s %9s %9s | %10s %9s %9s | %s\n" conns route/s p50 p99 bare-sql/s p50ms p99ms ratio
for conns in 4 16; do
  read -r r_rate r_p50 r_p99 < <(wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" --latency \
    -H "Authorization: Bearer $TOKEN" "$URL" | awk '/Requests\/sec/ {r=$2} /^ +50%/ {a=$2} /^ +99%/ {b=$2} END {print r, a, b}')
  read -r b_rate b_p50 b_p99 < <("$BUILD/bench/categories_bench" bare "$DB_URL" "$USER_ID" "$conns" "$DURATION" | tail -n 1)
  ratio=$(awk -v a="$r_rate" -v b="$b_rate" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf "%5s | %10s %9s %9s | %10s %9s %9s | %s (aim >= 0.5)\n" \
    "$conns" "$r_rate" "$r_p50" "$r_p99" "$b_rate" "$b_p50" "$b_p99" "$ratio"
done

"$BUILD/bench/categories_bench" schema
