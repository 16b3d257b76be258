#!/usr/bin/env bash
# sha256_file against `openssl dgst -sha256`, and download_artifact against
# curl + openssl dgst, on the same 50 MB file served by update_sim; each the
# best of three runs, ours and the peer's taken in turn. Ratios are peer time /
# our time (1.0: as fast; goal >= 0.9).
# The peak memory of our download is printed for 10 MB and 50 MB: it should not
# grow with the file.
#   bench/update_download_vs_curl.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
CLI=$BUILD/bench/artifact_cli
SHA256_CLI=$BUILD/bench/sha256_cli
SIM=$BUILD/tools/update_sim/update_sim
WORK=$(mktemp -d)
trap 'kill "${SIM_PID:-0}" 2>/dev/null || true; rm -rf "$WORK"' EXIT

seconds() {  # wall time in seconds of one run of "$@"
  local start end
  start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N)
  echo "$start $end" | awk '{print $2-$1}'
}

# "ours peer": the best wall times of three runs each of the commands $1 and $2,
# taken in turn so that a change in the machine's load falls on both.
best_in_turn() {
  local ours=1e9 peer=1e9
  for _ in 1 2 3; do
    ours=$(awk -v a="$ours" -v b="$(seconds "$1")" 'BEGIN{print (b<a)?b:a}')
    peer=$(awk -v a="$peer" -v b="$(seconds "$2")" 'BEGIN{print (b<a)?b:a}')
  done
  echo "$ours $peer"
}

head -c 52428800 /dev/urandom > "$WORK/release-50"
head -c 10485760 /dev/urandom > "$WORK/release-10"

sha256_ours() { "$SHA256_CLI" "$WORK/release-50"; }
sha256_peer() { openssl dgst -sha256 "$WORK/release-50"; }
read -r ours peer < <(best_in_turn sha256_ours sha256_peer)
echo "sha256_file 50 MB: ours ${ours}s, openssl ${peer}s, ratio $(awk -v p="$peer" -v o="$ours" 'BEGIN{printf "%.2f", p/o}')"

"$SIM" --folder "$WORK/sim" --publish "$WORK/release-50" --version 3.18 > "$WORK/sim.out" &
SIM_PID=$!
for _ in $(seq 100); do grep -q '^full: ' "$WORK/sim.out" && break; sleep 0.1; done
CA=$(sed -n 's/^ca: //p' "$WORK/sim.out")
URL=$(sed -n 's/^full: //p' "$WORK/sim.out")
SHA=$(openssl dgst -sha256 -r "$WORK/release-50" | cut -d' ' -f1)

download_ours() { rm -f "$WORK/ours" "$WORK/ours.part"; "$CLI" download "$URL" 52428800 "$SHA" "$CA" "$WORK/ours"; }
download_peer() { curl -sS --cacert "$CA" -o "$WORK/peer" "$URL" && openssl dgst -sha256 "$WORK/peer"; }
read -r ours peer < <(best_in_turn download_ours download_peer)
echo "download 50 MB: ours ${ours}s, curl + openssl ${peer}s, ratio $(awk -v p="$peer" -v o="$ours" 'BEGIN{printf "%.2f", p/o}')"

rm -f "$WORK/ours" "$WORK/ours.part"
peak50=$( { /usr/bin/time -f '%M' "$CLI" download "$URL" 52428800 "$SHA" "$CA" "$WORK/ours" >/dev/null; } 2>&1 | tail -1)
kill "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true
"$SIM" --folder "$WORK/sim10" --publish "$WORK/release-10" --version 3.18 > "$WORK/sim10.out" &
SIM_PID=$!
for _ in $(seq 100); do grep -q '^full: ' "$WORK/sim10.out" && break; sleep 0.1; done
CA=$(sed -n 's/^ca: //p' "$WORK/sim10.out")
URL=$(sed -n 's/^full: //p' "$WORK/sim10.out")
SHA=$(openssl dgst -sha256 -r "$WORK/release-10" | cut -d' ' -f1)
peak10=$( { /usr/bin/time -f '%M' "$CLI" download "$URL" 10485760 "$SHA" "$CA" "$WORK/ours10" >/dev/null; } 2>&1 | tail -1)
echo "download peak memory: 10 MB file ${peak10} KiB, 50 MB file ${peak50} KiB"
