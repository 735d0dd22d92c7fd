#!/usr/bin/env bash
# Runs the credential-store tests against a real Secret Service: a private session bus with a fresh, unlocked
# gnome-keyring, under a temporary HOME, so that no keyring of the user is ever touched.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/ci

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run" "$tmp/config" "$tmp/data"
chmod 700 "$tmp/run"

cat >"$tmp/inner.sh" <<'INNER'
set -euo pipefail
# An empty login password creates the login keyring and unlocks it without any prompt.
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
export VELMOR_TEST_SECRET_SERVICE=1
status=0
ran=0
for bin in "$@"; do
  [ -x "$bin" ] || continue
  "$bin" --gtest_filter='*SecretService*' --gtest_brief=1 >"$VELMOR_STEP_LOG" 2>&1 || { cat "$VELMOR_STEP_LOG"; status=1; }
  if grep -Eq 'PASSED  \] [1-9]' "$VELMOR_STEP_LOG"; then ran=1; fi
done
[ "$ran" = 1 ] || { echo "secret-service: no test ran"; status=1; }
exit $status
INNER

env -i PATH="$PATH" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" \
  XDG_DATA_HOME="$tmp/data" VELMOR_STEP_LOG="$tmp/log" \
  timeout 120 dbus-run-session -- bash "$tmp/inner.sh" \
  "$build/platform/platform_tests" "$build/edge-core/edge_core_tests" "$build/desktop/desktop_tests" 2>"$tmp/stderr" || {
  # The session bus and the keyring talk on stderr; show it only when something failed.
  cat "$tmp/stderr" >&2
  exit 1
}
echo "secret-service: ok"
