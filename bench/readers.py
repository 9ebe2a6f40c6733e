#!/usr/bin/env python3
"""Times tavrinreader.read() (on every core and on one thread, and with
to_arrow() and to_polars()) against the CSV readers an analyst would reach
for, on the same sample files: pyarrow.csv.read_csv, polars.read_csv,
pandas.read_csv (engine "c" and "pyarrow") and numpy.loadtxt, each passing
over the nine head lines and reading the raw fields, which is less work than
read() does. Each read runs in a process of its own, after its imports, for
its peak memory: the growth of the peak resident set over what the process
held before the read (after its imports); and its minor page faults and
the kernel's share of its CPU time (getrusage): the zeroing of fresh pages
as they fault in, and the copies of the file out of the page cache. Prints
a Markdown table of medians of RUNS, with the fastest and slowest, per
recording.
Usage: readers.py BASE... [--runs RUNS] [--without READER]..."""
import argparse
import json
import resource
import statistics
import subprocess
import sys
import time

READERS = {
    "tavrinreader.read()": "tavrinreader",
    "tavrinreader.read(threads=1)": "tavrinreader",
    "tavrinreader.read().to_arrow()": "tavrinreader, pyarrow",
    "tavrinreader.read().to_polars()": "tavrinreader, polars",
    "pyarrow.csv.read_csv": "pyarrow.csv",
    "polars.read_csv": "polars",
    'pandas.read_csv, engine "c"': "pandas",
    'pandas.read_csv, engine "pyarrow"': "pandas, pyarrow",
    "numpy.loadtxt": "numpy",
}


def read(reader, base):
    """Reads BASE with READER, in the child."""
    samples = base + ".SMX"
    if reader.startswith("tavrinreader"):
        import tavrinreader

        if reader == "tavrinreader.read(threads=1)":
            return tavrinreader.read(base, threads=1)
        recording = tavrinreader.read(base)
        if reader.endswith("to_arrow()"):
            return recording.to_arrow()
        if reader.endswith("to_polars()"):
            return recording.to_polars()
        return recording
    if reader == "pyarrow.csv.read_csv":
        import pyarrow.csv

        return pyarrow.csv.read_csv(samples, read_options=pyarrow.csv.ReadOptions(
            skip_rows=9, autogenerate_column_names=True))
    if reader == "polars.read_csv":
        import polars

        return polars.read_csv(samples, skip_rows=9, has_header=False)
    if reader.startswith("pandas.read_csv"):
        import pandas

        engine = "pyarrow" if "pyarrow" in reader else "c"
        return pandas.read_csv(samples, skiprows=9, header=None, engine=engine)
    import numpy

    return numpy.loadtxt(samples, skiprows=9, delimiter=",")


def kilobytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def measure(reader, base):
    """In the child: (seconds, growth of the peak RSS in MB, minor page
    faults, seconds of CPU in the kernel, seconds of CPU in all)."""
    for module in READERS[reader].split(", "):
        __import__(module)
    before = kilobytes("VmRSS")
    usage = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    table = read(reader, base)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    del table
    kernel = after.ru_stime - usage.ru_stime
    return (seconds, (kilobytes("VmHWM") - before) * 1024 / 1e6, after.ru_minflt - usage.ru_minflt,
            kernel, kernel + after.ru_utime - usage.ru_utime)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("bases", nargs="+")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--without", action="append", default=[], choices=READERS,
                        help="leave this reader out (for one too slow on a large file)")
    parser.add_argument("--child", choices=READERS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.bases[0])))
        return
    for base in args.bases:
        results = {reader: [] for reader in READERS if reader not in args.without}
        for _ in range(args.runs):
            for reader in results:  # taking turns
                out = subprocess.run([sys.executable, __file__, "--child", reader, base],
                                     check=True, capture_output=True, text=True).stdout
                results[reader].append(json.loads(out.splitlines()[-1]))
        ours = statistics.median(run[0] for run in results["tavrinreader.read()"])
        print("\n%s\n" % base)
        print("| reader | time | against read() | peak memory | page faults | kernel's share "
              "of its CPU time |")
        print("|---|---|---|---|---|---|")
        for reader, runs in results.items():
            times = [run[0] for run in runs]
            print("| %s | %.2f s (%.2f–%.2f) | %.2f | %d MB | %d | %.2f |" % (
                reader, statistics.median(times), min(times), max(times),
                statistics.median(times) / ours, max(run[1] for run in runs),
                statistics.median(run[2] for run in runs),
                statistics.median(run[3] / run[4] for run in runs)))


if __name__ == "__main__":
    main()
