#!/usr/bin/env bash
# Builds the optimised programs and runs them on the bundled sample: create,
# look up, list, check. The scratch directory goes on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target zelkov zelkov-admin
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
db="$tmp/sample.db"
set -x
./build/zelkov -C "$db" < sample/records.txt
./build/zelkov -K main "$db"
./build/zelkov -L "$db"
./build/zelkov-admin check "$db"
