#!/usr/bin/env bash
# Tries Fotaro offline: installs what is needed, builds fotaro-demo (Fotaro with
# the RunningHub simulator in demo mode, which runs as a process of its own and
# outlives a killed program) and starts it, in a window or the browser as usual.
# Its data, settings, runtime and temporary folders live under build/demo-home/,
# never in the user's own.
#   scripts/demo.sh [--task-seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# An existing build folder keeps its configuration; a fresh one builds no tests.
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -G Ninja -DFOTARO_BUILD_TESTS=OFF -DFOTARO_BUILD_BENCH=OFF >/dev/null
fi
ninja -C build fotaro-demo

demo_home="$PWD/build/demo-home"
mkdir -p "$demo_home"/{data,config,cache,run,tmp}
chmod 700 "$demo_home" "$demo_home"/{data,config,cache,run,tmp}
# The desktop session's sockets stay reachable once the runtime folder moves.
if [[ -n "${XDG_RUNTIME_DIR:-}" ]]; then
  if [[ -n "${WAYLAND_DISPLAY:-}" && "$WAYLAND_DISPLAY" != /* ]]; then
    export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  fi
  if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" && -S "$XDG_RUNTIME_DIR/bus" ]]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
fi
unset APPDATA
export XDG_DATA_HOME="$demo_home/data" XDG_CONFIG_HOME="$demo_home/config" XDG_CACHE_HOME="$demo_home/cache"
export XDG_RUNTIME_DIR="$demo_home/run" TMPDIR="$demo_home/tmp"
echo "Fotaro demo: data in $demo_home; a portrait to try: $PWD/assets/demo/sample_portrait.jpg"
exec build/tools/demo/fotaro-demo "$@"
