#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing (Debian).
set -euo pipefail
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
if [ "${1:-}" = test ]; then
  # The test configuration is built by clang (with its sanitizer runtimes),
  # linked by lld, with Ninja.
  command -v clang++ >/dev/null 2>&1 || need+=(clang libclang-rt-dev)
  command -v ld.lld >/dev/null 2>&1 || need+=(lld)
  command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  # The install test renders the manual pages with man (and col).
  command -v man >/dev/null 2>&1 || need+=(man-db)
  command -v groff >/dev/null 2>&1 || need+=(groff-base)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
