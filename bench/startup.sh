#!/usr/bin/env bash
# Start-up of the launcher against WebKitGTK's MiniBrowser opening the same
# page: start to the page's first script (and the engine's own span, first
# load to page script), and the process tree's memory (PSS) once the page has
# loaded. Both run alternately under one Xvfb of this script's.
#   bench/startup.sh [--runs N] [--settle-ms MS] [--no-compositing]
# MINIBROWSER overrides the browser's path; KEEP=1 keeps the temporary folder
# (each start's output is a .log there).
#
# The launcher measured is the bench preset's (Release) built a second time,
# in build/bench-startup, with its download server and game site at the
# bundled sample servers on loopback, and with the system's root bundle plus
# a sample root of this script's compiled in: its start does its real work
# (TLS against the production-size root store, the manifest, the check of an
# installed client, the news page) while it is timed and measured. The
# warm-up start installs the sample client; the timed starts find it there.
# Everything the two programs write (HOME, XDG folders, the client folder)
# lives in a temporary folder, and both run with the sample servers in a
# network namespace of their own when `unshare -n` is allowed: only loopback
# is up there, and the launcher's single-instance socket cannot meet a
# launcher running elsewhere on this machine.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
minibrowser=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
# Fixed: inside the namespace it is ours alone; the launcher has it compiled in.
port=47445
origin=https://127.0.0.1:$port
bench=$PWD/build/bench
servers_build=$PWD/build/bench-startup

if [ "${QUORVIN_STARTUP_INSIDE:-0}" = 1 ]; then
  # ---- inside the namespace: the sample servers, then the benchmark ----
  ip link set lo up 2>/dev/null || true
  log=$QUORVIN_STARTUP_TMP/sample_servers.log
  "$servers_build/tools/sample_servers/sample_servers" --port "$port" --rate 0 \
    --cert "$servers_build/certs/server.pem" --key "$servers_build/certs/server-key.pem" \
    --content "$PWD/tools/sample_servers" >"$log" 2>&1 &
  servers=$!
  trap 'kill "$servers" 2>/dev/null || true; wait "$servers" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do grep -q '^listening on' "$log" && break; sleep 0.1; done
  grep -q '^listening on' "$log" || { echo "startup: the sample servers did not start:" >&2; cat "$log" >&2; exit 1; }
  "$@"
  exit $?
fi

[ -x "$minibrowser" ] || { echo "startup: no MiniBrowser at $minibrowser (package libwebkit2gtk-4.1-0)" >&2; exit 1; }

cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_startup startup_shim >/dev/null
source bench/lib/desktop.sh
build_sample_launcher "$origin"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-startup.XXXXXX")
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

start_xvfb "$tmp" || exit 1

cmd=("$bench/bench/bench_startup" --launcher "$launcher" --minibrowser "$minibrowser"
     --shim "$bench/bench/libstartup_shim.so" --tmp "$tmp/runs" --launcher-installs "$@")
echo "display $DISPLAY; launcher $launcher (the bench preset's Release build, servers $origin, the system's roots + a sample root)"
export QUORVIN_STARTUP_INSIDE=1 QUORVIN_STARTUP_TMP=$tmp
if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  echo "isolation: own network namespace (loopback only), with the sample servers"
  unshare -n bash "$self" "${cmd[@]}"
else
  echo "isolation: none (unshare -n not allowed here); a launcher already running as this user would take over" >&2
  bash "$self" "${cmd[@]}"
fi
