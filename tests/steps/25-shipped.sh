#!/usr/bin/env bash
# The shipped build: optimised, and allocating through mimalloc. The main build's sanitizers bring an allocator
# of their own, and its unoptimised code lets through what an optimiser takes advantage of, so this build runs
# the executable end to end and the suites whose outcome can depend on the optimiser or the allocator. The other
# suites test logic that the optimiser does not change; the main build runs them under ASan and UBSan, which
# catch the undefined behaviour an optimiser would exploit, and the ThreadSanitizer step the races.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The test files built and run here, and why each may behave differently in this build:
tests=(
  # number forms (shortest doubles, integer edges), byte-exact writing, the reader's limits and error positions
  "base/json/*_test.cpp"
  "edge-core/written_records_test.cpp"
  # byte-level decoders and encoders (UTF-8, base64, UUIDs, times, quoting) that the optimiser vectorises
  "base/text/*_test.cpp"
  # secret wiping, which an optimiser may drop as a dead store, and libcrypto opened at run time
  "base/crypto/*_test.cpp"
  "platform/child_environment_test.cpp"
  # libraries opened at run time into a process whose malloc is mimalloc's
  "base/sys/*_test.cpp"
  # the runtime (thread pool, timers, cancellation, channels: coroutine frames come from the allocator and the
  # timing of threads changes with the code's speed) and the HTTP client it drives
  "base/rt/*_test.cpp"
  "base/net/http_client_test.cpp"
  # children forked from a process whose malloc is mimalloc's, and the sandbox's filters
  "platform/process_test.cpp"
  "platform/sandbox_test.cpp"
  # the audit log's crash and concurrency tests: writers killed mid-append, two processes on one log
  "edge-core/audit/*_test.cpp"
  # the daemon server: threads, sockets and time limits
  "edge-node/ipc_server_test.cpp"
)
# Registered in app/: the shipped executable end to end (command line, audit and run, the daemon socket, the
# MCP bridge, the service stand-in, the README's example), which is what users run.
# The libraries keep only the modules that these tests and the programs below reach through their includes
# (VELMOR_ONLY_NEEDED): what none of them reaches is linked into none, and compiling it optimised proves nothing.
roots=(
  app/main.cpp                        # the executable
  "tests/e2e/*.cpp"                   # the README example's test program
  edge-core/tools/builtin_tools.cpp   # defines the tool registry's create(), declared in tools/registry.hpp
)

log=$(mktemp)
trap 'rm -f "$log"' EXIT

selected=$(IFS=';'; echo "${tests[*]}")
needed=$(IFS=';'; echo "${roots[*]}")
if ! { cmake --preset shipped -DVELMOR_TEST_SOURCES="$selected" -DVELMOR_ONLY_NEEDED=ON -DVELMOR_NEEDED_ROOTS="$needed" &&
       cmake --build --preset shipped -j "$(nproc)"; } >"$log" 2>&1; then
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
