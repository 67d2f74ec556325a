#!/usr/bin/env bash
# Builds the test configuration (clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, Ninja) and runs the whole
# suite through CTest, one entry per test case spread over the cores. The
# sources must be formatted as .clang-format says (checked first when
# clang-format is on the machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh test
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format check skipped: clang-format is not installed"
elif ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "format check skipped: not a git checkout"
else
  git ls-files -z '*.cc' '*.h' '*.c' |
    xargs -0 -r -n 16 -P "$(nproc)" clang-format --dry-run --Werror
fi
# clang compiles the sanitized tests in less than half of gcc's time, and lld
# links them in half of ld's; line tables are all a sanitizer's report needs
# of the debugging information. A build directory made with another generator
# or compiler is made anew.
cache=build-test/CMakeCache.txt
if [ -f "$cache" ] && ! { grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache" &&
  grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$cache"; }; then
  rm -rf build-test
fi
cmake -S . -B build-test -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DZELKOV_SANITIZE=ON -DZELKOV_TESTS=ON -DZELKOV_WERROR=ON >/dev/null
cmake --build build-test -j "$(nproc)"
cd build-test
ctest --output-on-failure -j "$(nproc)"
