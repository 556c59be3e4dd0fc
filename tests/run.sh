#!/usr/bin/env bash
# Builds the library and runs the whole test suite: the plain build, the
# suite under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded
# suites under ThreadSanitizer, and a bounded run of every fuzzer.
# Usage: tests/run.sh            (from anywhere; builds under <repo>/build*)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
"$repo/tools/install-deps.sh"

jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
status=0

configure_build() { # dir, [--target name], extra cmake args...
  local dir="$1" target=()
  shift
  if [ "${1:-}" = "--target" ]; then
    target=(--target "$2")
    shift 2
  fi
  # The project's own CI turns warnings into errors; users' builds don't.
  cmake -S "$repo" -B "$repo/$dir" -G Ninja -DZELVO_WERROR=ON "$@" >/dev/null
  cmake --build "$repo/$dir" -j "$jobs" "${target[@]}"
}
run_ctest() { # dir, extra ctest args...
  local dir="$1"
  shift
  ctest --test-dir "$repo/$dir" -j "$jobs" --output-on-failure --timeout 300 "$@" || status=1
}

echo "== build and test"
configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build

echo "== API documentation (an undocumented item, parameter or result fails it)"
cmake --build "$repo/build" --target docs || status=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_build build-asan -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=address,undefined \
  -DZELVO_TEST_LAUNCHER="$repo/tests/sanitizer-launcher.sh;$(gcc -print-file-name=libasan.so)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build-asan

echo "== ThreadSanitizer (threaded suites)"
configure_build build-tsan --target zelvo_threaded_tests -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=thread \
  -DZELVO_TEST_LAUNCHER="$repo/tests/sanitizer-launcher.sh;$(gcc -print-file-name=libtsan.so)"
# tests/tsan.supp: reports from inside the uninstrumented umockdev and libusb.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$repo/tests/tsan.supp" run_ctest build-tsan -L threaded

if [ -x "$repo/fuzz/run.sh" ]; then
  echo "== fuzzers (bounded)"
  "$repo/fuzz/run.sh" || status=1
fi

echo "== build matrix (every build type, GCC and Clang)"
"$repo/tests/build-matrix.sh" "$jobs" || status=1

# One line per run that skipped tests, with how many and why (the message
# each skipped test gave, e.g. real-camera captures missing from ../shared).
skip_summary() { # build dir
  local log="$repo/$1/Testing/Temporary/LastTest.log" n reasons
  [ -f "$log" ] || return 0
  n="$(grep -c ': Skipped$' "$log" || true)"
  [ "$n" -gt 0 ] || return 0
  reasons="$(grep -h -A1 ': Skipped$' "$log" | grep -v -e ': Skipped$' -e '^--$' | sort | uniq -c | sort -rn |
    sed 's/^ *\([0-9]*\) /\1 × /' | paste -sd ';' - | sed 's/;/; /g')"
  echo "$1: $n tests skipped: $reasons"
}
for dir in build build-asan build-tsan; do skip_summary "$dir"; done

if [ $status -ne 0 ]; then
  echo "FAILED"
else
  echo "all tests passed"
fi
exit $status
