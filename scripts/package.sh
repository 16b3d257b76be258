#!/usr/bin/env bash
# Builds the Debian package fotaro_<version>_amd64.deb in the build folder
# (CPack DEB over the install rules of packaging/CMakeLists.txt, so the package
# holds the very program the build folder made and tested).
#   scripts/package.sh           build the package
#   scripts/package.sh --check   build it, then: lintian (no errors), install it
#                                with apt-get, start /usr/bin/fotaro in browser
#                                mode with a throw-away home, ask /api/health,
#                                make a print sheet, stop it, purge the package
#                                and check that nothing of it is left under /usr
# BUILD_DIR (default build) is reused as it is; a missing one is configured
# without tests and benchmarks. The face models are fetched and digest-checked
# here (scripts/fetch-face-models.sh); the package carries all of static/models.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: scripts/package.sh [--check]" >&2; exit 2 ;;
esac

scripts/fetch-face-models.sh
if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DFOTARO_BUILD_TESTS=OFF -DFOTARO_BUILD_BENCH=OFF >/dev/null
fi
if grep -q '^FOTARO_SANITIZE:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
  echo "$BUILD_DIR is a sanitizer build; the package is made from a release build" >&2
  exit 1
fi
ninja -C "$BUILD_DIR" fotaro updater fotaro_retouch_plugin fotaro_package_files
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
deb="$BUILD_DIR/fotaro_${version}_amd64.deb"
rm -f "$deb"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
[[ -f "$deb" ]] || { echo "cpack wrote no $deb" >&2; exit 1; }

# Every model that the build fetched is in the package, with its licence.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for model in static/models/*; do
  grep -qx "./usr/share/fotaro/$model" <<<"$contents" || { echo "$deb lacks $model" >&2; exit 1; }
done
echo "Package: $deb ($(du -h "$deb" | cut -f1))"
$check || exit 0

check_start=$SECONDS
work=$(mktemp -d)
fotaro_pid=""
installed=false
finish() {
  if [[ -n "$fotaro_pid" ]]; then kill "$fotaro_pid" 2>/dev/null || true; fi
  if $installed; then $SUDO apt-get purge -y -q fotaro >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap finish EXIT
SUDO=""

# The menu entry, the metainfo and every icon size, as the package holds them.
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/fotaro.desktop"
appstreamcli validate --no-net --pedantic "$work/root/usr/share/metainfo/"*.metainfo.xml >"$work/appstream.log" ||
  { cat "$work/appstream.log" >&2; exit 1; }
for size in 48 64 128 256 512; do
  icon="$work/root/usr/share/icons/hicolor/${size}x${size}/apps/fotaro.png"
  [[ "$(file -b "$icon")" == "PNG image data, $size x $size,"* ]] || { echo "icon $size: $(file -b "$icon")" >&2; exit 1; }
done
echo "menu entry, metainfo and icons: valid"
# lintian tells root that it runs as root on standard error; its findings go to standard output.
lintian_status=0
lintian --fail-on error "$deb" 2>/dev/null || lintian_status=$?
((lintian_status == 0)) || { echo "lintian found errors (exit $lintian_status)" >&2; exit 1; }
echo "lintian: no errors"

if [[ $(id -u) -ne 0 ]]; then
  if sudo -n true 2>/dev/null; then
    SUDO="sudo"
  else
    echo "Package install check skipped: it installs and purges the package, which needs root or sudo"
    exit 0
  fi
fi
if dpkg-query -W -f='${Status}' fotaro 2>/dev/null | grep -q "install ok installed"; then
  echo "fotaro is installed on this machine already; the check would replace and purge it." >&2
  echo "Remove it first (apt-get purge fotaro) or run scripts/package.sh without --check." >&2
  exit 1
fi

apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=120 -y -q "$@"; }
installed=true
apt_get install --no-install-recommends "./$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
dpkg-query -L fotaro >"$work/files"
echo "installed: $(wc -l <"$work/files") paths"

# Browser mode: no display, and an xdg-open that opens nothing.
mkdir -p "$work/home" "$work/run" "$work/bin"
chmod 700 "$work/run"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open" && chmod +x "$work/bin/xdg-open"
# The update server is a closed loopback port: the update check stays on this machine.
env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" LANG=C.UTF-8 \
  FOTARO_UPDATE_SERVER_URL="https://127.0.0.1:9" /usr/bin/fotaro >"$work/fotaro.out" 2>"$work/fotaro.err" &
fotaro_pid=$!

