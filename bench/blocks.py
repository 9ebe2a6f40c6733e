#!/usr/bin/env python3
"""One long recording read in blocks through Dask: how much a conversion to
Parquet on the synchronous scheduler grows the process (peak RSS over the
RSS before it), against the recording's table; and how long a study
computed on the threaded scheduler takes to stop after Ctrl-C, with blocks
and without. Each measurement runs in a process of its own.
Usage: blocks.py BASE [--blocksize 32MiB] [--runs 3]"""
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


def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def to_parquet(base, blocksize, directory):
    """Runs in the child: (seconds, RSS before in MB, peak RSS in MB, table in MB)."""
    import tavrinreader

    header = tavrinreader.read_header(base)
    frame = tavrinreader.read_dask([base], blocksize=blocksize)
    before = rss_mb()
    start = time.perf_counter()
    frame.to_parquet(directory, overwrite=True, compute_kwargs={"scheduler": "sync"})
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1000
    import pyarrow.parquet

    rows = pyarrow.parquet.ParquetDataset(directory).read(columns=["time"]).num_rows
    return seconds, before, peak, rows * len(header.columns) * 8 / 1e6


def interrupted(base, blocksize):
    """Runs in the child: the time SIGINT was sent, a second into the
    compute, and seconds from it to KeyboardInterrupt. The process ends
    only once Dask's threads have finished the partitions they were
    reading, which the caller times."""
    import threading

    import tavrinreader

    frame = tavrinreader.read_dask([base, base], blocksize=blocksize)
    sent = []

    def interrupt():
        sent.append(time.time())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(1.0, interrupt).start()
    try:
        frame.map_partitions(len).compute(scheduler="threads")
    except KeyboardInterrupt:
        return sent[0], time.time() - sent[0]
    return None


def child(args):
    if args.child == "parquet":
        with tempfile.TemporaryDirectory() as directory:
            return to_parquet(args.base, args.blocksize, directory)
    return interrupted(args.base, None if args.child == "interrupt-whole" else args.blocksize)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("base")
    parser.add_argument("--blocksize", default="32MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args)))
        return

    def run(way):
        out = subprocess.run([sys.executable, __file__, args.base, "--blocksize", args.blocksize,
                              "--child", way], check=True, capture_output=True, text=True).stdout
        return json.loads(out.splitlines()[-1])

    def stop(way):
        """(seconds to KeyboardInterrupt, seconds to the end of the process)."""
        result = run(way)
        ended = time.time()
        return None if result is None else (result[1], ended - result[0])

    size = os.path.getsize(args.base + ".SMX") / 1e6
    conversions = [run("parquet") for _ in range(args.runs)]
    seconds, before, peak, table = (statistics.median(r[i] for r in conversions) for i in range(4))
    growth = [r[2] - r[1] for r in conversions]
    print("to_parquet, synchronous scheduler, blocks of %s: %.1f MB file, %.0f MB table: "
          "%.2f s; RSS %.0f MB before, grows by %.0f MB (%.0f–%.0f)"
          % (args.blocksize, size, table, seconds, before, statistics.median(growth), min(growth),
             max(growth)))
    for way, name in (("interrupt-blocks", "blocks of " + args.blocksize), ("interrupt-whole", "whole recordings")):
        stops = [stop(way) for _ in range(args.runs)]
        print("Ctrl-C a second into a threaded compute of 2 recordings, %s: KeyboardInterrupt "
              "after %s s; the process ends after %s s"
              % (name, ", ".join("%.2f" % s[0] for s in stops if s),
                 ", ".join("%.2f" % s[1] for s in stops if s)))


if __name__ == "__main__":
    main()
