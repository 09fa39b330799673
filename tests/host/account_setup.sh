# Sourced by the real-window tests: the Dovecot fixture's account for the program in $HOME, and a
# look at its window.

# Writes the account's settings into the config directory and its password onto the keyring.
#   store_dovecot_account LABEL [IMAP_PORT] [SMTP_PORT]   (the ports of relays or servers in between)
store_dovecot_account() {
  local config=$HOME/.config/com.vandrel.quillmere
  mkdir -p "$config"
  cat >"$config/accounts.json" <<JSON
[{"email": "$QM_DOVECOT_USER", "imap_host": "localhost", "imap_port": ${2:-$QM_DOVECOT_PORT},
  "smtp_host": "localhost", "smtp_port": ${3:-465}}]
JSON
  printf '%s' "$QM_DOVECOT_PASSWORD" |
    secret-tool store --label "$1" service com.vandrel.quillmere username "$QM_DOVECOT_USER"
}

window_id() { xwininfo -root -tree | grep -F "\"$1\"" | awk '{print $1}' | head -n 1; }

# Whether a window with this title is mapped and viewable.
viewable() {
  local id
  id=$(window_id "$1")
  [[ -n $id ]] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'
}
