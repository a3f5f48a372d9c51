#!/usr/bin/env bash
# Installs the Debian packages that bench/compare needs beyond the build's own (scripts/setup-deps.sh),
# when they are missing: Google Benchmark, the peers measured side by side (gdk-pixbuf with its WebP
# loader, ImageMagick, vips) and the profilers. Same approach as setup-deps.sh: apt-get as root or
# through password-less sudo, otherwise the command to run is printed and the script fails.
set -euo pipefail

packages=(
  libbenchmark-dev
  libgdk-pixbuf-2.0-dev webp-pixbuf-loader
  imagemagick
  libvips-tools
  valgrind linux-perf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup-bench: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  run=(sudo -n)
else
  echo "setup-bench: not root; install these packages first:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -qq || true
"${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
