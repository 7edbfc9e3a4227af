#!/usr/bin/env bash
# Installs every Debian package Velmora needs to build, test, benchmark and run.
# Idempotent: packages already present are left as they are. Needs root or sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev clang-format clang-tidy
  qt6-base-dev qt6-charts-dev qt6-svg-dev libgl-dev
  libasio-dev libserialport-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libcli11-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libzip-dev libutf8proc-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth fonts-dejavu-core
  python3-pandas
  libtomlplusplus-dev qtkeychain-qt6-dev help2man
  libsqlitecpp-dev libsystemd-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done"
