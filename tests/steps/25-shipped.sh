#!/usr/bin/env bash
# The whole suite once more in the shipped build: optimised, and allocating through mimalloc. The main build's
# sanitizers bring an allocator of their own, so only this run shows the code under the one it ships with.
set -euo pipefail
cd "$(dirname "$0")/../.."

log=$(mktemp)
trap 'rm -f "$log"' EXIT

if ! { cmake --preset shipped && cmake --build --preset shipped -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "shipped: build failed"
  exit 1
fi

# The allocator must be the one the process runs with, not only a library it links.
started=$(MIMALLOC_VERBOSE=1 build/shipped/velmor-desktop 2>&1 || true)
if ! grep -q "^mimalloc: process init" <<<"$started"; then
  echo "shipped: velmor-desktop does not allocate through mimalloc"
  exit 1
fi

if ! ctest --preset shipped -j "$(nproc)" --output-on-failure >"$log" 2>&1; then
  grep -v -E "^ *Start [0-9]+:|Passed" "$log" | tail -n 80
  echo "shipped: tests failed"
  exit 1
fi
grep -E "tests passed|tests failed" "$log"
