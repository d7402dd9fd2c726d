#!/usr/bin/env bash
# Starts the checkout's local MariaDB in .local/mariadb (port PLK_LOCAL_DB_PORT,
# default 3307), creates the database "pagelark" with the tables of schema/ on
# first use, and prints its DATABASE_URL.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=${PLK_LOCAL_DB_PORT:-3307}
bash "$root/scripts/mariadb.sh" start "$root/.local/mariadb" "$port" >/dev/null
sql=(mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uroot)
# Saves must survive a crash: a server still running with other settings (an
# older script's) is restarted with the durable ones.
durable() { [ "$("${sql[@]}" -N -e 'SELECT @@innodb_flush_log_at_trx_commit, @@innodb_doublewrite')" = "$(printf '1\t1')" ]; }
if ! durable; then
  bash "$root/scripts/mariadb.sh" stop "$root/.local/mariadb"
  bash "$root/scripts/mariadb.sh" start "$root/.local/mariadb" "$port" >/dev/null
  durable || { echo "the local MariaDB on port $port does not flush each commit" >&2; exit 1; }
fi
if ! "${sql[@]}" -e 'USE pagelark' 2>/dev/null; then
  "${sql[@]}" -e 'CREATE DATABASE pagelark CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci'
  for f in "$root"/schema/*.sql; do "${sql[@]}" pagelark < "$f"; done
fi
echo "mysql://root@127.0.0.1:$port/pagelark"
