#!/usr/bin/env bash
# GET /api/preset-image answered from its cache against the same picture as a
# static file, in one run on this machine.
#   bench/preset_image_vs_static.sh [build dir, default build] [seconds per run, default 5]
# Prints requests per second and p99 latency of both, and the relay's
# throughput as a ratio of the static file's.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
SECONDS_PER_RUN=${2:-5}
command -v wrk >/dev/null || { echo "needs wrk (scripts/install-deps.sh --tests)"; exit 1; }

log=$(mktemp)
cleanup() {
  [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

"$BUILD_DIR/bench/preset_image_server" > "$log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^remote: ' "$log" && break
  sleep 0.1
done
port=$(awk '/^port: / {print $2}' "$log")
remote=$(awk '/^remote: / {print $2}' "$log")
[[ -n "$port" && -n "$remote" ]] || { cat "$log"; exit 1; }
relay="http://127.0.0.1:$port/api/preset-image?url=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$remote")"
static="http://127.0.0.1:$port/static/bench-preview.png"
# The first request downloads the picture; every later one is a cache hit.
curl -sf -o /dev/null "$relay"
cmp <(curl -sf "$relay") <(curl -sf "$static")

# Prints "<requests per second> <p99 in ms>" for one URL.
measure() {
  local out
  out=$(wrk -t2 -c32 -d"${SECONDS_PER_RUN}s" --latency "$1")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r relay_rps relay_p99 <<<"$(measure "$relay")"
read -r static_rps static_p99 <<<"$(measure "$static")"
awk -v a="$relay_rps" -v b="$relay_p99" -v c="$static_rps" -v d="$static_p99" 'BEGIN {
  printf "preset-image (cached) %10.0f req/s p99 %7.2f ms | static file %10.0f req/s p99 %7.2f ms | throughput ratio %.3f\n", a, b, c, d, a / c }'
