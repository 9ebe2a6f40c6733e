#!/usr/bin/env python3
"""Times a window of a long recording, a second of it, read every way there
is, side by side in one run, each in a process of its own after its
imports: tavrinreader.read(time=), DuckDB on scan(time=) and on dataset()
(where sample between), polars on dataset(), against DuckDB's read_csv and
polars' scan_csv with the same filter, which read every byte. Prints a
Markdown table of medians of RUNS, taking turns, with the fastest and
slowest: wall time (the page cache warm: each way runs once before it is
timed), read calls and bytes read (/proc/self/io's syscr and rchar, in the
timed run), and the rows found, which must agree.
Usage: window.py BASE [--runs RUNS] [--start SECONDS] [--without WAY]..."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

WAYS = {
    "read(time=)": "tavrinreader",
    "DuckDB on scan(time=)": "tavrinreader, duckdb",
    "DuckDB on dataset(), where sample between": "tavrinreader, duckdb, pyarrow.dataset",
    "polars on dataset(), is_between on time": "tavrinreader, polars, pyarrow.dataset",
    "DuckDB read_csv, where between": "duckdb",
    "polars scan_csv, is_between": "polars",
}


def io_counts():
    fields = dict(line.split(": ") for line in open("/proc/self/io").read().splitlines())
    return int(fields["syscr"]), int(fields["rchar"])


def run(way, base, start, interval):
    """Does WAY for the window [start, start + 1 s]; the rows it found."""
    low, high = start, start + 1.0
    first, last = round(low / interval), round(high / interval)
    samples = base + ".SMX"
    if way == "read(time=)":
        import tavrinreader

        return len(tavrinreader.read(base, time=(low, high)))
    if way == "DuckDB on scan(time=)":
        import duckdb
        import tavrinreader

        scanned = tavrinreader.scan([base], time=(low, high))
        return duckdb.sql("SELECT count(*) FROM scanned").fetchall()[0][0]
    if way.startswith("DuckDB on dataset"):
        import duckdb
        import tavrinreader

        data = tavrinreader.dataset([base])
        return duckdb.sql("SELECT count(*) FROM data WHERE sample BETWEEN %d AND %d"
                          % (first, last)).fetchall()[0][0]
    if way.startswith("polars on dataset"):
        import polars
        import tavrinreader

        return polars.scan_pyarrow_dataset(tavrinreader.dataset([base])).filter(
            polars.col("time").is_between(low, high)).select(polars.len()).collect().item()
    if way.startswith("DuckDB read_csv"):
        import duckdb

        return duckdb.sql("SELECT count(*) FROM read_csv('%s', skip=9, header=false) "
                          "WHERE column0 * %r BETWEEN %r AND %r" % (samples, interval, low, high)
                          ).fetchall()[0][0]
    import polars

    frame = polars.scan_csv(samples, skip_rows=9, has_header=False)
    first_column = frame.collect_schema().names()[0]
    return frame.filter((polars.col(first_column) * interval).is_between(low, high)).select(
        polars.len()).collect().item()


def measure(way, base, start):
    """In the child: (seconds, read calls, bytes read, rows) of the timed run."""
    for module in WAYS[way].split(", "):
        __import__(module)
    import tavrinreader

    interval = tavrinreader.read_header(base).interval
    run(way, base, start, interval)  # the page cache warm for this way's reads
    calls, read = io_counts()
    began = time.perf_counter()
    rows = run(way, base, start, interval)
    seconds = time.perf_counter() - began
    calls_after, read_after = io_counts()
    return seconds, calls_after - calls, read_after - read, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("base")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--start", type=float, help="the window's first second (default: "
                        "the middle of the recording)")
    parser.add_argument("--without", action="append", default=[], choices=WAYS)
    parser.add_argument("--child", choices=WAYS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.base, args.start)))
        return
    if args.start is None:
        import tavrinreader

        header = tavrinreader.read_header(args.base)
        rows = os.path.getsize(args.base + ".SMX") // 56  # about, for the middle
        args.start = float(int(rows // 2 * header.interval))
    results = {way: [] for way in WAYS if way not in args.without}
    for _ in range(args.runs):
        for way in results:  # taking turns
            out = subprocess.run([sys.executable, __file__, "--child", way, "--start",
                                  repr(args.start), args.base],
                                 check=True, capture_output=True, text=True).stdout
            results[way].append(json.loads(out.splitlines()[-1]))
    print("\n%s.SMX, %.0f MB, the second from %.2f s, %d cores\n" % (
        args.base, os.path.getsize(args.base + ".SMX") / 1e6, args.start,
        len(os.sched_getaffinity(0))))
    print("| way | time | read calls | bytes read | rows |")
    print("|---|---|---|---|---|")
    for way, runs in results.items():
        times = [seconds for seconds, _, _, _ in runs]
        print("| %s | %.4f s (%.4f–%.4f) | %d | %.3g MB | %d |" % (
            way, statistics.median(times), min(times), max(times),
            statistics.median(calls for _, calls, _, _ in runs),
            statistics.median(read for _, _, read, _ in runs) / 1e6, runs[0][3]))


if __name__ == "__main__":
    main()
