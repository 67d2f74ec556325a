#!/usr/bin/env bash
# Builds the Release tool and zelkov-admin, installs the peer programs when
# missing, prepares the data and runs every measurement (bench/bench.py). Options
# go to bench.py:
#   bench/run.sh --quick            100k synthetic lines, 3 repetitions (minutes)
#   bench/run.sh                    ctags records, 100k, 1M and 5M lines (30-45 minutes)
#   bench/run.sh --results bench/RESULTS.md   also write the table with machine and
#                                   date, and the chart beside it (bench/RESULTS.svg)
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "bench: $*" >&2; }

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
updated=0
# install_if_missing COMMAND PACKAGE: installs PACKAGE from Debian when COMMAND is absent.
install_if_missing() {
  local cmd=$1 pkg=$2
  command -v "$cmd" >/dev/null 2>&1 && return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    say "$cmd is missing and there is no apt-get; continuing without it"
    return 0
  fi
  if [ $updated -eq 0 ]; then
    $SUDO apt-get update -qq >/dev/null 2>&1 || say "apt-get update failed"
    updated=1
  fi
  say "installing $pkg for $cmd"
  if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$pkg" >/dev/null 2>&1; then
    say "$pkg cannot be installed; continuing without $cmd"
  fi
}

install_if_missing cmake cmake
install_if_missing g++ g++
install_if_missing python3 python3
install_if_missing ctags universal-ctags
install_if_missing look bsdextrautils
install_if_missing sqlite3 sqlite3
install_if_missing tcbmgr tokyocabinet-bin
install_if_missing kctreemgr kyotocabinet-utils

for need in cmake g++ python3 ctags look; do
  command -v "$need" >/dev/null 2>&1 || { say "$need is required"; exit 1; }
done

say "building the Release tool and its companion"
if cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null &&
   cmake --build build -j2 --target zelkov >/dev/null; then
  zelkov=build/zelkov
  # bench.py finds zelkov-admin beside the tool and leaves its rows out without it.
  cmake --build build -j2 --target zelkov-admin >/dev/null 2>&1 ||
    say "zelkov-admin does not build; its rows are left out"
else
  say "the tool does not build; measuring the peers only"
  zelkov=/nonexistent
fi

exec python3 bench/bench.py --zelkov "$zelkov" "$@"
