#!/usr/bin/env bash
# Measures one or more builds of the converter on large synthetic recordings,
# all in the same run, and prints a line of figures per shape and build: wall
# time to /dev/null and to a file (hyperfine, median of 7 runs, with the
# spread from the fastest to the slowest), user-space instructions per row,
# write() calls per row, minor page faults and peak RSS, with the same
# figures for a plain C converter (bench/floor.c) as the floor that one write
# per row sets, and each build's median time against it. Each table is
# checked against bench/reference.py. Then a 234 MB recording whose rows
# carry many ignored fields is converted under a 100 MB address space limit, a 5 MB and a 50 MB
# line are timed against each other, and the number differential test runs
# with more seeds than the test suite does.
# Usage: bench/run.sh [BINARY...]   (default: build/bench/tavrinreader, made by
# cmake --workflow --preset bench)
# The module's figures follow: a read against the program and pandas, its
# instructions per field, a read with the page cache dropped against dd's
# (as root), two threads, what the poll for Ctrl-C and progress costs on 8,000,000 rows
# (bench/python_poll.py), and a study of 24 recordings on each Dask
# scheduler (bench/study.py). With NEWEST_PYTHON set to a Python that has the
# module installed with pip and its extras (pip install ".[all]"), read()
# against the CSV readers of pyarrow, polars, pandas and NumPy on the same
# two recordings (bench/readers.py), and the study on that stack too, with
# its Parquet copy read back.
# Needs a C compiler, hyperfine, valgrind, strace and GNU time (apt-get
# install gcc hyperfine valgrind strace time), and for the module's figures
# python3-numpy and python3-pandas, and python3-dask python3-distributed for
# the study.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
tools=()
for tool in "${@:-$project/build/bench/tavrinreader}"; do tools+=("$(realpath "$tool")"); done
number_test=$project/build/bench/tests/number_test
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The floor: a plain C converter that also writes one row per write() call.
cc -O2 -o "$work/floor" "$project/bench/floor.c"
tools+=("$work/floor")

instructions() {  # user-space instructions of one run, from callgrind
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" 2>&1 |
    sed -n 's/.*Collected : *//p'
}

# median_and_spread JSON INDEX: "median s (min–max)" of hyperfine's INDEXth command.
median_and_spread() {
  python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]
print("%.3f s (%.3f-%.3f)" % (r["median"], r["min"], r["max"]))' "$1" "$2"
}

# study PYTHON: bench/study.py with PYTHON on 24 recordings of 200,000 rows
# × 2 buttons, made for it and removed after.
study() {
  python3 "$project/bench/make_recording.py" "$work/study00" --rows 200000 --buttons 2
  for number in $(seq -w 1 23); do
    cp "$work/study00.HDX" "$work/study$number.HDX"
    cp "$work/study00.SMX" "$work/study$number.SMX"
  done
  "$1" "$project/bench/study.py" --runs 3 $(printf "%s\n" "$work"/study??.HDX | sed "s/\\.HDX\$//")
  rm "$work"/study??.*
}

