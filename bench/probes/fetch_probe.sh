#!/usr/bin/env bash
# The real server's resident size and threads while crowds of link previews
# fetch hostile pages through the guard (bench/probes/fetch_probe.py): 30 and
# 100 at once of a gzip page that inflates to 64 MB, 30 of a plain 8 MB page,
# and 1,500 of a page whose head never ends. Each row prints the size before
# the crowd (the baseline), its peak and growth, the size after, and the
# thread counts; every crowd meets a freshly started server. Aims: growth
# below 200 MB, fewer than 200 threads, the server up. The last row, share,
# times another user's previews of a quick page while one user's 100 previews
# of the never-ending head run (bench/probes/fetch_share_probe.py; aim:
# within 2 s). CASES picks rows, e.g. CASES="share 100".
#   bench/probes/fetch_probe.sh <release-build-dir> [admin-mysql-url]
# Build: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_BENCH=ON
#        ninja -C build-bench pagelark-server pagelark-add-user
set -euo pipefail
source "$(dirname "$0")/../support/common.sh"
bench_args "$@"
PORT=${PORT:-18230}
DB=${DB:-plk_probe_fetch}
SECRET=probe-fetch-secret
DB_URL="${ADMIN_URL%/}/$DB"
probe="$SRC/bench/probes/fetch_probe.py"

bench_work
site_pid=
cleanup() {
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null || true
  bench_cleanup
}
trap cleanup EXIT

# A fresh database with the schema, the crowd's accounts (a user has 60
# previews a minute and 8 fetch slots, so a crowd is spread over them) and
# the share row's second user; the server takes 20 sign-ins a minute from
# one address, so 19 accounts and the solo one.
hostport=${ADMIN_URL#mysql://}
hostport=${hostport#*@}
hostport=${hostport%%/*}
sql=(mariadb --no-defaults --protocol=TCP -h"${hostport%:*}" -P"${hostport##*:}" -uroot)
"${sql[@]}" -e "DROP DATABASE IF EXISTS $DB; CREATE DATABASE $DB CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in "$SRC"/schema/*.sql; do "${sql[@]}" "$DB" <"$f"; done
ACCOUNTS=${ACCOUNTS:-19}
for who in $(seq -f 'prober%g' "$ACCOUNTS") solo; do
  printf '%s\n' probe-password-1 | DATABASE_URL="$DB_URL" "$BUILD/pagelark-add-user" "$who" >/dev/null
done

python3 "$probe" site "$work/site.port" &
site_pid=$!
for _ in $(seq 200); do [ -s "$work/site.port" ] && break; sleep 0.1; done
export FETCH_GUARD_TEST_HOSTS="page.test=127.0.0.1:$(cat "$work/site.port")"

login() {
  curl -fs -H 'content-type: application/json' -d "{\"username\":\"$1\",\"password\":\"probe-password-1\"}" \
    "http://127.0.0.1:$PORT/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

# Each crowd meets a freshly started server, so its baseline is its own.
IFS=, read -r -a runs <<<"${CASES:-gzip 30,gzip 100,plain 30,stall 1500,share 100}"
python3 "$probe" header
for run in "${runs[@]}"; do
  read -r name count <<<"$run"
  start_server
  if [ -z "${TOKENS:-}" ]; then  # tokens outlive a restart
    TOKENS=$(for i in $(seq "$ACCOUNTS"); do login "prober$i"; done | paste -sd,)
    SOLO=$(login solo)
  fi
  if [ "$name" = share ]; then
    python3 "$(dirname "$probe")/fetch_share_probe.py" "$PORT" "${TOKENS%%,*}" "$SOLO" "$count"
    echo "share: waits for a fetch slot logged: $(grep -c 'fetch slot for user' "$work/server.log" || true)"
  else
    python3 "$probe" load "$PORT" "$server_pid" "$TOKENS" "$name" "$count"
  fi
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
"${sql[@]}" -e "DROP DATABASE IF EXISTS $DB"
