"""The array, its summary and its lifetime."""
import csv
import gc
import locale
import os
import subprocess
import threading

import numpy
import pytest

import tavrinreader
from conftest import PROJECT, measures_memory, samples


def test_bundled_example_in_single_precision_gives_the_programs_table_value_by_value():
    recording = tavrinreader.read(PROJECT / "examples" / "walk", precision="single")
    with open(PROJECT / "examples" / "walk.csv", newline="") as table:
        rows = list(csv.reader(table, skipinitialspace=True))
    assert recording.table.shape == (len(rows), len(rows[0]))
    assert [["%g" % value for value in row] for row in recording.table] == rows


def test_summary_and_columns(write_recording):
    recording = tavrinreader.read(str(write_recording("DATA")))
    assert recording.interval == 0.5
    assert recording.origin == (1.0, 2.0, 0.5)
    assert recording.buttons == "AB"
    assert recording.columns == ["time", "A_x", "A_y", "A_z", "B_x", "B_y", "B_z"]
    assert len(recording) == 1
    assert recording.table.tolist() == [[1.5, -2, -2, 0.5, 1, 1, 3.5]]


def test_table_is_float64_column_after_column_writable_and_its_own(write_recording):
    rows = "3,10000,20000,30000,40000,50000,60000\n4,0,0,0,10000,10000,10000\n"
    table = tavrinreader.read(write_recording("DATA", smx=samples("x,AB", rows))).table
    assert table.dtype == numpy.float64
    assert table.flags.f_contiguous and not table.flags.c_contiguous
    # The reader's block, handed over: no copy, so the array does not own a
    # buffer of its own making, but nothing else holds the block either.
    assert not table.flags.owndata and table.base is not None
    table[0, 0] = 1
    assert table[0, 0] == 1


@measures_memory
def test_memory_is_freed_with_the_array(write_recording):
    # 20 tables of 100,000 rows × 7 columns, 5.6 MB each.
    rows = "".join("%d,1,2,3,4,5,6\n" % k for k in range(100000))
    base = write_recording("BIG", smx=samples("x,AB", rows))

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    tavrinreader.read(base)
    before = resident()
    for _ in range(20):
        tavrinreader.read(base)
    gc.collect()
    assert resident() - before < 30e6


@pytest.mark.parametrize(
    "line5, rows, shape",
    [
        ("x,CAB", "", (0, 10)),
        (" ,\"Q\"", "", (0, 4)),
        ("x, A", "1,0,0,0\n2,0,0,0", (2, 4)),
    ],
)
def test_shape_follows_buttons_and_rows(write_recording, line5, rows, shape):
    recording = tavrinreader.read(write_recording("DATA", smx=samples(line5, rows)))
    assert recording.table.shape == shape
    assert len(recording) == shape[0]


def test_the_array_keeps_apart_what_the_text_prints_alike(write_recording):
    # Samples 1,000,000 to 1,000,003 at 0.001 s all print as "1000".
    rows = "".join("%d,0,0,0\n" % sample for sample in range(1000000, 1000004))
    hdx = '"[Units]"\nms\n0.001\n"[Origin]"\n0 0 0\n'
    times = tavrinreader.read(write_recording("DATA", hdx, samples("x, A", rows))).table[:, 0]
    assert ["%g" % time for time in times] == ["1000"] * 4
    assert list(times) == [sample * 0.001 for sample in range(1000000, 1000004)]


def test_view_outlives_the_recording(write_recording):
    table = tavrinreader.read(write_recording("DATA")).table
    gc.collect()
    view = table[:, 1:]
    del table
    gc.collect()
    assert view.tolist() == [[-2, -2, 0.5, 1, 1, 3.5]]


def test_two_threads_read_at_once(write_recording):
    bases = [
        write_recording("ONE", smx=samples("x, A", "".join("%d,%d,0,0\n" % (k, k) for k in range(20000)))),
        write_recording("TWO", smx=samples("x,AB", "".join("%d,0,%d,0,1,2,3\n" % (k, k) for k in range(20000)))),
    ]
    alone = [tavrinreader.read(base).table for base in bases]
    together = [None, None]

    def read(index):
        together[index] = tavrinreader.read(bases[index]).table

    threads = [threading.Thread(target=read, args=(index,)) for index in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for mine, theirs in zip(together, alone):
        numpy.testing.assert_array_equal(mine, theirs)


@pytest.mark.locale
def test_reads_in_the_c_locale_whatever_the_process_locale(write_recording, tmp_path, monkeypatch):
    # A decimal-comma locale set for the whole process, as an analysis script
    # may; each field here is one that only the C library's conversion reads.
    locales = tmp_path / "locales"
    locales.mkdir()
    built = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                           capture_output=True)
    if built.returncode != 0:
        pytest.skip("localedef cannot build de_DE.UTF-8 here")
    monkeypatch.setenv("LOCPATH", str(locales))
    base = write_recording("FALLBACK", smx=samples("x, A", " 3,+12345.5,0x1.8p1,\t2.5e4\n"))
    previous = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        table = tavrinreader.read(base).table
    finally:
        locale.setlocale(locale.LC_ALL, previous)
    assert table.tolist() == [[1.5, 3 / 10000 - 3 - 1, 25000 / 10000 - 3 - 2, 12345.5 / 10000 - 0.5]]
