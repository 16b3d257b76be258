#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   0. the dependency rule between the folders of src/ (scripts/check-dependencies.py),
#      the lock annotations (scripts/check-thread-safety.sh) and the format of the
#      C and C++ files (scripts/check-format.sh);
#   1. the release build (RelWithDebInfo) with every unit, black-box and window test,
#      and the Debian package made from it, installed, run and purged (scripts/package.sh --check);
#   2. the core and update unit tests built at -O3 (Release), where inlining and
#      code layout differ from the release build's -O2;
#   3. the unit tests, without the window layer, under AddressSanitizer and
#      UndefinedBehaviorSanitizer; the black-box tests, which drive the same code
#      through the program, run in the release build only;
#   4. a short libFuzzer run over the update-manifest code.
# Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests

# CTest runs as many tests at a time as there are processors, the longest first
# (their COST); at least two, as half of the black-box tests wait on programs.
JOBS=$(nproc)
((JOBS >= 2)) || JOBS=2
run_tests() {  # run_tests <build dir> [ctest arguments...]
  (cd "$1" && shift && ctest --output-on-failure -j"$JOBS" --timeout 300 "$@")
}
stage_start=$SECONDS
stage() {  # stage <title>: ends the timing of the previous stage
  if [[ -n "${stage_title:-}" ]]; then echo "== $stage_title took $((SECONDS - stage_start)) s"; fi
  stage_title=$1
  stage_start=$SECONDS
  [[ -n "$1" ]] && echo "== $1"
  return 0
}

stage "dependency rule"
python3 scripts/check-dependencies.py
scripts/check-thread-safety.sh
scripts/check-format.sh

stage "release build"
scripts/build.sh
stage "release tests"
run_tests build
stage "package check"
scripts/package.sh --check

stage "-O3 build of the core and update unit tests"
cmake -S . -B build-o3 -G Ninja -DCMAKE_BUILD_TYPE=Release -DFOTARO_WITH_GTK=OFF -DFOTARO_BUILD_BENCH=OFF \
  -DFOTARO_TEST_PER_BINARY=ON >/dev/null
ninja -C build-o3 fotaro_core_tests fotaro_update_tests
run_tests build-o3 -R '^fotaro_(core|update)_tests$'

# -O0 with line tables only: the reports name file and line. At -O1 the build
# takes 70 % longer and the instrumented tests, which mostly wait on processes
# and sockets, end no sooner.
stage "sanitizer build (unit tests, no window layer)"
BUILD_DIR=build-asan scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
  -DCMAKE_C_FLAGS_DEBUG="-g1" -DFOTARO_SANITIZE=ON -DFOTARO_WITH_GTK=OFF -DFOTARO_BUILD_BENCH=OFF
stage "sanitizer tests"
run_tests build-asan

stage "manifest fuzzing"
scripts/fuzz-manifest.sh "${FUZZ_SECONDS:-30}"
stage ""
if command -v ccache >/dev/null; then ccache --show-stats | grep -E '^ *(Hits|Misses):' || true; fi
