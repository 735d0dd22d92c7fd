#!/usr/bin/env bash
# Installs puppeteer-core from the committed lock file into this folder when the lock changed. Exits 77 (the
# tests' "skipped") when Chromium is missing or npm cannot install it.
#
#   install_puppeteer.sh <what is being tested, for the message>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
what="${1:-browser test}"

[ -x /usr/bin/chromium ] || { echo "$what skipped: /usr/bin/chromium is not installed"; exit 77; }
cd "$here"
if ! { [ -f node_modules/.installed-lock ] && cmp -s package-lock.json node_modules/.installed-lock; }; then
  if npm ci --no-audit --no-fund --loglevel=error >/dev/null; then
    cp package-lock.json node_modules/.installed-lock
  else
    rm -rf node_modules
    echo "$what skipped: npm could not install puppeteer-core"
    exit 77
  fi
fi
