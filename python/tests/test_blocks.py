"""A study whose recordings are read in blocks of their sample files: the
blocks of a recording together are read()'s table, and each block reads its
own lines only."""
import os
import threading

import numpy
import pytest

import tavrinreader
from conftest import samples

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
    assert last.attrs == {"interval": 0.5, "origin": (1.0, 2.0, 0.5), "buttons": "A",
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


@pytest.mark.parametrize("change", ["append", "truncate"])
def test_a_sample_file_whose_size_changed_since_the_frame_was_built_is_named(write_recording, change):
    base = write_recording("RUN", smx=samples("x, A", ROWS + "\n"))
    frame = tavrinreader.read_dask([base], blocksize=100)
    with open(str(base) + ".SMX", "r+") as smx:
        if change == "append":
            smx.seek(0, os.SEEK_END)
            smx.write("99,1,2,3\n")
        else:
            smx.truncate(300)
    with pytest.raises(RuntimeError, match="RUN.SMX: the sample file changed"):
        frame.compute(scheduler="sync")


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
    {"blocksize": 1.5}, {"threads": 0}, {"threads": "2"}, {"precision": "float"},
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
