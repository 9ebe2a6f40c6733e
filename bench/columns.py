#!/usr/bin/env python3
"""Times read() of a 26-button recording whole against read() of some of its
columns, on THREADS threads, taking turns: medians of 9 runs, with the
fastest and slowest, and each against the whole read. Prints a Markdown
table.
Usage: columns.py BASE THREADS   (BASE made by bench/make_recording.py
--buttons 26)"""
import statistics
import sys
import time

import tavrinreader

CASES = {
    "all 26 buttons": None,
    "time": ["time"],
    "one button": ["M_x", "M_y", "M_z"],
    "time and one button": ["time", "M_x", "M_y", "M_z"],
}


def main():
    base, threads = sys.argv[1], int(sys.argv[2])
    times = {name: [] for name in CASES}
    for _ in range(9):
        for name, columns in CASES.items():
            start = time.perf_counter()
            tavrinreader.read(base, threads=threads, columns=columns)
            times[name].append(time.perf_counter() - start)
    whole = statistics.median(times["all 26 buttons"])
    print("| columns, %d thread(s) | time | against all |" % threads)
    print("|---|---|---|")
    for name, runs in times.items():
        print("| %s | %.3f s (%.3f–%.3f) | %.2f |" % (
            name, statistics.median(runs), min(runs), max(runs), statistics.median(runs) / whole))


if __name__ == "__main__":
    main()
