#!/usr/bin/env bash
# ThreadSanitizer run of the suites whose code crosses threads: the async runtime, the HTTP client, the audit
# log, the secret stores, daemon request checking, the background services and the daemon server. The
# sanitizers of the main build cannot see data races.
#
# The tsan preset turns off -Wtsan (Asio's thread fences), the array-bounds and stringop-overflow warnings,
# which GCC 12 raises falsely on string concatenations in ThreadSanitizer code at -O1, and maybe-uninitialized,
# which it raises there on moves of JSON values through their kind; the ci build keeps them all.
set -euo pipefail
cd "$(dirname "$0")/../.."

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# test binary, then the test files whose suites run under ThreadSanitizer
suites=(
  "base/base_tests base/rt/*_test.cpp base/net/http_client_test.cpp"
  "edge-core/edge_core_tests edge-core/audit/*_test.cpp edge-core/secrets/*_test.cpp edge-core/ipc/*_test.cpp edge-core/services/*_test.cpp edge-core/runtime_drivers/model_run/continuation_test.cpp edge-core/runtime_drivers/model_run/cloud_tools_test.cpp"
  "edge-node/edge_node_tests edge-node/ipc_server_test.cpp"
)

# The test executables are built of the listed test files alone, and the libraries of the modules those files
# reach through their includes: a test binary then runs exactly the suites above, and no other test file or
# library module is compiled under ThreadSanitizer.
targets=()
files=()
for entry in "${suites[@]}"; do
  read -r binary patterns <<<"$entry"
  targets+=("$(basename "$binary")")
  read -r -a globs <<<"$patterns"
  files+=("${globs[@]}")
done
selected=$(IFS=';'; echo "${files[*]}")

if ! { cmake --preset tsan -DVELMOR_TEST_SOURCES="$selected" -DVELMOR_ONLY_NEEDED=ON &&
       cmake --build --preset tsan --target "${targets[@]}" -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "tsan: build failed"
  exit 1
fi

# The suites whose tests fork children that start threads run in a process of their own, before anything else
# of their binary: ThreadSanitizer stops such a child when the process it forked from has threads, and a suite
# run before them in the same process may leave one behind (its runtime's pool).
forking="AuditLogTest.*"

# The runs go side by side, as many at a time as there are cores (each is a process of its own, so the forking
# suites keep theirs), and their output is shown in order once all have ended.
runs=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$runs"' EXIT
count=0
run() {  # run <binary> <gtest filter>: started in the background, its output kept under $runs
  count=$((count + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  {
    echo "tsan: $(basename "$1") $2"
    # A hung test would hold CI up to its limit: ten minutes is several times what these suites take.
    if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        timeout --signal=KILL 600 "build/tsan/$1" --gtest_brief=1 --gtest_filter="$2"; then
      echo "tsan: $(basename "$1") $2 failed"
      touch "$runs/failed"
    fi
  } >"$runs/$count.log" 2>&1 &
}

for entry in "${suites[@]}"; do
  read -r binary _ <<<"$entry"
  # Listed first and searched after: a search that stops at the first match would end the listing with a
  # broken pipe, which pipefail takes for no match.
  listed=$("build/tsan/$binary" --gtest_list_tests --gtest_filter="$forking")
  if grep -q '^  ' <<<"$listed"; then
    run "$binary" "$forking"
    run "$binary" "-$forking"
  else
    run "$binary" "*"
  fi
done
wait
for i in $(seq 1 "$count"); do cat "$runs/$i.log"; done
[ ! -e "$runs/failed" ]
