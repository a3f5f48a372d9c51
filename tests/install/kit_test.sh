#!/usr/bin/env bash
# The handler kit as an outside author meets it in an installed tree: the template folder and
# pxlpnm.dll's own project built against the installed package alone (CMake), the template's
# source built with pkg-config too, and the installed `pxl check` passing what they build.
# usage: kit_test.sh SOURCE_DIR PREFIX LIBDIR WORK_DIR
set -euo pipefail
source_dir=$1 prefix=$2 libdir=$3 work=$4
fail() {
  echo "kit test: $*" >&2
  exit 1
}
run() {  # run LOG COMMAND...: the command's output goes to LOG, shown when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

for f in include/pxl/kit/handler_kit.h include/pxl/kit/pxlguard.h "$libdir/libpxlhandlerkit.a" \
         "$libdir/pkgconfig/pxl-handler-kit.pc" "$libdir/cmake/Pxl/PxlHandler.cmake" \
         "$libdir/cmake/Pxl/c_exports.map" share/doc/pxl/handlers.md \
         share/doc/pxl/handler-template/CMakeLists.txt share/doc/pxl/handler-template/myformat.cpp; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done

echo "== the template, copied out of the installed tree and built with find_package(Pxl)"
cp -r "$prefix/share/doc/pxl/handler-template" "$work/template"
run "$work/template-configure.log" cmake -S "$work/template" -B "$work/template/build" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
run "$work/template-build.log" cmake --build "$work/template/build"
dll="$work/template/build/myformat.dll"
[ -f "$dll" ] || fail "the template built no myformat.dll"
# Its exports: the six entry points and nothing of C++.
exports=$(nm -D --defined-only "$dll" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "IfhGetColorTable IfhImageProp IfhLoadImage IfhQueryHandlerInfo IfhQueryImageInfo IfhSaveImage " ] ||
  fail "myformat.dll exports: $exports"
run "$work/template-test.log" ctest --test-dir "$work/template/build" -V
grep -q "12 checks: 12 passed" "$work/template-test.log" || { cat "$work/template-test.log"; fail "template check"; }

echo "== the template's source with pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion pxl-handler-kit)" = "$(pkg-config --modversion pxlmain)" ] || fail "kit version"
# shellcheck disable=SC2046
run "$work/pc.log" c++ -shared -fPIC -fvisibility=hidden -o "$work/pc-myformat.dll" \
  "$work/template/myformat.cpp" $(pkg-config --cflags --libs pxl-handler-kit) \
  -Wl,--no-undefined -Wl,--version-script="$(pkg-config --variable=exportsmap pxl-handler-kit)"
USER_INI="$work/pc.db" "$prefix/bin/pxl" check "$work/pc-myformat.dll" --only describe,records,roundtrip \
  >"$work/pc-check.log" || { cat "$work/pc-check.log"; fail "pkg-config build check"; }

echo "== a handler library in plain C on the installed headers alone (pkg-config pxlmain)"
# shellcheck disable=SC2046
run "$work/c.log" cc -std=c11 -Wall -Wextra -Werror -shared -fPIC -fvisibility=hidden -o "$work/c-handler.dll" \
  "$source_dir/tests/tools_check/broken_handler.c" $(pkg-config --cflags --libs pxlmain) -Wl,--no-undefined
USER_INI="$work/c.db" "$prefix/bin/pxl" check "$work/c-handler.dll" >"$work/c-check.log" ||
  { cat "$work/c-check.log"; fail "pxl check of the C handler library"; }

echo "== pxlpnm.dll's own project against the install"
run "$work/pnm-configure.log" cmake -S "$source_dir/formats/pnm" -B "$work/pnm" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
run "$work/pnm-build.log" cmake --build "$work/pnm"
samples=()
corpora="$source_dir/../shared/corpora/pnm/generated"
[ -d "$corpora" ] && samples=("$corpora"/*.p?m)
export USER_INI="$work/pnm.db"
"$prefix/bin/pxl" setup >/dev/null
"$prefix/bin/pxl" check "$work/pnm/pxlpnm.dll" "${samples[@]}" >"$work/pnm-check.log" ||
  { cat "$work/pnm-check.log"; fail "pxl check of pxlpnm.dll built outside"; }
tail -1 "$work/pnm-check.log"
echo "kit test: ok"
