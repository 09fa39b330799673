#!/usr/bin/env bash
# Starts the real program on a private display and session bus (scripts/with-desktop), with a
# keyring and a Dovecot account holding two unread messages, and checks that the page loads from
# the app scheme and reaches the core (its title becomes "Quillmere (2)", which only the page
# sets), that --hidden leaves the window unmapped, and that a
# second launch exits 0 and brings the first instance's window up; then that the tray's menu, driven
# over its D-Bus menu interface, switches start at login (replacing the earlier entry at start) and
# that its quit item ends the program with status 0.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=account_setup.sh
. "$here/account_setup.sh"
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

ready_title="Quillmere (2)"

# The account: settings in the config directory, its password on the keyring, two unread messages.
store_dovecot_account "smoke test"
for n in 1 2; do
  printf 'From: a@example.org\r\nTo: %s\r\nSubject: smoke %s\r\nMessage-ID: <smoke%s@example.org>\r\n\r\nHi.\r\n' \
    "$QM_DOVECOT_USER" "$n" "$n" | doveadm -c "$QM_DOVECOT_CONFIG" save -u "$QM_DOVECOT_USER" -m INBOX
done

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

stop_first

tray_path=/org/ayatana/NotificationItem/quillmere
owner_of_name() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner com.vandrel.quillmere | tr -d "(),' "
}
menu_call() {
  gdbus call --session --dest "$owner" --object-path "$tray_path/Menu" --method "com.canonical.dbusmenu.$1" -- "${@:2}"
}
menu_exported() { menu_call GetLayout 0 -1 '["label"]' >/dev/null 2>&1; }
labels() { menu_call GetLayout 0 -1 '["label"]' | grep -oP "\{'label': <'\K[^']+(?='>\}, @av)" | paste -sd '|'; }
item_id() { menu_call GetLayout 0 -1 '["label"]' | grep -oP "<\(\K\d+(?=, \{'label': <'$1'>)"; }
click() { menu_call Event "$(item_id "$1")" clicked '<"">' 0 >/dev/null; }
autostart_mark() { menu_call GetLayout 0 -1 '["label", "toggle-state"]' | grep -oP "'Start at login'>, 'toggle-state': <\K\d"; }
sni_property() {
  gdbus call --session --dest "$owner" --object-path "$tray_path" --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem "$1" | tr -d "()<>,' "
}
mark_is() { [[ $(autostart_mark) == "$1" ]]; }

echo "4. the tray: menu, start at login and quit"
autostart_dir=$HOME/.config/autostart
mkdir -p "$autostart_dir"
echo "[Desktop Entry]" >"$autostart_dir/Brovan.desktop"
"$bin" --hidden >"$tmp/tray.log" 2>&1 &
pid=$!
wait_for name_owned || fail "the tray instance never took its bus name"
owner=$(owner_of_name)
wait_for menu_exported || fail "no tray menu on the bus"
[[ $(labels) == "Open Quillmere|Start at login|Quit Quillmere" ]] || fail "tray menu is '$(labels)'"
[[ $(sni_property IconName) == quillmere-tray ]] || fail "tray icon is '$(sni_property IconName)'"
[[ $(sni_property Title) == Quillmere ]] || fail "tray title is '$(sni_property Title)'"
[[ -f $(sni_property IconThemePath)/quillmere-tray.png ]] || fail "the tray image is not where the indicator looks"
[[ ! -e $autostart_dir/Brovan.desktop ]] || fail "the earlier start-at-login entry was not removed"
grep -q -- '--hidden' "$autostart_dir/Quillmere.desktop" || fail "start at login was not switched on"
mark_is 1 || fail "the start-at-login item is not checked"
click "Start at login"
wait_for mark_is 0 || fail "the start-at-login mark stayed set"
[[ ! -e $autostart_dir/Quillmere.desktop ]] || fail "start at login was not switched off"
# A switch that fails leaves the mark showing the facility's state, and setting the mark back does
# not run the handler a second time.
rmdir "$autostart_dir" && touch "$autostart_dir"
click "Start at login"
wait_for grep -q "autostart toggle failed" "$tmp/tray.log" || fail "no line for the failed switch"
mark_is 0 || fail "the mark does not show that start at login is still off"
[[ $(grep -c "autostart toggle failed: Not a directory" "$tmp/tray.log") -eq 1 ]] || fail "the failed switch was not reported once"
rm "$autostart_dir" && mkdir "$autostart_dir"
click "Start at login"
wait_for mark_is 1 || fail "the start-at-login mark was not set again"
[[ -e $autostart_dir/Quillmere.desktop ]] || fail "start at login was not switched on again"
[[ -f $HOME/.local/share/applications/quillmere.desktop ]] || fail "no desktop entry"
click "Quit Quillmere"
gone() { ! kill -0 "$pid" 2>/dev/null || grep -q '^Z' <(ps -o stat= -p "$pid"); }
wait_for gone || fail "quit did not end the program"
rc=0
wait "$pid" || rc=$?
pid=
[[ $rc -eq 0 ]] || fail "quit ended the program with $rc"

echo "smoke test passed"
