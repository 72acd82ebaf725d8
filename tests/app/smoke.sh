#!/usr/bin/env bash
# The app as a person meets it, on the display x-session.sh provides: the
# server-address window while no server is set, the two-factor window with
# a QR code that scans back to the URI, the icon in the tray, a click that
# opens the popover, About from its footer, a second click that closes the
# popover, a second instance that refuses to start, and one offline notice
# when the app is told to end. Pictures of the popover and the three windows
# are written to the output folder.
# Every process started here is stopped by its pid.
# Usage: smoke.sh APP FAKE_DAEMON OUTPUT_DIR
set -uo pipefail
app=$1 fake=$2 out=$3

work=$(mktemp -d /tmp/tessaron-smoke.XXXXXX)
mkdir -m 700 "$work/run"
apid="" fpid=""
finish() {
  [[ -n $apid ]] && kill "$apid" 2>/dev/null && wait "$apid" 2>/dev/null
  [[ -n $fpid ]] && kill "$fpid" 2>/dev/null && wait "$fpid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "smoke: $*" >&2
  echo "--- app output" >&2
  cat "$work/app.log" >&2 2>/dev/null
  exit 1
}

# Waits up to 20 s for a condition (shell text, evaluated anew each time).
until_true() {
  for _ in $(seq 1 200); do
    eval "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

uri='otpauth://totp/Tessaron:alice%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Tessaron'
status() { # connected unconfigured enrolment
  cat >"$work/status.json" <<JSON
{"IsConnected":$1,"IsVerified":$1,"ConnectedTunnels":[$([[ $1 == true ]] && echo '{"Name":"office","IsVerified":true}')],
 "RegistrationIsActive":true,"HasStagedConfig":false,"UpdateAvailable":false,
 "AvailableProfiles":["home","office"],"DeletableProfiles":["home"],"AutoConnectEnabled":false,
 "MfaRequired":false,"MfaEnrollmentOpen":$3,$([[ $3 == true ]] && echo "\"MfaEnrollmentUri\":\"$uri\",")
 "BackendUrl":"vpn.example.com","BackendReachable":true,"BackendUnconfigured":$2}
JSON
}

# A visible window of the app by its title; its geometry into X Y WIDTH HEIGHT.
titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
snap() { # window file
  eval "$(xdotool getwindowgeometry --shell "$1")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$2" || fail "no screenshot $2"
}

commands() { cat "$work/requests.log" 2>/dev/null; }
count() { commands | grep -cx "$1"; }

status true true false
"$fake" --socket "$work/tessaron.sock" --status "$work/status.json" --log "$work/requests.log" >"$work/fake.log" 2>&1 &
fpid=$!
until_true '[[ -S $work/tessaron.sock ]]' || fail "the stand-in daemon did not start"

XDG_RUNTIME_DIR="$work/run" "$app" --socket "$work/tessaron.sock" >"$work/app.log" 2>&1 &
apid=$!

# No server yet: the server-address window opens by itself.
until_true '[[ -n $(titled "Connect to your Tessaron server") ]]' || fail "no server-address window"
sleep 0.5
snap "$(titled "Connect to your Tessaron server")" "$out/smoke-server-address.png"

# A server set and an enrolment open: that window goes, the two-factor one comes.
status true false true
until_true '[[ -n $(titled "Two-factor setup") && -z $(titled "Connect to your Tessaron server") ]]' ||
  fail "no two-factor window"
sleep 0.5
snap "$(titled "Two-factor setup")" "$out/smoke-two-factor.png"
scanned=$(zbarimg --quiet --raw "$out/smoke-two-factor.png") || fail "no QR code in the two-factor window"
[[ $scanned == "$uri" ]] || fail "the QR code reads $scanned"
status true false false
until_true '[[ -z $(titled "Two-factor setup") ]]' || fail "the two-factor window stayed open"

icon_window() { xdotool search --classname TessaronApp 2>/dev/null | while read -r w; do
  geometry=$(xdotool getwindowgeometry --shell "$w")
  eval "$geometry"
  [[ $WIDTH -le 32 && $HEIGHT -le 32 && $X -gt 0 ]] && echo "$w" && break
done; }
until_true '[[ -n $(icon_window) ]]' || fail "no tray icon"
eval "$(xdotool getwindowgeometry --shell "$(icon_window)")"
icon_x=$((X + WIDTH / 2)) icon_y=$((Y + HEIGHT / 2))
until_true '(( $(count 2) >= 1 ))' || fail "no status request at launch"

# The popover: a window of the app 300 wide, below the icon.
popover_window() { xdotool search --onlyvisible --classname TessaronApp 2>/dev/null | while read -r w; do
  eval "$(xdotool getwindowgeometry --shell "$w")"
  [[ $WIDTH -eq 300 ]] && echo "$w" && break
done; }
xdotool mousemove "$icon_x" "$icon_y" click 1
until_true '[[ -n $(popover_window) ]]' || fail "the click on the icon opened no popover"
eval "$(xdotool getwindowgeometry --shell "$(popover_window)")"
[[ $Y -gt $icon_y ]] || fail "the popover is not below the icon"
until_true '(( $(count 7) >= 1 ))' || fail "opening the popover sent no syncStatus"
# Let the status the opening fetched draw before the picture is taken.
sleep 0.5
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/smoke-popover.png" || fail "no screenshot"
import -window root "$out/smoke-screen.png"

# About, from the popover's footer (second button, on the bottom row).
xdotool mousemove $((X + 118)) $((Y + HEIGHT - 16)) click 1
until_true '[[ -n $(titled "About Tessaron") ]]' || fail "About did not open"
[[ -z $(popover_window) ]] || fail "the popover stayed open under About"
sleep 0.5
snap "$(titled "About Tessaron")" "$out/smoke-about.png"

xdotool mousemove "$icon_x" "$icon_y" click 1
until_true '[[ -n $(popover_window) ]]' || fail "the click on the icon opened no popover"

# A second click on the icon closes the popover, and it stays closed.
xdotool mousemove "$icon_x" "$icon_y" click 1
until_true '[[ -z $(popover_window) ]]' || fail "the second click did not close the popover"
sleep 1
[[ -z $(popover_window) ]] || fail "the closing click opened the popover again"

# A second instance says so and ends with status 0; the first keeps running.
second=$(XDG_RUNTIME_DIR="$work/run" timeout 20 "$app" --socket "$work/tessaron.sock" 2>&1 >/dev/null)
rc=$?
[[ $rc -eq 0 ]] || fail "second instance ended with status $rc"
[[ $second == "Tessaron.app is already running." ]] || fail "second instance said: $second"
kill -0 "$apid" || fail "the first instance is gone"

# Told to end, the app sends one offline notice and ends with status 0.
kill -TERM "$apid"
wait "$apid"
rc=$?
apid=""
[[ $rc -eq 0 ]] || fail "the app ended with status $rc"
[[ $(count 10) -eq 1 ]] || fail "expected one notifyOffline, got $(count 10)"

echo "smoke: windows, tray click, popover, About, second instance and offline notice passed"
