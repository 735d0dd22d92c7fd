#!/usr/bin/env bash
# The shipped build: the program as the README's release build makes it (preset release: optimised, allocating
# through mimalloc, with the GTK backend), and tests beside it (preset shipped, which is release with the tests
# on). The main build's sanitizers bring an allocator of their own, and its unoptimised code lets through what an
# optimiser takes advantage of, so this build runs the executable end to end (every end-to-end test, those in a
# graphical session too) and the suites whose outcome can depend on the optimiser or the allocator. The other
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
# The end-to-end tests are registered in app/ (CTest runs every one this build registers): the executable's
# command line, audit and run, the daemon socket, the MCP bridge, the desktop (headless and on GTK), its local
# server and proxy, the self-update, the service stand-in and the README's example, which is what users run.

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The libraries and the program are built whole, as the release build builds them: a build that compiled only
# what these tests reach (VELMOR_ONLY_NEEDED) would leave the GTK backend out.
selected=$(IFS=';'; echo "${tests[*]}")
if ! cmake --preset shipped -DVELMOR_TEST_SOURCES="$selected" -DVELMOR_ONLY_NEEDED=OFF -DVELMOR_NEEDED_ROOTS= \
    >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "shipped: configure failed"
  exit 1
fi

# What is tested must be what users build: every command of the release build (compiles, archives, links,
# generated sources) is run in this build the same, word for word. The release preset is only configured, in a
# folder of its own beside this one, so that relative paths read the same in both.
reference=build/shipped-release-commands
if ! cmake --preset release -B "$reference" >"$log" 2>&1; then
  tail -n 20 "$log"
  echo "shipped: the release preset does not configure"
  exit 1
fi
commands() {  # commands <build folder>: the build's commands, its own absolute path replaced by a mark
  # (CMake names a generated source's dependency file after a hash of the folder's path: marked too)
  ninja -C "$1" -t commands |
    sed -E "s|$(cd "$1" && pwd)|<build>|g; s|CMakeFiles/d/[0-9a-f]{64}\.d|CMakeFiles/d/<hash>.d|g" | sort -u
}
missing=$(comm -23 <(commands "$reference") <(commands build/shipped))
if [ -n "$missing" ]; then
  echo "$missing" | cut -c1-400 | head -n 20
  echo "shipped: the build does not make the program as the release preset does (commands above)"
  exit 1
fi

if ! cmake --build --preset shipped -j "$(nproc)" >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "shipped: build failed"
  exit 1
fi
# The release build must compile without warnings, as the ci build must (where -Werror sees to it). Ninja
# prints a step's output under the step's own line, and the compiler cache gives a cached object's warnings
# back, so the output of each of the release build's own compiles can be read here, from the cache too. (The
# test code compiled here is left to the ci build's -Werror: GCC 12 warns falsely at -O3 on some of it.)
release_objects=$(ninja -C "$reference" -t targets all | sed -n -E 's/^([^:]+\.(o|gch)): C(XX)?_COMPILER.*/\1/p')
warnings=$(awk -v objects="$release_objects" '
  BEGIN { n = split(objects, o, "\n"); for (i = 1; i <= n; i++) release[o[i]] = 1 }
  /^\[[0-9]+\/[0-9]+\] / { keep = $NF in release; next }
  keep' "$log")
if grep -q "warning:" <<<"$warnings"; then
  grep -v "^ *from " <<<"$warnings" | head -n 80
  echo "shipped: the release build prints compiler warnings"
  exit 1
fi

# The allocator must be the one the process runs with, not only a library it links.
started=$(MIMALLOC_VERBOSE=1 build/shipped/velmor-desktop services --help 2>&1 || true)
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
