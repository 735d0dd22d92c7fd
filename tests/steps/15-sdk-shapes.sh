#!/usr/bin/env bash
# Installs the official provider SDKs that the request-shape tests run (npm ci from the committed lock file),
# only when the lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/../support/sdk-shapes"
stamp=node_modules/.installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error >/dev/null
cp package-lock.json "$stamp"
echo "sdk-shapes: installed the provider SDKs"
