#!/usr/bin/env bash
# Checks the lock annotations (core/thread_annotations.h) with clang's
# -Wthread-safety: every source file of src/ (tests left out) that takes an
# annotated lock (MutexLock, RecursiveMutexLock) is compiled for syntax only,
# and any finding is an error. The build's g++ ignores the annotations, so
# this is where a missing lock shows up.
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG=${CLANG:-$(command -v clang++ || command -v clang++-14 || true)}
if [[ -z "$CLANG" ]]; then
  echo "check-thread-safety: clang++ not found" >&2
  exit 1
fi

mapfile -t files < <(grep -rlE '\b(Recursive)?MutexLock\b' src --include='*.cpp' | grep -v '_test\.cpp$' | sort)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "check-thread-safety: no source takes an annotated lock" >&2
  exit 1
fi

read -ra vips_flags <<<"$(pkg-config --cflags vips-cpp)"
flags=(-std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -Isrc "${vips_flags[@]}")
printf '%s\n' "${files[@]}" | xargs -P 4 -I{} "$CLANG" "${flags[@]}" {}
echo "check-thread-safety: ${#files[@]} files clean"
