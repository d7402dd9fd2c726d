#!/usr/bin/env bash
# Starts or stops a throwaway MariaDB server in a folder, without systemd.
#   scripts/mariadb.sh start DIR PORT   -> prints the admin URL (mysql://root@127.0.0.1:PORT/)
#   scripts/mariadb.sh stop DIR
set -euo pipefail

cmd=${1:?usage: mariadb.sh start|stop DIR [PORT]}
dir=${2:?data folder required}

start() {
  local port=${1:?port required}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # Each server keeps its temporary tables in its own folder: servers set up
  # at once in a shared /tmp can meet each other's files there.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
      || { cat "$dir/install.log" >&2; exit 1; }
  fi
  if [ -f "$dir/mariadbd.pid" ] && kill -0 "$(cat "$dir/mariadbd.pid")" 2>/dev/null; then
    echo "mysql://root@127.0.0.1:$port/"
    return
  fi
  # A commit is on disk when it is acknowledged (log flushed, doublewrite on);
  # throwaway test servers (MARIADB_FAST=1) need no durability.
  local mode=(--innodb-flush-log-at-trx-commit=1 --innodb-doublewrite=1)
  [ "${MARIADB_FAST:-0}" = 1 ] && mode=(--innodb-flush-log-at-trx-commit=0 --innodb-flush-method=nosync
    --innodb-doublewrite=0 --skip-log-bin)
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/mysqld.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" --log-error="$dir/mariadbd.err" \
    --skip-name-resolve --innodb-buffer-pool-size=128M \
    --max-connections=1000 --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci "${mode[@]}" \
    </dev/null >/dev/null 2>&1 &
  local pid=$!
  # The port must be answered by this server: one that cannot bind it (another
  # server has it) exits, and its own socket never answers.
  for _ in $(seq 1 600); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "MariaDB in $dir stopped at start (port $port taken?); see $dir/mariadbd.err" >&2
      exit 1
    fi
    if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot --connect-timeout=1 ping >/dev/null 2>&1 &&
       [ "$(mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uroot --connect-timeout=1 -N -e 'SELECT @@datadir' 2>/dev/null)" = "$dir/data/" ]; then
      echo "mysql://root@127.0.0.1:$port/"
      return
    fi
    sleep 0.05
  done
  echo "MariaDB did not answer on port $port; see $dir/mariadbd.err" >&2
  exit 1
}

stop() {
  [ -f "$dir/mariadbd.pid" ] || return 0
  local pid
  pid=$(cat "$dir/mariadbd.pid")
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 200); do
    state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
    [ -z "$state" ] || [[ "$state" == Z* ]] && return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

case "$cmd" in
  start) start "${3:-}" ;;
  stop) stop ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
