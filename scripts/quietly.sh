#!/usr/bin/env bash
# Runs a command with its output held back: shown only when the command fails (or always when
# V is set to anything but empty or 0), so a good build prints nothing but what it is for.
# usage: scripts/quietly.sh WHAT COMMAND [ARG...]
set -uo pipefail
what=$1
shift
if [ -n "${V:-}" ] && [ "${V}" != 0 ]; then
  exec "$@"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if "$@" >"$log" 2>&1; then
  exit 0
else
  rc=$?
  cat "$log" >&2
  echo "$what failed (exit $rc)" >&2
  exit "$rc"
fi
