#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and the
# browser tests need, skipping what is already present. Uses sudo only when
# not running as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpng-dev libisal-dev libtiff-dev libturbojpeg0-dev zlib1g-dev libsqlite3-dev
  libgdal-dev gdal-bin
  python3-distributed python3-gdal python3-numpy
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  chromium
  iproute2 nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js (for the browser client's tests) may come from another source than
# Debian; only ask for Debian's packages when there is no node at all.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
