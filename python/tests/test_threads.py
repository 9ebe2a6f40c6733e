"""A regular sample file read in ranges, side by side: the same table and the
same errors whatever the number of threads."""
import os

import numpy
import pytest

import tavrinreader
from conftest import SETTINGS, measures_memory, run_in_200_mb, samples


def rows(count):
    return "".join("%d,%d.5,-%d,%d.25\n" % (k, k, 3 * k, k % 7) for k in range(count))


@pytest.fixture(scope="module")
def long_rows():
    return rows(300000)  # 7 MB: several ranges of a megabyte and more


@pytest.mark.parametrize("precision", ["double", "single"])
def test_every_number_of_threads_gives_the_same_table(write_recording, long_rows, precision):
    base = write_recording("LONG", smx=samples("x, A", long_rows[:-1]))
    one = tavrinreader.read(base, precision=precision, threads=1).table
    assert one.shape == (300000, 4)
    for threads in (2, 3, 8, None):
        numpy.testing.assert_array_equal(
            tavrinreader.read(base, precision=precision, threads=threads).table, one)


def test_the_first_bad_line_in_the_file_is_the_error(write_recording, long_rows):
    lines = long_rows.splitlines(keepends=True)
    lines[250000] = "1,2,3\n"
    lines[120000] = "1,2,x,4\n"
    base = write_recording("BAD", smx=samples("x, A", "".join(lines)))
    for threads in (1, 2, 4):
        with pytest.raises(tavrinreader.ParseError) as raised:
            tavrinreader.read(base, threads=threads)
        assert (raised.value.line, raised.value.field) == (120010, 3)


@pytest.mark.parametrize("threads", [0, -1, 1.5, True, "2"])
def test_threads_must_be_a_count(write_recording, threads):
    with pytest.raises(ValueError, match="threads"):
        tavrinreader.read(write_recording("DATA"), threads=threads)


@measures_memory
def test_the_file_is_not_held_in_memory(tmp_path):
    # 300 MB of rows with 150 ignored fields each, a table of 3 MB, read on
    # two threads by a child under a 200 MB address space limit.
    base = tmp_path / "WIDE"
    (tmp_path / "WIDE.HDX").write_text(SETTINGS)
    row = "1,2,3,4" + ",123456" * 150 + "\n"
    with open(tmp_path / "WIDE.SMX", "w") as smx:
        smx.write(samples("x, A", ""))
        for _ in range(100):
            smx.write(row * 3000)
    result = run_in_200_mb("print(tavrinreader.read(%r, threads=2).table.shape)" % str(base))
    assert result.stdout == "(300000, 4)\n", result.stderr


@pytest.fixture(scope="module")
def seventy_megabytes(tmp_path_factory):
    """A recording long enough for progress to be called several times while
    it is parsed: its numbers have exponents, which are read the slow way
    (about 0.2 s on two cores, where the plain decimals took 0.08 s, barely
    more than the 50 ms between two calls)."""
    base = tmp_path_factory.mktemp("threads") / "LONG"
    base.with_name("LONG.HDX").write_text(SETTINGS)
    base.with_name("LONG.SMX").write_text(samples("x, A", "".join(
        "%de0,%d.5e0,-%de0,%d.25e0\n" % (k, k, 3 * k, k % 7) for k in range(2000000))))
    return base


def threads_while_reading(base, threads):
    """The most threads this process started while reading. Threads are told
    apart by their ids, since threads of earlier tests (Dask's, a stream's)
    may end meanwhile."""
    before = set(os.listdir("/proc/self/task"))
    seen = [0]

    def count(done, total):
        seen.append(len(set(os.listdir("/proc/self/task")) - before))

    tavrinreader.read(base, count, threads=threads)
    return max(seen)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to run on")
@pytest.mark.parametrize("threads, cpus, parsing", [(2, 2, 2), (1, 2, 1), (None, 2, 2), (None, 1, 1)])
def test_a_regular_file_is_parsed_by_a_thread_for_each_cpu_it_may_run_on(
        seventy_megabytes, threads, cpus, parsing):
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(allowed)[:cpus])
    try:
        assert threads_while_reading(seventy_megabytes, threads) == parsing
    finally:
        os.sched_setaffinity(0, allowed)
