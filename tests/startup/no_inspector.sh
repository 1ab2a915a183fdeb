#!/usr/bin/env bash
# A launcher built without automation drops the engine's remote-inspector
# variables before its first web context: started under Xvfb with
# WEBKIT_INSPECTOR_SERVER and WEBKIT_INSPECTOR_HTTP_SERVER set, it must open
# no port at all. The engine's own sample browser, started the same way,
# must open them: that shows the variables still mean what this test assumes.
#   tests/startup/no_inspector.sh LAUNCHER [MINIBROWSER]
# Runs in a network namespace of its own (a user namespace too when not
# root), so only the processes started here can listen there, and a launcher
# running elsewhere on this machine cannot take the start over.
set -euo pipefail
launcher=$(realpath "$1")
minibrowser=${2:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
inspector=127.0.0.1:47222
inspector_http=127.0.0.1:47223

if [ "${QUORVIN_NO_INSPECTOR_INSIDE:-0}" != 1 ]; then
  [ -x "$launcher" ] || { echo "no launcher at $launcher" >&2; exit 1; }
  [ -x "$minibrowser" ] || { echo "no sample browser at $minibrowser (package libwebkit2gtk-4.1-0)" >&2; exit 1; }
  ns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || ns=(unshare -r -n)
  exec env QUORVIN_NO_INSPECTOR_INSIDE=1 "${ns[@]}" bash "$0" "$launcher" "$minibrowser"
fi

ip link set lo up
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do stop "$p"; done
  # A web process may still be writing its cache for a moment.
  rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" 2>/dev/null; } || true
}
trap cleanup EXIT

exec {displayfd}>"$tmp/display"
Xvfb -displayfd "$displayfd" -screen 0 1600x900x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start:"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n 1 "$tmp/display")"

listening() { ss -Hltn | awk '{print $4}'; }

# Ends a program started here and the engine processes it started.
stop() {
  local children
  children=$(pgrep -P "$1" || true)
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 50); do
    local left=
    for c in $children; do kill -0 "$c" 2>/dev/null && left=1; done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  for c in $children; do kill -9 "$c" 2>/dev/null || true; done
}

# Starts "$@" with a home of its own, and waits until
# its web process runs (the web context, where the engine reads the
# variables, exists by then) and a few seconds more; its pid in $started.
start_program() {
  local name=$1; shift
  mkdir -p "$tmp/$name/data" "$tmp/$name/config" "$tmp/$name/cache" "$tmp/$name/run"
  chmod 700 "$tmp/$name/run"
  env HOME="$tmp/$name" XDG_DATA_HOME="$tmp/$name/data" XDG_CONFIG_HOME="$tmp/$name/config" \
    XDG_CACHE_HOME="$tmp/$name/cache" XDG_RUNTIME_DIR="$tmp/$name/run" QUORVIN_CLIENTE="$tmp/$name/cliente" \
    "$@" >"$tmp/$name.log" 2>&1 &
  local pid=$!
  started=
  pids+=("$pid")
  for _ in $(seq 300); do
    pgrep -P "$pid" -f WebKitWebProcess >/dev/null && break
    kill -0 "$pid" 2>/dev/null || { echo "$name exited before its web process started:" >&2; cat "$tmp/$name.log" >&2; return 1; }
    sleep 0.1
  done
  pgrep -P "$pid" -f WebKitWebProcess >/dev/null || { echo "$name started no web process in 30 s" >&2; return 1; }
  sleep 3
  kill -0 "$pid" 2>/dev/null || { echo "$name exited:" >&2; cat "$tmp/$name.log" >&2; return 1; }
  started=$pid
}


# The control: the sample browser honours each variable (with both set, the
# HTTP server wins and the other port is chosen at random).
for variable in WEBKIT_INSPECTOR_SERVER WEBKIT_INSPECTOR_HTTP_SERVER; do
  want=$inspector
  [ "$variable" = WEBKIT_INSPECTOR_SERVER ] || want=$inspector_http
  start_program "minibrowser-$variable" env "$variable=$want" "$minibrowser" about:blank
  browser=$started
  for _ in $(seq 50); do
    ports=$(listening)
    grep -qxF "$want" <<<"$ports" && break
    sleep 0.1
  done
  if ! grep -qxF "$want" <<<"$ports"; then
    echo "control failed: the sample browser with $variable=$want did not listen there (listening: ${ports:-nothing})"
    exit 1
  fi
  stop "$browser"
  for _ in $(seq 50); do [ -z "$(listening)" ] && break; sleep 0.1; done
done

start_program launcher \
  env WEBKIT_INSPECTOR_SERVER="$inspector" WEBKIT_INSPECTOR_HTTP_SERVER="$inspector_http" "$launcher"
launched=$started
ports=$(listening)
if [ -n "$ports" ]; then
  echo "the launcher opened a port with the inspector variables set: $ports"
  exit 1
fi
stop "$launched"
echo "ok: the sample browser listened on $inspector and $inspector_http when told to; the launcher, told both, opened nothing"
