#!/usr/bin/env bash
# Throughput of the local service against nginx, in one run on this machine.
#   bench/http_vs_nginx.sh [build dir, default build] [seconds per run, default 5]
# Measures GET /api/health and a 100 KB static file on fotaro with wrk, serves
# the same file with nginx, and prints requests per second, p99 latency and
# our figures as a ratio of nginx's.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
SECONDS_PER_RUN=${2:-5}
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (scripts/install-deps.sh --tests)"; exit 1; }

work=$(mktemp -d)
# nginx's workers run as another user when started by root: they must be able to read the file.
chmod 755 "$work"
source bench/local_servers.sh
trap stop_servers EXIT
install_fotaro "$BUILD_DIR"
head -c 102400 /dev/urandom > "$work/app/static/bench-100k.bin"
start_fotaro
start_nginx 1024

# Prints "<requests per second> <p99 in ms>" for one URL; fails unless every
# answer was a success (a refusal is quicker than the file).
measure() {
  local out
  out=$(wrk -t2 -c32 -d"${SECONDS_PER_RUN}s" --latency "$1")
  if grep -q 'Non-2xx' <<<"$out"; then echo "$1 answered with errors: $out" >&2; return 1; fi
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

report() {
  local name=$1 ours=$2 theirs=$3
  read -r our_rps our_p99 <<<"$ours"
  read -r their_rps their_p99 <<<"$theirs"
  awk -v n="$name" -v a="$our_rps" -v b="$our_p99" -v c="$their_rps" -v d="$their_p99" 'BEGIN {
    printf "%-18s fotaro %10.0f req/s p99 %7.2f ms | nginx %10.0f req/s p99 %7.2f ms | throughput ratio %.3f\n", n, a, b, c, d, a / c }'
}

# Both servers share the machine with whatever else runs: the ratio is the figure that counts.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
health_ours=$(measure "http://127.0.0.1:$port/api/health")
health_theirs=$(measure "http://127.0.0.1:$nginx_port/api/health")
static_ours=$(measure "http://127.0.0.1:$port/static/bench-100k.bin")
static_theirs=$(measure "http://127.0.0.1:$nginx_port/static/bench-100k.bin")
report "/api/health" "$health_ours" "$health_theirs"
report "100 KB static" "$static_ours" "$static_theirs"
