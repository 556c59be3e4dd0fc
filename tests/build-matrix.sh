#!/usr/bin/env bash
# Builds the project in every build type with GCC and with Clang, warnings as
# errors, and fails on the first configuration that does not build. Every
# Clang build runs the thread-safety analysis of the lock annotations
# (-Wthread-safety); the first configuration is that check on its own, so
# that its failure reads as such.
# Without tests a configuration is cheap, so all of them are built; with
# tests, Release with both compilers (tests/run.sh builds RelWithDebInfo and
# Debug with GCC and runs them).
# Usage: tests/build-matrix.sh [jobs]     (build trees under <repo>/build-matrix/)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-$(nproc)}"
root="$repo/build-matrix"
mkdir -p "$root"

configs=("clang thread-safety OFF")
for cc in gcc clang; do
  for type in Debug Release RelWithDebInfo MinSizeRel none; do
    configs+=("$cc $type OFF")
  done
  configs+=("$cc Release ON")
done

failed=()
for config in "${configs[@]}"; do
  read -r cc type tests <<<"$config"
  cxx=g++
  [ "$cc" = clang ] && cxx=clang++
  dir="$root/$cc-$type-tests$tests"
  # "none": no CMAKE_BUILD_TYPE on the command line at all; "thread-safety":
  # the library alone, with the analysis's own warnings as errors.
  type_arg=()
  case "$type" in
    none) ;;
    thread-safety) type_arg=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety"
                             -DZELVO_BUILD_TOOLS=OFF -DZELVO_BUILD_PYTHON=OFF -DZELVO_BUILD_EMULATOR=OFF) ;;
    *) type_arg=(-DCMAKE_BUILD_TYPE="$type") ;;
  esac
  echo "== $cc, build type $type, tests $tests"
  if ! cmake -S "$repo" -B "$dir" -G Ninja "${type_arg[@]}" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DZELVO_WERROR=ON -DZELVO_BUILD_TESTS="$tests" >/dev/null ||
    ! cmake --build "$dir" -j "$jobs" >"$dir.log" 2>&1; then
    [ -f "$dir.log" ] && tail -n 40 "$dir.log"
    failed+=("$config")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  printf 'build matrix: failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "build matrix: ${#configs[@]} configurations built"
