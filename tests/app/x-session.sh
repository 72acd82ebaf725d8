#!/usr/bin/env bash
# Runs a command on a private X server with a tray host and its own session
# bus, then stops the tray host and the X server by their pids. The session
# bus ends with the command (dbus-run-session stops its daemon itself).
# Usage: x-session.sh [--no-tray] COMMAND...  (--no-tray: no tray host, as on
# a desktop that offers none)
set -uo pipefail

tray=yes
if [[ ${1:-} == --no-tray ]]; then
  tray=no
  shift
fi

work=$(mktemp -d /tmp/tessaron-x.XXXXXX)
xpid="" tpid=""
finish() {
  [[ -n $tpid ]] && kill "$tpid" 2>/dev/null && wait "$tpid" 2>/dev/null
  [[ -n $xpid ]] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
# -noreset: by default the server resets whenever its last client leaves, and
# a client connecting during that reset is turned away; the probes below
# connect and leave just before the tray host starts.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xpid=$!
for _ in $(seq 1 200); do
  [[ -s $work/display ]] && break
  sleep 0.05
done
if [[ ! -s $work/display ]]; then
  echo "x-session: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
for _ in $(seq 1 200); do
  xdotool getdisplaygeometry >/dev/null 2>&1 && break
  sleep 0.05
done
if ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "x-session: the X server on $DISPLAY does not answer" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

if [[ $tray == yes ]]; then
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --transparent false --tint 0x2a2d33 >"$work/trayer.log" 2>&1 &
  tpid=$!
  for _ in $(seq 1 200); do
    xdotool search --classname trayer >/dev/null 2>&1 && break
    kill -0 "$tpid" 2>/dev/null || break
    sleep 0.05
  done
  if ! xdotool search --classname trayer >/dev/null 2>&1; then
    echo "x-session: the tray host did not start" >&2
    cat "$work/trayer.log" "$work/xvfb.log" >&2
    exit 1
  fi
fi

dbus-run-session -- "$@"
rc=$?
exit $rc
