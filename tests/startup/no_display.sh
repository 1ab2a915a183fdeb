#!/usr/bin/env bash
# The launcher started where no window can be made: start-up must fail with
# its fixed line on standard error and status 101, and open nothing.
set -u
launcher=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A launcher already running for this user would take the start over (and it
# would end with 0): a runtime folder of its own keeps the single-instance
# socket apart.
mkdir -m 700 "$tmp/run"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
    XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" \
    QUORVIN_CLIENTE="$tmp/cliente" timeout 60 "$launcher" >"$tmp/out" 2>"$tmp/err"
status=$?
if [ "$status" -ne 101 ]; then
  echo "expected status 101, got $status"; cat "$tmp/err"; exit 1
fi
if ! grep -q '^no se pudo arrancar QuorvinLauncher: ' "$tmp/err"; then
  echo "standard error lacks the start-up failure line:"; cat "$tmp/err"; exit 1
fi
if [ -e "$tmp/cliente" ]; then
  echo "a failed start created the client folder"; exit 1
fi
echo "ok: $(head -n 1 "$tmp/err")"
