#!/usr/bin/env python3
"""Times reading a study of recordings into one pandas DataFrame, each way
in a process of its own for its peak memory: a plain loop of read() and
pandas.concat, and read_dask() computed on Dask's synchronous scheduler, on
threads, and on a LocalCluster of 2 worker processes (started before the
clock, and its workers' peak memory reported beside the caller's); and,
where pyarrow is installed, the same study converted to Parquet once
beforehand and read back with pandas.read_parquet. Also times a
per-recording mean of one column, computed where the data is: a
partition's own (map_partitions), since a partition is a recording.
Prints a Markdown table of medians of RUNS with the fastest and slowest.
With --shared BLOCKSIZE, times instead the mean of B_z over the first BASE
alone, one long recording read in blocks of BLOCKSIZE, on a LocalCluster of
1 and of 2 worker processes of a thread each (clusters started before the
clock): how well the workers share one recording.
Usage: study.py BASE... [--runs RUNS] [--shared BLOCKSIZE]"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

WAYS = ["loop", "sync", "threads", "cluster", "parquet"]


def mean_height(recording):
    """B_z's mean in one partition, that is one recording."""
    return recording.groupby("recording", observed=True)["B_z"].mean()


def measure(way, bases, parquet):
    """Runs in the child: (seconds for the whole frame, seconds for the
    means, peak RSS of this process in MB, of the largest worker in MB)."""
    import pandas

    import tavrinreader

    client = cluster = None
    if way == "cluster":
        import distributed

        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
        client = distributed.Client(cluster)

    def compute(collection):
        if way == "cluster":
            return client.compute(collection).result()
        return collection.compute(scheduler=way)

    start = time.perf_counter()
    if way == "loop":
        frame = pandas.concat([tavrinreader.read(base).to_pandas() for base in bases],
                              ignore_index=True)
    elif way == "parquet":
        frame = pandas.read_parquet(parquet)
    else:
        frame = compute(tavrinreader.read_dask(bases))
    whole = time.perf_counter() - start
    del frame

    start = time.perf_counter()
    if way == "loop":
        means = [tavrinreader.read(base)["B"][:, 2].mean() for base in bases]
    elif way == "parquet":
        means = pandas.read_parquet(parquet, columns=["recording", "B_z"]).groupby(
            "recording", observed=True)["B_z"].mean()
    else:
        means = compute(tavrinreader.read_dask(bases).map_partitions(mean_height))
    per_recording = time.perf_counter() - start
    assert len(means) == len(bases)

    if cluster is not None:
        client.close()
        cluster.close()
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1000
    return whole, per_recording, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1000, children


def shared(base, blocksize, workers):
    """Runs in the child: seconds for the mean of B_z over BASE's blocks on
    a LocalCluster of WORKERS processes of one thread each, whose modules
    are imported before the clock, as on a cluster that has run before."""
    import importlib

    import distributed

    import tavrinreader

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        for module in ("pandas", "dask.dataframe", "tavrinreader"):
            client.run(importlib.import_module, module)
        frame = tavrinreader.read_dask([base], blocksize=blocksize)
        start = time.perf_counter()
        mean = frame["B_z"].mean().compute()
        seconds = time.perf_counter() - start
    assert mean == mean  # not NaN: rows were read
    return seconds


def report_shared(args):
    results = {1: [], 2: []}
    for _ in range(args.runs):
        for workers in results:  # taking turns
            out = subprocess.run([sys.executable, __file__, "--child-shared", str(workers),
                                  "--shared", args.shared, args.bases[0]],
                                 check=True, capture_output=True, text=True).stdout
            results[workers].append(json.loads(out.splitlines()[-1]))
    one = statistics.median(results[1])
    print("| `LocalCluster`, one recording in blocks of %s | mean of B_z | against 1 worker |" % args.shared)
    print("|---|---|---|")
    for workers, times in results.items():
        print("| %d worker%s of 1 thread | %.2f s (%.2f–%.2f) | %.2f |" % (
            workers, "s" if workers > 1 else "", statistics.median(times), min(times), max(times),
            statistics.median(times) / one))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("bases", nargs="+")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--child", choices=WAYS, help=argparse.SUPPRESS)
    parser.add_argument("--parquet", help=argparse.SUPPRESS)
    parser.add_argument("--shared", metavar="BLOCKSIZE")
    parser.add_argument("--child-shared", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_shared:
        print(json.dumps(shared(args.bases[0], args.shared, args.child_shared)))
        return
    if args.shared:
        report_shared(args)
        return
    if args.child:
        print(json.dumps(measure(args.child, args.bases, args.parquet)))
        return
    with tempfile.TemporaryDirectory() as directory:
        parquet = os.path.join(directory, "study.parquet")
        try:
            import pyarrow  # noqa: F401 (only whether it is there)
        except ImportError:
            ways = WAYS[:-1]
        else:
            import tavrinreader

            tavrinreader.read_dask(args.bases).to_parquet(parquet)
            ways = WAYS
        report(args, ways, parquet)


def report(args, ways, parquet):
    names = {
        "loop": "loop of `read()`, `pandas.concat`",
        "sync": "`read_dask`, synchronous scheduler",
        "threads": "`read_dask`, threads (2)",
        "cluster": "`read_dask`, `LocalCluster` of 2 processes",
        "parquet": "the study as Parquet, `pandas.read_parquet`",
    }
    results = {way: [] for way in ways}
    for _ in range(args.runs):
        for way in ways:  # taking turns
            out = subprocess.run([sys.executable, __file__, "--child", way, "--parquet", parquet] + args.bases,
                                 check=True, capture_output=True, text=True).stdout
            results[way].append(json.loads(out.splitlines()[-1]))
    print("| way | whole frame to the caller | against sync | mean of B_z per recording"
          " | peak RSS, caller | peak RSS, largest worker |")
    print("|---|---|---|---|---|---|")
    sync = statistics.median(r[0] for r in results["sync"])
    for way in ways:
        whole = [r[0] for r in results[way]]
        means = [r[1] for r in results[way]]
        print("| %s | %.2f s (%.2f–%.2f) | %.2f | %.2f s (%.2f–%.2f) | %d MB | %s |" % (
            names[way], statistics.median(whole), min(whole), max(whole), statistics.median(whole) / sync,
            statistics.median(means), min(means), max(means), max(r[2] for r in results[way]),
            "%d MB" % max(r[3] for r in results[way]) if way == "cluster" else "–"))


if __name__ == "__main__":
    main()
