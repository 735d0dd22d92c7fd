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

[ -x /usr/bin/chromium ] || { echo "web UI browser test skipped: /usr/bin/chromium is not installed"; exit 77; }
cd "$here"
if ! { [ -f node_modules/.installed-lock ] && cmp -s package-lock.json node_modules/.installed-lock; }; then
  if npm ci --no-audit --no-fund --loglevel=error >/dev/null; then
    cp package-lock.json node_modules/.installed-lock
  else
    rm -rf node_modules
    echo "web UI browser test skipped: npm could not install puppeteer-core"
    exit 77
  fi
fi

if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec node "$0" "$1" "$2"' "$here/web_ui_test.js" "$source" "$shots"
fi
exec node "$here/web_ui_test.js" "$source" "$shots"
