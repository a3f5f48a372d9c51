#!/usr/bin/env bash
# Installs the Debian packages that bench/compare needs beyond the build's own (scripts/setup-deps.sh),
# when they are missing: Google Benchmark, the peers measured side by side (gdk-pixbuf with its WebP,
# HEIF and AVIF loaders, ImageMagick, vips), qoi.h (the QOI codec contender) and the profilers; as root or through password-less sudo, otherwise the
# command to run is printed and the script fails.
set -euo pipefail

exec bash "$(dirname "$0")/setup-deps.sh" \
  libbenchmark-dev \
  libgdk-pixbuf-2.0-dev webp-pixbuf-loader heif-gdk-pixbuf libavif-gdk-pixbuf \
  libqoi-dev \
  imagemagick \
  libvips-tools \
  valgrind linux-perf
