#!/usr/bin/env python3
"""Times reading a recording whose sample file is not in the page cache
against the disk's own time for the file: the page cache is dropped (root
only: /proc/sys/vm/drop_caches) before `dd` reads the sample file, and again
before read() reads the recording; then read() with the file cached. Each
measurement in a process of its own, RUNS times, taking turns; prints the
medians with the fastest and slowest.
Usage: cold.py BASE [--runs RUNS] [--threads N]"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def drop_page_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as caches:
        caches.write("3\n")


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("base")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int)
    args = parser.parse_args()
    samples = args.base + ".SMX"
    read = [sys.executable, "-c", "import sys, tavrinreader; tavrinreader.read(sys.argv[1], "
            "threads=None if sys.argv[2] == 'None' else int(sys.argv[2]))",
            args.base, str(args.threads)]
    # The interpreter and NumPy start outside the clock's difference: an
    # import alone is timed too, and taken off.
    start_up = [sys.executable, "-c", "import tavrinreader"]
    times = {"dd": [], "cold": [], "warm": [], "start": []}
    for _ in range(args.runs):
        drop_page_cache()
        times["dd"].append(timed(["dd", "if=" + samples, "of=/dev/null", "bs=1M"]))
        timed(start_up)
        drop_page_cache()
        timed(start_up)
        times["cold"].append(timed(read))
        times["warm"].append(timed(read))
        times["start"].append(timed(start_up))
    size = os.path.getsize(samples) / 1e6
    start = statistics.median(times["start"])
    disk = statistics.median(times["dd"])
    print("%s, %.0f MB sample file, threads=%s:" % (args.base, size, args.threads))
    for name, label in (("dd", "dd, page cache dropped"), ("cold", "read(), page cache dropped"),
                        ("warm", "read(), file cached")):
        values = times[name]
        less = 0 if name == "dd" else start
        median = statistics.median(values) - less
        print("  %s: %.2f s (%.2f-%.2f)%s" % (
            label, median, min(values) - less, max(values) - less,
            "" if name == "dd" else ", %.2f x dd" % (median / disk)))
    print("  (read() less the %.2f s an interpreter takes to import tavrinreader)" % start)


if __name__ == "__main__":
    main()
