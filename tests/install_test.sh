#!/bin/sh
# Installs the built library into a scratch prefix, then builds and runs a
# consumer out of tree against the installed files alone: once with
# pkg-config, once with find_package(zelvo).
# Usage: install_test.sh <build dir> <scratch dir> [cmake [generator]]
# CFLAGS and LDFLAGS from the environment go to both consumer builds (the
# sanitizer builds pass their -fsanitize flags this way).
set -eu
build="$1"
work="$2"
cmake="${3:-cmake}"
generator="${4:-}"
here="$(cd "$(dirname "$0")" && pwd)"
cflags="${CFLAGS:-}"
ldflags="${LDFLAGS:-}"

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

fail() {
  echo "install test: $*" >&2
  exit 1
}
expect() { # output file, text
  grep -qF "$2" "$1" || fail "expected '$2' in $(cat "$1")"
}

for f in include/libzelvo/libzelvo.h include/libzelvo/zelvo.hpp; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
# The HTML documentation goes with the install once the docs target made it.
if [ -f "$build/docs/html/index.html" ]; then
  [ -n "$(find "$prefix/share/doc" -path '*/html/index.html' 2>/dev/null)" ] ||
    fail "the built HTML documentation is not installed"
fi
pc="$(find "$prefix" -name libzelvo.pc)"
[ -n "$pc" ] || fail "libzelvo.pc is not installed"
lib="$(find "$prefix" -name 'libzelvo.so.*.*.*')"
[ -n "$lib" ] || fail "the versioned shared library is not installed"
soname="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
[ -e "$(dirname "$lib")/$soname" ] || fail "no $soname link next to $lib"
# One version everywhere: the file is libzelvo.so.MAJOR.MINOR.PATCH of the
# pkg-config version, and its SONAME libzelvo.so.MAJOR.
version="$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --modversion libzelvo)"
case "$version" in
  [1-9]*.*.*) ;;
  *) fail "the version \"$version\" is not MAJOR.MINOR.PATCH of a major version from 1" ;;
esac
[ "$(basename "$lib")" = "libzelvo.so.$version" ] || fail "the library file $(basename "$lib") is not libzelvo.so.$version"
[ "$soname" = "libzelvo.so.${version%%.*}" ] || fail "the SONAME $soname does not match the file $(basename "$lib")"
[ "$(readlink -f "$(dirname "$lib")/$soname")" = "$(readlink -f "$lib")" ] || fail "$soname does not point to $lib"

# Installed tools find the installed library (their RPATH is relative).
for t in zelvo-info zelvo-capture zelvo-ctl; do
  [ -x "$prefix/bin/$t" ] || continue
  LD_LIBRARY_PATH= "$prefix/bin/$t" --help >"$work/$t.help" || fail "the installed $t does not run"
  expect "$work/$t.help" "Usage: $t"
  LD_LIBRARY_PATH= "$prefix/bin/$t" --version >"$work/$t.version" || fail "the installed $t has no --version"
  [ "$(cat "$work/$t.version")" = "$t $version" ] || fail "$t --version says \"$(cat "$work/$t.version")\", not \"$t $version\""
  ldd "$prefix/bin/$t" | grep -q "$prefix" || fail "the installed $t does not use the installed library"
done

# The Python package, when the build has it: installed where its interpreter
# looks under the prefix, its compiled core with the stub and py.typed beside
# it, its metadata beside the package, and using the installed library.
if [ -f "$build/python/interpreter" ]; then
  python="$(cat "$build/python/interpreter")"
  module="$(find "$prefix" -path '*/zelvo/_zelvo.cpython-*.so' -o -path '*/zelvo/_zelvo.abi3.so' | head -n 1)"
  [ -n "$module" ] || fail "the Python package's core is not installed"
  moddir="$(dirname "$module")"
  site="$(dirname "$moddir")"
  for f in __init__.py _zelvo.pyi py.typed; do
    [ -f "$moddir/$f" ] || fail "$f is not installed in the package"
  done
  ls -d "$site"/zelvo-*.dist-info/METADATA >/dev/null 2>&1 || fail "the package's metadata is not installed"
  ldd "$module" | grep -q "$prefix" || fail "the installed Python module does not use the installed library"
  case "$cflags" in
    *-fsanitize=*) ;;  # a sanitized module loads only behind its runtime, which this interpreter lacks
    *)
      PYTHONPATH="$site" LD_LIBRARY_PATH= "$python" -c '
import importlib.metadata, sys, zelvo
assert zelvo.__file__.startswith(sys.argv[1]), zelvo.__file__
assert importlib.metadata.version("zelvo") == zelvo.__version__, (importlib.metadata.version("zelvo"), zelvo.__version__)
print("python module:", zelvo.Camera.__doc__.splitlines()[0])
print("python version:", zelvo.__version__)' \
        "$prefix" >"$work/python.out" || fail "the installed Python module does not import"
      expect "$work/python.out" "python module: An open camera"
      expect "$work/python.out" "python version: $version"
      ;;
  esac
fi

