#!/usr/bin/env bash
# Runs `pxl check` over one handler library in a profile of its own where every handler library
# of the build is registered, with the samples that exist under the corpora folder.
# usage: check_library.sh PXL LIB CORPORA "KNOWN-FAILING-CHECKS" PATTERN...
set -euo pipefail
pxl=$1 lib=$2 corpora=$3 known=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export USER_INI="$work/profile.db"
"$pxl" setup >"$work/setup.log" 2>&1 || { cat "$work/setup.log" >&2; exit 1; }
samples=()
if [ -d "$corpora" ]; then
  shopt -s nullglob
  for pattern in "$@"; do
    # shellcheck disable=SC2206
    files=("$corpora"/$pattern)
    samples+=("${files[@]}")
  done
fi
skip=()
if [ -n "$known" ]; then
  echo "left out (known to fail): $known"
  skip=(--skip "${known// /,}")
fi
echo "samples: ${#samples[@]}"
# What the checks' children wrote is kept, and shown when a check fails: a sanitizer's report
# that ended a child is there in full.
status=0
"$pxl" check "$lib" --keep-child-output "$work/children" "${skip[@]}" "${samples[@]}" || status=$?
if [ "$status" -ne 0 ]; then
  shopt -s nullglob
  for kept in "$work"/children/*; do
    echo "== what the child of check ${kept##*/} wrote:"
    cat "$kept"
  done
fi
exit "$status"
