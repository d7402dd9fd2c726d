#!/usr/bin/env bash
# The burst probe: a user with 5,000 notes (answers of about 4.4 MB), 256
# connections of GET /api/notes for 60 s, then 30 s of quiet; one row per
# allocator with the list rate and the server's resident size (MB) and
# threads before, at the peak and after the quiet time.
#   bench/probes/burst.sh <release-build-dir> [admin-mysql-url]
#   ALLOCATORS="linked glibc glibc-arena4 glibc-mmap glibc-both jemalloc jemalloc-nobg jemalloc-1s
#               mimalloc mimalloc-reset" (the default is the first six)
#   CONNS=256 DURATION=60 QUIET=30 NOTES=5000 CONTENT_BYTES=355
# "linked" is the binary as built; the others are preloaded and are only
# meaningful for a binary built with -DPAGELARK_MALLOC=system. "baseline" is
# the server of BASELINE_BUILD=<dir> (an older build) as it was linked, for a
# before/after pair in one run: ALLOCATORS="baseline linked".
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18231}
DB=${DB:-plk_probe_burst}
SECRET=probe-burst-secret
DB_URL="${ADMIN_URL%/}/$DB"
LIB=/usr/lib/x86_64-linux-gnu
bench_work
eval "$("$BUILD/bench/probes/probe_setup" "$ADMIN_URL" "$DB" "$SECRET" "$SRC/schema" "${NOTES:-5000}" \
  "${CONTENT_BYTES:-355}" | grep -E '^(USER_ID|TOKEN)=')"

url="http://127.0.0.1:$PORT/api/notes"
printf "%-14s %9s %8s | %8s %8s %8s | %4s %4s %4s\n" allocator req/s non2xx rss0 peak after thr0 peak after
for alloc in ${ALLOCATORS:-linked glibc glibc-arena4 glibc-mmap jemalloc mimalloc}; do
  envs=()
  bin="$BUILD/pagelark-server"
  case $alloc in
    linked | glibc) ;;
    baseline) bin="${BASELINE_BUILD:?set BASELINE_BUILD to the build to compare with}/pagelark-server" ;;
    glibc-arena4) envs=(MALLOC_ARENA_MAX=4) ;;
    glibc-mmap) envs=(GLIBC_TUNABLES=glibc.malloc.mmap_threshold=262144) ;;
    glibc-both) envs=(MALLOC_ARENA_MAX=4 GLIBC_TUNABLES=glibc.malloc.mmap_threshold=262144) ;;
    jemalloc) envs=(LD_PRELOAD=$LIB/libjemalloc.so.2 MALLOC_CONF=background_thread:true) ;;
    jemalloc-nobg) envs=(LD_PRELOAD=$LIB/libjemalloc.so.2) ;;
    jemalloc-1s) envs=(LD_PRELOAD=$LIB/libjemalloc.so.2
                       MALLOC_CONF=background_thread:true,max_background_threads:4,dirty_decay_ms:1000,muzzy_decay_ms:0) ;;
    mimalloc) envs=(LD_PRELOAD=$LIB/libmimalloc.so.2) ;;
    mimalloc-reset) envs=(LD_PRELOAD=$LIB/libmimalloc.so.2 MIMALLOC_PAGE_RESET=1 MIMALLOC_DECOMMIT_DELAY=0) ;;
    *) echo "unknown allocator $alloc" >&2; exit 2 ;;
  esac
  # The preloaded allocators are not among the build's packages (scripts/deps.sh).
  preload=$(printf '%s\n' "${envs[@]}" | sed -n 's/^LD_PRELOAD=//p')
  if [ -n "$preload" ] && [ ! -e "$preload" ]; then
    echo "$alloc: $preload is not installed (apt-get install libjemalloc2 libmimalloc2.0); skipped"
    continue
  fi
  env "${envs[@]}" DATABASE_URL="$DB_URL" SECRET_KEY="$SECRET" PORT="$PORT" HOST=127.0.0.1 PLK_DATA_DIR="$work" \
    "$bin" >"$work/server-$alloc.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && break; sleep 0.1; done
  expect_ok notes /api/notes
  # The same bytes from every server of the run (size and digest).
  answer=$(curl -s -H "Authorization: Bearer $TOKEN" "$url" | tee >(wc -c >"$work/size") | md5sum | cut -c1-12)
  sleep 0.2
  echo "$alloc: answer of GET /api/notes: $(cat "$work/size") bytes, md5 $answer"
  python3 "$SRC/bench/probes/burst.py" "$alloc" "$url" "$server_pid" "$TOKEN" "${CONNS:-256}" "${DURATION:-60}" "${QUIET:-30}"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
done
