#!/usr/bin/env bash
# Processor time (user + system) of compiling the connection's code, one
# file at a time with ccache off, in a configured build directory of any
# commit (the precompiled header the files use is built first, not counted).
#   bench/compile_cpu.sh <build-dir> [src/http/file.cpp ...]
# With no files: the connection's files that the build's tree has (server.cpp
# and every src/http/*.cpp that includes the connection's shared header, or a
# header of one of its parts that includes it).
# Files compiled as one unity group count once, as the group's source.
# Prints one line a file and the total, in seconds.
set -euo pipefail
build=$(cd "${1:?usage: bench/compile_cpu.sh <build-dir> [source ...]}" && pwd)
shift
root=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$root" ] || { echo "not a configured build: $build" >&2; exit 1; }
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  cd "$root"
  # The shared header has been connection_parts.hpp, connection.hpp and wire.hpp; the
  # headers that include it, or one that does, are the parts'.
  headers=(http/connection_parts.hpp http/connection.hpp http/wire.hpp)
  grown=1
  while [ "$grown" = 1 ]; do
    grown=0
    for h in src/http/*.hpp; do
      [[ " ${headers[*]} " == *" http/${h#src/http/} "* ]] && continue
      for s in "${headers[@]}"; do
        if grep -qF "#include \"$s\"" "$h"; then headers+=("http/${h#src/http/}"); grown=1; break; fi
      done
    done
  done
  patterns=()
  for h in "${headers[@]}"; do patterns+=(-e "#include \"$h\""); done
  mapfile -t files < <({ echo src/http/server.cpp
    grep -lF "${patterns[@]}" src/http/*.cpp 2>/dev/null || true; } | sort -u)
fi
targets=$(ninja -C "$build" -t targets all)
total=0
measured=" "
for f in "${files[@]}"; do
  obj=$(grep -o "^[^:]*/${f}\.o" <<<"$targets" | head -1 || true)
  if [ -z "$obj" ]; then
    # A file of a unity group compiles inside the group's source: that one
    # is measured, once, under the name of the first of its files.
    unity=$(cd "$build" && grep -rlF "#include \"$root/$f\"" --include='unity_*.cxx' CMakeFiles 2>/dev/null | head -1)
    [ -n "$unity" ] || { echo "no object for $f in $build" >&2; exit 1; }
    obj="$unity.o"
    [[ "$measured" == *" $obj "* ]] && continue
    f="$f (and its unity group)"
  fi
  measured+="$obj "
  ninja -C "$build" "$obj" >/dev/null
  cmd=$(ninja -C "$build" -t commands "$obj" | tail -1)
  t=$(cd "$build" && CCACHE_DISABLE=1 /usr/bin/time -f '%U %S' bash -c "$cmd" 2>&1 >/dev/null | tail -1)
  s=$(awk '{printf "%.2f", $1 + $2}' <<<"$t")
  printf '%-32s %7s\n' "$f" "$s"
  total=$(awk -v a="$total" -v b="$s" 'BEGIN{printf "%.2f", a + b}')
done
printf '%-32s %7s\n' total "$total"
