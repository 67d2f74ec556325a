#!/usr/bin/env bash
# Builds the test configuration (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole suite through CTest. The sources must be formatted as
# .clang-format says (checked first when clang-format is on the machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh test
if command -v clang-format >/dev/null 2>&1 && git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -r clang-format --dry-run --Werror
fi
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DZELKOV_SANITIZE=ON -DZELKOV_TESTS=ON >/dev/null
cmake --build build-test -j "$(nproc)"
cd build-test
ctest --output-on-failure -j "$(nproc)"
