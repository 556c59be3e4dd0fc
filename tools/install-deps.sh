#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# when any of them is missing. Usage: tools/install-deps.sh
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libusb-1.0-0-dev libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libyuv-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
