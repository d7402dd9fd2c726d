#!/usr/bin/env bash
# POST /api/user-backup/restore/preview-upload of the real server binary with
# packages of one note and N one-byte files (100,000 and 1,000,000), measured
# from outside: the answer's time, its status, and the server's resident size
# before and its peak after (VmHWM, reset before each request); then four
# users' previews of the 100,000-file package at once.
#   bench/restore_members.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench restore_members_bench pagelark-server
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
PORT=${PORT:-18230}
DB=${DB:-plk_bench_restore_members_http}
SECRET=bench-restore-members-secret
DB_URL="${ADMIN_URL%/}/$DB"

bench_work
eval "$("$BUILD/bench/restore_members_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^(USER_ID|TOKEN)=')"
start_server

kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$server_pid/status"; }
preview() {
  curl -s -o "$work/answer.$2" -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer $TOKEN" \
    -F "file=@$1;filename=p.zip" "http://127.0.0.1:$PORT/api/user-backup/restore/preview-upload"
}

for files in 100000 1000000; do
  "$BUILD/bench/restore_members_bench" package "$work/p$files.zip" "$files"
  size=$(stat -c %s "$work/p$files.zip")
  for round in 1 2 3; do
    echo 5 >"/proc/$server_pid/clear_refs"
    before=$(kb VmRSS)
    read -r code secs < <(preview "$work/p$files.zip" one)
    peak=$(kb VmHWM)
    printf "%8d files (%5.1f MB) round %d: %s in %6.3f s, RSS %4d MB -> peak %4d MB (+%d MB)  %s\n" "$files" \
      "$(awk -v s="$size" 'BEGIN {print s / 1e6}')" "$round" "$code" "$secs" $((before / 1024)) $((peak / 1024)) \
      $(((peak - before) / 1024)) "$(head -c 100 "$work/answer.one")"
  done
done

echo 5 >"/proc/$server_pid/clear_refs"
before=$(kb VmRSS)
start=$(date +%s.%N)
pids=()
for i in 1 2 3 4; do
  preview "$work/p100000.zip" "$i" >"$work/four.$i" &
  pids+=($!)
done
wait "${pids[@]}"
end=$(date +%s.%N)
peak=$(kb VmHWM)
printf "4 at once, 100000 files: %s in %.3f s, RSS %d MB -> peak %d MB (+%d MB)\n" "$(cat "$work"/four.* | tr '\n' ' ')" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" $((before / 1024)) $((peak / 1024)) $(((peak - before) / 1024))
echo "refusals logged: $(grep -c '个条目，超过上限' "$work/server.log" || true)"
