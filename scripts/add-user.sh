#!/usr/bin/env bash
# Creates a sign-in account (the server has no registration route) and prints
# the new user's id.
#   scripts/add-user.sh USERNAME            asks for the password twice, without echo
#   scripts/add-user.sh USERNAME < file     reads it from the first line of standard input
# The database is DATABASE_URL (environment or .env), else the local MariaDB
# that scripts/run.sh uses. The password is never put on a command line.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: scripts/add-user.sh USERNAME" >&2
  exit 2
fi
user=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/deps.sh >&2

# The build of scripts/run.sh; BUILD_DIR names another (configured) build.
build=${BUILD_DIR:-$root/build/release}
if [ ! -f "$build/CMakeCache.txt" ] || [ -z "${BUILD_DIR:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELARK_TESTS=OFF >/dev/null
fi
ninja -C "$build" pagelark-add-user >&2

if [ -z "${DATABASE_URL:-}" ] && ! grep -qs '^DATABASE_URL=' .env; then
  DATABASE_URL=$(bash scripts/local-db.sh)
  export DATABASE_URL
fi

if [ -t 0 ]; then
  read -rsp "Password for $user: " password
  echo >&2
  read -rsp "Password again: " again
  echo >&2
  if [ "$password" != "$again" ]; then
    echo "The passwords differ." >&2
    exit 1
  fi
  # printf is a shell builtin: the password reaches the tool through a pipe only.
  printf '%s\n' "$password" | "$build/pagelark-add-user" "$user"
else
  "$build/pagelark-add-user" "$user"
fi
