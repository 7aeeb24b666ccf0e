#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) with a real system tray host docked at the top of
# the screen (trayer, an XEmbed tray), so tray icons embed as on a desktop panel. The command is
# expected to check that the tray is there; this script fails when trayer cannot start.
#   tests/support/with-tray.sh COMMAND [ARG...]
set -euo pipefail
command -v trayer >/dev/null || { echo "with-tray: trayer is not installed" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -euo pipefail
  trayer --edge top --align right --widthtype pixel --width 240 --height 32 \
    --SetDockType true --transparent false >/dev/null 2>&1 &
  tray=$!
  trap "kill $tray 2>/dev/null || true" EXIT
  sleep 0.5
  kill -0 "$tray" || { echo "with-tray: trayer did not start" >&2; exit 1; }
  "$@"
' with-tray "$@"
