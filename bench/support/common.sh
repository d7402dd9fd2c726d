# Sourced by the bench/*.sh drivers: the arguments they all take, a work
# folder and the real server on the bench database, wrk runs read back, and
# the rows comparing a route with its bare loop.
#   bench_args "$@"        BUILD ADMIN_URL DURATION THREADS SRC
#   bench_work             $work, removed at exit, and the server stopped then
#   start_server           the real binary on $DB_URL with $SECRET on $PORT, data in $work
#   start_builds           that of $BUILD, and of BASELINE_BUILD first when given, each on a
#                          port of its own from $PORT (through $SERVER_RUNNER when set, e.g.
#                          "taskset -c 0-5"): sets $builds, $names, $ports (comma-separated)
#                          and $pids, all stopped at exit
#   expect_ok NAME PATH    stops the run unless GET PATH with $TOKEN answers 200
#   wrk_measure CONNS URL [LUA]    -> "rate p50 p99 non2xx"
#   ratio A B              -> A / B with two decimals, 0 when B is 0
#   compare_header WIDTH / compare WIDTH NAME CONNS URL AIM BARE-COMMAND...
#                          one row: wrk on URL beside the last "rate p50 p99" line of BARE-COMMAND
#                          with CPU_SPLIT=1, a second line: CPU ms a request of the server,
#                          mariadbd (when one runs on this machine) and the client, and of
#                          the bare loop and mariadbd; throughput follows these sums when
#                          the machine is full
#   cpu_share_start / cpu_share_report
#                          the machine's busy and stolen CPU shares between the two calls: on a
#                          shared host the stolen share tells a quiet run from a crowded one

bench_args() {
  BUILD=$(cd "${1:?release build dir}" && pwd)  # absolute: a driver may cd into its work folder
  ADMIN_URL=${2:-${PAGELARK_TEST_MYSQL_URL:-mysql://root@127.0.0.1:33306/}}
  DURATION=${DURATION:-10}
  THREADS=${THREADS:-4}
  SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
}

bench_cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${work:-}" ] && rm -rf "$work"
}

bench_work() {
  work=$(mktemp -d)
  server_pid=
  trap bench_cleanup EXIT
}

start_server() {
  DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$PORT" HOST=127.0.0.1 PLK_DATA_DIR="$work" \
    "$BUILD/pagelark-server" >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_health "$PORT"
}

wait_health() {
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$1/api/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
}

start_builds() {
  builds=$BUILD
  names=this
  if [ -n "${BASELINE_BUILD:-}" ]; then
    builds="$(cd "$BASELINE_BUILD" && pwd) $BUILD"
    names=baseline,this
  fi
  pids=()
  ports=
  trap stop_builds EXIT
  local k=0 p b
  for b in $builds; do
    p=$((PORT + k))
    # shellcheck disable=SC2086  # the runner is words
    DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$p" HOST=127.0.0.1 PLK_DATA_DIR="$work/data.$k" \
      ${SERVER_RUNNER:-} "$b/pagelark-server" >"$work/server.$k.log" 2>&1 &
    pids+=("$!")
    wait_health "$p"
    ports="${ports:+$ports,}$p"
    k=$((k + 1))
  done
}

stop_builds() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  bench_cleanup
}

expect_ok() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT$2")
  [ "$code" = 200 ] || { echo "$1 answers $code" >&2; exit 1; }
}

