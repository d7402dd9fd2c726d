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
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
PORT=${PORT:-18211}
DB=${DB:-plk_bench_questions}
SECRET=bench-questions-secret
DB_URL="${ADMIN_URL%/}/$DB"

bench_work

echo "generating 5,000 questions, 20,000 steps and a 500-item topic beside other users' rows into $DB ..."
eval "$("$BUILD/bench/questions_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN|TOPIC_ID)=')"

echo "plans (statement table type key rows extra):"
"$BUILD/bench/questions_bench" explain "$DB_URL" "$USER_ID" "$TOPIC_ID" | tee /dev/stderr | awk '$3 == "ALL" {bad = 1} END {exit bad}' ||
  { echo "a statement scans a whole table" >&2; exit 1; }

start_server

declare -A PATHS=(
  [list]="/api/questions"
  [search]="/api/questions?q=%E6%B2%B3%E6%B5%81"
  [queue]="/api/questions/queue?day=2024-06-01&limit=200"
  [topic]="/api/quote-topics/$TOPIC_ID"
)
for name in list search queue topic; do expect_ok "$name" "${PATHS[$name]}"; done

compare_header 8
for name in list search queue topic; do
  for conns in 16 64; do
    aim=0.6
    [ "$name" = topic ] && aim=0.7
    compare 8 "$name" "$conns" "http://127.0.0.1:$PORT${PATHS[$name]}" "$aim" \
      "$BUILD/bench/questions_bench" bare "$DB_URL" "$USER_ID" "$TOPIC_ID" "$name" "$conns" "$DURATION"
  done
done
