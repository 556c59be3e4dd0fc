#!/usr/bin/env bash
# The library's main job without hardware: builds the library and its tools,
# lists the emulated cameras, then streams from one and writes a few frames
# as PNG files.
# Usage: tools/demo.sh [output directory, default ./demo-frames]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$PWD/demo-frames}"
"$repo/tools/install-deps.sh"
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$repo/build" -j "$jobs"
mkdir -p "$out"
emu_run="$repo/build/tools/zelvo-emu-run"
echo "== the emulated cameras"
"$emu_run" -- "$repo/build/tools/zelvo-info"
echo "== capture"
exec "$emu_run" -- "$repo/build/tools/zelvo-capture" --frames 5 --output "$out"
