#!/usr/bin/env bash
# The Debian packages, built the way Debian builds them, and used the way a machine uses them.
#
#   debian_test.sh build SOURCE_DIR WORK_DIR   dpkg-buildpackage -b in WORK_DIR/pxl, a package
#                                              tree of links to the sources and a copy of debian/
#                                              (the build writes there, never into the sources);
#                                              the packages land in WORK_DIR
#   debian_test.sh lintian WORK_DIR            lintian on every package: no error, no warning
#   debian_test.sh root WORK_DIR               installed with dpkg into a throw-away root (its
#                                              maintainer scripts run there), a user who never
#                                              ran pxl setup converts all six formats, then the
#                                              packages are purged and nothing is left
set -euo pipefail

fail() {
  echo "debian test: $*" >&2
  exit 1
}
run() {  # run LOG COMMAND...: the command's output goes to LOG, shown when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 80 "$log" >&2; fail "failed: $*"; }
}

packages=(libpxlos2-1 libpxlutil1 libpxlmain1 libpxl-dev pxl-handlers pxl pxl-view python3-pxl)
# Installed into the throw-away root: all but the Python module, whose maintainer scripts
# (dh-python's byte-compiling) serve the machine's own root only.
root_packages=(libpxlos2-1 libpxlutil1 libpxlmain1 libpxl-dev pxl-handlers pxl pxl-view)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

