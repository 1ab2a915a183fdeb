#!/bin/sh
# QuorvinLauncher @VERSION@ for Linux: a self-contained installer (this
# script with the installed tree appended as a gzip'd tar archive).
#
#   installer [--passive] [--prefix DIR] [--wait PID] [--remove-self]
#
#   --passive      ask nothing (the launcher's self-update starts it so)
#   --prefix DIR   install below DIR (default ~/.local); DIR must be this
#                  user's own: owned by them and writable
#   --wait PID     before starting the new launcher, wait for process PID
#                  (the launcher being replaced) to end
#   --remove-self  delete this file, and its folder if that is then empty
#
# Each file is written beside its target under a hidden temporary name and
# then renamed over it, the launcher's executable last, so an interrupted
# install leaves the previous launcher working. When done, or when it
# failed after the old launcher had ended, it starts the launcher.
set -u
set -f  # no globbing: file names come from the payload
version='@VERSION@'
umask 022

say() { printf 'QuorvinLauncher %s: %s\n' "$version" "$*" >&2; }

passive=0
prefix=${HOME:+$HOME/.local}
wait_pid=
remove_self=0
while [ $# -gt 0 ]; do
  case $1 in
    --passive) passive=1 ;;
    --prefix) [ $# -ge 2 ] || { say "--prefix needs a folder"; exit 2; }; prefix=$2; shift ;;
    --wait) [ $# -ge 2 ] || { say "--wait needs a process id"; exit 2; }; wait_pid=$2; shift ;;
    --remove-self) remove_self=1 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) say "unknown option: $1"; exit 2 ;;
  esac
  shift
done
case $wait_pid in ''|*[!0-9]*) [ -z "$wait_pid" ] || { say "--wait needs a process id"; exit 2; } ;; esac
[ -n "$prefix" ] || { say "no prefix: give --prefix (HOME is not set)"; exit 2; }
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
case $0 in /*) self=$0 ;; *) self=$PWD/$0 ;; esac

stage=
new_files=
launcher=$prefix/bin/QuorvinLauncher

cleanup() {
  # Our own hidden names, one a line.
  if [ -n "$new_files" ]; then printf '%s\n' "$new_files" | while IFS= read -r f; do [ -z "$f" ] || rm -f -- "$f"; done; fi
  [ -z "$stage" ] || rm -rf -- "$stage"
  if [ "$remove_self" = 1 ]; then
    rm -f -- "$self"
    rmdir -- "$(dirname -- "$self")" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for_old() {
  [ -n "$wait_pid" ] || return 0
  i=0
  while kill -0 "$wait_pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
}

start_launcher() {
  wait_for_old
  [ -x "$launcher" ] || return 0
  if command -v setsid >/dev/null 2>&1; then
    setsid "$launcher" </dev/null >/dev/null 2>&1 &
  else
    nohup "$launcher" </dev/null >/dev/null 2>&1 &
  fi
}

fail() {
  say "failed: $*"
  say "the previous launcher was kept"
  # Started by a launcher that has ended for us: give the player it back.
  [ -z "$wait_pid" ] || start_launcher
  exit 1
}

# A folder is the user's own when they own it and may write in it; one that
# does not exist yet must be creatable in such a folder.
own_folder() {
  d=$1
  while [ ! -e "$d" ]; do d=$(dirname -- "$d"); done
  [ -d "$d" ] && [ ! -L "$d" ] || return 1
  [ "$(stat -c %u -- "$d")" = "$(id -u)" ] || return 1
  mode=$(stat -c %a -- "$d")
  [ $(( 0$mode & 0200 )) -ne 0 ] && [ -w "$d" ]
}

if [ "$passive" != 1 ]; then
  if [ -t 0 ]; then
    printf 'Install QuorvinLauncher %s into %s? [y/N] ' "$version" "$prefix" >&2
    read -r answer || answer=
    case $answer in y|Y|yes|s|S|si|sí) ;; *) say "not installed"; exit 1 ;; esac
  else
    say "no terminal to ask: run with --passive to install without asking"; exit 2
  fi
fi

own_folder "$prefix" || fail "$prefix is not a folder this user owns and may write"

say "unpacking"
stage=$(mktemp -d "${TMPDIR:-/tmp}/quorvin-install-XXXXXX") || fail "no temporary folder"
line=$(awk '/^__PAYLOAD_BELOW__$/ { print NR + 1; exit }' "$self")
[ -n "$line" ] || fail "this installer holds no payload"
tail -n "+$line" -- "$self" | tar -xzf - --no-same-owner -C "$stage" || fail "the payload is damaged"

# Lists below are one name a line.
IFS='
'
# Every file, the launcher's executable last.
files=$(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort | grep -vx 'bin/QuorvinLauncher')
[ -e "$stage/bin/QuorvinLauncher" ] || fail "the payload has no bin/QuorvinLauncher"
files=$(printf '%s\n%s\n' "$files" bin/QuorvinLauncher | sed '/^$/d')
total=$(printf '%s\n' "$files" | wc -l)

# Checked for every folder before anything is written.
for f in $files; do
  own_folder "$prefix/$(dirname -- "$f")" || fail "$prefix/$(dirname -- "$f") is not this user's to write"
  target=$prefix/$f
  if [ -e "$target" ] && [ -d "$target" ] && [ ! -L "$target" ]; then fail "$target is a folder"; fi
done

hidden() { printf '%s/.%s.quorvin-new' "$(dirname -- "$1")" "$(basename -- "$1")"; }

# 1: every file written whole beside its target.
n=0
for f in $files; do
  n=$((n + 1))
  target=$prefix/$f
  tmp=$(hidden "$target")
  mkdir -p -- "$(dirname -- "$target")" || fail "cannot create $(dirname -- "$target")"
  new_files=$(printf '%s\n%s' "$new_files" "$tmp")
  rm -f -- "$tmp"
  cp -P --preserve=mode -- "$stage/$f" "$tmp" || fail "cannot write $tmp"
  say "writing $f ($((n * 100 / (total * 2)))%)"
done
# On disk before any of them replaces a file (a failure to flush is no reason to stop).
for f in $new_files; do sync -- "$f" 2>/dev/null || true; done

# 2: renamed over the targets, the executable last.
n=0
for f in $files; do
  n=$((n + 1))
  target=$prefix/$f
  mv -f -T -- "$(hidden "$target")" "$target" || fail "cannot replace $target"
  say "replacing $f ($((50 + n * 50 / total))%)"
done
new_files=

say "installed into $prefix"
start_launcher
exit 0
__PAYLOAD_BELOW__
