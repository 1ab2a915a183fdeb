# Sourced by the benchmarks that run the launcher on a display of their own
# (bench/startup.sh, bench/idle.sh); run from the repository's root.

# The launcher of the bench preset's Release flags, built a second time in
# build/bench-startup with its download server and game site at the bundled
# sample servers on loopback ($1, an https origin) and with the system's root
# bundle plus a sample root compiled in. Sets `launcher`.
build_sample_launcher() {
  local origin=$1 build=$PWD/build/bench-startup
  local certs=$build/certs
  # The sample root and the server's certificate, made once; a new root
  # means a new build.
  if [ ! -f "$certs/ca.pem" ] || [ ! -f "$certs/server-key.pem" ] ||
     ! openssl x509 -checkend 86400 -noout -in "$certs/server.pem" >/dev/null 2>&1; then
    rm -rf "$certs"
    cmake --build --preset bench --target bench_startup >/dev/null
    "$PWD/build/bench/bench/bench_startup" --make-certs "$certs"
    cat /etc/ssl/certs/ca-certificates.crt "$certs/ca.pem" > "$certs/roots.pem"
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVIN_TESTS=OFF \
    -DQUORVIN_DOWNLOAD_ORIGIN="$origin" -DQUORVIN_SITE_URL="$origin" -DQUORVIN_ROOT_CERTS="$certs/roots.pem" >/dev/null
  cmake --build "$build" --target QuorvinLauncher sample_servers >/dev/null
  launcher=$build/src/QuorvinLauncher
}

# A free display: the first number from 140 up without a lock file whose
# Xvfb comes up (a race with another starter just moves on to the next).
# Sets `xvfb` (its process) and exports DISPLAY; $1 is a folder for its log.
start_xvfb() {
  local logs=$1 n
  xvfb=
  for n in $(seq 140 199); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1600x900x24 -nolisten tcp 2>"$logs/xvfb.log" &
    xvfb=$!
    for _ in $(seq 100); do
      [ -S "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$xvfb" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then export DISPLAY=":$n"; return 0; fi
    kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; xvfb=
  done
  echo "no free display for Xvfb" >&2
  cat "$logs/xvfb.log" >&2
  return 1
}
