#!/usr/bin/env bash
# The benchmarks' Release build (see bench/README.md for running them).
#   scripts/bench.sh build   compiles every bench program (target bench_all) and runs none
#   BUILD_DIR=... (default build-bench)   JOBS=... (default nproc)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

case "${1:-}" in
  build) ;;
  *)
    echo "usage: scripts/bench.sh build" >&2
    exit 2
    ;;
esac

bash scripts/deps.sh
build=${BUILD_DIR:-$root/build-bench}
jobs=${JOBS:-$(nproc)}

# The tests are left out: they build in scripts/test.sh.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON -DPAGELARK_TESTS=OFF \
  -DPAGELARK_CHECK_NOTE_WRITES=OFF >/dev/null
start=$(date +%s)
ninja -C "$build" -j "$jobs" bench_all
echo "bench build: $(( $(date +%s) - start )) s"
