#!/usr/bin/env bash
# Installs a release build into a temporary prefix and uses the installed files as a user would:
# a C program built with pkg-config, a CMake project built with find_package(Pxl), the
# installed pxl finding its handler libraries beside it, the Python package.
# Installs come only from a build without tests (a test build carries fault-injection seams and
# refuses to install): the release tree is the one the Debian packages were built in
# (debian_test.sh build, in DEBIAN_WORK).
# usage: install_test.sh SOURCE_DIR VERSION C_COMPILER DEBIAN_WORK [TEST_BUILD_DIR]
set -euo pipefail
# Output is matched from a captured string (grep -q <<<"$(cmd)"), never through a pipe: grep -q
# leaves at its first match, and under pipefail the writer's SIGPIPE would fail the check.
source_dir=$(cd "$1" && pwd)
version=$2
cc=${3:-cc}
debian_work=$4
test_build=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
build=$(ls -d "$debian_work"/pxl/obj-* 2>/dev/null | head -n 1)
[ -n "$build" ] && [ -f "$build/CMakeCache.txt" ] || { echo "install test: no release tree in $debian_work" >&2; exit 1; }
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
# No system profile: the tool's profiles here start empty.
export SYSTEM_INI=

fail() {
  echo "install test: $*" >&2
  exit 1
}
run() {  # run LOG COMMAND...: the command's output goes to LOG, shown when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

if [ -n "$test_build" ]; then
  echo "== a test build refuses to install"
  if cmake --install "$test_build" --prefix "$work/refused" >"$work/refused.log" 2>&1; then
    fail "the test build installed"
  fi
  grep -q "BUILD_TESTING=OFF" "$work/refused.log" || { cat "$work/refused.log" >&2; fail "no reason given"; }
  [ ! -e "$work/refused/bin/pxl" ] || fail "the refused install copied files"
fi

echo "== the release tree $build"
grep -q '^BUILD_TESTING:BOOL=OFF' "$build/CMakeCache.txt" || fail "the release tree was built with tests"
for lib in pxlos2 pxlutil pxlmain; do
  grep -q "Test" <<<"$(nm -D --defined-only "$build/lib/lib$lib.so")" && fail "the release lib$lib exports a test seam"
done
readelf -d "$build/lib/pxl/handlers/pxlpng.dll" >/dev/null || fail "no handler library built"

echo "== cmake --install into $prefix"
run "$work/install.log" cmake --install "$build" --prefix "$prefix"

for f in bin/pxl include/pxl/pxlmain.h include/pxl/pxlifh.h include/pxl/pxlutil.h \
         include/pxl/os2def.h include/pxl/pxl.hpp "$libdir/pkgconfig/pxlmain.pc" \
         "$libdir/cmake/Pxl/PxlConfig.cmake" "$libdir/cmake/Pxl/PxlConfigVersion.cmake" \
         share/man/man1/pxl.1 "$libdir/pxl/pxl-view.so"; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
major=${version%%.*}
for lib in pxlmain pxlutil pxlos2; do
  real="$prefix/$libdir/lib$lib.so.$version"
  [ -f "$real" ] || fail "missing lib$lib.so.$version"
  [ "$(readlink "$prefix/$libdir/lib$lib.so.$major")" = "lib$lib.so.$version" ] || fail "lib$lib.so.$major link"
  [ -L "$prefix/$libdir/lib$lib.so" ] || fail "lib$lib.so link"
  grep -q "SONAME.*\[lib$lib.so.$major\]" <<<"$(readelf -d "$real")" || fail "lib$lib SONAME"
done
# Every handler library of the build, and only those, under lib/pxl/handlers.
built=$(cd "$build/lib/pxl/handlers" && ls ./*.dll | sort)
installed=$(cd "$prefix/$libdir/pxl/handlers" && ls ./*.dll | sort)
[ -n "$built" ] && [ "$built" = "$installed" ] || fail "handlers: built [$built] installed [$installed]"

grep -q 'R.*PATH.*\$ORIGIN/\.\./\.\.' <<<"$(readelf -d "$prefix/$libdir/pxl/handlers/pxlpng.dll")" ||
  fail "installed handler libraries do not find the libraries two levels up"

echo "== a C program with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion pxlmain)" = "$version" ] || fail "pkg-config version"
handlerdir=$(pkg-config --variable=handlerdir pxlmain)
[ "$(cd "$handlerdir" && pwd -P)" = "$(cd "$prefix/$libdir/pxl/handlers" && pwd -P)" ] || fail "handlerdir $handlerdir"
# shellcheck disable=SC2046
run "$work/cc.log" "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/consumer_c" "$here/consumer_c/consumer.c" \
  $(pkg-config --cflags --libs pxlmain) -Wl,-rpath,"$(pkg-config --variable=libdir pxlmain)"
out=$(USER_INI="$work/c.db" "$work/consumer_c" "$handlerdir") || fail "consumer_c: $out"
echo "$out"
[[ "$out" =~ ^handlers\ 6\ loaded\ 2x2\ 24-bit\ by\ [1-6]$ ]] || fail "consumer_c said: $out"

echo "== a CMake project with find_package(Pxl)"
run "$work/cmake.log" cmake -S "$here/consumer_cmake" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release
run "$work/build.log" cmake --build "$work/cmake"
out=$(USER_INI="$work/cmake.db" "$work/cmake/consumer") || fail "consumer: $out"
echo "$out"
[[ "$out" =~ ^handlers\ [0-9]+\ libraries\ [0-9]+\ png\ PNG\ identical$ ]] || fail "consumer said: $out"

echo "== the installed pxl"
[ "$("$prefix/bin/pxl" --version)" = "pxl $version" ] || fail "pxl --version"
setup=$(USER_INI="$work/tool.db" "$prefix/bin/pxl" setup) || fail "pxl setup: $setup"
real=$(cd "$prefix/$libdir/pxl/handlers" && pwd -P)
count=$(grep -c "^registered $real/pxl[a-z0-9]*\.dll (" <<<"$setup" || true)
[ "$count" = "$(wc -l <<<"$installed")" ] || fail "pxl setup registered $count: $setup"
grep -q "PNG" <<<"$(USER_INI="$work/tool.db" "$prefix/bin/pxl" list)" || fail "pxl list"
# pxl view draws through lib/pxl/pxl-view.so, the only part that links libchafa.
grep -q "NEEDED.*libchafa" <<<"$(readelf -d "$prefix/bin/pxl")" && fail "pxl links libchafa itself"
# A 4x4 24-bit BMP: 54-byte header, rows of 12 bytes.
{
  printf 'BM\x66\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\4\0\0\0\4\0\0\0\1\0\x18\0'
  printf '\0\0\0\0\x30\0\0\0\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0'
  for _ in 1 2 3 4; do printf '\xff\0\0\0\xff\0\0\0\xff\xff\xff\xff'; done
} >"$work/view.bmp"
drawn=$(USER_INI="$work/tool.db" "$prefix/bin/pxl" view "$work/view.bmp" --width 8) || fail "pxl view: $drawn"
[ -n "$drawn" ] || fail "pxl view drew nothing"

bash "$here/kit_test.sh" "$source_dir" "$prefix" "$libdir" "$work"

if [ -d "$build/python/pxl" ]; then
  echo "== the installed Python package"
  site=$(cd "$prefix" && ls -d lib/python3*/dist-packages)
  [ -f "$prefix/$site/pxl/__init__.py" ] || fail "no pxl package in $site"
  # The extension must use the installed libraries (handler_dir() is found beside the
  # libpxlmain.so it loaded), not the build tree's.
  out=$(cd "$work" && USER_INI="$work/tool.db" PYTHONPATH="$prefix/$site" /usr/bin/python3 -c \
        "import pxl; print(pxl.open('view.bmp').to_numpy().shape, pxl.handler_dir())") || fail "python: $out"
  echo "$out"
  [ "$out" = "(4, 4, 3) $(cd "$prefix/$libdir/pxl/handlers" && pwd -P)" ] || fail "python said: $out"
fi

# pkg-config names the prefix it was installed under.
[ "$(pkg-config --variable=prefix pxlmain)" = "$prefix" ] || fail "pkg-config prefix $(pkg-config --variable=prefix pxlmain)"
echo "install test: ok"
