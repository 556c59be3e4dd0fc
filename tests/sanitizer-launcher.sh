#!/bin/sh
# Runs a test binary under umockdev's preload with a sanitizer runtime first
# in LD_PRELOAD, where the sanitizers insist on being.
# Usage: sanitizer-launcher.sh <runtime .so> <program> [args...]
runtime="$1"
shift
exec env LD_PRELOAD="$runtime:libumockdev-preload.so.0${LD_PRELOAD:+:$LD_PRELOAD}" "$@"
