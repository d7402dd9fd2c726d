#!/usr/bin/env bash
# GET /api/categories of the real server binary (2,000 categories, 20 of them
# canvases of about 200 KB) against the same SELECT run by a bare loop over
# the pool, in one run, at 4 and 16 connections; then the configuration
# validator against Boost.JSON on a 500-node canvas.
#   bench/categories.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench categories_bench pagelark-server
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
PORT=${PORT:-18212}
DB=${DB:-plk_bench_categories}
SECRET=bench-categories-secret
DB_URL="${ADMIN_URL%/}/$DB"

bench_work

echo "generating 2,000 categories (20 canvases of ~200 KB) for two users into $DB ..."
eval "$("$BUILD/bench/categories_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN)=')"

start_server
URL="http://127.0.0.1:$PORT/api/categories"
expect_ok "GET /api/categories" /api/categories

printf "%5s | %10s %9s %9s | %10s %9s %9s | %s\n" conns route/s p50 p99 bare-sql/s p50ms p99ms ratio
for conns in 4 16; do
  read -r r_rate r_p50 r_p99 _ < <(wrk_measure "$conns" "$URL")
  read -r b_rate b_p50 b_p99 < <("$BUILD/bench/categories_bench" bare "$DB_URL" "$USER_ID" "$conns" "$DURATION" | tail -n 1)
  printf "%5s | %10s %9s %9s | %10s %9s %9s | %s (aim >= 0.7)\n" \
    "$conns" "$r_rate" "$r_p50" "$r_p99" "$b_rate" "$b_p50" "$b_p99" "$(ratio "$r_rate" "$b_rate")"
done

"$BUILD/bench/categories_bench" schema
