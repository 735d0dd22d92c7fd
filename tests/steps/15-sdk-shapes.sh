#!/usr/bin/env bash
# Installs the official SDKs that tests run as real peers (npm ci from the committed lock files), each only when
# its lock file changed since the last install: the provider SDKs of the request-shape tests, and the MCP SDK of
# the bridge tests (whose tests skip, saying so, when npm cannot reach its registry).
set -euo pipefail
support="$(dirname "$0")/../support"

installed() { [ -f node_modules/.installed-lock ] && cmp -s package-lock.json node_modules/.installed-lock; }

cd "$support/sdk-shapes"
if ! installed; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json node_modules/.installed-lock
  echo "sdk-shapes: installed the provider SDKs"
fi

cd ../mcp-sdk
if ! installed; then
  if npm ci --no-audit --no-fund --loglevel=error >/dev/null; then
    cp package-lock.json node_modules/.installed-lock
    echo "mcp-sdk: installed the MCP SDK"
  else
    rm -rf node_modules
    echo "mcp-sdk: npm could not install the MCP SDK; the bridge's SDK tests will be skipped"
  fi
fi
