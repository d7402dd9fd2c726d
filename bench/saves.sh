#!/usr/bin/env bash
# Note saves and /api/health of the real server binary. Saves: 16 users at
# once (USERS), each on a connection of its own saving its own notes in turn
# (PUT /api/notes/{id}, a body of about 2 KB; NOTES of each, so that no note
# comes again within a second), for DURATION seconds; health: GET /api/health
# at 64 connections. Each row gives the rate, the server's CPU a request,
# and for the saves the statements one costs, read from the database's
# counters around the run (the Com_* counters but the protocol's Com_stmt_*;
# the database serves nothing else then).
#   bench/saves.sh <release-build-dir> [admin-mysql-url]
#   BASELINE_BUILD=<dir>: that build's server runs beside this one's on the
#   same database, both up at once, and the two take turns (TURNS, default 5;
#   the baseline first in odd turns, both servers started afresh each turn,
#   in that order); each turn prints this build's rate over
#   the baseline's, and the run ends with the medians. With TOGETHER=1 each
#   turn then runs both builds' loads at once as well (each its own USERS,
#   the halves swapped every other turn), so that a change in the machine's
#   load meets both alike; those rows count no statements.
#   WARM=0: no warm-up load before a turn's rows, so that its saves meet a
#   server just started and a pool that opens its connections as they come.
# Build: scripts/bench.sh build (or ninja -C build-bench saves_bench pagelark-server)
set -euo pipefail
source "$(dirname "$0")/support/common.sh"
bench_args "$@"
DURATION=${DURATION:-4}
TURNS=${TURNS:-5}
USERS=${USERS:-16}
NOTES=${NOTES:-600}
PORT=${PORT:-18720}
DB=${DB:-plk_bench_saves}
SECRET=bench-saves-secret
DB_URL="${ADMIN_URL%/}/$DB"
bench_work

bench_db
sql() { mariadb --no-defaults --protocol=TCP -h"$db_host" -P"$db_port" -u"${db_user:-root}" -N -e "$1"; }
# Every Com_ counter but the protocol's Com_stmt_*: "name value" lines.
com_counters() { sql "SHOW GLOBAL STATUS LIKE 'Com\\_%'" | awk '$1 !~ /^Com_stmt_/ {print $1, $2}'; }
# Statements a save between two counter files: "total (name n, ...)".
per_save() {
  awk -v saves="$3" 'NR == FNR {before[$1] = $2; next}
    {d = $2 - before[$1]; if (d > 0) {total += d; parts = parts sprintf("%s%s %.2f", sep, substr($1, 5), d / saves); sep = ", "}}
    END {printf "%.2f (%s)", (saves > 0 ? total / saves : 0), parts}' "$1" "$2"
}

TOGETHER=${TOGETHER:-0}
WARM=${WARM:-1}
[ -z "${BASELINE_BUILD:-}" ] && TOGETHER=0
made=$USERS
[ "$TOGETHER" = 1 ] && made=$((2 * USERS))
echo "generating $made users of $NOTES notes into $DB ..."
"$BUILD/bench/saves_bench" setup "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" "$made" "$NOTES" "$work/users.lua" | grep -v INFO || true

cat >"$work/saves.lua" <<'LUA'
-- Each wrk thread is one user, saving its own notes in turn.
local users = dofile(os.getenv("SAVES_DATA"))
local next_index = 0
function setup(thread)
  thread:set("index", next_index)
  next_index = next_index + 1