# The GStreamer plugin, when the build has it: GStreamer finds it through
# GST_PLUGIN_PATH alone, and it finds the installed library through its own
# relative RUNPATH. The pipeline runs below, once the launcher is installed.
plugin="$(find "$prefix" -name libgstzelvo.so | head -n 1)"
gst_installed=""
if [ -f "$build/gstreamer/libgstzelvo.so" ]; then
  [ -n "$plugin" ] || fail "the GStreamer plugin is not installed"
  readelf -d "$plugin" | grep -q 'R.*PATH.*\$ORIGIN/\.\.' || fail "the installed plugin has no RUNPATH relative to itself"
  case "$cflags" in
    *-fsanitize=*) ;;  # a sanitized plugin loads only behind its runtime, which gst-inspect-1.0 lacks
    *) gst_installed=1 ;;
  esac
fi
# Only GST_PLUGIN_PATH, and a home of its own for GStreamer's registry.
gst_env() {
  mkdir -p "$work/home"
  env -i PATH="$PATH" HOME="$work/home" GST_PLUGIN_PATH="$(dirname "$plugin")" "$@"
}
if [ -n "$gst_installed" ]; then
  gst_env gst-inspect-1.0 zelvosrc >"$work/gst-inspect.out" 2>&1 ||
    { cat "$work/gst-inspect.out"; fail "gst-inspect-1.0 does not load the installed plugin"; }
  expect "$work/gst-inspect.out" "$(dirname "$plugin")"
  grep -q "Version *$version" "$work/gst-inspect.out" || fail "the plugin's version is not $version"
fi

echo "== pkg-config"
export PKG_CONFIG_PATH="$(dirname "$pc")"
pkg-config --exists libzelvo || fail "pkg-config does not find libzelvo"
libdir="$(pkg-config --variable=libdir libzelvo)"
# shellcheck disable=SC2046
${CC:-cc} $cflags -Wall -Wextra -Werror -o "$work/consumer_pc" "$here/install/consumer.c" \
  $(pkg-config --cflags libzelvo) $ldflags $(pkg-config --libs libzelvo) -Wl,-rpath,"$libdir"
"$work/consumer_pc" >"$work/pc.out"
cat "$work/pc.out"
expect "$work/pc.out" "c consumer: "
expect "$work/pc.out" "Access denied"
expect "$work/pc.out" "library version $version"

echo "== find_package(zelvo)"
unset PKG_CONFIG_PATH
set -- -S "$here/install" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
[ -n "$generator" ] && set -- "$@" -G "$generator"
"$cmake" "$@" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure failed"; }
"$cmake" --build "$work/cmake-build" >"$work/build.log" || { cat "$work/build.log"; fail "build failed"; }
grep -q "$prefix" "$work/cmake-build/CMakeCache.txt" || fail "the package was not found in the prefix"
"$work/cmake-build/consumer_c" >"$work/cmake.out"
"$work/cmake-build/consumer_cpp" >>"$work/cmake.out"
cat "$work/cmake.out"
expect "$work/cmake.out" "c consumer: "
expect "$work/cmake.out" "c++ consumer: probe: Access denied (-3)"
expect "$work/cmake.out" "library version $version"
expect "$work/cmake.out" "package version $version"
echo "== the emulator component and an application's own tests against it"
"$cmake" --install "$build" --prefix "$prefix" --component emulator >>"$work/install.log"
for f in bin/zelvo-emu-run include/zelvo_emu/emu.h; do
  [ -e "$prefix/$f" ] || fail "$f is not installed by the emulator component"
done
find "$prefix" -name libzelvo_emu_preload.so | grep -q . || fail "the launcher's preload library is not installed"
find "$prefix" -name zelvo-emu.pc | grep -q . || fail "zelvo-emu.pc is not installed"
# A sanitizer runtime must be preloaded before the emulator's libraries.
runtime=""
case "$cflags" in
  *-fsanitize=*address*) runtime="$(${CC:-cc} -print-file-name=libasan.so)" ;;
  *-fsanitize=*thread*) runtime="$(${CC:-cc} -print-file-name=libtsan.so)" ;;
esac
export PKG_CONFIG_PATH="$(dirname "$pc")"
set -- -S "$here/../examples/emulated-ci" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DEMU_TEST_PRELOAD="$runtime"
[ -n "$generator" ] && set -- "$@" -G "$generator"
"$cmake" "$@" >"$work/example-configure.log" || { cat "$work/example-configure.log"; fail "example configure failed"; }
"$cmake" --build "$work/example-build" >"$work/example-build.log" || { cat "$work/example-build.log"; fail "example build failed"; }
grep -q "$prefix" "$work/example-build/CMakeCache.txt" || fail "the example did not use the installed package"
ctest="$(dirname "$cmake")/ctest"
[ -x "$ctest" ] || ctest=ctest
"$ctest" --test-dir "$work/example-build" --output-on-failure >"$work/example-test.log" 2>&1 ||
  { cat "$work/example-test.log"; fail "the example's own tests failed"; }
# A test that skipped (no umockdev preload) proved nothing.
if grep -q "Skipped\|Not Run" "$work/example-test.log"; then
  cat "$work/example-test.log"
  fail "some of the example's tests did not run"
fi
cat "$work/example-test.log"

if [ -n "$gst_installed" ]; then
  echo "== a GStreamer pipeline from the installed plugin"
  gst_env "$prefix/bin/zelvo-emu-run" --cameras 1 -- gst-launch-1.0 zelvosrc num-buffers=5 ! fakesink \
    >"$work/gst-launch.out" 2>&1 || { cat "$work/gst-launch.out"; fail "the pipeline on the installed plugin failed"; }
  expect "$work/gst-launch.out" "Got EOS from element"
fi
echo "install test: passed"
