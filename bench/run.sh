#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; each program runs ours and
# its anchors on the same bytes in one process and ends with a ratio table
# (fastest of the repetitions, in random order). Full output goes to
# <build dir>/<program>.log; this prints the tables.
# Usage: bench/run.sh [build dir, default <repo>/build-bench] [extra benchmark flags...]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$repo/build-bench}"
[ $# -gt 0 ] && shift
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_BENCH=ON \
  -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_EMULATOR=ON >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null

echo "cores: $(nproc); $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
for prog in "$dir"/bench/*_bench; do
  name="$(basename "$prog")"
  echo
  echo "## $name"
  "$prog" --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.1 "$@" >"$dir/$name.log" 2>&1 || { cat "$dir/$name.log"; exit 1; }
  grep 'identical' "$dir/$name.log" || true
  # A program of its own table (capture_time_emu_bench) prints it whole.
  if grep -q '^== ratios' "$dir/$name.log"; then
    sed -n '/^== ratios/,$p' "$dir/$name.log"
  else
    cat "$dir/$name.log"
  fi
done

# The Python module against the same loop in C: the camera at a fixed rate
# (both loops take the same frames: CPU per frame), then as fast as frames are
# taken (throughput).
if [ -f "$dir/python/interpreter" ] && [ -x "$dir/bench/python_peer" ]; then
  for fps in 60 0; do
    echo
    echo "## python_stream_bench (camera at ${fps/#0/as many} fps)"
    PYTHONPATH="$dir/python/zelvo_module" "$dir/tools/zelvo-emu-run" --cameras 1 --fps "$fps" -- \
      "$(cat "$dir/python/interpreter")" "$repo/bench/python_stream_bench.py" --peer "$dir/bench/python_peer"
  done
fi

# Lent frames against copied ones through the Python iterator, 4K YUYV from
# the emulator's 4K camera as fast as taken.
if [ -f "$dir/python/interpreter" ]; then
  echo
  echo "## python_lent_bench (4K YUYV)"
  PYTHONPATH="$dir/python/zelvo_module" "$dir/tools/zelvo-emu-run" --profile 4k --cameras 1 --fps 0 -- \
    "$(cat "$dir/python/interpreter")" "$repo/bench/python_lent_bench.py"
fi
