#!/usr/bin/env bash
# The built program on an X server with a window manager (run under xvfb-run):
# the main window shows the interface under its title and replaces the splash,
# a second launch brings the minimised window back, hands over the photo it was
# given to the page and ends, and closing the main window ends the program.
#   main_window_blackbox.sh <path to fotaro>
set -uo pipefail
FOTARO=$1
source "$(dirname "$0")/window_script_common.sh"
main_window_visible() { xdotool search --onlyvisible --name '^Fotaro v3\.17$' >/dev/null 2>&1; }
splash_gone() { ! xdotool search --onlyvisible --name '^Fotaro$' >/dev/null 2>&1; }
first_running() { kill -0 "$FIRST" 2>/dev/null; }
first_ended() { ! first_running; }

start_window_manager
"$FOTARO" >"$WORK/first.log" 2>&1 & FIRST=$!; PIDS+=("$FIRST")

check "main window titled 'Fotaro v3.17' appears" eventually main_window_visible
if ! eventually find_window '^Fotaro v3\.17$'; then
  echo "--- first instance's output"; cat "$WORK/first.log"
  echo "$passed passed, $failed failed"
  exit 1
fi
check "the splash is gone once the main window shows" eventually splash_gone
check "the splash could be shown" bash -c '! grep -q "splash unavailable" "$HOME/.local/share/Fotaro/logs/app.log"'

# A screenshot of the main window is not one flat colour.
eventually window_drawn "$ID" 0.01
DEVIATION=$(import -window "$ID" png:- 2>/dev/null | /usr/bin/convert png:- -format '%[fx:standard_deviation]' info: 2>/dev/null)
check "screenshot of the main window is not blank (deviation ${DEVIATION:-none})" \
  awk -v d="${DEVIATION:-0}" 'BEGIN { exit !(d > 0.01) }'

xdotool windowminimize --sync "$ID"
check "the minimised main window is hidden" eventually bash -c '! xdotool search --onlyvisible --name "^Fotaro v3\.17$" >/dev/null 2>&1'
/usr/bin/convert -size 200x160 xc:gray "$WORK/opened photo.png"
timeout 30 "$FOTARO" "$WORK/opened photo.png" >"$WORK/second.log" 2>&1
check "a second launch ends at once with success" test $? -eq 0
check "the second launch says it found the first" grep -q "another instance is running" "$WORK/second.log"
check "the second launch brings the main window back" eventually main_window_visible
check "the page in the main window takes the photo the second launch named" \
  eventually grep -q "handing the opened photo to the interface: opened photo.png" "$WORK/first.log"
check "the first instance still runs" first_running

wmctrl -c 'Fotaro v3.17'
check "closing the main window ends the program" eventually first_ended
check "no page went to the browser" test ! -e "$WORK/browser.log"

if ((failed)); then
  echo "--- first instance's output"; cat "$WORK/first.log"
  echo "--- second instance's output"; cat "$WORK/second.log"
fi
echo "$passed passed, $failed failed"
((failed == 0))
