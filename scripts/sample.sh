#!/usr/bin/env bash
# Builds the optimised tool and runs it on the bundled sample: create, look up, list.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target zelkov
db="$(mktemp -d)/sample.db"
set -x
./build/zelkov -C "$db" < sample/records.txt
./build/zelkov -K main "$db"
./build/zelkov -L "$db"
