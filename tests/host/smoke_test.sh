#!/usr/bin/env bash
# Starts the real program on a private display and session bus (scripts/with-desktop) and checks
# that the page loads from the app scheme and gets its app_ready answer (the page then puts
# "Quillmere — ready" in the window title), that --hidden leaves the window unmapped, and that a
# second launch exits 0 and brings the first instance's window up.
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
pid=
cleanup() {
  local rc=$?
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
export HOME=$tmp/home
mkdir -p "$HOME"
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME

fail() {
  echo "FAIL: $*" >&2
  echo "--- program output:" >&2
  cat "$tmp"/*.log >&2 || true
  exit 1
}

ready_title="Quillmere — ready"

window_id() { xwininfo -root -tree | grep -F "\"$1\"" | awk '{print $1}' | head -n 1; }
viewable() {
  local id
  id=$(window_id "$1")
  [[ -n $id ]] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'
}
any_quillmere_viewable() {
  local id
  for id in $(xwininfo -root -tree | grep -F '"Quillmere' | awk '{print $1}'); do
    xwininfo -id "$id" | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
name_owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.vandrel.quillmere 2>/dev/null | grep -q true
}
name_free() { ! name_owned; }
wait_for() {
  local i
  for i in $(seq 1 600); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
stop_first() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  wait_for name_free || fail "the first instance did not go away"
}

echo "1. a normal start shows the window and the page answers"
"$bin" >"$tmp/first.log" 2>&1 &
pid=$!
wait_for viewable "$ready_title" || fail "no viewable window titled '$ready_title'"

echo "2. a second launch hands over and exits 0"
rc=0
timeout 30 "$bin" --hidden >"$tmp/second.log" 2>&1 || rc=$?
[[ $rc -eq 0 ]] || fail "second launch exited with $rc"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended"
stop_first

echo "3. --hidden keeps the window unmapped until a second launch shows it"
"$bin" --hidden >"$tmp/hidden.log" 2>&1 &
pid=$!
wait_for name_owned || fail "the hidden instance never took its bus name"
sleep 2
any_quillmere_viewable && fail "a window is mapped although started with --hidden"
rc=0
timeout 30 "$bin" >"$tmp/third.log" 2>&1 || rc=$?
[[ $rc -eq 0 ]] || fail "second launch exited with $rc"
wait_for viewable "$ready_title" || fail "the second launch did not bring up the ready window"

echo "smoke test passed"
