"""A study whose recordings are read in blocks of their sample files: the
blocks of a recording together are read()'s table, and each block reads its
own lines only."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy
import pytest

import tavrinreader
from conftest import SETTINGS, samples

pytestmark = pytest.mark.dask

# Rows of every length from 8 bytes to 31, CRLF on some, no last line end.
ROWS = "".join("%d,%d.5,-%d,%d%s" % (k, k * 1000, k * 77, k % 7, "\r\n" if k % 3 else "\n")
               for k in range(40))[:-1]


@pytest.fixture(autouse=True)
def dask():
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")


@pytest.mark.parametrize("precision", ["double", "single"])
@pytest.mark.parametrize("blocksize", [1, 7, 64, "100 B", "1KiB", 10**9])
def test_the_blocks_of_a_recording_together_are_its_table(write_recording, precision, blocksize):
    whole = write_recording("RUN", smx=samples("x, A", ROWS))
    empty = write_recording("EMPTY", smx=samples("x, A", ""))
    frame = tavrinreader.read_dask([whole, empty], blocksize=blocksize, precision=precision)
    size = os.path.getsize(str(whole) + ".SMX")
    bytes_ = {1: 1, 7: 7, 64: 64, "100 B": 100, "1KiB": 1024, 10**9: 10**9}[blocksize]
    assert frame.npartitions == -(-size // bytes_) + -(-os.path.getsize(str(empty) + ".SMX") // bytes_)
    computed = frame.compute(scheduler="sync")
    table = tavrinreader.read(whole, precision=precision).table
    assert table.shape == (40, 4)
    numpy.testing.assert_array_equal(computed.iloc[:, 1:].to_numpy(), table)
    assert (computed["recording"] == str(whole)).all()


def test_each_block_carries_its_recordings_settings(write_recording):
    base = write_recording("RUN", smx=samples("x, A", ROWS))
    frame = tavrinreader.read_dask([base], blocksize=200)
    last = frame.partitions[frame.npartitions - 1].compute(scheduler="sync")
    assert last.attrs == {"interval": 0.5, "unit": "", "origin": [1.0, 2.0, 0.5], "buttons": "A",
                          "source": str(base)}
    assert list(last.index) == list(range(len(last)))


def test_an_error_in_a_later_block_names_the_files_own_line(write_recording):
    lines = ROWS.split("\n")
    lines[33] = "1,2,x,4"
    base = write_recording("BAD", smx=samples("x, A", "\n".join(lines)))
    with pytest.raises(tavrinreader.ParseError) as whole:
        tavrinreader.read(base)
    frame = tavrinreader.read_dask([base], blocksize=64)
    late = frame.partitions[frame.npartitions - 3]
    with pytest.raises(tavrinreader.ParseError) as in_a_block:
        late.compute(scheduler="sync")
    assert (in_a_block.value.line, in_a_block.value.field) == (whole.value.line, 3)
    assert str(in_a_block.value) == str(whole.value)


def append_a_row(name):
    with open(name, "a") as smx:
        smx.write("99,1,2,3\n")


def truncate(name):
    os.truncate(name, 300)


def rewrite_a_digit_keeping_the_times(name):
    # The modification time put back: only the status-change time tells.
    before = os.stat(name)
    with open(name, "r+") as smx:
        smx.seek(os.path.getsize(name) - 3)
        smx.write("9")
    os.utime(name, ns=(before.st_atime_ns, before.st_mtime_ns))


def touch(name):
    os.utime(name, ns=(0, 0))


def replace_by_a_file_of_the_same_size(name):
    with open(name, "rb") as smx:
        text = smx.read()
    os.remove(name)
    with open(name, "wb") as smx:
        smx.write(text.replace(b"1", b"2"))


@pytest.mark.parametrize("change", [append_a_row, truncate, rewrite_a_digit_keeping_the_times,
                                    touch, replace_by_a_file_of_the_same_size])
def test_a_sample_file_changed_since_the_frame_was_built_is_named(write_recording, change):
    base = write_recording("RUN", smx=samples("x, A", ROWS + "\n"))
    frame = tavrinreader.read_dask([base], blocksize=100)
    change(str(base) + ".SMX")
    with pytest.raises(RuntimeError, match="RUN.SMX: the sample file changed since its blocks"):
        frame.compute(scheduler="sync")


def test_a_plan_of_more_than_a_million_partitions_for_a_recording_is_refused(write_recording):
    base = write_recording("LONG", smx=samples("x, A", ROWS))
    os.truncate(str(base) + ".SMX", 2_000_000)
    with pytest.raises(ValueError, match=r"blocksize=1 plans 2000000 partitions .*\"1MiB\""):
        tavrinreader.read_dask([base], blocksize=1)


def test_a_sample_file_replaced_by_a_fifo_since_the_frame_was_built_is_named(write_recording):
    text = samples("x, A", ROWS + "\n")
    base = write_recording("RUN", smx=text)
    frame = tavrinreader.read_dask([base], blocksize=100)
    name = str(base) + ".SMX"
    os.remove(name)
    os.mkfifo(name)

    def feed():
        try:
            with open(name, "w") as fifo:
                fifo.write(text)
        except BrokenPipeError:
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    with pytest.raises(RuntimeError, match="RUN.SMX: the sample file changed"):
        frame.partitions[0].compute(scheduler="sync")
    feeder.join(timeout=10)


@pytest.mark.parametrize("arguments", [
    {"blocksize": 0}, {"blocksize": -5}, {"blocksize": "lots"}, {"blocksize": True},
    {"blocksize": 1.5}, {"blocksize": ""}, {"blocksize": " "}, {"blocksize": "1e6"},
    {"blocksize": "MiB"}, {"blocksize": "-1MiB"}, {"blocksize": "0 B"},
    {"threads": 0}, {"threads": "2"}, {"precision": "float"},
])
def test_arguments_are_checked_when_the_frame_is_built(write_recording, arguments):
    with pytest.raises(ValueError, match=next(iter(arguments))):
        tavrinreader.read_dask([write_recording("RUN")], **arguments)


def test_a_sample_file_that_is_not_regular_is_not_read_in_blocks(write_recording, tmp_path):
    base = write_recording("FIFO")
    os.remove(str(base) + ".SMX")
    os.mkfifo(str(base) + ".SMX")
    with pytest.raises(ValueError, match="FIFO.SMX is not a regular file"):
        tavrinreader.study.planned_blocks(str(base), 100)


@pytest.mark.distributed
def test_a_partition_reads_on_no_more_threads_than_its_worker_has(write_recording):
    distributed = pytest.importorskip(
        "distributed", reason="distributed is not installed (Debian: python3-distributed)")
    base = write_recording("RUN", smx=samples("x, A", ROWS))
    with distributed.Client(n_workers=1, threads_per_worker=1, processes=True,
                            dashboard_address=None) as client:
        assert client.submit(tavrinreader.study.partition_threads, None).result() == 1
        assert client.submit(tavrinreader.study.partition_threads, 2).result() == 2
        assert len(tavrinreader.read_dask([base], blocksize=100).compute()) == 40
    cores = len(os.sched_getaffinity(0))
    assert tavrinreader.study.partition_threads(None) == cores
    # A worker of more threads than the process has cores reads on the cores.
    with distributed.Client(n_workers=1, threads_per_worker=cores + 2, processes=False,
                            dashboard_address=None) as client:
        assert client.submit(tavrinreader.study.partition_threads, None).result() == cores


def test_a_sample_file_that_is_a_fifo_is_refused_when_the_frame_is_built(tmp_path):
    # A writer waits on the FIFO: reading its header now would leave nothing
    # for the computation, which would wait for ever.
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, sys, threading, tavrinreader
        base = os.path.join(sys.argv[1], "FIFO")
        with open(base + ".HDX", "w") as hdx:
            hdx.write(sys.argv[2])
        os.mkfifo(base + ".SMX")
        def feed():
            with open(base + ".SMX", "w") as fifo:
                fifo.write(sys.argv[3])
        threading.Thread(target=feed, daemon=True).start()
        try:
            tavrinreader.read_dask([base])
        except ValueError as error:
            print(error)
    """), str(tmp_path), SETTINGS, samples("x, A", ROWS)], capture_output=True, text=True,
        timeout=60)
    assert "FIFO.SMX is not a regular file" in result.stdout, result.stderr


@pytest.mark.parametrize("blocksize", [None, 64])
def test_a_study_of_some_columns_is_those_columns_of_each_recording(write_recording, blocksize):
    base = write_recording("RUN", smx=samples("x, A", ROWS))
    frame = tavrinreader.read_dask([base], blocksize=blocksize, columns=["A_z", "time"])
    assert list(frame.columns) == ["recording", "time", "A_z"]
    computed = frame.compute(scheduler="sync")
    numpy.testing.assert_array_equal(computed[["time", "A_z"]].to_numpy(),
                                     tavrinreader.read(base).table[:, [0, 3]])
    with pytest.raises(ValueError, match="no column 'B_x'"):
        tavrinreader.read_dask([base], columns=["B_x"])
