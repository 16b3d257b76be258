#!/usr/bin/env bash
# The built program on an X server with a window manager (run under xvfb-run):
# opening the colour editor with openWindow true shows the window
# "Fotaro - 调整色彩" with the editor page; its 取消 deletes the session and
# closes the window while the main window stays, and its 应用 writes the edited
# result and closes the window too.
#   editor_window_blackbox.sh <path to fotaro> <portrait PNG>
set -uo pipefail
FOTARO=$1
PORTRAIT=$2
source "$(dirname "$0")/window_script_common.sh"
mkdir -p "$HOME/.local/share/Fotaro/results"
cp "$PORTRAIT" "$HOME/.local/share/Fotaro/results/portrait.png"

finish() {
  if ((failed)); then echo "--- program output"; cat "$WORK/fotaro.log"; fi
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}
visible() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
editor_visible() { visible 'Fotaro - 调整色彩'; }
editor_gone() { ! editor_visible; }
port() { grep -o 'backend starting host=127\.0\.0\.1 port=[0-9]*' "$WORK/fotaro.log" | head -n1 | cut -d= -f3; }
token() { grep -o 'backend starting host=127\.0\.0\.1 port=[0-9]* pid=[0-9]* url=[^ ]*token=[0-9a-f]*' "$WORK/fotaro.log" | head -n1 | sed 's/.*token=//'; }
session_status() {
  curl -s -o /dev/null -w '%{http_code}' -H "X-Fotaro-Token: $TOKEN" "$BASE/api/color-adjustment/session/$SESSION"
}
session_gone() { [[ $(session_status) == 404 ]]; }

start_window_manager
"$FOTARO" >"$WORK/fotaro.log" 2>&1 & PIDS+=($!)
check "main window appears" eventually visible 'Fotaro v3\.17'
check "the service announced its port" eventually test -n "$(port)"
BASE=http://127.0.0.1:$(port)
TOKEN=$(token)
((failed)) && finish

# Opens a session on the portrait in the editor window.
open_editor() {
  ANSWER=$(curl -s -X POST -H 'Content-Type: application/json' -H "X-Fotaro-Token: $TOKEN" \
    -d '{"sourceUrl": "/api/result-image/portrait.png", "openWindow": true}' "$BASE/api/color-adjustment/open")
  echo "open: $ANSWER"
  SESSION=$(printf '%s' "$ANSWER" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("sessionId", ""))')
}
window_opened() { printf '%s' "$ANSWER" | grep -q '"windowOpened": *true'; }
edited_result() { compgen -G "$HOME/.local/share/Fotaro/results/portrait_edited_*.png" >/dev/null; }

open_editor
check "the open answer says a window was opened" window_opened
check "the editor window titled 'Fotaro - 调整色彩' appears" eventually editor_visible
eventually find_window '^Fotaro - 调整色彩$' || finish
LAST_PIXELS=
eventually window_settled "$ID" 0.05
DEVIATION=$(window_deviation "$ID")
check "the editor window shows the page (deviation ${DEVIATION:-none})" \
  awk -v d="${DEVIATION:-0}" 'BEGIN { exit !(d > 0.05) }'
check "the session is still open" test "$(session_status)" = 200

# 取消 carries the access key Q: Alt+Q in the focused window presses it.
press_in_window "$ID" alt+q
check "取消 deletes the session" eventually session_gone
check "取消 closes the editor window" eventually editor_gone
check "the main window stays" eventually visible 'Fotaro v3\.17'

# 应用 (Alt+S) in a new editor window.
open_editor
check "the editor window opens again" eventually editor_visible
eventually find_window '^Fotaro - 调整色彩$' || finish
# Its buttons answer once the page script has drawn the controls.
LAST_PIXELS=
check "the editor page settles" eventually window_settled "$ID" 0.05
press_in_window "$ID" alt+s
check "应用 writes the edited result" eventually edited_result
check "应用 ends the session" eventually session_gone
check "应用 closes the editor window" eventually editor_gone
check "no page went to the browser" test ! -e "$WORK/browser.log"
finish
