#!/usr/bin/env bash
# ThreadSanitizer run of the async runtime's tests: its tasks, channels and locks cross threads, and the
# sanitizers of the main build cannot see data races.
set -euo pipefail
cd "$(dirname "$0")/../.."

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# GCC 12 warns (-Wtsan) about the thread fences inside Asio, which -Werror would turn into errors.
if ! { cmake --preset tsan -DCMAKE_CXX_FLAGS=-Wno-tsan && cmake --build --preset tsan --target base_tests -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "rt-tsan: build failed"
  exit 1
fi

suites=$(grep -ho '^TEST[_F]*([A-Za-z0-9_]*' base/rt/*_test.cpp | sed 's/.*(//' | sort -u | sed 's/$/.*/' | paste -sd: -)
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build/tsan/base/base_tests --gtest_filter="$suites" --gtest_brief=1
