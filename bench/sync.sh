#!/usr/bin/env bash
# POST /api/sync/pull and /api/sync/push through the assembled sync routes
# beside the same statements run by a bare loop, in one run, on a user with
# 20,000 notes of 2-20 KB (made by `notes_bench setup`).
#   bench/sync.sh <release-build-dir> [admin-mysql-url]
#   BASELINE_BUILD=<dir> first times the full pull of that build's sync_bench
#   and of this one in turns (TURNS=3 of them), on the same user: the ratio is
#   this build's time to the baseline's, with both peaks.
#   SYNC_CASES picks among "pull memory push" (all by default); USER_ID=<id>
#   skips the setup and reuses that user of $DB.
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench notes_bench sync_bench
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
ROUNDS=${ROUNDS:-5}
DB=${DB:-plk_bench_sync}
DB_URL="${ADMIN_URL%/}/$DB"
CASES=${SYNC_CASES:-pull memory push}

if [ -z "${USER_ID:-}" ]; then
  echo "generating 20,000 notes into $DB ..."
  eval "$("$BUILD/bench/notes_bench" setup "$ADMIN_URL" "$DB" bench-sync-secret "$SRC/schema" | grep -E '^USER_ID=')"
fi

# The route's seconds for one full answer (best of its rounds), from a
# `sync_bench pull` row.
full_pull_seconds() {
  "$1/bench/sync_bench" pull "$DB_URL" "$USER_ID" "${TURN_ROUNDS:-2}" | sed -n 's/^full .*per answer: \([0-9.]*\) s vs.*/\1/p'
}
peak_growth_mb() {
  "$1/bench/sync_bench" memory "$DB_URL" "$USER_ID" | sed -n 's/.*peak RSS growth \([0-9.]*\) MB.*/\1/p'
}

if [ -n "${BASELINE_BUILD:-}" ]; then
  base=$(cd "$BASELINE_BUILD" && pwd)
  echo "full pull in turns: baseline $base, this $BUILD"
  printf "%-5s %12s %12s %8s\n" turn "baseline s" "this s" ratio
  for turn in $(seq "${TURNS:-3}"); do
    b=$(full_pull_seconds "$base")
    t=$(full_pull_seconds "$BUILD")
    printf "%-5s %12s %12s %8s (this / baseline, aim <= 1.2)\n" "$turn" "$b" "$t" "$(ratio "$t" "$b")"
  done
  echo "peak RSS growth of one full pull: baseline $(peak_growth_mb "$base") MB, this $(peak_growth_mb "$BUILD") MB"
fi

for c in $CASES; do
  case $c in
    pull) "$BUILD/bench/sync_bench" pull "$DB_URL" "$USER_ID" "$ROUNDS" | grep -v INFO ;;
    memory) "$BUILD/bench/sync_bench" memory "$DB_URL" "$USER_ID" | grep -v INFO ;;
    push) "$BUILD/bench/sync_bench" push "$DB_URL" "$USER_ID" "$ROUNDS" | grep -v INFO ;;
  esac
done
