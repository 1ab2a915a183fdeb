#!/usr/bin/env bash
# Idle cost of the main page: the CPU that each process tree uses over a
# window of time on the ready screen ("Listo para jugar"), doing nothing,
# after it has settled. The sides, one after another under one Xvfb of this
# script's, each with the engine's defaults and with compositing forced off
# (WEBKIT_DISABLE_COMPOSITING_MODE=1). Under Xvfb OpenGL is drawn in
# software, so by default the launcher turns the engine's compositing off
# itself while MiniBrowser keeps it:
#   launcher     the launcher against the loopback sample servers, its client
#                installed by a warm-up start, so it reaches "listo" for real
#   minibrowser  WebKitGTK's MiniBrowser opening the same built page (the
#                launcher's own asset bytes through the launcher's scheme; the
#                page runs its preview simulation, which ends in "listo")
#   static       the same page in MiniBrowser with every animation and
#                transition stopped: the floor of what drawing it can cost
#   minimised    the launcher again, its window minimised (openbox) once settled
#   covered      the launcher again, a window of the whole screen over it
#   bench/idle.sh [--settle S] [--window S] [--sides "launcher minibrowser static"]
# MINIBROWSER overrides the browser's path; KEEP=1 keeps the temporary folder;
# SHOTS=<folder> saves a picture of the screen for each side once settled.
# Figures are cores: CPU seconds (user + system) of the tree / wall seconds.
# The X server's own CPU over the same window is shown beside them (it takes
# the pixels the engine draws in software).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
minibrowser=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
port=47445  # inside the namespace it is ours alone; the launcher has it compiled in
origin=https://127.0.0.1:$port
bench=$PWD/build/bench
servers_build=$PWD/build/bench-startup
settle=8
window=20
sides="launcher minibrowser static minimised covered"
while [ $# -gt 0 ]; do
  case $1 in
    --settle) settle=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --sides) sides=$2; shift 2 ;;
    *) echo "usage: bench/idle.sh [--settle S] [--window S] [--sides LIST]" >&2; exit 2 ;;
  esac
done

