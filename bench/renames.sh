#!/usr/bin/env bash
# Saves that rename a note, one after another, at libraries of 200, 9,000
# and 60,000 notes (SIZES) beside a user of 60,000 notes, each beside the
# same saves with the titles kept (the baseline, in the same run): PUT
# /api/notes/{id} {"title": ...} of 30 notes in turn (each saved once a run,
# so that none waits for its second), renamed from "Atlas k" to "Globe k"
# and back, every one walking its owner's notes for links to rewrite (one
# note in 3,000 links to one of the 30). Each row: the saves' median and
# slowest wall times, and the server's and mariadbd's CPU a save.
#   bench/renames.sh <release-build-dir> [admin-mysql-url]
#   BASELINE_BUILD=<dir>: that build's server measured too, in turns with
#   this one's (TURNS, default 2), each started afresh.
# Build: ninja -C build-bench renames_bench pagelark-server
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
SIZES=${SIZES:-200 9000 60000}
TURNS=${TURNS:-2}
PORT=${PORT:-18760}
DB=${DB:-plk_bench_renames}
SECRET=bench-renames-secret
DB_URL="${ADMIN_URL%/}/$DB"
bench_work

bench_db
sql() { mariadb --no-defaults --protocol=TCP -h"$db_host" -P"$db_port" -u"${db_user:-root}" -N "$DB" -e "$1"; }

echo "generating libraries of $SIZES notes (and one of 60,000 beside them) into $DB ..."
# shellcheck disable=SC2086
"$BUILD/bench/renames_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" "$work/users" $SIZES | grep -v INFO || true

# Wall seconds of each save of a library's 30 notes, to title prefix $3 ("Atlas" keeps them).
saves() {
  local token=$1 prefix=$2 k=0 id
  shift 2
  for id in "$@"; do
    k=$((k + 1))
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X PUT -H "Authorization: Bearer $token" \
      -H 'Content-Type: application/json' -d "{\"title\":\"$prefix $k\"}" "http://127.0.0.1:$PORT/api/notes/$id"
  done
}

run_build() {
  local b=$1 line size token ids mode prefix s0 s1 d0 d1
  BUILD=$b start_server
  echo "build $b"
  printf "  %-7s %-7s %10s %10s %12s %12s\n" notes save "p50 ms" "max ms" "server ms" "mariadbd ms"
  while read -r line; do
    read -r size token ids <<<"$line"
    for mode in keep rename back; do
      case $mode in keep | back) prefix=Atlas ;; rename) prefix=Globe ;; esac
      sleep 1.2  # past the second of each note's last save, which a save of it would wait out
      s0=$(proc_cpu "$server_pid"); d0=$(db_cpu)
      # shellcheck disable=SC2086
      saves "$token" "$prefix" $ids >"$work/times"
      s1=$(proc_cpu "$server_pid"); d1=$(db_cpu)
      [ "$mode" = back ] && continue  # the renames undone, for the next build
      awk -v size="$size" -v mode="$mode" -v s="$(per_request "$s0" "$s1" 30)" -v d="$(per_request "$d0" "$d1" 30)" '
        $1 != 200 {bad++}
        {t[NR] = $2 * 1000}
        END {
          n = asort(t)
          printf "  %-7s %-7s %10.1f %10.1f %12s %12s%s\n", size, mode, (n % 2 ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2),
            t[n], s, d, (bad ? "  non-200: " bad : "")
        }' "$work/times"
    done
  done <"$work/users"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

cpu_share_start
for turn in $(seq "$TURNS"); do
  echo "turn $turn"
  if [ -n "${BASELINE_BUILD:-}" ] && [ $((turn % 2)) = 0 ]; then
    run_build "$(cd "$BASELINE_BUILD" && pwd)"
    run_build "$BUILD"
  else
    run_build "$BUILD"
    [ -n "${BASELINE_BUILD:-}" ] && run_build "$(cd "$BASELINE_BUILD" && pwd)"
  fi
done
cpu_share_report
