#!/usr/bin/env bash
# Builds the libFuzzer targets with the clang that `scripts/deps.sh --fuzz`
# installs and runs each on a scratch copy of its seed corpus; a crash, a
# sanitizer report or a hang fails the run.
#   FUZZ_SECONDS=... (default 10, per target)   BUILD_DIR=... (default build/fuzz)
#   JOBS=... (default nproc)   scripts/fuzz.sh [target ...] (default: all)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/deps.sh --fuzz

build=${BUILD_DIR:-$root/build/fuzz}
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-10}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DPAGELARK_FUZZ=ON -DPAGELARK_TESTS=OFF \
  -DPAGELARK_WERROR=ON >/dev/null
start=$(date +%s)
ninja -C "$build" -j "$jobs" fuzz_all
echo "fuzz build: $(( $(date +%s) - start )) s"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# The libraries' own known faults are silenced as in the sanitizer suite.
export ASAN_OPTIONS="suppressions=$root/scripts/asan.supp${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

work=$(mktemp -d /tmp/pagelark-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  # The empty input is the one every parser must survive; its seed stays.
  if ! find "$root/fuzz/corpus/$name" -maxdepth 1 -type f -empty 2>/dev/null | grep -q .; then
    echo "== $t: fuzz/corpus/$name/ holds no empty input"
    failed+=("$t")
    continue
  fi
  mkdir -p "$work/$name/corpus" "$work/$name/out"
  cp "$root/fuzz/corpus/$name/"* "$work/$name/corpus/"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$work/$name/out/")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  echo "== $t (${seconds} s)"
  if ! "$build/fuzz/$t" "${args[@]}" "$work/$name/corpus" >"$work/$name/log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$work/$name/log"
    mkdir -p "$root/build/fuzz-artifacts/$name"
    cp "$work/$name/out/"* "$root/build/fuzz-artifacts/$name/" 2>/dev/null || true
  else
    grep -E '^stat::number_of_executed_units' "$work/$name/log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs kept in build/fuzz-artifacts/)"
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds} s each without a finding"
