#!/usr/bin/env python3
"""Times tavrinreader.read() on one recording with and without what it does
while reading: on a worker thread with no progress (no poll at all), on the
main thread (a poll for Ctrl-C every 50 ms), and on the main thread with a
progress callable (the poll and a call every 50 ms). The modes take turns,
so that they share the machine's state; prints the median of each with the
fastest and slowest, wall time and CPU time (all threads), and its ratio to
the first.
Usage: python_poll.py BASE [RUNS]"""
import statistics
import sys
import threading
import time

import tavrinreader


def on_worker_thread(base):
    thread = threading.Thread(target=tavrinreader.read, args=(base,))
    thread.start()
    thread.join()


def on_main_thread(base):
    tavrinreader.read(base)


def with_progress(base):
    calls = []
    tavrinreader.read(base, progress=lambda done, total: calls.append(done))


def main():
    base = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    modes = [
        ("worker thread, no poll", on_worker_thread),
        ("main thread, Ctrl-C poll", on_main_thread),
        ("main thread, poll and progress", with_progress),
    ]
    wall = {name: [] for name, _ in modes}
    cpu = {name: [] for name, _ in modes}
    on_main_thread(base)  # the file in the page cache
    for _ in range(runs):
        for name, read in modes:
            start, start_cpu = time.perf_counter(), time.process_time()
            read(base)
            wall[name].append(time.perf_counter() - start)
            cpu[name].append(time.process_time() - start_cpu)
    first = modes[0][0]
    for name, _ in modes:
        print("  %s: wall %.3f s (%.3f-%.3f), %.3f x; CPU %.3f s (%.3f-%.3f), %.3f x" % (
            name,
            statistics.median(wall[name]), min(wall[name]), max(wall[name]),
            statistics.median(wall[name]) / statistics.median(wall[first]),
            statistics.median(cpu[name]), min(cpu[name]), max(cpu[name]),
            statistics.median(cpu[name]) / statistics.median(cpu[first])))


if __name__ == "__main__":
    main()
