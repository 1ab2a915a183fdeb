#!/usr/bin/env bash
# scripts/bootstrap and Node.js: it asks apt-get for nodejs and npm only
# when they are missing, and stops with one clear line when the Node.js it
# ends up with is older than the page build needs. apt-get, sudo, node and
# npm are stand-ins on PATH here; nothing is installed.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# One case: `version` is what the stand-in node reports ("" for no node),
# `npm` whether npm is there; then the status and the stand-in apt-get's
# install line expected.
check() {
  local what=$1 version=$2 npm=$3 want_status=$4 want_extra=$5
  local bin="$tmp/bin-$RANDOM"
  mkdir -p "$bin"
  # Only the tools the script uses besides the stand-ins.
  for tool in bash id env cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  printf '#!/bin/sh\n[ "$1" = install ] && echo "$@" >> "%s/apt.log"\nexit 0\n' "$bin" > "$bin/apt-get"
  printf '#!/bin/sh\nexec "$@"\n' > "$bin/sudo"
  if [ -n "$version" ]; then printf '#!/bin/sh\necho %s\n' "$version" > "$bin/node"; fi
  if [ "$npm" = yes ]; then printf '#!/bin/sh\nexit 0\n' > "$bin/npm"; fi
  chmod +x "$bin"/*
  PATH="$bin" bash "$root/scripts/bootstrap" >"$bin/out" 2>"$bin/err"
  local status=$?
  local extra
  extra="$(grep -o ' nodejs\| npm$\| npm ' "$bin/apt.log" 2>/dev/null | tr -d ' ' | tr '\n' ' ' | sed 's/ $//')"
  local err_lines
  err_lines=$(grep -c . "$bin/err")
  if [ "$status" -ne "$want_status" ] || [ "$extra" != "$want_extra" ]; then
    echo "FAIL $what: status $status (want $want_status), apt-get also got '$extra' (want '$want_extra')"; cat "$bin/err"
    failures=$((failures + 1))
  elif [ "$want_status" -ne 0 ] && { [ "$err_lines" -ne 1 ] || ! grep -q 'needs Node.js 20.19 or newer' "$bin/err"; }; then
    echo "FAIL $what: not one clear line:"; cat "$bin/err"
    failures=$((failures + 1))
  else
    echo "ok $what${want_status:+ (status $status)}"
  fi
}

check "a new enough Node.js and npm" 20.19.0 yes 0 ""
check "a newer major" 22.3.1 yes 0 ""
check "Debian 12's own Node.js" 18.19.0 yes 1 ""
check "one minor short" 20.18.3 yes 1 ""
check "Node.js without npm" 20.19.1 no 0 "npm"
check "neither (apt-get brings none here)" "" no 1 "nodejs npm"
[ "$failures" -eq 0 ]
