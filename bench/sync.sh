#!/usr/bin/env bash
# POST /api/sync/pull and /api/sync/push through the assembled sync routes
# beside the same statements run by a bare loop, in one run, on a user with
# 20,000 notes of 2-20 KB (made by `notes_bench setup`); then the real
# server's full pulls of libraries of 20,000 and 60,000 notes.
#   bench/sync.sh <release-build-dir> [admin-mysql-url]
#   BASELINE_BUILD=<dir>: with the pull case, first times the full pull of
#   that build's sync_bench and of this one in turns (TURNS=3 of them), on
#   the same user: the ratio is this build's time to the baseline's, with
#   both peaks; the push, library and slow cases run that build's too, in
#   turns with this one's. Several builds (BASELINE_BUILD="<dir> <dir>"):
#   the pull case takes the first, the others each of them.
#   SYNC_CASES picks among "pull memory push library slow changes" (all by default);
#   USER_ID=<id> skips the setup and reuses that user of $DB.
#   library: for each of LIBRARY_SIZES (default "20000 60000") notes of about
#   10 KB written as on the web (no client reference yet), the real server's
#   first full pull (it gives every reference), second, and four at once
#   (the wall time until the last ends), with the server's and mariadbd's
#   CPU seconds (MARIADBD_PID=<pid> names the mariadbd when its port does not
#   find it), in turns of the builds (LIBRARY_TURNS=1) and each turn's
#   ratios, and the statements, temporary tables and key reads of the
#   database in the second pull (its global counters: it serves nothing else
#   meanwhile); with baselines, every build's server up at once and their
#   second and four-at-once pulls alternated (ALTERNATE_TURNS=3), each with
#   the server's and mariadbd's CPU seconds, and whether the builds' answers
#   are the same bytes; and the server's resident size idle and at its peak
#   in one full pull and in four at once (each on a fresh server).
#   slow: three full pulls of the largest library taken at 4 KiB every 5 s
#   for up to SLOW_SECONDS (60), the server's size sampled meanwhile.
#   changes: on the largest library, every note given a reference, then
#   CHANGES (100) notes saved after a cursor; the pull since that cursor
#   from every build's server up at once, alternated (CHANGES_ROUNDS=20
#   each): a pull's median and range of milliseconds, mariadbd's CPU
#   milliseconds a pull, and the index entries the database read in one
#   (its global counters: it serves nothing else meanwhile).
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench notes_bench sync_bench pagelark-server
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
ROUNDS=${ROUNDS:-5}
DB=${DB:-plk_bench_sync}
DB_URL="${ADMIN_URL%/}/$DB"
CASES=${SYNC_CASES:-pull memory push library slow changes}
PORT=${PORT:-18641}
SECRET=bench-sync-secret
SIZES=${LIBRARY_SIZES:-20000 60000}
bench_work
bases=
for d in ${BASELINE_BUILD:-}; do bases="$bases $(cd "$d" && pwd)"; done
bases=${bases# }
BUILDS=${bases:+$bases }$BUILD

if [ -z "${USER_ID:-}" ] && echo " $CASES " | grep -qE ' (pull|memory|push) '; then
  echo "generating 20,000 notes into $DB ..."
  eval "$("$BUILD/bench/notes_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" | grep -E '^USER_ID=')"
fi

# The route's seconds for one full answer (best of its rounds), from a
# `sync_bench pull` row.
full_pull_seconds() {
  "$1/bench/sync_bench" pull "$DB_URL" "$USER_ID" "${TURN_ROUNDS:-2}" | sed -n 's/^full .*per answer: \([0-9.]*\) s vs.*/\1/p'
}
peak_growth_mb() {
  "$1/bench/sync_bench" memory "$DB_URL" "$USER_ID" | sed -n 's/.*peak RSS growth \([0-9.]*\) MB.*/\1/p'
}

base=${bases%% *}
if [ -n "$base" ] && echo " $CASES " | grep -q ' pull '; then
  echo "full pull in turns: baseline $base, this $BUILD"
  printf "%-5s %12s %12s %8s\n" turn "baseline s" "this s" ratio
  for turn in $(seq "${TURNS:-3}"); do
    b=$(full_pull_seconds "$base")
    t=$(full_pull_seconds "$BUILD")
    printf "%-5s %12s %12s %8s (this / baseline, aim <= 1.2)\n" "$turn" "$b" "$t" "$(ratio "$t" "$b")"
  done
  echo "peak RSS growth of one full pull: baseline $(peak_growth_mb "$base") MB, this $(peak_growth_mb "$BUILD") MB"
fi

status_mb() { awk -v k="$2:" '$1 == k {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
# The server of build $1 on the library of $2 notes.
serve() { BUILD=$1 DB_URL="${ADMIN_URL%/}/plk_bench_sync_$2" start_server; }
# One full pull from the server on $PORT into the file $1 (default none):
# "seconds bytes".
pull_once() {
  curl -sS -o "${1:-/dev/null}" -w '%{time_total} %{size_download}\n' -H "Authorization: Bearer $TOKEN" \
    -H 'content-type: application/json' -d '{}' "http://127.0.0.1:$PORT/api/sync/pull"
}
# The answer in file $1 but its cursor (the last 64 bytes).
body_of() { head -c -64 "$1"; }
# Its notes one a line, sorted.
notes_of() {
  body_of "$1" | python3 -c '
import sys
rest = b""
for piece in iter(lambda: sys.stdin.buffer.read(1 << 20), b""):
    parts = (rest + piece).split(b"},{\"categories\"")
    rest = parts.pop()
    for p in parts:
        sys.stdout.buffer.write(p + b"\n")
sys.stdout.buffer.write(rest + b"\n")' | sort
}
# USER_ID and TOKEN of the library of $1 notes, made on first use.
library_user() {
  if [ ! -f "$work/library_$1.user" ]; then
    echo "library of $1 notes: generating ..." >&2
    "$BUILD/bench/sync_bench" setup "$ADMIN_URL" "plk_bench_sync_$1" "$1" "$SRC/schema" "$SECRET" |
      grep -E '^(USER_ID|TOKEN)=' >"$work/library_$1.user"
  fi
  eval "$(cat "$work/library_$1.user")"
}

# Four full pulls at once from the server on $PORT: "wall-seconds slowest-pull-seconds".
pull_four() {
  local k start pids=()
  start=$(date +%s.%N)
  for k in 1 2 3 4; do
    pull_once >"$work/four.$k" &
    pids+=($!)
  done
  wait "${pids[@]}"
  awk -v a="$start" -v b="$(date +%s.%N)" '{if ($1 > m) m = $1} END {printf "%.2f %.2f\n", b - a, m}' "$work"/four.*
  rm -f "$work"/four.*
}
# The database of ADMIN_URL, and its mariadbd when it runs here.
bench_db
# The database's SELECTs, temporary tables and key reads so far.
db_counts() {
  mariadb --no-defaults --protocol=TCP -h"$db_host" -P"$db_port" -u"${db_user:-root}" -N -e \
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', 'Created_tmp_tables', 'Handler_read_key')" |
    awk '{v[$1] = $2} END {print v["Com_select"], v["Created_tmp_tables"], v["Handler_read_key"]}'
}
# "SELECTs n, temporary tables n, key reads n" of the command "$@" (its output dropped), less what
# reading the counters costs.
with_counts() {
  local a b c
  a=$(db_counts)
  b=$(db_counts)
  "$@" >/dev/null
  c=$(db_counts)
  echo "$a $b $c" | awk '{printf "SELECTs %d, temporary tables %d, key reads %d", $7 - 2 * $4 + $1, $8 - 2 * $5 + $2, $9 - 2 * $6 + $3}'
}
# "$1 wall s (server CPU s, mariadbd CPU s)" of the command "$2..." run against the server $server_pid.
with_cpu() {
  local s0 d0 out
  s0=$(proc_cpu "$server_pid")
  d0=$(db_cpu)
  out=$("$@")
  echo "$out $(awk -v a="$s0" -v b="$(proc_cpu "$server_pid")" 'BEGIN {printf "%.2f", b - a}') $(awk -v a="$d0" -v b="$(db_cpu)" 'BEGIN {printf "%.2f", b - a}')"
}

library_case() {
  local n b i k turn first second four same counts
  local -A second_of four_of
  for n in $SIZES; do
    library_user "$n"
    echo "seconds of curl; four: until the last of four pulls at once ended (the slowest pull's own); cpu: the"
    echo "server's and mariadbd's CPU seconds in that pull (mariadbd's 0 when it does not run here)"
    printf "%-6s %-5s %-44s %8s %8s %8s %8s %6s %13s %6s %6s %9s\n" notes turn build "first s" "second s" \
      "cpu srv" "cpu db" "four s" "(slowest) s" "cpu srv" "cpu db" "answer MB"
    for turn in $(seq "${LIBRARY_TURNS:-1}"); do
      for b in $BUILDS; do
        "$BUILD/bench/sync_bench" reset-refs "${ADMIN_URL%/}/plk_bench_sync_$n" "$USER_ID"
        serve "$b" "$n"
        first=$(pull_once)
        second=$(with_cpu pull_once)
        counts=$(with_counts pull_once)
        four=$(with_cpu pull_four)
        stop_server
        second_of[$b]=${second%% *}
        four_of[$b]=${four%% *}
        set -- $second
        local sb=$2 sc=$3 sd=$4
        set -- $four
        printf "%-6s %-5s %-44s %8s %8s %8s %8s %6s %13s %6s %6s %9s\n" "$n" "$turn" "$b" "${first% *}" "${second%% *}" \
          "$sc" "$sd" "$1" "($2)" "$3" "$4" "$(awk -v b="$sb" 'BEGIN {printf "%.1f", b / 1e6}')"
        echo "       the database in a second pull: $counts"
      done
      for b in $bases; do
        echo "turn $turn, this / $b (aim <= 1.0): second pull $(ratio "${second_of[$BUILD]}" "${second_of[$b]}"), four at once $(ratio "${four_of[$BUILD]}" "${four_of[$b]}")"
      done
    done
    if [ -n "$bases" ]; then
      # Every build's server up, their pulls alternated (the baselines'
      # first): no start-up between the builds' pulls.
      local -a ports pids names
      local r out line
      k=0
      for b in $BUILDS; do
        ports[k]=$((PORT + 1 + k))
        PORT=${ports[k]} serve "$b" "$n"
        pids[k]=$server_pid
        names[k]=$b
        k=$((k + 1))
      done
      local last=$((k - 1))
      echo "every server up, pulls alternated ($n notes): seconds (server CPU s / mariadbd CPU s) of the second pull and of four at once, per build"
      for r in $(seq "${ALTERNATE_TURNS:-3}"); do
        local -a sec four_at
        for i in $(seq 0 "$last"); do
          sec[i]=$(PORT=${ports[i]} server_pid=${pids[i]} with_cpu pull_once)
        done
        for i in $(seq 0 "$last"); do
          four_at[i]=$(PORT=${ports[i]} server_pid=${pids[i]} with_cpu pull_four)
        done
        line="  $r:"
        for i in $(seq 0 "$last"); do
          set -- ${sec[i]}
          line="$line second $1 ($3 / $4),"
          set -- ${four_at[i]}
          line="$line four $1 ($3 / $4);"
        done
        echo "$line"
        set -- ${sec[last]}
        local ts=$1 tsd=$4
        set -- ${four_at[last]}
        local tf=$1 tfd=$4
        for i in $(seq 0 $((last - 1))); do
          set -- ${sec[i]}
          local bs=$1 bsd=$4
          set -- ${four_at[i]}
          echo "     this / ${names[i]}: second $(ratio "$ts" "$bs"), four $(ratio "$tf" "$1") (aim <= 1.0); mariadbd CPU second $(ratio "$tsd" "$bsd"), four $(ratio "$tfd" "$4") (aim <= 1.2)"
        done
      done
      for i in $(seq 0 "$last"); do
        server_pid=${pids[i]}
        stop_server
      done
      # The references stay as the last pull gave them: the builds' answers
      # can be compared byte for byte, each with this build's.
      i=0
      for b in $BUILDS; do
        serve "$b" "$n"
        pull_once "$work/answer.$i" >/dev/null
        stop_server
        i=$((i + 1))
      done
      for i in $(seq 0 $((last - 1))); do
        if cmp -s <(body_of "$work/answer.$i") <(body_of "$work/answer.$last"); then
          same="the same bytes"
        elif cmp -s <(notes_of "$work/answer.$i") <(notes_of "$work/answer.$last"); then
          same="the same notes, in another order"
        else
          same="different notes"
        fi
        echo "the answers of ${names[i]} and of this build ($n notes): $same"
      done
      rm -f "$work"/answer.*
    fi
    for b in $BUILDS; do
      local idle one four k pids=()
      serve "$b" "$n"
      idle=$(status_mb "$server_pid" VmRSS)
      pull_once >/dev/null
      one=$(status_mb "$server_pid" VmHWM)
      stop_server
      serve "$b" "$n"
      for k in 1 2 3 4; do
        pull_once >/dev/null &
        pids+=($!)
      done
      wait "${pids[@]}"
      four=$(status_mb "$server_pid" VmHWM)
      stop_server
      echo "server RSS, $n notes, $b: idle $idle MB; peak in one full pull $one MB, in four at once $four MB"
    done
  done
}

slow_case() {
  local n b
  n=$(echo "$SIZES" | tr ' ' '\n' | sort -n | tail -1)
  library_user "$n"
  for b in $BUILDS; do
    serve "$b" "$n"
    pull_once >/dev/null  # every note has its reference before the probe
    echo "$b, $n notes: $(python3 "$SRC/bench/probes/slow_pulls.py" "$PORT" "$server_pid" "$TOKEN" "${SLOW_SECONDS:-60}" 3)"
    stop_server
  done
}

# A statement on the library of $1 notes, in the servers' session zone.
library_sql() {
  mariadb --no-defaults --protocol=TCP -h"$db_host" -P"$db_port" -u"${db_user:-root}" -N "plk_bench_sync_$1" \
    -e "SET time_zone = '+08:00'; $2"
}
# The database's index reads so far: "key next prev".
db_reads() {
  mariadb --no-defaults --protocol=TCP -h"$db_host" -P"$db_port" -u"${db_user:-root}" -N -e \
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('Handler_read_key', 'Handler_read_next', 'Handler_read_prev')" |
    awk '{v[$1] = $2} END {print v["Handler_read_key"], v["Handler_read_next"], v["Handler_read_prev"]}'
}
# One pull since $SINCE from the server on $PORT: "seconds notes".
pull_since() {
  curl -sS -o "$work/since.json" -w '%{time_total}\n' -H "Authorization: Bearer $TOKEN" \
    -H 'content-type: application/json' -d "{\"since\":\"$SINCE\"}" "http://127.0.0.1:$PORT/api/sync/pull" |
    tr '\n' ' '
  grep -o '"ref":' "$work/since.json" | wc -l
}

changes_case() {
  local n b i r k=0 a c
  local -a ports pids names cpu times
  n=$(echo "$SIZES" | tr ' ' '\n' | sort -n | tail -1)
  library_user "$n"
  # References given here, not by a pull: one that gives them marks every note for sync.
  library_sql "$n" "UPDATE notes SET client_ref = MD5(id) WHERE user_id = $USER_ID AND client_ref IS NULL"
  SINCE=$(library_sql "$n" "SELECT DATE_FORMAT(NOW(), '%Y-%m-%dT%H:%i:%s')")
  sleep 1.2
  library_sql "$n" "UPDATE notes SET updated_at = NOW() WHERE user_id = $USER_ID AND id % 600 = 0 ORDER BY id LIMIT ${CHANGES:-100}"
  for b in $BUILDS; do
    ports[k]=$((PORT + 1 + k))
    PORT=${ports[k]} serve "$b" "$n"
    pids[k]=$server_pid
    names[k]=$b
    cpu[k]=0
    times[k]=
    k=$((k + 1))
  done
  echo "pull since $SINCE of $n notes, ${CHANGES:-100} changed, every server up, alternated ${CHANGES_ROUNDS:-20} rounds"
  for i in $(seq 0 $((k - 1))); do
    a=$(db_reads)
    set -- $(PORT=${ports[i]} pull_since)
    c=$(db_reads)
    echo "$a $c" | awk -v b="${names[i]}" -v notes="$2" \
      '{printf "  %s: %d notes; the database read keys %d, next %d, prev %d\n", b, notes, $4 - $1, $5 - $2, $6 - $3}'
  done
  for r in $(seq "${CHANGES_ROUNDS:-20}"); do
    for i in $(seq 0 $((k - 1))); do
      a=$(db_cpu)
      set -- $(PORT=${ports[i]} pull_since)
      cpu[i]=$(awk -v s="${cpu[i]}" -v a="$a" -v b="$(db_cpu)" 'BEGIN {printf "%.3f", s + b - a}')
      times[i]="${times[i]} $1"
    done
  done
  local -a median
  for i in $(seq 0 $((k - 1))); do
    median[i]=$(echo "${times[i]}" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {printf "%.1f", 1000 * v[int((NR + 1) / 2)]}')
    echo "${times[i]}" | tr ' ' '\n' | grep . | sort -n | awk -v b="${names[i]}" -v m="${median[i]}" -v c="${cpu[i]}" \
      -v r="${CHANGES_ROUNDS:-20}" '{v[NR] = $1} END {printf "  %s: median %s ms (%.1f-%.1f), mariadbd CPU %.1f ms a pull\n", b, m, 1000 * v[1], 1000 * v[NR], 1000 * c / r}'
  done
  for i in $(seq 0 $((k - 2))); do
    echo "  this / ${names[i]}: $(ratio "${median[k - 1]}" "${median[i]}") (aim <= 1.0)"
  done
  for i in $(seq 0 $((k - 1))); do
    server_pid=${pids[i]}
    stop_server
  done
}

for c in $CASES; do
  case $c in
    pull) "$BUILD/bench/sync_bench" pull "$DB_URL" "$USER_ID" "$ROUNDS" | grep -v INFO ;;
    memory) "$BUILD/bench/sync_bench" memory "$DB_URL" "$USER_ID" | grep -v INFO ;;
    push)
      # Each build's push in turn (the baseline's first), on the same user.
      for b in $BUILDS; do
        echo "push, $b:"
        "$b/bench/sync_bench" push "$DB_URL" "$USER_ID" "$ROUNDS" | grep -v INFO
      done
      ;;
    library) library_case ;;
    slow) slow_case ;;
    changes) changes_case ;;
  esac
done