measure() {
  local rows=$1 buttons=$2
  local base=$work/rec${buttons} empty=$work/empty${buttons}
  python3 "$project/bench/make_recording.py" "$base" --rows "$rows" --buttons "$buttons"
  python3 "$project/bench/make_recording.py" "$empty" --rows 0 --buttons "$buttons"
  python3 "$project/bench/reference.py" "$base" >"$work/reference.csv"

  local null_runs=() file_runs=()
  for tool in "${tools[@]}"; do
    null_runs+=("$tool $base /dev/null")
    file_runs+=("$tool $base $work/out.csv")
  done
  hyperfine --warmup 1 --runs 7 --export-json "$work/null.json" "${null_runs[@]}" >/dev/null
  hyperfine --warmup 1 --runs 7 --export-json "$work/file.json" "${file_runs[@]}" >/dev/null

  local index=0
  for tool in "${tools[@]}"; do
    local full none writes rss_kb
    full=$(instructions "$tool" "$base" /dev/null)
    none=$(instructions "$tool" "$empty" /dev/null)
    writes=$(strace -c -e trace=write,writev -o "$work/strace.txt" "$tool" "$base" "$work/out.csv" &&
      awk '$NF == "write" || $NF == "writev" { calls += $4 } END { print calls }' "$work/strace.txt")
    cmp -s "$work/out.csv" "$work/reference.csv" ||
      { echo "$tool: table differs from bench/reference.py" >&2; exit 1; }
    read -r rss_kb faults < <(/usr/bin/time -f '%M %R' "$tool" "$base" /dev/null 2>&1 >/dev/null)
    printf '%s\n  %s rows x %s buttons: to /dev/null %s, to a file %s, %s instructions/row, %s writes/row, %s minor page faults, peak RSS %s MB (table of doubles %s MB)\n' \
      "$tool" "$rows" "$buttons" "$(median_and_spread "$work/null.json" $index)" \
      "$(median_and_spread "$work/file.json" $index)" "$(((full - none) / rows))" \
      "$(python3 -c "print('%.4f' % ($writes / $rows))")" "$faults" \
      "$((rss_kb / 1000))" "$((rows * (3 * buttons + 1) * 8 / 1000000))"
    index=$((index + 1))
  done
  # Each build's median against the floor's, the last command of each run.
  python3 -c 'import json, sys
for name in sys.argv[1:]:
    r = json.load(open(name))["results"]
    print("  %s, median against the floor: %s" % (
        "to /dev/null" if "null" in name else "to a file",
        ", ".join("%.2f" % (x["median"] / r[-1]["median"]) for x in r[:-1])))' \
    "$work/null.json" "$work/file.json"
}

measure 1000000 2
measure 100000 26

# The Python module on the 1,000,000 x 2 recording, beside the first build:
# reading into an array as a whole process, against the program to /dev/null
# and against the program followed by pandas.read_csv; then two threads
# reading two recordings against reading them one after the other.
python=/usr/bin/python3
module=$project/build/bench/python
if [[ -f $module/tavrinreader/__init__.py ]] && "$python" -c 'import numpy, pandas' 2>/dev/null; then
  export PYTHONPATH=$module
  base=$work/rec2
  read_csv="import pandas; pandas.read_csv('$work/table.csv', header=None, skipinitialspace=True)"
  hyperfine --warmup 1 --runs 7 --export-json "$work/python.json" \
    "${tools[0]} $base /dev/null" \
    "$python -c \"import tavrinreader; tavrinreader.read('$base')\"" \
    "${tools[0]} $base $work/table.csv && $python -c \"$read_csv\"" >/dev/null
  python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
names = ["program to /dev/null", "Python module, whole process", "program, then pandas.read_csv"]
for name, x in zip(names, r):
    print("  %s: %.3f s (%.3f-%.3f), %.2f x the program" % (name, x["median"], x["min"], x["max"], x["median"] / r[0]["median"]))' \
    "$work/python.json"
  # The read's own instructions per field, on one thread: a read of the
  # recording less a read of the same head without rows.
  full=$(instructions "$python" -c "import tavrinreader; tavrinreader.read('$base', threads=1)")
  none=$(instructions "$python" -c "import tavrinreader; tavrinreader.read('$work/empty2', threads=1)")
  echo "  read(threads=1) of 1,000,000 x 2: $(((full - none) / 7000000)) instructions per field (callgrind)"
  if [[ $EUID -eq 0 ]]; then  # dropping the page cache needs root
    "$python" "$project/bench/cold.py" "$base" --runs 3
  else
    echo "  skipped: the cold read (bench/cold.py drops the page cache, which needs root)"
  fi
  baseline=$(/usr/bin/time -f '%M' "$python" -c 'import numpy, tavrinreader' 2>&1 >/dev/null)
  reading=$(/usr/bin/time -f '%M' "$python" -c "import tavrinreader; tavrinreader.read('$base')" 2>&1 >/dev/null)
  echo "  peak RSS: interpreter and NumPy $((baseline / 1000)) MB, reading 1,000,000 x 2 $((reading / 1000)) MB (table 56 MB)"
  python3 "$project/bench/make_recording.py" "$work/second" --rows 1000000 --buttons 2 --seed 2
  "$python" - "$base" "$work/second" <<'PYTHON'
import sys, threading, time
import tavrinreader