debs_in() {  # debs_in WORK_DIR [PACKAGE...]: the packages built there, without the debug symbols
  local work=$1 p
  shift
  local wanted=("$@")
  [ ${#wanted[@]} -gt 0 ] || wanted=("${packages[@]}")
  for p in "${wanted[@]}"; do
    local deb
    deb=$(ls "$work"/"${p}"_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "no package $p in $work"
    echo "$deb"
  done
}

build() {
  local source_dir work tree
  source_dir=$(cd "$1" && pwd)
  work=$2
  tree="$work/pxl"
  rm -rf "$work"
  mkdir -p "$tree"
  local entry name
  for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
    [ -e "$entry" ] || continue
    name=$(basename "$entry")
    case "$name" in
      debian | .git | build | build-* | obj-*) continue ;;
    esac
    ln -s "$entry" "$tree/$name"
  done
  cp -r "$source_dir/debian" "$tree/debian"
  local jobs
  jobs=$(nproc)
  [ "$jobs" -le 6 ] || jobs=6
  echo "== dpkg-buildpackage -b (parallel=$jobs)"
  (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" run "$work/build.log" dpkg-buildpackage -b -uc -us)
  debs_in "$work" >/dev/null
  # The tree is a release build with the Debian flags: the install test installs it again.
  [ -f "$tree/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/CMakeCache.txt" ] || fail "no build tree"
  echo "debian build: ok ($(ls "$work"/*.deb | wc -l) packages)"
}

lint() {
  local work=$1 debs
  mapfile -t debs < <(debs_in "$work")
  echo "== lintian"
  local out
  out=$(lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" 2>&1) || {
    echo "$out" >&2
    fail "lintian found errors or warnings"
  }
  if [ -n "$out" ]; then echo "$out"; fi
  # Hardening: bind now and read-only relocations; fortified calls where the library makes them.
  local x="$work/extract"
  rm -rf "$x"
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$x"; done
  for elf in "$x/usr/bin/pxl" "$x/usr/lib/$multiarch/libpxlmain.so.1" "$x/usr/lib/$multiarch/libpxlos2.so.1" \
             "$x/usr/lib/$multiarch/pxl/handlers/pxlpng.dll"; do
    grep -q 'FLAGS.*BIND_NOW' <<<"$(readelf -d "$elf")" || fail "$(basename "$elf") not linked with -z now"
    grep -q 'GNU_RELRO' <<<"$(readelf -lW "$elf")" || fail "$(basename "$elf") has no RELRO"
  done
  # The Debian flags reached every compile and link; the tool calls fortified functions.
  grep -q -- '-D_FORTIFY_SOURCE=2' "$work/build.log" || fail "not compiled with _FORTIFY_SOURCE"
  grep -q -- '-Wl,-z,now' "$work/build.log" || fail "not linked with -z now"
  grep -E '__[a-z0-9_]+_chk' <<<"$(nm -D "$x/usr/bin/pxl")" | grep -qv stack_chk || fail "pxl makes no fortified calls"
  # The man page compressed, the changelog and copyright in every package.
  [ -f "$x/usr/share/man/man1/pxl.1.gz" ] || fail "the man page is not compressed"
  for p in "${packages[@]}"; do
    [ -f "$x/usr/share/doc/$p/copyright" ] || fail "$p has no copyright file"
    [ -f "$x/usr/share/doc/$p/changelog.gz" ] || fail "$p has no changelog"
  done
  # pkg-config under /usr names /usr.
  grep -qx 'prefix=/usr' "$x/usr/lib/$multiarch/pkgconfig/pxlmain.pc" || fail "pkg-config prefix: $(grep ^prefix "$x/usr/lib/$multiarch/pkgconfig/pxlmain.pc")"
  # Every handler library built is in the handler package.
  local built packaged
  built=$(cd "$work"/pxl/obj-*/lib/pxl/handlers && ls ./*.dll | sort)
  packaged=$(dpkg-deb -c "$(debs_in "$work" | grep /pxl-handlers_)" | grep -o '[^/]*\.dll$' | sed 's|^|./|' | sort)
  [ "$built" = "$packaged" ] || fail "handlers: built [$built] packaged [$packaged]"
  # Only the viewer module needs libchafa; the tool recommends it.
  grep -q libchafa <<<"$(dpkg-deb -f "$(debs_in "$work" | grep /pxl-view_)" Depends)" || fail "pxl-view does not depend on libchafa"
  for p in pxl pxl-handlers libpxlmain1; do
    grep -q -e chafa -e libglib <<<"$(dpkg-deb -f "$(debs_in "$work" | grep "/${p}_")" Depends)" && fail "$p depends on chafa or GLib"
  done
  grep -q pxl-view <<<"$(dpkg-deb -f "$(debs_in "$work" | grep /pxl_)" Recommends)" || fail "pxl does not recommend pxl-view"
  # The PNG handler deflates its saves with libdeflate.
  grep -q libdeflate <<<"$(dpkg-deb -f "$(debs_in "$work" | grep /pxl-handlers_)" Depends)" || fail "pxl-handlers does not depend on libdeflate"
  echo "debian lintian: ok"
}

# A 4x4 24-bit BMP written without the library: 54-byte header, rows of 12 bytes.
sample_bmp() {
  printf 'BM\x66\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\4\0\0\0\4\0\0\0\1\0\x18\0'
  printf '\0\0\0\0\x30\0\0\0\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0'
  for _ in 1 2 3 4; do printf '\xff\0\0\0\xff\0\0\0\xff\xff\xff\xff'; done
}

root() {
  local work=$1 debs
  mapfile -t debs < <(debs_in "$work" "${root_packages[@]}")
  local scratch
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  local r="$scratch/root"
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers" "$r/etc"
  touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
  # The maintainer scripts run outside a chroot (DPKG_ROOT tells them where); the root's
  # programs find the root's libraries. The machine's own dependencies are not in this root's
  # database, hence --force-depends.
  local dpkg=(dpkg --root="$r" --force-script-chrootless --force-depends --force-not-root
              --log=/dev/null)
  if [ "$(id -u)" -ne 0 ]; then
    command -v fakeroot >/dev/null || { echo "debian test: neither root nor fakeroot; skipped"; exit 77; }
    dpkg=(fakeroot "${dpkg[@]}")
  fi
  export LD_LIBRARY_PATH="$r/usr/lib/$multiarch"
  export SYSTEM_INI="$r/etc/pxl/default.db"
  unset USER_INI XDG_CONFIG_HOME
  echo "== dpkg --root: install"
  run "$scratch/install.log" "${dpkg[@]}" -i "${debs[@]}"
  [ -f "$r/etc/pxl/default.db" ] || { cat "$scratch/install.log" >&2; fail "the packages wrote no system profile"; }
  for p in "${root_packages[@]}"; do
    grep -q '^Status: install ok installed' <<<"$("${dpkg[@]}" -s "$p" 2>/dev/null)" || fail "$p is not installed"
  done

  echo "== a user who never ran pxl setup"
  export HOME="$scratch/home"
  mkdir -p "$HOME"
  local pxl="$r/usr/bin/pxl" w="$scratch/work"
  mkdir -p "$w"
  sample_bmp >"$w/in.bmp"
  [ ! -e "$HOME/.config/pxl/user.ini.db" ] || fail "a profile before the first use"
  local ext out
  for ext in png jpg gif tif webp bmp; do
    out=$("$pxl" convert "$w/in.bmp" -o "$w/out.$ext" 2>&1) || fail "convert to $ext: $out"
    out=$("$pxl" info --json "$w/out.$ext" 2>&1) || fail "info $ext: $out"
    grep -q '"width": *4' <<<"$out" || fail "info $ext: $out"
    out=$("$pxl" convert "$w/out.$ext" -o "$w/back-$ext.bmp" 2>&1) || fail "convert from $ext: $out"
  done
  [ -f "$HOME/.config/pxl/user.ini.db" ] || fail "no user profile after the first use"
  out=$("$pxl" doctor 2>&1) || fail "doctor: $out"
  local profile_stamp
  profile_stamp=$(stat -c '%i %Y %s' "$HOME/.config/pxl/user.ini.db")

  echo "== a handler package taken away and given back: the trigger writes the system profile"
  run "$scratch/remove-handlers.log" "${dpkg[@]}" -r pxl-handlers
  [ ! -e "$r/etc/pxl/default.db" ] || fail "the system profile outlived the handler libraries"
  run "$scratch/reinstall.log" "${dpkg[@]}" -i "$(printf '%s\n' "${debs[@]}" | grep /pxl-handlers_)"
  [ -f "$r/etc/pxl/default.db" ] || fail "no system profile after the handlers came back"
  [ "$(stat -c '%i %Y %s' "$HOME/.config/pxl/user.ini.db")" = "$profile_stamp" ] || fail "a package run changed the user's profile"

  echo "== dpkg --root: purge"
  run "$scratch/purge.log" "${dpkg[@]}" --purge "${root_packages[@]}"
  local left
  left=$(cd "$r" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' \
           ! -path './var/lib/dpkg/*' ! -path './etc' -print)
  [ -z "$left" ] || fail "left behind after the purge: $left"
  [ "$(stat -c '%i %Y %s' "$HOME/.config/pxl/user.ini.db")" = "$profile_stamp" ] || fail "the purge changed the user's profile"
  echo "debian root: ok"
}

case "${1:-}" in
  build) build "$2" "$3" ;;
  lintian) lint "$2" ;;
  root) root "$2" ;;
  *) fail "usage: debian_test.sh build SOURCE_DIR WORK_DIR | lintian WORK_DIR | root WORK_DIR" ;;
esac
