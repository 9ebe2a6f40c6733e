#!/usr/bin/env bash
# Measures the converter on two large synthetic recordings and prints one
# line of figures per shape: wall time (to a file and to /dev/null), user-space
# instructions per row, write() calls per row and peak RSS. Then runs the
# number differential test with more seeds than the test suite does.
# Usage: bench/run.sh [BINARY]   (default: build/release/tavrinreader)
# Needs hyperfine, valgrind, strace and GNU time (apt-get install hyperfine
# valgrind strace time).
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$project/build/release/tavrinreader}")
number_test=$project/build/release/tests/number_test
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

instructions() {  # user-space instructions of one run, from callgrind
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$tool" "$@" 2>&1 |
    sed -n 's/.*Collected : *//p'
}

measure() {
  local rows=$1 buttons=$2
  local base=$work/rec${buttons} empty=$work/empty${buttons}
  python3 "$project/bench/make_recording.py" "$base" --rows "$rows" --buttons "$buttons"
  python3 "$project/bench/make_recording.py" "$empty" --rows 0 --buttons "$buttons"

  hyperfine --warmup 1 --runs 5 --export-json "$work/null.json" "$tool $base /dev/null" >/dev/null
  hyperfine --warmup 1 --runs 5 --export-json "$work/file.json" "$tool $base $work/out.csv" >/dev/null
  local to_null to_file
  to_null=$(python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/null.json")
  to_file=$(python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/file.json")

  local full none
  full=$(instructions "$base" /dev/null)
  none=$(instructions "$empty" /dev/null)

  local writes
  writes=$(strace -c -e trace=write -o "$work/strace.txt" "$tool" "$base" "$work/out.csv" &&
    awk '$NF == "write" { print $4 }' "$work/strace.txt")

  local rss_kb
  rss_kb=$(/usr/bin/time -v "$tool" "$base" /dev/null 2>&1 >/dev/null |
    sed -n 's/.*Maximum resident set size (kbytes): //p')
  local table_mb=$((rows * (3 * buttons + 1) * 8 / 1000000))

  printf '%s rows x %s buttons: %s s to /dev/null, %s s to a file, %s instructions/row, %s writes/row, peak RSS %s MB (table of doubles %s MB)\n' \
    "$rows" "$buttons" "$to_null" "$to_file" \
    "$(((full - none) / rows))" \
    "$(python3 -c "print('%.4f' % ($writes / $rows))")" \
    "$((rss_kb / 1000))" "$table_mb"
  cmp -s "$work/out.csv" <(python3 "$project/bench/reference.py" "$base") ||
    { echo "table differs from bench/reference.py" >&2; exit 1; }
}

measure 1000000 2
measure 100000 26

if [[ -x $number_test ]]; then
  for seed in 1 2 3 4 5 6 7 8 9 10; do
    "$number_test" --gtest_random_seed=$seed --gtest_brief=1 >/dev/null ||
      { echo "number differential test failed with seed $seed" >&2; exit 1; }
  done
  echo "number differential test: 10 more seeds passed"
fi
