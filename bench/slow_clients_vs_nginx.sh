#!/usr/bin/env bash
# Whether slow and idle clients starve the local service, against nginx under
# the same load, in one run on this machine.
#   bench/slow_clients_vs_nginx.sh [build dir, default build] [probes per load, default 100] [seconds they span, default 10]
# For each load (600 clients sending a request body one byte every 3 s, 600
# sending a request head one byte every 3 s, 2000 idle keep-alive connections)
# the load runs against fotaro and then against nginx while probes (GET
# /api/health, each on a new connection with a 1 s time-out, spread over 10 s by
# default)
# measure the service. Prints the share of probes answered, their p99 latency
# (a probe without an answer counts as 1000 ms), fotaro's threads and memory
# under the load, and whether the goal holds for fotaro: at least 95 % of the
# probes answered with a p99 below 200 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
PROBES=${2:-100}
PROBE_SECONDS=${3:-10}
command -v nginx >/dev/null || { echo "needs nginx (scripts/install-deps.sh --tests)"; exit 1; }
[[ -x "$BUILD_DIR/src/fotaro" ]] || { echo "build fotaro first ($BUILD_DIR/src/fotaro)"; exit 1; }
# 2000 client sockets and as many on the server side, both on this machine.
ulimit -n "$(ulimit -Hn)"
(( $(ulimit -n) >= 4600 )) || { echo "needs an open-file limit of at least 4600 (ulimit -Hn is $(ulimit -Hn))"; exit 1; }

# Both servers on the same two cores, the clients on others, when the machine has them.
server_cpus=() client_cpus=()
if (( $(nproc) >= 4 )); then
  server_cpus=(taskset -c 0,1)
  client_cpus=(taskset -c 2,3)
fi

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers may run as another user
load_pid=""
source bench/local_servers.sh
cleanup() {
  [[ -n "$load_pid" ]] && kill "$load_pid" 2>/dev/null || true
  stop_servers
}
trap cleanup EXIT
install_fotaro "$BUILD_DIR"
# Started with the usual desktop soft limit: the program raises it itself. The
# slow bodies carry the service's token (FOTARO_TOKEN), so that the service
# reads them: a request without it is refused, and its connection closed,
# before its body.
start_fotaro "${server_cpus[@]}" bash -c 'ulimit -Sn 1024; exec "$0"'
start_nginx 4096 "${server_cpus[@]}"

# "<threads> <resident MiB>" of fotaro.
fotaro_usage() {
  awk '/^Threads:/ {t=$2} /^VmRSS:/ {m=$2} END {printf "%d %.0f", t, m / 1024}' "/proc/$fotaro_pid/status"
}

# Runs one load against a port and probes it meanwhile; prints "<answered %> <p99 ms> <threads> <MiB>"
# (threads and memory for fotaro only, else "- -"), and the load's own summary on standard error.
measure() {
  local kind=$1 count=$2 target=$3 ready="$work/ready" result usage="- -"
  rm -f "$ready"
  # Long enough for the ramp, the probes and the sample; the load stops by itself.
  "${client_cpus[@]}" python3 bench/slow_clients.py load "$kind" "$target" "$count" $((PROBE_SECONDS + 30)) "$ready" >&2 &
  load_pid=$!
  for _ in $(seq 250); do [[ -s "$ready" ]] && break; sleep 0.1; done
  result=$("${client_cpus[@]}" python3 bench/slow_clients.py probe "$target" "$PROBES" "$PROBE_SECONDS")
  [[ "$target" == "$port" ]] && usage=$(fotaro_usage)
  kill "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  load_pid=""
  echo "$result $usage"
  # The next load starts on a service whose connections from this one are gone.
  for _ in $(seq 150); do (( $(fotaro_usage | cut -d' ' -f1) <= idle_threads + 2 )) && break; sleep 0.1; done
}

idle_threads=$(fotaro_usage | cut -d' ' -f1)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); fotaro idle: $(fotaro_usage | awk '{print $1 " threads, " $2 " MiB"}')"
goal=yes
for load in "slow-body 600" "slow-header 600" "idle 2000"; do
  read -r kind count <<<"$load"
  read -r our_pct our_p99 threads mib <<<"$(measure "$kind" "$count" "$port")"
  read -r their_pct their_p99 _ _ <<<"$(measure "$kind" "$count" "$nginx_port")"
  holds=$(awk -v a="$our_pct" -v p="$our_p99" 'BEGIN { print (a >= 95 && p < 200) ? "yes" : "no" }')
  [[ "$holds" == yes ]] || goal=no
  printf "%-12s %5d clients | fotaro %5.1f %% answered, p99 %6.1f ms, %5d threads, %4d MiB | nginx %5.1f %% answered, p99 %6.1f ms | goal %s\n" \
    "$kind" "$count" "$our_pct" "$our_p99" "$threads" "$mib" "$their_pct" "$their_p99" "$holds"
done
echo "goal (>= 95 % answered, p99 < 200 ms under every load): $goal"
