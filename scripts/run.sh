#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server on port 8002.
# Without DATABASE_URL it starts a local MariaDB in .local/mariadb of the
# checkout (port PLK_LOCAL_DB_PORT, default 3307), creates the database
# "pagelark" with the tables of schema/ on first use, and writes a .env with a
# generated SECRET_KEY when there is none.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/deps.sh

build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_TESTS=OFF -DPAGELARK_CHECK_NOTE_WRITES=OFF \
  >/dev/null
ninja -C "$build" pagelark-server

touch .env
if ! grep -q '^SECRET_KEY=' .env; then
  echo "SECRET_KEY=$(openssl rand -hex 32)" >> .env
fi

if [ -z "${DATABASE_URL:-}" ] && ! grep -q '^DATABASE_URL=' .env; then
  DATABASE_URL=$(bash scripts/local-db.sh)
  export DATABASE_URL
fi

export REPO_ROOT=${REPO_ROOT:-$root}
exec "$build/pagelark-server"
