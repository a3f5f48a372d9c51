#!/usr/bin/env bash
# The demo of `make demo` (which installs what is missing and builds first): in a throw-away
# profile, registers the bundled handler libraries, converts a generated sample picture through
# every format that saves and back (a table of sizes, times and fidelity), converts the results
# back with pxl convert, then lists the handlers and draws the sample in the terminal.
# usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$PWD/$build" ;; esac

# pxl view draws through libchafa, whose headers need GLib's; the package list of the set-up
# may lack them.
if ! pkg-config --exists chafa 2>/dev/null; then
  echo "demo: installing libglib2.0-dev (for libchafa's headers)"
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libglib2.0-dev >/dev/null
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libglib2.0-dev >/dev/null
  else
    echo "demo: pxl view needs: sudo apt-get install libglib2.0-dev" >&2
  fi
  [ -f "$build/CMakeCache.txt" ] && cmake -S "$root" -B "$build" >/dev/null
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target pxl pxl-demo pxl_bmp pxl_png pxl_jpeg pxl_gif pxl_tiff pxl_webp pxl_ico pxl_tga pxl_qoi pxl_heif pxl_jxl >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export USER_INI="$work/demo-profile.db"
pxl="$build/bin/pxl"

if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
  step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  step() { printf '\n== %s\n' "$*"; }
fi

step "pxl setup (profile: $USER_INI)"
"$pxl" setup

step "the sample through every format that saves, and back"
"$build/bin/pxl-demo" "$work"

step "pxl convert: every result back to PNG, on all cores"
mkdir -p "$work/back"
"$pxl" convert "$work"/sample-*.* --to png --out-dir "$work/back"

step "pxl info"
"$pxl" info "$work"/sample*.*

step "pxl list"
"$pxl" list

step "pxl view sample.bmp"
"$pxl" view "$work/sample.bmp"
