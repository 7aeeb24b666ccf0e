#!/usr/bin/env bash
# Runs a command against a private, unlocked Secret Service: a fresh D-Bus session bus with its
# own gnome-keyring-daemon, and HOME and the XDG directories in a temporary directory that is
# removed afterwards. Nothing touches the real keyring or home. Fails if the keyring cannot start.
#   tests/support/with-keyring.sh COMMAND [ARG...]
set -euo pipefail

tmp="$(mktemp -d "${TMPDIR:-/tmp}/pellory-keyring.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/state"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" XDG_DATA_HOME="$tmp/data" \
       XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

status=0
dbus-run-session -- bash -c '
  set -euo pipefail
  # With --unlock and no keyring yet, the daemon creates the "login" collection with this
  # password, unlocked, and makes it the default one.
  echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' with-keyring "$@" || status=$?
exit "$status"
