# Shared by the window scripts, sourced after `set -uo pipefail`: a temporary
# HOME that the script's processes (PIDS) do not outlive, a desktop opener
# that only writes down what it is given, and the check helpers.

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Settings stay in memory (no D-Bus here) and WebKit draws without GL, which Xvfb lacks.
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1
unset XDG_DATA_HOME XDG_CONFIG_HOME APPDATA WAYLAND_DISPLAY
mkdir -p "$HOME" "$WORK/bin" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# No browser may start.
printf '#!/bin/sh\necho "$1" >> "%s/browser.log"\n' "$WORK" > "$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
export PATH=$WORK/bin:$PATH

passed=0
failed=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $what"
  else failed=$((failed + 1)); echo "FAILED: $what"; fi
}
# Polls a condition (bounded) that another process brings about.
eventually() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
# Starts openbox and waits until it manages the screen: until then nothing can
# be activated ("claims not to support _NET_ACTIVE_WINDOW").
start_window_manager() {
  openbox >/dev/null 2>&1 & PIDS+=($!)
  eventually wmctrl -m >/dev/null 2>&1
}
# Activates a window and presses keys in it; the activation is retried
# (bounded) while the window manager is still busy, and --sync, which alone
# waits as long as it takes, is bounded too.
press_in_window() {  # press_in_window <window id> <keys...>
  local id=$1; shift
  eventually timeout 5 xdotool windowactivate --sync "$id" 2>/dev/null && xdotool key --clearmodifiers "$@"
}
# Sets ID to the first visible window titled as the pattern; false while there
# is none (xdotool also fails when a window goes away while it searches).
find_window() {
  ID=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
  [[ -n $ID ]]
}
# How far a window's screenshot is from one flat colour.
window_deviation() {
  import -window "$1" png:- 2>/dev/null | /usr/bin/convert png:- -format '%[fx:standard_deviation]' info: 2>/dev/null
}
# Whether a window shows more than one flat colour (deviation above the second argument).
window_drawn() {
  awk -v d="$(window_deviation "$1")" -v least="$2" 'BEGIN { exit !(d + 0 > least) }'
}
# Whether a window is drawn and its pixels are those of the last look (call
# through `eventually`, after clearing LAST_PIXELS): its page has settled.
LAST_PIXELS=
window_settled() {
  local pixels
  pixels=$(import -window "$1" rgb:- 2>/dev/null | md5sum)
  local before=$LAST_PIXELS
  LAST_PIXELS=$pixels
  [[ $pixels == "$before" ]] && window_drawn "$1" "$2"
}
