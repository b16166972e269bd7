#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Tarn GUI.
# Idempotent: when everything is present it only checks and returns quickly.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libx11-dev libicu-dev
  nlohmann-json3-dev libssl-dev libargon2-dev libarchive-dev libpng-dev zlib1g-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  util-linux mount procps e2fsprogs
  xvfb xauth x11-utils xdotool imagemagick chromium webkit2gtk-driver
  dbus-daemon at-spi2-core python3-pyatspi
  python3-cryptography python3-argon2
  qpdf poppler-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm may come from another source than Debian's packages (the
# nodejs package of some repositories carries npm itself): the commands decide.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Page tooling (esbuild for the bundle, playwright-core for the page tests),
# pinned by the lock file.
if [ -f package-lock.json ]; then
  stamp=node_modules/.tarn-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
