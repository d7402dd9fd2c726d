#!/usr/bin/env bash
# POST /api/sync/pull and /api/sync/push through the assembled sync routes
# beside the same statements run by a bare loop, in one run, on a user with
# 20,000 notes of 2-20 KB (made by `notes_bench setup`).
#   bench/sync.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench notes_bench sync_bench
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
ROUNDS=${ROUNDS:-5}
DB=${DB:-plk_bench_sync}
DB_URL="${ADMIN_URL%/}/$DB"

echo "generating 20,000 notes into $DB ..."
eval "$("$BUILD/bench/notes_bench" setup "$ADMIN_URL" "$DB" bench-sync-secret "$SRC/schema" | grep -E '^USER_ID=')"

"$BUILD/bench/sync_bench" pull "$DB_URL" "$USER_ID" "$ROUNDS" | grep -v INFO
"$BUILD/bench/sync_bench" memory "$DB_URL" "$USER_ID" | grep -v INFO
"$BUILD/bench/sync_bench" push "$DB_URL" "$USER_ID" "$ROUNDS" | grep -v INFO
