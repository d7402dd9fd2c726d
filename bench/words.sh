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
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
CONNS=${CONNS:-16}
PORT=${PORT:-18212}
DB=${DB:-plk_bench_words}
SECRET=bench-words-secret
DB_URL="${ADMIN_URL%/}/$DB"

bench_work

echo "generating 20,000 cards, 60,000 review logs and 10,000 sightings beside other users' rows into $DB ..."
eval "$("$BUILD/bench/words_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN)=')"

echo "plans (statement table type key rows extra):"
full_scans=0
"$BUILD/bench/words_bench" explain "$DB_URL" "$USER_ID" | tee /dev/stderr | awk '$3 == "ALL" {bad = 1} END {exit bad}' ||
  { full_scans=1; echo "a statement scans a whole table (measuring anyway)" >&2; }

start_server

declare -A PATHS=(
  [list100]="/api/words?limit=100"
  [list1000]="/api/words?limit=1000"
  [search]="/api/words?limit=100&q=ab"
  [queue]="/api/words/queue"
  [stats]="/api/words/stats"
)
for name in list100 list1000 search queue stats; do expect_ok "$name" "${PATHS[$name]}"; done

compare_header 9
for name in list100 list1000 search queue stats; do
  compare 9 "$name" "$CONNS" "http://127.0.0.1:$PORT${PATHS[$name]}" 0.5 \
    "$BUILD/bench/words_bench" bare "$DB_URL" "$USER_ID" "$name" "$CONNS" "$DURATION"
done
[ "$full_scans" = 0 ] || { echo "some plans scan a whole table; see above" >&2; exit 1; }