bases = sys.argv[1:]
def best_of(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times), max(times)

def one_after_the_other():
    for base in bases:
        tavrinreader.read(base)

def two_threads():
    threads = [threading.Thread(target=tavrinreader.read, args=(base,)) for base in bases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

alone = best_of(5, one_after_the_other)
together = best_of(5, two_threads)
print("  two recordings, fastest and slowest of 5: one after the other %.3f-%.3f s, in two threads %.3f-%.3f s"
      % (alone + together))
PYTHON
  # What the poll for Ctrl-C and the progress calls cost on a long read.
  python3 "$project/bench/make_recording.py" "$work/long" --rows 8000000 --buttons 2
  echo "  reading 8,000,000 x 2 ($(($(stat -c %s "$work/long.SMX") / 1000000)) MB), 11 runs each, taking turns:"
  "$python" "$project/bench/python_poll.py" "$work/long" 11
  rm "$work/long.SMX"
  # A study: 24 recordings of 200,000 rows × 2 buttons, read in one loop and
  # through read_dask on each scheduler.
  if "$python" -c 'import dask.dataframe, distributed' 2>/dev/null; then
    echo "  a study of 24 recordings of 200,000 rows x 2 buttons, 3 runs each, taking turns:"
    study "$python"
  else
    echo "  skipped: the study (needs python3-dask python3-distributed)"
  fi
else
  echo "skipped: the Python module (cmake --workflow --preset bench builds it; needs python3-numpy python3-pandas)"
fi

if [[ -n ${NEWEST_PYTHON:-} ]]; then
  unset PYTHONPATH  # the module pip installed there, not the build's
  echo "the newest stack ($NEWEST_PYTHON): read() against the CSV readers, 3 runs each, taking turns:"
  python3 "$project/bench/make_recording.py" "$work/long" --rows 8000000 --buttons 2
  "$NEWEST_PYTHON" "$project/bench/readers.py" --runs 3 "$work/rec2" "$work/long" "$work/rec26"
  rm "$work/long.SMX"
  echo "  the study of 24 recordings on the newest stack, 3 runs each, taking turns:"
  study "$NEWEST_PYTHON"
fi

# Few rows, long ones: 250,000 rows of one button and 150 ignored fields.
python3 "$project/bench/make_recording.py" "$work/wide" --rows 250000 --buttons 1 --ignored 150
echo "ignored fields: $(($(stat -c %s "$work/wide.SMX") / 1000000)) MB sample file under ulimit -v 100000"
for tool in "${tools[@]::${#tools[@]}-1}"; do
  if (ulimit -v 100000 && "$tool" "$work/wide" "$work/out.csv"); then
    echo "  $tool: converts"
  else
    echo "  $tool: fails"
  fi
done

# One long last row, 5 MB and 50 MB: the time must grow linearly with its
# length (a ratio near 10), not with its square.
for megabytes in 5 50; do
  printf '"[Units]"\nms\n0.5\n"[Origin]"\n0 0 0\n' >"$work/line$megabytes.HDX"
  { printf 'l1\nl2\nl3\nl4\nx, A\nl6\nl7\nl8\nl9\n1,10000,20000,30000,'
    head -c $((megabytes * 1000000)) /dev/zero | tr '\0' 'x'; } >"$work/line$megabytes.SMX"
done
for tool in "${tools[@]::${#tools[@]}-1}"; do
  hyperfine --warmup 1 --runs 7 --export-json "$work/line.json" \
    "$tool $work/line5 /dev/null" "$tool $work/line50 /dev/null" >/dev/null
  python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("  %s: 5 MB line %.3f s, 50 MB line %.3f s, ratio %.1f"
      % (sys.argv[2], r[0]["median"], r[1]["median"], r[1]["median"] / r[0]["median"]))' \
    "$work/line.json" "$tool"
done

if [[ -x $number_test ]]; then
  for seed in 1 2 3 4 5 6 7 8 9 10; do
    "$number_test" --gtest_random_seed=$seed --gtest_brief=1 >/dev/null ||
      { echo "number differential test failed with seed $seed" >&2; exit 1; }
  done
  echo "number differential test: 10 more seeds passed"
fi
