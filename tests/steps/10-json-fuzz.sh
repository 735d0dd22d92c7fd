#!/usr/bin/env bash
# Fuzzes the JSON reader, writers and record mappings for 30 seconds from the seed corpus kept in the tree.
# Any crash, sanitizer report or broken property fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."

# clang 16 is the oldest clang that builds the tree's std::expected (conditionally trivial special members).
# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full, which clang 16
# implements but does not announce.
cmake --preset fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
cmake --build --preset fuzz -j 4 --target json_fuzz >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp base/json/testdata/fuzz/* "$work/corpus/"
if ! build/fuzz/base/json_fuzz -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1; then
  tail -n 60 "$work/log"
  for crash in "$work"/crash-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$crash" ] && { echo "input:"; head -c 2000 "$crash" | od -c | head -40; }
  done
  echo "json fuzz: FAILED"
  exit 1
fi
echo "json fuzz: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') runs, no failure"
