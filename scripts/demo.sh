#!/usr/bin/env bash
# The demo of `make demo`: runs in a throw-away profile so the user's registry is untouched.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export USER_INI="$work/demo-profile.db"
"$build/bin/pxl-smoke" "$work"
