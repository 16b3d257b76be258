#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is formatted as .clang-format
# says; names the files that are not and exits 1. Fix them with
#   git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
count=$(git ls-files '*.cpp' '*.h' '*.c' | wc -l)
if ! report=$(git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run --Werror 2>&1); then
  printf '%s\n' "$report" | grep -o '^[^:]*\.\(cpp\|h\|c\)' | sort -u | sed 's/^/not formatted: /'
  echo "check-format: files differ from .clang-format"
  exit 1
fi
echo "check-format: $count files formatted"
