#!/usr/bin/env bash
# Where the time of zelkov's bulk commands goes: samples each command with
# `perf record` (the cpu-clock event, so it works in virtual machines too) and
# writes the functions that take the most time, user and kernel, as Markdown.
#   bench/profile.sh                          syn1m and syn5m, to standard output
#   bench/profile.sh --out bench/PROFILE.md   the same into a file
#   bench/profile.sh --data syn1m             chosen data sets (of bench/bench.py)
# Loads are profiled at 1M lines at most (a 5M unsorted load takes minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "profile: $*" >&2; }

data=syn1m,syn5m
out=/dev/stdout
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) say "unknown option $1"; exit 2 ;;
  esac
done

if ! command -v perf >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  say "installing linux-perf"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq >/dev/null 2>&1 || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq linux-perf >/dev/null 2>&1 || true
fi
command -v perf >/dev/null 2>&1 || { say "perf is required"; exit 1; }

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target zelkov zelkov-admin >/dev/null
python3 bench/bench.py --prepare-only --data "$data" >/dev/null

# zelkov runs with its default pool unless a row says otherwise.
unset ZELKOV_CACHE_SIZE
work=$(mktemp -d "${TMPDIR:-/tmp}/zelkov-profile.XXXXXX")
trap 'rm -rf "$work"' EXIT
zelkov=build/zelkov
admin=build/zelkov-admin

# profile TITLE RUNS STDIN CMD...: samples RUNS runs of CMD (standard input from
# STDIN, or /dev/null) and prints the title and the top functions.
profile() {
  local title=$1 runs=$2 input=$3
  shift 3
  local cmd
  printf -v cmd '%q ' "$@"
  perf record -q -e cpu-clock -F 10000 -o "$work/perf.data" -- \
    bash -c "for i in \$(seq $runs); do $cmd <$input >/dev/null; done" 2>/dev/null
  printf '\n### %s\n\n| share | where | function |\n|---:|---|---|\n' "$title"
  perf report -q -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null |
    awk 'NF >= 4 && $1 ~ /%$/ && n < 12 {
           share = $1; dso = $2; kind = $3; $1 = $2 = $3 = ""; sub(/^ +/, ""); sub(/( +-)+ *$/, "")
           where = (kind == "[k]") ? "kernel" : (dso ~ /zelkov/ ? "zelkov" : dso)
           printf "| %s | %s | `%s` |\n", share, where, $0; n++ }'
}

{
  echo "# Where the time goes"
  echo
  echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores."
  echo "Date: $(date -u '+%Y-%m-%d %H:%M'). Command: \`bench/profile.sh\`."
  echo "Samples of the cpu-clock event over whole runs; the page cache holds every file."
  IFS=, read -r -a sets <<<"$data"
  for ds in "${sets[@]}"; do
    src=bench/data/$ds
    echo
    echo "## $ds"
    rm -f "$work/u.db" "$work/s.db" "$work/c.db"
    "$zelkov" -C "$work/u.db" <"$src.txt"
    "$zelkov" -C "$work/s.db" <"$src.sorted.txt"
    "$admin" load "$work/c.db" <"$src.sorted.txt"
    case "$ds" in
      syn5m) ;;
      *)
        profile "load unsorted (-C), default pool" 1 "$src.txt" "$zelkov" -C "$work/l.db"
        rm -f "$work/l.db"
        profile "load unsorted (-C), 64 MB cache" 1 "$src.txt" \
          env ZELKOV_CACHE_SIZE=64000000 "$zelkov" -C "$work/l.db"
        rm -f "$work/l.db" ;;
    esac
    profile "full read after an unsorted load" 5 /dev/null "$zelkov" "$work/u.db"
    profile "full read after a sorted load" 5 /dev/null "$zelkov" "$work/s.db"
    profile "full read after zelkov-admin load" 5 /dev/null "$zelkov" "$work/c.db"
    profile "list keys (-L) after an unsorted load" 5 /dev/null "$zelkov" -L "$work/u.db"
  done
} >"$out"
