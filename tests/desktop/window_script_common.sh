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
