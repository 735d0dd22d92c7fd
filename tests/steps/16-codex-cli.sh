#!/usr/bin/env bash
# Installs the Codex command-line runtime that the Codex driver's tests run as their real peer (npm ci from the
# committed lock file, into tests/support/codex-cli/node_modules), only when the lock file changed since the
# last install. npm's own cache serves later installs. Exit code 2: the registry could not be reached.
set -euo pipefail
cd "$(dirname "$0")/../support/codex-cli"
stamp=node_modules/.installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
exec 9>.install.lock
flock 9
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null; then
  echo "codex-cli: npm could not install the Codex CLI (is the registry reachable?)" >&2
  exit 2
fi
cp package-lock.json "$stamp"
echo "codex-cli: installed the Codex CLI"