wrk_measure() {
  local script=()
  [ -n "${3:-}" ] && script=(-s "$3")
  wrk -t"$THREADS" -c"$1" -d"${DURATION}s" --latency "${script[@]}" -H "Authorization: Bearer $TOKEN" "$2" | awk '
    /Requests\/sec/ {rate=$2}
    /^ +50%/ {p50=$2}
    /^ +99%/ {p99=$2}
    /Non-2xx/ {bad=$5}
    END {print rate, p50, p99, (bad == "" ? 0 : bad)}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

compare_header() {
  printf "%-${1}s %5s | %10s %9s %9s | %10s %9s %9s | %s\n" case conns route/s p50 p99 bare-sql/s p50ms p99ms ratio
}

# The database of $ADMIN_URL: sets db_host, db_port, db_user and db_pid
# (MARIADBD_PID, else the mariadbd listening on that port), and db_cpu.
bench_db() {
  db_host=$(echo "$ADMIN_URL" | sed -n 's#^[a-z+]*://\([^@/]*@\)\{0,1\}\([^:/]*\).*#\2#p')
  db_port=$(echo "$ADMIN_URL" | sed -n 's#.*:\([0-9][0-9]*\)/*$#\1#p')
  db_user=$(echo "$ADMIN_URL" | sed -n 's#^[a-z+]*://\([^:@/]*\)[:@].*#\1#p')
  db_pid=${MARIADBD_PID:-$(pgrep -f -- "mariadbd .*--port=$db_port( |$)" | head -1 || true)}
}
db_cpu() { if [ -n "$db_pid" ]; then proc_cpu "$db_pid"; else echo 0; fi; }

# CPU seconds so far: of a running process, and of this shell's finished children.
proc_cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Sets $children to the CPU seconds of this shell's finished children: `times`
# must run in this shell, not in a command substitution's.
children_cpu() {
  times >"$work/times"
  children=$(awk 'NR == 2 {split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2]}' "$work/times")
}
per_request() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.3f", (n > 0 ? (b - a) * 1000 / n : 0)}'; }

compare() {
  local width=$1 name=$2 conns=$3 url=$4 aim=$5 r_rate r_p50 r_p99 b_rate b_p50 b_p99
  shift 5
  local db_pid="" s0 s1 m0 m1 m2 c0 c1 c2
  if [ "${CPU_SPLIT:-0}" = 1 ]; then
    [ "$(pgrep -xc mariadbd)" = 1 ] && db_pid=$(pgrep -x mariadbd)
    s0=$(proc_cpu "$server_pid"); m0=$(proc_cpu "$db_pid"); children_cpu; c0=$children
  fi
  # Both sides run as children of this shell, so their CPU time can be read back.
  wrk_measure "$conns" "$url" >"$work/route.row"
  if [ "${CPU_SPLIT:-0}" = 1 ]; then
    s1=$(proc_cpu "$server_pid"); m1=$(proc_cpu "$db_pid"); children_cpu; c1=$children
  fi
  "$@" | tail -n 1 >"$work/bare.row"
  if [ "${CPU_SPLIT:-0}" = 1 ]; then
    m2=$(proc_cpu "$db_pid"); children_cpu; c2=$children
  fi
  read -r r_rate r_p50 r_p99 _ <"$work/route.row"
  read -r b_rate b_p50 b_p99 <"$work/bare.row"
  printf "%-${width}s %5s | %10s %9s %9s | %10s %9s %9s | %s (aim >= %s)\n" \
    "$name" "$conns" "$r_rate" "$r_p50" "$r_p99" "$b_rate" "$b_p50" "$b_p99" "$(ratio "$r_rate" "$b_rate")" "$aim"
  if [ "${CPU_SPLIT:-0}" = 1 ]; then
    local rn bn rs rm rc bl bm
    rn=$(awk -v r="$r_rate" -v d="$DURATION" 'BEGIN {print r * d}')
    bn=$(awk -v r="$b_rate" -v d="$DURATION" 'BEGIN {print r * d}')
    rs=$(per_request "$s0" "$s1" "$rn"); rm=$(per_request "$m0" "$m1" "$rn"); rc=$(per_request "$c0" "$c1" "$rn")
    bl=$(per_request "$c1" "$c2" "$bn"); bm=$(per_request "$m1" "$m2" "$bn")
    awk -v w="$width" -v rs="$rs" -v rm="$rm" -v rc="$rc" -v bl="$bl" -v bm="$bm" -v db="$db_pid" 'BEGIN {
      printf "%-" w "s       cpu ms/request: server %s + mariadbd %s + client %s = %.3f | bare %s + mariadbd %s = %.3f%s\n",
        "", rs, rm, rc, rs + rm + rc, bl, bm, bl + bm, (db == "" ? " (no single local mariadbd: its share not counted)" : "")}'
  fi
}

cpu_share_start() { cpu_share_from=$(head -1 /proc/stat); }

cpu_share_report() {
  printf '%s\n%s\n' "$cpu_share_from" "$(head -1 /proc/stat)" | awk '
    {busy[NR] = $2 + $3 + $4 + $7 + $8; steal[NR] = $9; all[NR] = $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}
    END {d = all[2] - all[1]; if (d > 0) printf "machine during the rows: %.0f%% busy, %.0f%% stolen by the host\n", 100 * (busy[2] - busy[1]) / d, 100 * (steal[2] - steal[1]) / d}'
}
