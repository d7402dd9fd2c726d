#!/usr/bin/env bash
# Processor time (user + system, ccache off) of compiling the connection's
# code, in each checkout given, the checkouts alternated round by round:
#   release group   Release, the connection's files as one unity group: that
#                   group's object alone
#   debug edit      Debug, the files apart: FILE touched, pagelark-server
#                   rebuilt, in two steps: what the edit compiles (the
#                   object FILE is in), then the links
#   debug alone     Debug, the files apart: FILE's object alone, its command
#                   run by itself
#   debug group     Debug, one group: the same edit and its two steps
#   bench/compile_cpu.sh <checkout> [<checkout> ...]
#   FILE=... (default src/http/body_spool.cpp)   ROUNDS=... (default 3)
#   JOBS=... (default 6: the first builds and each rebuild)
# Build folders: <checkout>/build/cpu-{release,debug,debug-group}, configured
# as the README's tests are. Prints one line a round and checkout, in seconds,
# then the medians and the ratios the connection's layout is held to.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/compile_cpu.sh <checkout> [<checkout> ...]" >&2; exit 1; }
file=${FILE:-src/http/body_spool.cpp}
rounds=${ROUNDS:-3}
jobs=${JOBS:-6}
checkouts=()
for c in "$@"; do checkouts+=("$(cd "$c" && pwd)"); done

configure() {  # <checkout> <dir> <type> <group ON|OFF>
  cmake -S "$1" -B "$1/build/$2" -G Ninja -DCMAKE_BUILD_TYPE="$3" -DPAGELARK_WERROR=ON \
    -DPAGELARK_CHECK_NOTE_WRITES=ON -DPAGELARK_UNITY_CONNECTION="$4" >/dev/null
}
object() {  # <build> <pattern>: the one ninja target ending so
  local o
  o=$(ninja -C "$1" -t targets all | sed -n "s|^\([^:]*$2\): .*|\1|p" | head -1)
  [ -n "$o" ] || { echo "no target $2 in $1" >&2; exit 1; }
  echo "$o"
}
cpu() {  # <command ...>: user + system seconds of it and its children
  local t
  t=$(mktemp)
  CCACHE_DISABLE=1 /usr/bin/time -f '%U %S' -o "$t" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; rm -f "$t"; return 1; }
  awk '{printf "%.2f", $1 + $2}' "$t"
  rm -f "$t"
}
compile_alone() {  # <build> <object>
  local cmd
  cmd=$(ninja -C "$1" -t commands "$2" | tail -1)
  (cd "$1" && cpu bash -c "$cmd")
}
edit() {  # <checkout> <build> <object>: "compile links" of an edit of FILE
  touch "$1/$file"
  echo "$(cpu ninja -C "$2" -j "$jobs" "$3") $(cpu ninja -C "$2" -j "$jobs" pagelark-server)"
}

declare -A unity_obj file_obj debug_unity_obj
for c in "${checkouts[@]}"; do
  [ -f "$c/$file" ] || { echo "no $file in $c" >&2; exit 1; }
  configure "$c" cpu-release Release ON
  configure "$c" cpu-debug Debug OFF
  configure "$c" cpu-debug-group Debug ON
  unity_obj[$c]=$(object "$c/build/cpu-release" "/Unity/unity_connection_cxx.cxx.o")
  file_obj[$c]=$(object "$c/build/cpu-debug" "/$file.o")
  debug_unity_obj[$c]=$(object "$c/build/cpu-debug-group" "/Unity/unity_connection_cxx.cxx.o")
  # Not measured: what the measured steps need built first (the precompiled
  # header, the rest of the server), with ccache as it is.
  ninja -C "$c/build/cpu-release" -j "$jobs" "${unity_obj[$c]}" >/dev/null
  ninja -C "$c/build/cpu-debug" -j "$jobs" pagelark-server >/dev/null
  ninja -C "$c/build/cpu-debug-group" -j "$jobs" pagelark-server >/dev/null
done

results=$(mktemp)
trap 'rm -f "$results"' EXIT
printf '%-6s %-34s %8s %17s %8s %17s  %s\n' round checkout release "debug edit" debug "debug group edit" load
printf '%-6s %-34s %8s %8s %8s %8s %8s %8s\n' "" "" group compile links alone compile links
for r in $(seq 1 "$rounds"); do
  for c in "${checkouts[@]}"; do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    rg=$(compile_alone "$c/build/cpu-release" "${unity_obj[$c]}")
    de=$(edit "$c" "$c/build/cpu-debug" "${file_obj[$c]}")
    da=$(compile_alone "$c/build/cpu-debug" "${file_obj[$c]}")
    dg=$(edit "$c" "$c/build/cpu-debug-group" "${debug_unity_obj[$c]}")
    rev=$(git -C "$c" rev-parse --short HEAD)
    read -r dec del <<<"$de"
    read -r dgc dgl <<<"$dg"
    printf '%-6s %-34s %8s %8s %8s %8s %8s %8s  %s\n' "$r" "$(basename "$c") ($rev)" "$rg" "$dec" "$del" "$da" "$dgc" "$dgl" "$load"
    echo "$c $rg $dec $del $da $dgc $dgl" >>"$results"
  done
done

echo
echo "medians; FILE=$file, $rounds rounds:"
python3 - "$results" "${checkouts[@]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
first = None
for c in sys.argv[2:]:
    rg, dec, del_, da, dgc, dgl = (statistics.median(float(r[i]) for r in rows if r[0] == c) for i in range(1, 7))
    first = first or rg
    print(f"{c}:\n  release group {rg:.2f} s, {rg / first:.2f} x the first checkout's\n"
          f"  debug edit: compile {dec:.2f} s, {dec / da:.2f} x the file alone ({da:.2f}); "
          f"with the links ({del_:.2f}) {dec + del_:.2f} s, {(dec + del_) / da:.2f} x\n"
          f"  debug edit, one group: compile {dgc:.2f} s, {dgc / da:.2f} x the file alone; "
          f"with the links ({dgl:.2f}) {dgc + dgl:.2f} s, {(dgc + dgl) / da:.2f} x")
PY
