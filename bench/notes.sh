#!/usr/bin/env bash
# GET /api/notes of the real server binary against the same SQL run by a bare
# loop over the pool, in one run: first page, a search, a tag filter and a
# page 15,000 notes deep, at 16 and 64 connections. The bare loop runs on a
# runtime shaped like the server's (one I/O thread per core); set
# NOTES_BENCH_IO_THREADS to try another shape. Each row also shows the CPU a
# request costs each process on both sides (CPU_SPLIT=0 leaves that out).
#   bench/notes.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench notes_bench pagelark-server
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
PORT=${PORT:-18210}
DB=${DB:-plk_bench_notes}
SECRET=bench-notes-secret
DB_URL="${ADMIN_URL%/}/$DB"

bench_work

echo "generating 20,000 notes into $DB ..."
eval "$("$BUILD/bench/notes_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN|DEEP_CURSOR)=')"

start_server

declare -A QUERIES=(
  [first-page]="limit=20"
  [search]="limit=20&search=%E5%91%A8%E6%8A%A5"
  [tag]="limit=20&tags=js"
  [deep-cursor]="limit=20&cursor=$DEEP_CURSOR"
)

# The list is written straight from the notes; it must match the PyValue text.
"$BUILD/bench/notes_bench" check "$DB_URL" "$USER_ID" "${QUERIES[@]}" "tags=python&days=3650&limit=50" >"$work/check.log" 2>&1 ||
  { grep -v INFO "$work/check.log"; echo "the direct list writer differs from the PyValue text" >&2; exit 1; }

CPU_SPLIT=${CPU_SPLIT:-1}
cpu_share_start
compare_header 12
for name in first-page search tag deep-cursor; do
  q=${QUERIES[$name]}
  for conns in 16 64; do
    # A wrk thread per four connections: a thread reads and parses answers
    # of 218 KB for each of its connections, and on a busy machine four
    # threads for 64 of them made the client the slowest part.
    THREADS=${NOTES_WRK_THREADS:-$((conns / 4))}
    compare 12 "$name" "$conns" "http://127.0.0.1:$PORT/api/notes?$q" 0.85 \
      "$BUILD/bench/notes_bench" bare "$DB_URL" "$USER_ID" "$conns" "$DURATION" "$q"
  done
done
cpu_share_report
