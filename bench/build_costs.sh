#!/usr/bin/env bash
# Where a build's time goes: the heaviest steps of its last build (from ninja's log, wall time per step, which
# is about its CPU time when the machine has cores to spare), the totals by kind of step, and what one start of
# each test executable costs (CTest starts one process per test).
#
#   bench/build_costs.sh build/ci [count]
#
# To compare compiler flags on the same objects, build twice from an empty cache (CCACHE_DISABLE=1) and compare
# the user + system times of `/usr/bin/time -v cmake --build ...`.
set -euo pipefail
build=${1:?usage: bench/build_costs.sh <build folder> [count]}
count=${2:-20}
log="$build/.ninja_log"
[ -f "$log" ] || { echo "no $log: build first" >&2; exit 1; }

# The log keeps every run's entries; the last one of each output is the latest build of it.
latest=$(awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%.1f\t%s\n", t[o], o }' "$log")

echo "heaviest steps (s):"
sort -rn <<<"$latest" | head -n "$count"
echo
echo "by kind (s, steps):"
awk -F'\t' '{
  if ($2 ~ /(_test|_batches\/batch_[0-9]+)\.cpp\.o$/) kind = "test objects"
  else if ($2 ~ /\.(gch|pch)$/) kind = "precompiled headers"
  else if ($2 ~ /\.o$/) kind = "library and program objects"
  else kind = "links and other steps"
  s[kind] += $1; n[kind]++; total += $1
} END {
  for (k in s) printf "%8.1f %5d  %s\n", s[k], n[k], k | "sort -rn"
  close("sort -rn")
  printf "%8.1f        total\n", total
}' <<<"$latest"
echo
echo "one start of each test executable, no test run (s user + system):"
times=$(mktemp)
trap 'rm -f "$times"' EXIT
while IFS= read -r exe; do
  /usr/bin/time -o "$times" -f "%U %S" "$exe" --gtest_filter=-* >/dev/null 2>&1 || true
  awk -v e="${exe#"$build"/}" '{ printf "%6.2f  %s\n", $1 + $2, e }' "$times"
done < <(find "$build" -name '*_tests' -type f -perm -u+x | sort)
