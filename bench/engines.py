#!/usr/bin/env python3
"""Times a recording handed to the engines through tavrinreader.scan()
against the engines' own CSV readers, side by side on the same sample file,
each in a process of its own after its imports: a conversion to Parquet
(tavrinreader.scan() into pyarrow's dataset writer and into DuckDB's COPY,
tavrinreader.write_parquet(), polars' scan_csv().sink_parquet()
and DuckDB's read_csv() into COPY) and a mean of one column (B_z: the scan's
stream into DuckDB and into pyarrow's compute functions batch by batch, and
its blocks in Python, against polars' streaming engine on the raw field).
Prints a Markdown table of medians of RUNS, taking turns, with the fastest
and slowest: wall time, the growth of the peak resident set over what the
process held before, and the size of the Parquet written. The CSV readers
read the raw fields, less work than the scan does.
Usage: engines.py BASE... [--runs RUNS] [--blocksize SIZE] [--without WAY]..."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from readers import kilobytes

WAYS = {
    "scan → Parquet, pyarrow": "tavrinreader, pyarrow.dataset",
    "scan → Parquet, DuckDB": "tavrinreader, duckdb",
    "write_parquet": "tavrinreader, pyarrow.parquet",
    "polars scan_csv → sink_parquet": "polars",
    "DuckDB read_csv → Parquet": "duckdb",
    "mean of B_z: scan into DuckDB": "tavrinreader, duckdb",
    "mean of B_z: scan into pyarrow": "tavrinreader, pyarrow.compute",
    "mean of B_z: scan's blocks in Python": "tavrinreader",
    "mean of B_z: polars streaming": "polars",
}


def run(way, base, blocksize, out):
    """Does WAY on BASE, writing any Parquet to OUT; in the child."""
    samples = base + ".SMX"
    if way.startswith("scan") or way.startswith("mean of B_z: scan"):
        import tavrinreader

        columns = ["B_z"] if way.startswith("mean") else None
        scanned = tavrinreader.scan([base], blocksize=blocksize, columns=columns)
    if way == "scan → Parquet, pyarrow":
        import pyarrow.dataset

        pyarrow.dataset.write_dataset(scanned, out, format="parquet", preserve_order=True)
    elif way == "scan → Parquet, DuckDB":
        import duckdb

        duckdb.sql("COPY (SELECT * FROM scanned) TO '%s/part.parquet' (FORMAT parquet)" % out)
    elif way.startswith("write_parquet"):
        import tavrinreader

        tavrinreader.write_parquet([base], out, blocksize=blocksize)
    elif way == "polars scan_csv → sink_parquet":
        import polars

        polars.scan_csv(samples, skip_rows=9, has_header=False).sink_parquet(out + "/part.parquet")
    elif way == "DuckDB read_csv → Parquet":
        import duckdb

        duckdb.sql("COPY (SELECT * FROM read_csv('%s', skip=9, header=false)) TO '%s/part.parquet' "
                   "(FORMAT parquet)" % (samples, out))
    elif way == "mean of B_z: scan into DuckDB":
        import duckdb

        return duckdb.sql("SELECT avg(B_z) FROM scanned").fetchall()[0][0]
    elif way == "mean of B_z: scan into pyarrow":
        import pyarrow
        import pyarrow.compute

        total = count = 0
        for batch in pyarrow.RecordBatchReader.from_stream(scanned):
            total += pyarrow.compute.sum(batch.column("B_z")).as_py()
            count += batch.num_rows
        return total / count
    elif way == "mean of B_z: scan's blocks in Python":
        total = count = 0
        for block in scanned:
            total += block.table[:, 0].sum()
            count += len(block)
        return total / count
    elif way == "mean of B_z: polars streaming":
        import polars

        frame = polars.scan_csv(samples, skip_rows=9, has_header=False)
        return frame.select(polars.col(frame.collect_schema().names()[4]).mean()).collect(
            engine="streaming").item()
    return None


def measure(way, base, blocksize):
    """In the child: (seconds, growth of the peak RSS in MB, Parquet MB)."""
    for module in WAYS[way].split(", "):
        __import__(module)
    out = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(base)))
    try:
        before = kilobytes("VmRSS")
        start = time.perf_counter()
        run(way, base, blocksize, out)
        seconds = time.perf_counter() - start
        written = sum(os.path.getsize(os.path.join(folder, name))
                      for folder, _, names in os.walk(out) for name in names)
        return seconds, (kilobytes("VmHWM") - before) * 1024 / 1e6, written / 1e6
    finally:
        shutil.rmtree(out, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("bases", nargs="+")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--blocksize", default="32MiB")
    parser.add_argument("--without", action="append", default=[], choices=WAYS)
    parser.add_argument("--child", choices=WAYS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.bases[0], args.blocksize)))
        return
    for base in args.bases:
        results = {way: [] for way in WAYS if way not in args.without}
        for _ in range(args.runs):
            for way in results:  # taking turns
                out = subprocess.run([sys.executable, __file__, "--child", way, "--blocksize",
                                      args.blocksize, base],
                                     check=True, capture_output=True, text=True).stdout
                results[way].append(json.loads(out.splitlines()[-1]))
        print("\n%s.SMX, %.0f MB, blocks of %s\n" % (
            base, os.path.getsize(base + ".SMX") / 1e6, args.blocksize))
        print("| way | time | peak memory | Parquet |")
        print("|---|---|---|---|")
        for way, runs in results.items():
            times = [seconds for seconds, _, _ in runs]
            written = max(size for _, _, size in runs)
            print("| %s | %.2f s (%.2f–%.2f) | %d MB | %s |" % (
                way, statistics.median(times), min(times), max(times),
                max(peak for _, peak, _ in runs), "%d MB" % written if written else "–"))


if __name__ == "__main__":
    main()
