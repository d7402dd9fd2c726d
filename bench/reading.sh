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
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
PORT=${PORT:-18226}
DB=${DB:-plk_bench_reading}
SECRET=bench-reading-secret
DB_URL="${ADMIN_URL%/}/$DB"

bench_work

echo "generating 5,000 books with statuses and 20,000 highlights beside other users' rows into $DB ..."
eval "$("$BUILD/bench/reading_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" "$work" | grep -E '^(USER_ID|TOKEN|BOOK_ID)=')"

start_server

declare -A PATHS=(
  [status]="/api/reading/status"
  [quotes]="/api/reading/quotes"
  [annual]="/api/reading/annual?year=2024"
  [ebook]="/api/ebooks/$BOOK_ID/file"
  [upload]="/uploads/bench/book.bin"
)
for name in status quotes annual ebook upload; do expect_ok "$name" "${PATHS[$name]}"; done

compare_header 8
for name in status quotes annual; do
  for conns in 16 64; do
    compare 8 "$name" "$conns" "http://127.0.0.1:$PORT${PATHS[$name]}" 0.6 \
      "$BUILD/bench/reading_bench" bare "$DB_URL" "$USER_ID" "$name" "$conns" "$DURATION"
  done
done

printf "\n50 MiB download, 8 clients:\n"
read -r e_rate _ < <(wrk_measure 8 "http://127.0.0.1:$PORT${PATHS[ebook]}")
read -r u_rate _ < <(wrk_measure 8 "http://127.0.0.1:$PORT${PATHS[upload]}")
printf "ebook route %s/s, uploads route %s/s, ratio %s (aim >= 0.8)\n" "$e_rate" "$u_rate" "$(ratio "$e_rate" "$u_rate")"
