#!/usr/bin/env bash
# ThreadSanitizer run of the suites whose code crosses threads: the async runtime (tasks, channels, locks), the
# HTTP client, the audit log, the secret stores, the daemon's request channel and the services. The
# sanitizers of the main build cannot see data races.
set -euo pipefail
cd "$(dirname "$0")/../.."

log=$(mktemp)
trap 'rm -f "$log"' EXIT

if ! { cmake --preset tsan && cmake --build --preset tsan --target base_tests edge_core_tests -j "$(nproc)"; } \
  >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "tsan: build failed"
  exit 1
fi

# The suites of the given test files as a gtest filter (a parameterised suite runs under its instance's prefix).
suites() {
  grep -ho '^TEST[_FP]*([A-Za-z0-9_]*' "$@" | sed 's/.*(//' | sort -u | sed 's|.*|&.*:*/&.*|' | paste -sd: -
}

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# Both binaries at once; each fails the step on its own.
build/tsan/base/base_tests --gtest_brief=1 \
  --gtest_filter="$(suites base/rt/*_test.cpp base/net/http_client_test.cpp)" &
base=$!
build/tsan/edge-core/edge_core_tests --gtest_brief=1 \
  --gtest_filter="$(suites edge-core/audit/*_test.cpp edge-core/secrets/*_test.cpp edge-core/ipc/*_test.cpp \
    edge-core/services/*_test.cpp)" &
edge=$!
status=0
wait "$base" || status=1
wait "$edge" || status=1
[ "$status" -eq 0 ] && echo "tsan: no races found"
exit "$status"
