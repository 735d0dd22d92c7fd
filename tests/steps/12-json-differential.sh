#!/usr/bin/env bash
# Differential test of the JSON reader: base/json and the reference reader (a small Rust program on the
# crates that Debian packages, built offline) read the same corpus, and every outcome must agree (written
# forms, error texts and positions) outside the short allowed list in tests/support/json-oracle/driver.cpp.
set -euo pipefail
cd "$(dirname "$0")/../.."

driver=build/ci/tests/support/json_diff_driver
oracle_src=tests/support/json-oracle
# Kept outside the build folder so that a fresh checkout on the same machine reuses the compiled crates.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/velmor/json-oracle
mkdir -p "$cache"

# Debian's toolchain, which the packaged crates are made for; the crates come from /usr/share/cargo/registry
# (see the crate's .cargo/config.toml), never from the network.
cargo=/usr/bin/cargo
rustc=/usr/bin/rustc
[ -x "$cargo" ] || cargo=$(command -v cargo)
[ -x "$rustc" ] || rustc=$(command -v rustc)

start=$(date +%s)
(cd "$oracle_src" && CARGO_HOME="$cache/home" RUSTC="$rustc" "$cargo" build --release --offline --quiet \
  --target-dir "$cache/target")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$oracle_src/make_corpus.py" >"$work/corpus"
"$cache/target/release/json-oracle" "$work/corpus" >"$work/reference"
status=0
"$driver" "$work/corpus" "$work/reference" || status=$?
echo "json differential: $(( $(date +%s) - start )) s"
exit $status
