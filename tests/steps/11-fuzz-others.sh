#!/usr/bin/env bash
# Runs every libFuzzer target but the JSON one (which has its own step) for a few seconds each: the readers of
# UTF-8, UUIDs, times, base64 and URLs, redaction and the runtime store. Any crash or broken property fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${VELMOR_FUZZ_SECONDS:-8}

# The JSON step has configured the fuzz preset already; configure again in case it is run alone.
cmake --preset fuzz >/dev/null
targets=$(find base edge-core -name '*_fuzz.cpp' ! -name json_fuzz.cpp -exec basename {} .cpp \; | sort)
# shellcheck disable=SC2086
cmake --build --preset fuzz -j "$(nproc)" --target $targets >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fuzz <target>: runs one target for its seconds; its log and any failing input stay in $work.
fuzz() {
  local t=$1 bin
  bin=$(find build/fuzz -name "$t" -type f -perm -u+x | head -n 1)
  mkdir -p "$work/$t"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/$t-" \
    "$work/$t" >"$work/$t.log" 2>&1 || echo failed >"$work/$t.failed"
}

# A fuzzer runs on one core: as many run side by side as there are cores, each for its full time.
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  fuzz "$t" &
done
wait

status=0
for t in $targets; do
  [ -e "$work/$t.failed" ] || continue
  tail -n 40 "$work/$t.log"
  for crash in "$work/$t"-crash-* "$work/$t"-timeout-* "$work/$t"-oom-*; do
    [ -e "$crash" ] && { echo "input:"; head -c 2000 "$crash" | od -c | head -20; }
  done
  echo "fuzz $t: FAILED"
  status=1
done
[ "$status" = 0 ] && echo "fuzz: $(echo $targets | wc -w) targets, ${seconds} s each, no failure"
exit $status
