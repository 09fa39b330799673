#!/usr/bin/env bash
# Starts the real program on a private display and session bus (scripts/with-desktop), with a
# keyring and a Dovecot account holding more unread messages than the list draws at once and one
# HTML message with a remote image, then reads what a screen reader gets from the window through
# the desktop's accessibility bus (a11y_tree.py). The account reaches Dovecot through a relay the
# test can hold (hold_proxy.py), so that a sync is still running when a dialog opens, and sends
# through an SMTP server of its own.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=account_setup.sh
. "$here/account_setup.sh"
tmp=$(mktemp -d)
pid=
helpers=()
cleanup() {
  local rc=$?
  for p in $pid "${helpers[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [[ $rc -ne 0 ]]; then
    echo "--- program output:" >&2
    cat "$tmp/app.log" >&2 || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
export HOME=$tmp/home
mkdir -p "$HOME"
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME
# A desktop session may switch the bridge off; this test is about what it exposes.
unset NO_AT_BRIDGE

# The first line of a helper's output, once it listens: its port.
first_line() {
  local line
  for _ in $(seq 1 100); do
    line=$(head -n 1 "$1" 2>/dev/null || true)
    [[ -n $line ]] && { printf '%s' "$line"; return 0; }
    sleep 0.1
  done
  return 1
}
/usr/bin/python3 "$here/hold_proxy.py" "$QM_DOVECOT_PORT" >"$tmp/proxy.out" &
helpers+=($!)
mkdir "$tmp/smtp"
/usr/bin/python3 "$here/../support/smtp-fixture" --cert "$QM_DOVECOT_DIR/server.pem" --key "$QM_DOVECOT_DIR/server.key" \
  --dir "$tmp/smtp" --user "$QM_DOVECOT_USER" --password "$QM_DOVECOT_PASSWORD" >"$tmp/smtp.out" &
helpers+=($!)
imap_port=$(first_line "$tmp/proxy.out") || { echo "FAIL: the IMAP relay did not start" >&2; exit 1; }
smtp_port=$(first_line "$tmp/smtp.out" | awk '{print $2}') || { echo "FAIL: the SMTP server did not start" >&2; exit 1; }

store_dovecot_account "a11y test" "$imap_port" "$smtp_port"

save() { doveadm -c "$QM_DOVECOT_CONFIG" save -u "$QM_DOVECOT_USER" -m INBOX; }
rows=60
for n in $(seq 1 "$rows"); do
  printf 'From: Sender %s <s%s@example.org>\r\nTo: %s\r\nSubject: Row %s\r\nDate: Mon, 3 Mar 2025 10:%02d:00 +0000\r\nMessage-ID: <row%s@example.org>\r\n\r\nHi.\r\n' \
    "$n" "$n" "$QM_DOVECOT_USER" "$n" "$((n % 60))" "$n" | save
done
printf 'From: Pictures <pictures@example.org>\r\nTo: %s\r\nSubject: Pictures\r\nMessage-ID: <pictures@example.org>\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Look: <img src="https://images.example.org/a.png" alt="a"></p>\r\n' \
  "$QM_DOVECOT_USER" | save

# The page sets this title once it has the folder's list; the tree is read only after that, since
# a query that meets the program while it registers with the accessibility bus can stall.
ready_title="Quillmere ($((rows + 1)))"
"$bin" >"$tmp/app.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  viewable "$ready_title" && break
  sleep 0.1
done
viewable "$ready_title" || { echo "FAIL: no viewable window titled '$ready_title'" >&2; exit 1; }
/usr/bin/python3 "$here/a11y_tree.py" --rows $((rows + 1)) --mailbox "$QM_DOVECOT_DIR/mail/$QM_DOVECOT_USER" \
  --relay "${helpers[0]}" --sent "$tmp/smtp"