end
function init(args)
  -- SAVES_OFFSET: the first user of this load (two loads at once save apart).
  user = users[(index + tonumber(os.getenv("SAVES_OFFSET") or "0")) % #users + 1]
  filler = string.rep("y", 2000)
  -- Every run writes texts of its own: a save that stored what the note
  -- holds already would skip the version check.
  run = os.time()
  n = 0
end
function request()
  n = n + 1
  local note = user.notes[(n - 1) % #user.notes + 1]
  local body = '{"content":"save ' .. n .. ' by ' .. index .. ' at ' .. run .. ' ' .. filler .. '"}'
  return wrk.format("PUT", "/api/notes/" .. note,
    {["Authorization"] = "Bearer " .. user.token, ["Content-Type"] = "application/json"}, body)
end
LUA
export SAVES_DATA="$work/users.lua"

BUILDS=$BUILD
base=
if [ -n "${BASELINE_BUILD:-}" ]; then
  base=$(cd "$BASELINE_BUILD" && pwd)
  BUILDS="$base $BUILD"
fi
declare -A port_of pid_of
# Both servers, started afresh in the order given (the first on PORT, the
# next on PORT + 1), each warmed up: its statements prepared, its caches
# filled. Two instances of one build can differ by several per cent for
# their whole life, whatever their order; each turn starts both anew, the
# order alternating, so that no build keeps the luckier process.
start_all() {
  local k=0 b
  for b in "$@"; do
    port_of[$b]=$((PORT + k))
    PORT=${port_of[$b]} BUILD=$b start_server
    pid_of[$b]=$server_pid
    mv "$work/server.log" "$work/server.$k.log"
    k=$((k + 1))
  done
  server_pid=
  [ "$WARM" = 1 ] || return 0
  for b in "$@"; do
    DURATION=2 run_wrk saves "http://127.0.0.1:${port_of[$b]}" "$USERS" "$USERS" "$work/saves.lua" >/dev/null
    DURATION=1 run_wrk health "http://127.0.0.1:${port_of[$b]}/api/health" 4 64 >/dev/null
  done
}
stop_all() {
  local b
  for b in $BUILDS; do
    [ -n "${pid_of[$b]:-}" ] || continue
    kill "${pid_of[$b]}" 2>/dev/null || true
    wait "${pid_of[$b]}" 2>/dev/null || true
    pid_of[$b]=
  done
}
trap 'stop_all; bench_cleanup' EXIT

# "rate non2xx" of wrk on $2 (threads $3, connections $4), with the Lua script $5 when given.
run_wrk() {
  local script=()
  [ -n "${5:-}" ] && script=(-s "$5")
  wrk -t"$3" -c"$4" -d"${DURATION}s" "${script[@]}" "$2" | awk '
    /Requests\/sec/ {rate = $2}
    /Non-2xx/ {bad = $5}
    END {print rate, (bad == "" ? 0 : bad)}'
}
cpu_ms() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.3f", (n > 0 ? (b - a) * 1000 / n : 0)}'; }

# One measured run of case $1 (saves | health) against build $2: prints its row, sets $rate.
measure() {
  local what=$1 b=$2 p=${port_of[$2]} s0 s1 d0 d1 row n bad
  s0=$(proc_cpu "${pid_of[$b]}")
  d0=$(db_cpu)
  if [ "$what" = saves ]; then
    com_counters >"$work/com.before"
    row=$(run_wrk saves "http://127.0.0.1:$p" "$USERS" "$USERS" "$work/saves.lua")
    com_counters >"$work/com.after"
  else
    row=$(run_wrk health "http://127.0.0.1:$p/api/health" 4 64)
  fi
  s1=$(proc_cpu "${pid_of[$b]}")
  d1=$(db_cpu)
  rate=${row% *}
  bad=${row#* }
  n=$(awk -v r="$rate" -v d="$DURATION" 'BEGIN {printf "%d", r * d}')
  printf "  %-7s %-44s %10s/s  non-2xx %-5s cpu ms a request: server %s, mariadbd %s" "$what" "$b" "$rate" "$bad" \
    "$(cpu_ms "$s0" "$s1" "$n")" "$(cpu_ms "$d0" "$d1" "$n")"
  [ "$what" = saves ] && printf "; statements a save %s" "$(per_save "$work/com.before" "$work/com.after" "$n")"
  printf "\n"
}

# The load of case $1 on build $2 (its users from offset $3) into $work/together.$4.
load_of() {
  if [ "$1" = saves ]; then
    SAVES_OFFSET=$3 run_wrk saves "http://127.0.0.1:${port_of[$2]}" "$USERS" "$USERS" "$work/saves.lua" >"$work/together.$4"
  else
    run_wrk health "http://127.0.0.1:${port_of[$2]}/api/health" 4 64 >"$work/together.$4"
  fi
}
# Both builds' loads of case $1 at once, this build's users from offset $2
# (the one started first: this build's when the offset is 0): sets $together_ratio.
measure_together() {
  local what=$1 other=$((USERS - $2)) rb rt first
  if [ "$2" = 0 ]; then
    load_of "$what" "$BUILD" "$2" this &
    first=$!
    load_of "$what" "$base" "$other" base
  else
    load_of "$what" "$base" "$other" base &
    first=$!
    load_of "$what" "$BUILD" "$2" this
  fi
  wait "$first"
  rb=$(cut -d' ' -f1 "$work/together.base")
  rt=$(cut -d' ' -f1 "$work/together.this")
  together_ratio=$(ratio "$rt" "$rb")
  printf "  %-7s both at once: baseline %10s/s, this %10s/s, this / baseline %s\n" "$what" "$rb" "$rt" "$together_ratio"
}

cpu_share_start
declare -a save_ratios health_ratios together_saves together_health
for turn in $(seq "$TURNS"); do
  order=$BUILDS
  [ -n "$base" ] && [ $((turn % 2)) = 0 ] && order="$BUILD $base"
  # shellcheck disable=SC2086
  start_all $order
  echo "turn $turn"
  declare -A saves_of health_of
  for what in saves health; do
    for b in $order; do
      measure "$what" "$b"
      if [ "$what" = saves ]; then saves_of[$b]=$rate; else health_of[$b]=$rate; fi
    done
  done
  if [ -n "$base" ]; then
    sr=$(ratio "${saves_of[$BUILD]}" "${saves_of[$base]}")
    hr=$(ratio "${health_of[$BUILD]}" "${health_of[$base]}")
    save_ratios+=("$sr")
    health_ratios+=("$hr")
    echo "  this / baseline: saves $sr, health $hr (aim >= 1.0)"
    if [ "$TOGETHER" = 1 ]; then
      offset=$(( turn % 2 ? 0 : USERS ))
      measure_together saves "$offset"
      together_saves+=("$together_ratio")
      measure_together health "$offset"
      together_health+=("$together_ratio")
    fi
  fi
  stop_all
done
cpu_share_report
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
if [ -n "$base" ]; then
  echo "medians over $TURNS turns, this / baseline: saves $(median "${save_ratios[@]}") (turns ${save_ratios[*]}), health $(median "${health_ratios[@]}") (turns ${health_ratios[*]})"
  if [ "$TOGETHER" = 1 ]; then
    echo "both at once, medians: saves $(median "${together_saves[@]}") (turns ${together_saves[*]}), health $(median "${together_health[@]}") (turns ${together_health[*]})"
  fi
fi
