#!/usr/bin/env bash
# Start-up of the launcher against WebKitGTK's MiniBrowser opening the same
# page: start to the page's first script, and the process tree's memory once
# the page has loaded. Both run alternately under one Xvfb of this script's.
#   bench/startup.sh [--runs N] [--settle-ms MS] [--no-compositing]
# MINIBROWSER overrides the browser's path; KEEP=1 keeps the temporary folder
# (each start's output is a .log there). Everything the two programs write
# (HOME, XDG folders, the client folder) lives in a temporary folder, and both
# run in a network namespace of their own when `unshare -n` is allowed: only
# loopback is up there (the launcher's start-up calls to its servers fail at
# once) and the launcher's single-instance socket cannot meet a launcher
# running elsewhere on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
minibrowser=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
[ -x "$minibrowser" ] || { echo "startup: no MiniBrowser at $minibrowser (package libwebkit2gtk-4.1-0)" >&2; exit 1; }

cmake --preset bench >/dev/null
cmake --build --preset bench --target QuorvinLauncher bench_startup startup_shim >/dev/null
build=$PWD/build/bench

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-startup.XXXXXX")
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

# A free display: the first number from 140 up without a lock file whose
# Xvfb comes up (a race with another starter just moves on to the next).
for n in $(seq 140 199); do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1600x900x24 -nolisten tcp 2>"$tmp/xvfb.log" &
  xvfb=$!
  for _ in $(seq 100); do
    [ -S "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$xvfb" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then export DISPLAY=":$n"; break; fi
  kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; xvfb=
done
[ -n "$xvfb" ] || { echo "startup: no free display for Xvfb" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }

cmd=("$build/bench/bench_startup" --launcher "$build/src/QuorvinLauncher" --minibrowser "$minibrowser"
     --shim "$build/bench/libstartup_shim.so" --tmp "$tmp/runs" "$@")
echo "display $DISPLAY; launcher $build/src/QuorvinLauncher (the bench preset: Release, as the release preset)"
if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  echo "isolation: own network namespace (loopback only)"
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${cmd[@]}"
else
  echo "isolation: none (unshare -n not allowed here); a launcher already running as this user would take over" >&2
  "${cmd[@]}"
fi
