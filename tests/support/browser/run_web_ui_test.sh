#!/usr/bin/env bash
# The web UI's browser test: installs puppeteer-core from the committed lock file when it changed, then runs
# web_ui_test.js against Chromium, in a network namespace with only loopback up where one can be made.
#
#   run_web_ui_test.sh <screenshot folder>
# Exits 77 (skipped) when Chromium is missing or npm cannot install puppeteer-core.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source="$(cd "$here/../../.." && pwd)"
shots="$1"

"$here/install_puppeteer.sh" "web UI browser test" || exit $?

if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec node "$0" "$1" "$2"' "$here/web_ui_test.js" "$source" "$shots"
fi
exec node "$here/web_ui_test.js" "$source" "$shots"