# The start line on standard error names the port and carries the token.
start_line=""
for _ in $(seq 200); do
  start_line=$(grep -m1 -o 'backend starting host=127.0.0.1 port=[0-9]* pid=[0-9]* url=[^ ]*' "$work/fotaro.err" || true)
  [[ -n "$start_line" ]] && break
  kill -0 "$fotaro_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$start_line" ]] || { echo "/usr/bin/fotaro did not start:" >&2; cat "$work/fotaro.err" >&2; exit 1; }
port=$(grep -o 'port=[0-9]*' <<<"$start_line" | cut -d= -f2)
token=$(grep -o 'token=[0-9a-f]*' <<<"$start_line" | cut -d= -f2)
base="http://127.0.0.1:$port"
for _ in $(seq 200); do
  curl -sf --max-time 1 "$base/api/health" >"$work/health.json" && break
  sleep 0.1
done
json_field() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"; }
[[ "$(json_field "$work/health.json" version)" == "$version" ]] || { cat "$work/health.json"; exit 1; }
echo "health: $(cat "$work/health.json")"

api() {  # api PATH [curl arguments...]
  local path=$1
  shift
  curl -sf --max-time 30 -H "X-Fotaro-Token: $token" -H "Content-Type: application/json" "$@" "$base$path"
}
# The interface comes from /usr/share/fotaro.
api / -o "$work/index.html"
cmp -s "$work/index.html" /usr/share/fotaro/static/index.html || { echo "the interface is not the installed one" >&2; exit 1; }
# A background as the photo, then a sheet of it through the layout route.
api /api/bg/generate -d '{"width": 413, "height": 579, "bg_mode": "solid", "color1": "#438EDB"}' >"$work/bg.json"
python3 -c 'import json, sys; print(json.dumps({"image_b64": json.load(open(sys.argv[1]))["image_b64"],
  "photo_w_mm": 25, "photo_h_mm": 35, "count": 8}))' "$work/bg.json" >"$work/layout.json"
api /api/layout/print -d @"$work/layout.json" >"$work/sheet.json"
sheet=$(json_field "$work/sheet.json" filename)
[[ -f "$work/home/.local/share/Fotaro/results/$sheet" ]] || { echo "no sheet in the user's data folder" >&2; exit 1; }
api "/api/download/$sheet" -o "$work/sheet.png"
[[ "$(head -c 8 "$work/sheet.png" | od -An -tx1 | tr -d ' \n')" == "89504e470d0a1a0a" ]] ||
  { echo "the sheet is not a PNG" >&2; exit 1; }
echo "sheet: $sheet ($(stat -c %s "$work/sheet.png") bytes)"

# The editor finds the retouch plug-in in /usr/lib/fotaro and the face models in /usr/share/fotaro.
api /api/color-adjustment/open -d "{\"sourceUrl\": \"/api/download/$sheet\"}" >"$work/editor.json"
api "/api/color-adjustment/session/$(json_field "$work/editor.json" sessionId)" >"$work/session.json"
python3 -c 'import json, sys; c = json.load(open(sys.argv[1]))["capabilities"]
sys.exit(0 if c.get("manualRetouch") is True and c.get("faceLandmarkerModel") else 1)' "$work/session.json" ||
  { echo "the editor lacks the plug-in or the models: $(cat "$work/session.json")" >&2; exit 1; }
echo "editor: retouch plug-in and face models found"
# It knows it was installed by the package manager.
api /api/check_update >"$work/check.json"
[[ "$(json_field "$work/check.json" package_install)" == "True" ]] ||
  { echo "the installed program does not see its package install: $(cat "$work/check.json")" >&2; exit 1; }
echo "update check: package install seen"

kill "$fotaro_pid"
wait "$fotaro_pid" 2>/dev/null || true
fotaro_pid=""

apt_get purge fotaro >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
installed=false
left=()
while read -r path; do
  # Folders shared with other packages (/usr/share/icons/hicolor/48x48/apps, ...) stay.
  if [[ -e "$path" || -L "$path" ]] && { [[ ! -d "$path" ]] || [[ "$path" == */fotaro ]]; }; then left+=("$path"); fi
done <"$work/files"
((${#left[@]} == 0)) || { echo "left under /usr after the purge: ${left[*]}" >&2; exit 1; }
[[ -f "$work/home/.local/share/Fotaro/results/$sheet" ]] || { echo "the purge took the user's data" >&2; exit 1; }
echo "purged: nothing of the package is left; the user's data stays"
echo "Package check passed in $((SECONDS - check_start)) s"
