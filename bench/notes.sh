#!/usr/bin/env bash
# GET /api/notes of the real server binary against the same SQL run by a bare
# loop over the pool, in one run: first page, a search, a tag filter and a
# page 15,000 notes deep, at 16 and 64 connections. The bare loop runs on a
# runtime shaped like the server's (one I/O thread per core); set
# NOTES_BENCH_IO_THREADS to try another shape.
#   bench/notes.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench notes_bench pagelark-server
set -euo pipefail
BUILD=${1:?release build dir}
ADMIN_URL=${2:-${PAGELARK_TEST_MYSQL_URL:-mysql://root@127.0.0.1:33306/}}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
PORT=${PORT:-18210}
DB=${DB:-plk_bench_notes}
SECRET=bench-notes-secret
SRC=$(cd "$(dirname "$0")/.." && pwd)
DB_URL="${ADMIN_URL%/}/$DB"

server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true; }
trap cleanup EXIT

echo "generating 20,000 notes into $DB ..."
eval "$("$BUILD/bench/notes_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN|DEEP_CURSOR)=')"

work=$(mktemp -d)
DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$PORT" HOST=127.0.0.1 PLK_DATA_DIR="$work" \
  "$BUILD/pagelark-server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done

declare -A QUERIES=(
  [first-page]="limit=20"
  [search]="limit=20&search=%E5%91%A8%E6%8A%A5"
  [tag]="limit=20&tags=js"
  [deep-cursor]="limit=20&cursor=$DEEP_CURSOR"
)

# The list is written straight from the notes; it must match the PyValue text.
"$BUILD/bench/notes_bench" check "$DB_URL" "$USER_ID" "${QUERIES[@]}" "tags=python&days=3650&limit=50" >"$work/check.log" 2>&1 ||
  { grep -v INFO "$work/check.log"; echo "the direct list writer differs from the PyValue text" >&2; exit 1; }

wrk_measure() {  # conns url -> "rate p50 p99"
  wrk -t"$THREADS" -c"$1" -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$2" | awk '
    /Requests\/sec/ {rate=$2}
    /^ +50%/ {p50=$2}
    /^ +99%/ {p99=$2}
    END {print rate, p50, p99}'
}

printf "%-12s %5s | %10s %9s %9s | %10s %9s %9s | %s\n" case conns route/s p50 p99 bare-sql/s p50ms p99ms ratio
for name in first-page search tag deep-cursor; do
  q=${QUERIES[$name]}
  for conns in 16 64; do
    read -r r_rate r_p50 r_p99 < <(wrk_measure "$conns" "http://127.0.0.1:$PORT/api/notes?$q")
    read -r b_rate b_p50 b_p99 < <("$BUILD/bench/notes_bench" bare "$DB_URL" "$USER_ID" "$conns" "$DURATION" "$q" | tail -n 1)
    ratio=$(awk -v a="$r_rate" -v b="$b_rate" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    printf "%-12s %5s | %10s %9s %9s | %10s %9s %9s | %s (aim >= 0.6)\n" \
      "$name" "$conns" "$r_rate" "$r_p50" "$r_p99" "$b_rate" "$b_p50" "$b_p99" "$ratio"
  done
done