# CPU ticks (user + system) of a process and all its descendants.
tree_ticks() {
  local root=$1 pids=("$1") i=0 total=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat "/proc/${pids[$i]}/task/"*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  for p in "${pids[@]}"; do
    local stat
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
ticks_per_s=$(getconf CLK_TCK)

if [ "${QUORVIN_IDLE_INSIDE:-0}" = 1 ]; then
  # ---- inside the namespace: the sample servers, then each side in turn ----
  ip link set lo up 2>/dev/null || true
  tmp=$QUORVIN_IDLE_TMP
  "$servers_build/tools/sample_servers/sample_servers" --port "$port" --rate 0 \
    --cert "$servers_build/certs/server.pem" --key "$servers_build/certs/server-key.pem" \
    --content "$PWD/tools/sample_servers" >"$tmp/sample_servers.log" 2>&1 &
  servers=$!
  child=
  stop_child() {
    if [ -n "$child" ]; then kill -TERM -- "-$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; child=; fi
  }
  trap 'stop_child; kill "$servers" 2>/dev/null || true; wait "$servers" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do grep -q '^listening on' "$tmp/sample_servers.log" && break; sleep 0.1; done
  grep -q '^listening on' "$tmp/sample_servers.log" || { echo "idle: the sample servers did not start" >&2; exit 1; }

  # One side: start it in a process group of its own with its own HOME, wait,
  # do what the side asks of its window, measure, stop it. $1 name, $2
  # compositing (on/off), $3 its HOME's name, $4 none|minimise|cover, then
  # the command.
  run_side() {
    local name=$1 comp=$2 home=$tmp/home-$3 action=$4 cover=
    shift 4
    mkdir -p "$home/run" && chmod 700 "$home/run"
    local env=(HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
               XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" DISPLAY="$DISPLAY" PATH="$PATH")
    [ "$comp" = off ] && env+=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
    setsid env -i "${env[@]}" "$@" >"$tmp/$name-$comp.log" 2>&1 &
    child=$!
    # The settling starts once the window shows: on a busy machine that can
    # take longer than the settling itself.
    local shown=
    for _ in $(seq 600); do
      shown=$(xdotool search --onlyvisible --pid "$child" 2>/dev/null || true)
      [ -n "$shown" ] && break
      sleep 0.1
    done
    [ -n "$shown" ] || { echo "idle: $name showed no window in 60 s; see $tmp/$name-$comp.log" >&2; exit 1; }
    sleep "$settle"
    case $action in
      minimise)
        for w in $(xdotool search --onlyvisible --pid "$child" 2>/dev/null); do xdotool windowminimize "$w"; done
        sleep 2
        # A figure of a window that did not go is no figure of a minimised one.
        for w in $shown; do
          xprop -id "$w" WM_STATE 2>/dev/null | grep -q 'window state: Iconic' ||
            { echo "idle: $name: window $w was not minimised" >&2; exit 1; }
        done ;;
      cover)
        # The browser on an empty page, over the whole screen (its own CPU is not counted).
        setsid env -i HOME="$tmp/home-cover" XDG_RUNTIME_DIR="$tmp/home-launcher/run" DISPLAY="$DISPLAY" \
          LD_PRELOAD="$bench/bench/libstartup_shim.so" QUORVIN_BENCH_WINDOW=1600x900 \
          "$minibrowser" about:blank >"$tmp/cover.log" 2>&1 &
        cover=$!
        sleep 4
        for w in $(xdotool search --onlyvisible --pid "$cover" 2>/dev/null); do
          xdotool windowmove "$w" 0 0 windowactivate "$w" 2>/dev/null || true
        done
        sleep 2 ;;
    esac
    if [ -n "${SHOTS:-}" ]; then
      mkdir -p "$SHOTS"
      /usr/bin/python3 - "$SHOTS/$name-$comp.png" <<'PY' || echo "idle: no picture of $name (python3-gi)" >&2
import sys, gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])
PY
    fi
    local a x0 x1 b
    a=$(tree_ticks "$child"); x0=$(tree_ticks "$XVFB_PID")
    sleep "$window"
    b=$(tree_ticks "$child"); x1=$(tree_ticks "$XVFB_PID")
    kill -0 "$child" 2>/dev/null || { echo "idle: $name ended early; see $tmp/$name-$comp.log" >&2; cat "$tmp/$name-$comp.log" >&2; exit 1; }
    stop_child
    if [ -n "$cover" ]; then kill -TERM -- "-$cover" 2>/dev/null || true; wait "$cover" 2>/dev/null || true; fi
    local cores
    cores=$(awk -v t=$((b - a)) -v hz="$ticks_per_s" -v w="$window" 'BEGIN { printf "%.3f", t / hz / w }')
    figure[$name-$comp]=$cores
    awk -v n="$name" -v c="$comp" -v k="$cores" -v x=$((x1 - x0)) -v hz="$ticks_per_s" -v w="$window" \
      'BEGIN { printf "  %-12s %-16s  %s cores   (Xvfb %.3f)\n", n, (c == "on" ? "engine defaults" : "compositing off"), k, x / hz / w }'
  }
  declare -A figure

  shim_env=(LD_PRELOAD="$bench/bench/libstartup_shim.so" QUORVIN_BENCH_WINDOW=1280x720)
  # The warm-up start installs the sample client; the measured ones find it.
  if [[ " $sides " == *" launcher "* || " $sides " == *" minimised "* || " $sides " == *" covered "* ]]; then
    setsid env -i HOME="$tmp/home-launcher" XDG_DATA_HOME="$tmp/home-launcher/.local/share" \
      XDG_CONFIG_HOME="$tmp/home-launcher/.config" XDG_CACHE_HOME="$tmp/home-launcher/.cache" \
      XDG_RUNTIME_DIR="$tmp/home-launcher/run" DISPLAY="$DISPLAY" PATH="$PATH" \
      "$QUORVIN_IDLE_LAUNCHER" >"$tmp/launcher-warmup.log" 2>&1 &
    child=$!
    sleep 30
    stop_child
  fi
  for comp in on off; do
    for side in $sides; do
      case $side in
        launcher) run_side launcher "$comp" launcher none "$QUORVIN_IDLE_LAUNCHER" ;;
        minimised) run_side minimised "$comp" launcher minimise "$QUORVIN_IDLE_LAUNCHER" ;;
        covered) run_side covered "$comp" launcher cover "$QUORVIN_IDLE_LAUNCHER" ;;
        minibrowser) run_side minibrowser "$comp" minibrowser none env "${shim_env[@]}" QUORVIN_BENCH_ASSETS="$tmp/page" \
                       "$minibrowser" --enable-developer-extras=false quorvin://localhost/index.html ;;
        static) run_side static "$comp" static none env "${shim_env[@]}" QUORVIN_BENCH_ASSETS="$tmp/page-static" \
                  "$minibrowser" --enable-developer-extras=false quorvin://localhost/index.html ;;
        *) echo "idle: unknown side $side" >&2; exit 2 ;;
      esac
    done
  done
  # The target: the launcher at most 0.10 of a core, and never above the
  # browser on the same page; the floor is what a still page costs.
  for comp in on off; do
    l=${figure[launcher-$comp]:-}; m=${figure[minibrowser-$comp]:-}; f=${figure[static-$comp]:-}
    [ -n "$l" ] || continue
    awk -v c="$comp" -v l="$l" -v m="${m:-}" -v f="${f:-}" 'BEGIN {
      verdict = (l <= 0.10 && (m == "" || l <= m)) ? "met" : "MISSED"
      printf "%-16s: launcher %.3f cores", (c == "on" ? "engine defaults" : "compositing off"), l
      if (m != "") printf ", %.2fx MiniBrowser (%.3f)", (m > 0 ? l / m : 0), m
      if (f != "") printf ", floor %.3f", f
      printf "; target <= 0.10 and <= MiniBrowser: %s\n", verdict
    }'
  done
  exit 0
