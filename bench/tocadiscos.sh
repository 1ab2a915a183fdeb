#!/usr/bin/env bash
# What the music player's watcher costs while nothing changes, in one run:
#   1. the watcher thread alone (bench_tocadiscos, the launcher's own loop in
#      a process where it is the only other thread), its time on the CPU
#      over 60 s: folder's parent missing (the loop only sleeps), no state
#      file, a state file that never changes;
#   2. the whole launcher (its UI process, every thread, exited ones
#      included, in clock ticks) over the same 60 s in the same three
#      situations, side by side under one Xvfb so they share the machine's
#      load, with a second launcher whose watcher has nothing to watch: the
#      two of those differ by the noise of this measure alone.
#   bench/tocadiscos.sh [seconds]      (bench/run tocadiscos; 60 s by default)
# Everything the launchers write lives in a temporary folder; each runs in a
# network namespace of its own when `unshare -n` is allowed (their start-up
# calls to the servers then fail at once, and the single-instance guard of
# one cannot meet another's, nor a launcher running elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset bench >/dev/null
cmake --build --preset bench --target QuorvinLauncher bench_tocadiscos >/dev/null
build=$PWD/build/bench
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-bench-tocadiscos.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$tmp"' EXIT

inner() {
  set -euo pipefail
  build=$1 tmp=$2 seconds=$3 isolate=$4 xvfb= pids=()
  cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
  }
  trap cleanup EXIT
  for n in $(seq 140 199); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1600x900x24 -nolisten tcp 2>"$tmp/xvfb.log" &
    xvfb=$!
    for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$n" ] && break; kill -0 "$xvfb" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$xvfb" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then export DISPLAY=":$n"; break; fi
    kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; xvfb=
  done
  [ -n "$xvfb" ] || { echo "tocadiscos: no free display for Xvfb" >&2; exit 1; }

  local modes=(apagado sin-archivo archivo-fijo) runs=(apagado apagado-bis sin-archivo archivo-fijo) launcher=()
  for m in "${runs[@]}"; do
    local home=$tmp/$m
    mkdir -p "$home/run" "$home/home" && chmod 700 "$home/run"
    local folder=$home/juego/tocadiscos
    if [ "${m%-bis}" = apagado ]; then folder=$home/falta/tocadiscos; else mkdir -p "$home/juego"; fi
    if [ "$m" = archivo-fijo ]; then mkdir -p "$folder" && printf 'estado=nada\nclave=7\n' >"$folder/estado.txt"; fi
    HOME=$home/home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/home/.config XDG_DATA_HOME=$home/home/.local/share \
      QUORVIN_CLIENTE=$home/cliente QUORVIN_TOCADISCOS=$folder $isolate "$build/src/QuorvinLauncher" 2>"$home/err.log" &
    launcher+=($!); pids+=($!)
  done
  for m in "${modes[@]}"; do "$build/bench/bench_tocadiscos" "$m" "$seconds" >"$tmp/$m.watcher" & pids+=($!); done
  sleep 10  # past the launchers' start-up
  local tck; tck=$(getconf CLK_TCK)
  cpu() {
    [ -r "/proc/$1/stat" ] || { echo "tocadiscos: launcher $1 is gone:" >&2; cat "$tmp"/*/err.log >&2; exit 1; }
    awk '{ print $14 + $15 }' "/proc/$1/stat"
  }
  local before=() t0; t0=$(date +%s.%N)
  for p in "${launcher[@]}"; do before+=("$(cpu "$p")"); done
  sleep "$seconds"
  local t1; t1=$(date +%s.%N)
  local i=0
  for m in "${runs[@]}"; do
    local after; after=$(cpu "${launcher[$i]}")
    awk -v m="$m" -v a="$after" -v b="${before[$i]}" -v t="$tck" -v w0="$t0" -v w1="$t1" \
      'BEGIN { ms = (a - b) * 1000 / t; printf "launcher %-12s %8.0f ms CPU in %5.1f s = %.3f %% of one core\n", m, ms, w1 - w0, ms / 10 / (w1 - w0) }'
    i=$((i + 1))
  done
  wait "${pids[@]:${#runs[@]}}"
  for m in "${modes[@]}"; do cat "$tmp/$m.watcher"; done
  for m in "${modes[@]}"; do cat "$tmp/$m.watcher"; done |
    awk -v s="$seconds" '{ ms[$2] = $3 } END {
      for (m in ms) if (m != "apagado") printf "watcher %s costs %+.5f %% of one core over the loop with nothing to watch\n", m, (ms[m] - ms["apagado"]) / 10 / s }'
}
export -f inner

echo "launcher $build/src/QuorvinLauncher (the bench preset: Release, as the release preset); $seconds s each, side by side"
isolate=
if unshare -n true 2>/dev/null; then
  isolate="unshare -n"
  echo "isolation: each launcher in a network namespace of its own"
else
  echo "isolation: none (unshare -n not allowed here): close any other launcher of this user first"
fi
bash -c 'inner "$@"' _ "$build" "$tmp" "$seconds" "$isolate"
