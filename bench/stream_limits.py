#!/usr/bin/env python3
"""Measures what a default scan() costs the engines that read it on every
core: the growth of the peak resident set, over what it held once its
modules were imported, of a process that runs DuckDB's
SELECT count(*), avg(B_z) and its COPY ... TO Parquet over
tavrinreader.scan([BASE]) at the default block size and DuckDB's default
threads; and how long after Ctrl-C (SIGINT, sent DELAY seconds into the
work) each consumer ends: that DuckDB query, pyarrow.table(scan), and a
Python loop over the scan's batches. Prints a Markdown table of medians of
RUNS, with the fastest and slowest.
Usage: stream_limits.py BASE [--runs RUNS] [--delay SECONDS]"""
import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

WORK = {
    "DuckDB count(*), avg(B_z)": "duckdb.sql('SELECT count(*), avg(B_z) FROM s').fetchall()",
    "DuckDB COPY to Parquet": "duckdb.sql(\"COPY (SELECT * FROM s) TO '%s' (FORMAT parquet)\")",
    "pyarrow.table(scan)": "pyarrow.table(s)",
    "Python loop over the batches": "[batch.num_rows for batch in "
                                    "pyarrow.RecordBatchReader.from_stream(s)]",
}
MEMORY = ["DuckDB count(*), avg(B_z)", "DuckDB COPY to Parquet"]


def child(way, base, out):
    import duckdb  # noqa: F401
    import pyarrow  # noqa: F401

    import tavrinreader

    s = tavrinreader.scan([base])  # noqa: F841
    before = resident_mb()
    print("ready", flush=True)
    began = time.perf_counter()
    ended = "KeyboardInterrupt"  # where it comes before the engine's own error is named
    try:
        try:
            exec(WORK[way] % out if "%s" in WORK[way] else WORK[way])
            ended = "done"
        except BaseException as error:  # KeyboardInterrupt, or the engine's own error
            ended = type(error).__name__
        # The stream raises Ctrl-C again once Python runs after the engine.
        for _ in range(1000):
            pass
    except KeyboardInterrupt:
        ended += ", then KeyboardInterrupt"
    # A Ctrl-C that comes once the work is done ends nothing.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print(json.dumps([time.perf_counter() - began, ended,
                      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e6 - before]))


def resident_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024 / 1e6
    return 0.0


def measure(way, base, interrupt_after):
    """(seconds of the work, how it ended, peak MB, seconds from SIGINT to
    the end) of WAY in a process of its own."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(base))) as out:
        process = subprocess.Popen([sys.executable, __file__, "--child", way, base,
                                    os.path.join(out, "part.parquet")],
                                   stdout=subprocess.PIPE, text=True)
        assert process.stdout.readline().strip() == "ready"
        sent = None
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            process.send_signal(signal.SIGINT)
            sent = time.perf_counter()
        line = process.stdout.readline()
        ended = time.perf_counter()
        process.wait()
        seconds, how, peak = json.loads(line)
        return seconds, how, peak, None if sent is None else ended - sent


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("base")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delay", type=float, default=2.0)
    parser.add_argument("--child", choices=WORK, help=argparse.SUPPRESS)
    parser.add_argument("out", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.base, args.out)
        return
    rows = []
    for way in WORK:
        whole = [measure(way, args.base, None) for _ in range(args.runs)] if way in MEMORY else []
        stopped = [measure(way, args.base, args.delay) for _ in range(args.runs)]
        rows.append((way, whole, stopped))
    print("\n%s.SMX, %.0f MB, default scan(), %d cores\n" % (
        args.base, os.path.getsize(args.base + ".SMX") / 1e6, len(os.sched_getaffinity(0))))
    print("| consumer | whole: time | whole: growth of the peak | Ctrl-C after %g s: ended in | how |"
          % args.delay)
    print("|---|---|---|---|---|")
    for way, whole, stopped in rows:
        latency = [after for _, _, _, after in stopped]
        print("| %s | %s | %s | %.2f s (%.2f–%.2f) | %s |" % (
            way,
            "%.2f s" % statistics.median(s for s, _, _, _ in whole) if whole else "–",
            "%d MB (%d–%d)" % (statistics.median(p for _, _, p, _ in whole),
                               min(p for _, _, p, _ in whole), max(p for _, _, p, _ in whole))
            if whole else "–",
            statistics.median(latency), min(latency), max(latency),
            ", ".join(sorted({how for _, how, _, _ in stopped}))))


if __name__ == "__main__":
    main()
