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
  # the Python module and its tests (Debian's own interpreter and numpy)
  python3-dev pybind11-dev python3-numpy python3-pytest
  # the GStreamer plugin and the pipelines that test it
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good python3-opencv
  # real clients of recorded streams, and the encoder of the emulated H.264 camera
  ffmpeg x264 x265
  doxygen
  # the stub check of the Python module
  python3-mypy
  # zelvo-serve: its HTTP library, and the browser that tests its page
  libmicrohttpd-dev nlohmann-json3-dev chromium chromium-driver python3-selenium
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
