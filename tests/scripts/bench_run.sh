#!/usr/bin/env bash
# bench/run as a newcomer meets it: --help and an unknown name print the
# usage and build nothing; a known name goes on to build. cmake is a
# stand-in on PATH that notes each call and fails, so nothing is built here.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
printf '#!/bin/sh\necho "$@" >> "%s/cmake.log"\nexit 1\n' "$tmp" > "$tmp/cmake"
chmod +x "$tmp/cmake"

# One case: the arguments, then the status wanted, whether cmake may be
# called, and a text (if any) the stream named (out or err) must hold.
check() {
  local want_status=$1 want_build=$2 stream=$3 text=$4
  shift 4
  rm -f "$tmp/cmake.log"
  PATH="$tmp:$PATH" bash "$root/bench/run" "$@" >"$tmp/out" 2>"$tmp/err"
  local status=$? built=no
  [ -s "$tmp/cmake.log" ] && built=yes
  if [ "$status" -ne "$want_status" ] || [ "$built" != "$want_build" ] ||
     { [ -n "$text" ] && ! grep -qF -- "$text" "$tmp/$stream"; }; then
    echo "FAIL bench/run $*: status $status (want $want_status), built $built (want $want_build), $stream:"
    cat "$tmp/$stream"
    failures=$((failures + 1))
  else
    echo "ok bench/run $*"
  fi
}

check 0 no out "names: check install news" --help
check 0 no out "usage: bench/run" -h
check 2 no err "no benchmark called 'nada'" nada
check 2 no err "no benchmark called '--helpx'" news --helpx
# A known name is built (the stand-in cmake fails, and so does the run).
check 1 yes err "" news
exit $((failures > 0))
