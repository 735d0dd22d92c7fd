#!/usr/bin/env bash
# Runs the tests that need a real graphical session (X server, window manager, input, capture) inside
# tests/desktop-session.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/ci

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
ran=0
for bin in "$build/edge-core/edge_core_tests"; do
  [ -x "$bin" ] || continue
  timeout 300 tests/desktop-session.sh "$bin" --gtest_filter='X11*' --gtest_brief=1 >"$tmp/log" 2>&1 || {
    cat "$tmp/log"
    status=1
  }
  if grep -Eq 'PASSED  \] [1-9]' "$tmp/log"; then ran=1; fi
done
[ "$ran" = 1 ] || { echo "desktop: no test ran"; cat "$tmp/log" 2>/dev/null; status=1; }
[ "$status" = 0 ] && echo "desktop: ok"
exit $status
