#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when they are missing.
# Runs apt-get as root (or through sudo when that works without a password); otherwise prints
# the command to run and fails. With arguments, installs those packages instead (other set-up
# scripts use it so: scripts/setup-bench-deps.sh).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsqlite3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-multilib
  clang libclang-rt-14-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libtiff-dev libwebp-dev
  libcli11-dev nlohmann-json3-dev libchafa-dev libglib2.0-dev
  libjpeg-turbo-progs webp
  libdeflate-dev libheif-dev libjxl-dev libpixman-1-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-pil
  python3-dask python3-distributed
  libimage-exiftool-perl imagemagick libtiff-tools libheif-examples libjxl-tools qoi
  lintian debhelper dh-python dpkg-dev fakeroot
)

if [ $# -gt 0 ]; then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  # dpkg-query reports "install ok installed" only for a package that is fully there.
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  run=(sudo -n)
else
  echo "setup: not root; install these packages first:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -qq || true
"${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
