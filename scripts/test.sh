#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   0. the dependency rule between the folders of src/ (scripts/check-dependencies.py),
#      the lock annotations (scripts/check-thread-safety.sh) and the format of the
#      C and C++ files (scripts/check-format.sh);
#   1. the release build (RelWithDebInfo) with every unit, black-box and window test;
#   2. the core and update unit tests built at -O3 (Release), where inlining and
#      code layout differ from the release build's -O2;
#   3. a debug build without the window layer under AddressSanitizer and
#      UndefinedBehaviorSanitizer, running the same tests that it builds;
#   4. a short libFuzzer run over the update-manifest code.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests

echo "== dependency rule"
python3 scripts/check-dependencies.py
scripts/check-thread-safety.sh
scripts/check-format.sh

echo "== release build and tests"
scripts/build.sh
(cd build && ctest --output-on-failure -j2 --timeout 300)

echo "== -O3 build of the core and update unit tests"
cmake -S . -B build-o3 -G Ninja -DCMAKE_BUILD_TYPE=Release -DFOTARO_WITH_GTK=OFF -DFOTARO_BUILD_BENCH=OFF \
  -DFOTARO_TEST_PER_BINARY=ON >/dev/null
ninja -C build-o3 fotaro_core_tests fotaro_update_tests
(cd build-o3 && ctest --output-on-failure -j2 --timeout 300 -R '^fotaro_(core|update)_tests$')

echo "== sanitizer build (no window layer) and tests"
BUILD_DIR=build-asan scripts/build.sh -DCMAKE_BUILD_TYPE=Debug -DFOTARO_SANITIZE=ON \
  -DFOTARO_WITH_GTK=OFF -DFOTARO_BUILD_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j2 --timeout 300)

echo "== manifest fuzzing"
scripts/fuzz-manifest.sh "${FUZZ_SECONDS:-30}"
