#!/usr/bin/env bash
# Installs the Debian 12 packages the server, its tests and benchmarks need.
# Idempotent: only missing packages are installed.
#   scripts/deps.sh --fuzz   also clang and libFuzzer, for the fuzz targets only
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libmariadb-dev mariadb-server mariadb-client
  libcurl4-openssl-dev libssl-dev libcrypt-dev libpcre2-dev
  libspdlog-dev libfmt-dev zlib1g-dev libzip-dev
  libicu-dev libuchardet-dev libidn2-dev libxml2-dev libmodest-dev
  libgtest-dev libgmock-dev libjemalloc-dev
  python3 python3-websockets curl wrk tzdata
)
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
