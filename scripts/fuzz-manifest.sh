#!/usr/bin/env bash
# Fuzzes the update manifest code (JSON reader, canonical bytes, manifest
# validation, versions, URL policy, key text) with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer for a bounded time.
#   scripts/fuzz-manifest.sh [seconds]      default 60
# Builds with clang++ into build-fuzz-manifest/ (FUZZ_BUILD_DIR overrides);
# new inputs collect in <build dir>/corpus, the seeds stay in tests/fuzz/manifest_corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${FUZZ_BUILD_DIR:-build-fuzz-manifest}
CXX_FUZZ=${CXX_FUZZ:-clang++}
mkdir -p "$OUT/corpus"

SOURCES=(
  tests/fuzz/manifest_fuzz.cpp
  src/update/canonical_json.cpp
  src/update/manifest.cpp
  src/update/manifest_json.cpp
  src/update/manifest_signature.cpp
  src/update/update_url.cpp
  src/update/version.cpp
  src/core/text.cpp
  src/core/base64.cpp
)
"$CXX_FUZZ" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc "${SOURCES[@]}" -lcrypto -o "$OUT/manifest_fuzz"

start=$(date +%s)
"$OUT/manifest_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 \
  -dict=tests/fuzz/manifest.dict -artifact_prefix="$OUT/" \
  "$OUT/corpus" tests/fuzz/manifest_corpus
echo "manifest fuzzing finished after $(( $(date +%s) - start )) s without findings"
