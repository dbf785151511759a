#!/usr/bin/env bash
# Installs every Debian package the station needs to build, run and test.
# Safe to run repeatedly: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libgit2-dev zlib1g-dev libssh2-1-dev libblkid-dev libsqlite3-dev sqlite3 nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev libasio-dev libboost1.81-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libcairo2-dev libfontconfig-dev xdg-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  nginx-light fcgiwrap openssh-server openssh-client openssl ca-certificates
  python3 procps
  chromium xvfb
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The web UI's packages, once it exists.
if [ -f "$(dirname "$0")/../ui/package-lock.json" ]; then
  cd "$(dirname "$0")/../ui"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi
