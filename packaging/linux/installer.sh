#!/bin/bash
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
# failed or was stopped after the old launcher had ended, it starts the
# launcher, in the folder it was itself started in (else the home folder).
set -u
set -f  # no globbing: file names come from the payload
# Names are never split: lists are arrays, and paths are cut with
# parameter expansion (a command substitution would drop a final newline).
IFS=
version='@VERSION@'
umask 022

say() { printf 'QuorvinLauncher %s: %s\n' "$version" "$1" >&2; }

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
self_dir=${self%/*}
self_dir=${self_dir:-/}
tmp_root=${TMPDIR:-/tmp}
uid=$(id -u)

stage=
new_files=()  # our hidden names in the prefix, as written
launcher=$prefix/bin/QuorvinLauncher

cleanup() {
  local f
  for f in "${new_files[@]}"; do rm -f -- "$f"; done
  [ -z "$stage" ] || rm -rf -- "$stage"
  if [ "$remove_self" = 1 ]; then
    rm -f -- "$self"
    rmdir -- "$self_dir" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The folder above `path` (a path without a '/' is in ".").
parent_of() {
  case $1 in
    */*) parent=${1%/*}; parent=${parent:-/} ;;
    *) parent=. ;;
  esac
}

# A folder is the user's own when they own it and may write in it; one that
# does not exist yet must be creatable in such a folder. A link is never a
# folder of theirs, dangling or not.
own_folder() {
  local d=$1 mode parent
  while [ ! -e "$d" ] && [ ! -L "$d" ]; do parent_of "$d"; d=$parent; done
  [ -d "$d" ] && [ ! -L "$d" ] || return 1
  [ "$(stat -c %u -- "$d")" = "$uid" ] || return 1
  mode=$(stat -c %a -- "$d")
  [ $(( 0$mode & 0200 )) -ne 0 ] && [ -w "$d" ]
}

wait_for_old() {
  [ -n "$wait_pid" ] || return 0
  local i=0
  while kill -0 "$wait_pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
}

# Only a launcher that is the user's own file in the user's own prefix is
# started: never one behind a link planted in the prefix, which the install
# refused for the same reason.
# (Owned is enough here: a folder the user made read-only is still theirs.)
owned() { [ ! -L "$1" ] && [ "$(stat -c %u -- "$1")" = "$uid" ]; }
launcher_is_ours() {
  [ -d "$prefix" ] && owned "$prefix" && [ -d "$prefix/bin" ] && owned "$prefix/bin" &&
    [ -f "$launcher" ] && owned "$launcher" && [ -x "$launcher" ]
}

start_launcher() {
  wait_for_old
  [ -e "$launcher" ] || [ -L "$launcher" ] || return 0
  if ! launcher_is_ours; then
    say "not starting $launcher: it is not this user's own"
    return 0
  fi
  # Where this installer was started, which its caller keeps; else home.
  cd -- "$PWD" 2>/dev/null || cd -- "${HOME:-/}" 2>/dev/null || cd /
  # The locks below stay with this installer, not with the launcher.
  if command -v setsid >/dev/null 2>&1; then
    setsid "$launcher" </dev/null >/dev/null 2>&1 8<&- 9<&- &
  else
    nohup "$launcher" </dev/null >/dev/null 2>&1 8<&- 9<&- &
  fi
}

fail() {
  trap - INT TERM HUP
  say "failed: $1"
  say "the previous launcher was kept"
  # Started by a launcher that has ended for us: give the player it back.
  [ -z "$wait_pid" ] || start_launcher
  exit 1
}
# Stopped: as after any other failure (the executable is replaced last, so
# what is in place is the previous launcher or, once that rename is done,
# the new one).
trap 'fail "stopped by a signal"' INT TERM HUP

# What a run that was killed left: unpacked trees and installer copies in
# the temporary folder. A running installer holds a lock on its folder and
# on its tree, so only those of ended runs are removed.
remove_old_runs() {
  local d
  while IFS= read -r -d '' d; do
    [ "$d" != "$self_dir" ] && [ "$d" != "$stage" ] || continue
    [ -d "$d" ] && [ ! -L "$d" ] || continue
    flock -n -x -- "$d" true 2>/dev/null || continue
    rm -rf -- "$d"
  done < <(find "$tmp_root" -mindepth 1 -maxdepth 1 -type d \( -name 'quorvin-install-*' -o -name 'quorvin-update-*' \) \
             -user "$uid" -print0 2>/dev/null)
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
# This installer's own folder is locked while it runs (see remove_old_runs).
exec 9<"$self_dir" && flock -x 9 || true
stage=$(mktemp -d "$tmp_root/quorvin-install-XXXXXX") || { stage=; fail "no temporary folder"; }
exec 8<"$stage" && flock -x 8 || true
remove_old_runs
line=$(awk '/^__PAYLOAD_BELOW__$/ { print NR + 1; exit }' "$self")
[ -n "$line" ] || fail "this installer holds no payload"
tail -n "+$line" -- "$self" | tar -xzf - --no-same-owner -C "$stage" || fail "the payload is damaged"

# Every file, the launcher's executable last.
[ -f "$stage/bin/QuorvinLauncher" ] || fail "the payload has no bin/QuorvinLauncher"
files=()
while IFS= read -r -d '' f; do
  [ "$f" = bin/QuorvinLauncher ] || files+=("$f")
done < <(cd -- "$stage" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\0' | LC_ALL=C sort -z)
files+=(bin/QuorvinLauncher)
total=${#files[@]}

# Where file `f` goes, and its hidden name beside it.
place() {
  target=$prefix/$1
  parent_of "$target"
  folder=$parent
  tmp=$folder/.${target##*/}.quorvin-new
}

# Checked for every folder before anything is written.
for f in "${files[@]}"; do
  place "$f"
  own_folder "$folder" || fail "$folder is not this user's to write"
  if [ -d "$target" ] && [ ! -L "$target" ]; then fail "$target is a folder"; fi
done

# Hidden files a killed run left in the folders this one writes into.
for f in "${files[@]}"; do
  place "$f"
  [ -d "$folder" ] && [ ! -L "$folder" ] || continue
  find "$folder" -mindepth 1 -maxdepth 1 -name '.*.quorvin-new' \( -type f -o -type l \) -delete 2>/dev/null || true
done

# 1: every file written whole beside its target.
n=0
for f in "${files[@]}"; do
  n=$((n + 1))
  place "$f"
  mkdir -p -- "$folder" || fail "cannot create $folder"
  new_files+=("$tmp")
  rm -f -- "$tmp"
  cp -P --preserve=mode -- "$stage/$f" "$tmp" || fail "cannot write $tmp"
  say "writing $f ($((n * 100 / (total * 2)))%)"
done
# On disk before any of them replaces a file (a failure to flush is no reason to stop).
sync -- "${new_files[@]}" 2>/dev/null || true

# 2: renamed over the targets, the executable last.
n=0
for f in "${files[@]}"; do
  n=$((n + 1))
  place "$f"
  mv -f -T -- "$tmp" "$target" || fail "cannot replace $target"
  say "replacing $f ($((50 + n * 50 / total))%)"
done
new_files=()

say "installed into $prefix"
start_launcher
exit 0
__PAYLOAD_BELOW__
