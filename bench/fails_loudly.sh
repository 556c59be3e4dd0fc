#!/bin/sh
# Runs a streaming benchmark whose streams cannot start (the emulated usbfs
# holds less than one transfer): it must say so and exit with status 1, not
# print a table of figures it never measured. Control requests still fit, so
# the cameras open and negotiate.
# Usage: fails_loudly.sh <benchmark program>
prog="$1"
out="$(ZELVO_BENCH_USBFS_MEMORY=300 ZELVO_CAPTURE_BENCH_SECONDS=2 "$prog" 2>&1)"
status=$?
printf '%s\n' "$out"
[ "$status" -eq 1 ] || { echo "fails_loudly: $(basename "$prog") exited with status $status, not 1"; exit 1; }
printf "%s\n" "$out" | grep -q "did not start\|could not be submitted\|Not enough USB bandwidth" ||
  { echo "fails_loudly: $(basename "$prog") did not say what failed"; exit 1; }
echo "fails_loudly: $(basename "$prog") failed as it should"
