#!/usr/bin/env bash
# Builds the fuzzers with clang in <repo>/build-fuzz, writes their seed
# corpora and runs each fuzzer for a bounded time. Exits non-zero when one
# finds a crash, a leak or a hang (its input is kept in build-fuzz/artifacts).
# The corpora in build-fuzz/corpus are kept, so repeated runs go deeper.
# Usage: fuzz/run.sh [fuzzer name...]
#   FUZZ_SECONDS   seconds per fuzzer (default 30)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build-fuzz"
seconds="${FUZZ_SECONDS:-30}"
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZELVO_SANITIZE=address,undefined \
  -DZELVO_BUILD_FUZZ=ON -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_TOOLS=OFF -DZELVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# Seeds from the emulator's cameras, and from the real ones when the shared
# captures are there; never kept in the repository.
shared="$repo/../shared"
rm -rf "$build/seeds"
if [ -d "$shared" ]; then
  "$build/fuzz/make_seeds" "$build/seeds" "$shared"
else
  "$build/fuzz/make_seeds" "$build/seeds"
fi

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for bin in "$build"/fuzz/*_fuzzer; do
    names+=("$(basename "$bin" _fuzzer)")
  done
fi

mkdir -p "$build/artifacts" "$build/logs"
status=0
for name in "${names[@]}"; do
  bin="$build/fuzz/${name}_fuzzer"
  corpus="$build/corpus/$name"
  seeds="$build/seeds/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$seeds"
  # close_fd_mask: libjpeg and the printers write to stdout/stderr; the
  # fuzzer's own reports still get through.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz $name: ${runs:-?} runs in ${seconds}s (${rate:-?}/s), $cov"
  else
    echo "fuzz $name: FAILED (log $log)"
    grep -E -A30 '^==[0-9]+==ERROR|runtime error|ERROR: libFuzzer|ALARM' "$log" | head -60 || tail -40 "$log"
    status=1
  fi
done
exit $status