fi

[ -x "$minibrowser" ] || { echo "idle: no MiniBrowser at $minibrowser (package libwebkit2gtk-4.1-0)" >&2; exit 1; }
cmake --preset bench >/dev/null
cmake --build --preset bench --target startup_shim >/dev/null

source bench/lib/desktop.sh
build_sample_launcher "$origin"
dist=$servers_build/web/dist
[ -f "$dist/index.html" ] || { echo "idle: no page build at $dist" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-idle.XXXXXX")
xvfb=
wm=
cleanup() {
  if [ -n "$wm" ]; then kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

# The page for the browser: the build's files with an index for the shim
# ("path<TAB>type<TAB>policy"; no policy). The static copy adds one rule that
# stops every animation and transition where it ends.
page_folder() {
  local out=$1
  cp -r "$dist" "$out"
  (cd "$out" && find . -type f ! -name assets.index | sed 's|^\.||' | while read -r f; do
    case $f in
      *.html) t=text/html ;; *.js) t=text/javascript ;; *.css) t=text/css ;; *.png) t=image/png ;;
      *.woff2) t=font/woff2 ;; *.woff) t=font/woff ;; *.svg) t=image/svg+xml ;; *) t=application/octet-stream ;;
    esac
    printf '%s\t%s\t\n' "$f" "$t"
  done) > "$out/assets.index"
}
page_folder "$tmp/page"
page_folder "$tmp/page-static"
sed -i 's|</head>|<style>*,*::before,*::after{animation:none!important;transition:none!important}</style></head>|' \
  "$tmp/page-static/index.html"

start_xvfb "$tmp" || exit 1
# A window manager, so that a window can be minimised and stacked.
openbox --sm-disable --config-file "$PWD/tests/e2e/openbox.xml" >"$tmp/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done

echo "display $DISPLAY (Xvfb, software rendering); $(nproc) CPUs seen, shared with other work: compare the sides of one run"
echo "launcher $launcher (Release, servers $origin); browser $minibrowser with the same page build, 1280x720"
echo "each side: ${settle} s to settle on the ready screen, then the process tree's CPU over ${window} s (cores)"
export QUORVIN_IDLE_INSIDE=1 QUORVIN_IDLE_TMP=$tmp QUORVIN_IDLE_LAUNCHER=$launcher XVFB_PID=$xvfb
args=(--settle "$settle" --window "$window" --sides "$sides")
if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  echo "isolation: own network namespace (loopback only), with the sample servers"
  unshare -n bash "$self" "${args[@]}"
else
  echo "isolation: none (unshare -n not allowed here); a launcher already running as this user would take over" >&2
  bash "$self" "${args[@]}"
fi
