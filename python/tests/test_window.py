"""A window of a recording, read(time=) and read(samples=): the rows of a
range found by searching the sample file, equal to the whole table's rows
in that range bit for bit."""
import os
import threading
import warnings

import numpy
import pytest

import tavrinreader
from conftest import samples
from test_arrow import stream_batches

HDX = '"[Units]"\nx\n0.01,s\n"[Origin]"\n1 2 0.5\n'
# Rows of about 40 bytes: 30,000 of them span many of the search's probes.
ROWS = ["%d,%d.25,-%d,%d,%d.5,%d,-%d.75" % ((k,) * 7) for k in range(30000)]


def write(tmp_path, name, rows, hdx=HDX, end="\n"):
    base = tmp_path / name
    (tmp_path / (name + ".HDX")).write_text(hdx)
    (tmp_path / (name + ".SMX")).write_bytes(samples("x,AB", end.join(rows) + end).encode())
    return base


def expected(base, kind, bounds, precision):
    whole = tavrinreader.read(base, precision=precision)
    low = -numpy.inf if bounds[0] is None else bounds[0]
    high = numpy.inf if bounds[1] is None else bounds[1]
    if kind == "time":
        keys = whole.table[:, 0]
    else:
        keys = numpy.array([float(numpy.float32(row.split(",")[0])) if precision == "single"
                            else float(row.split(",")[0])
                            for row in open(str(base) + ".SMX").read().splitlines()[9:]])
    return whole.table[(keys >= low) & (keys <= high)]


WINDOWS = [
    ("time", (100.0, 101.0)),      # a second
    ("time", (-5.0, -1.0)),        # before the first row
    ("time", (400.0, 500.0)),      # after the last
    ("time", (100.005, 100.006)),  # between two rows: empty
    ("time", (123.45, 123.45)),    # one row
    ("time", (None, None)),        # the whole file
    ("time", (None, 0.05)),        # open below, lines 10 on
    ("time", (299.9, None)),       # open above, to the last line
    ("samples", (17000, 17010)),
    ("samples", (29999, 40000)),
]


@pytest.mark.parametrize("precision", ["double", "single"])
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("kind, bounds", WINDOWS)
def test_a_window_is_the_whole_tables_rows_in_the_range(tmp_path, precision, threads, kind, bounds):
    for end in ("\n", "\r\n"):
        base = write(tmp_path, "RUN", ROWS, end=end)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            window = tavrinreader.read(base, precision=precision, threads=threads, **{kind: bounds})
        numpy.testing.assert_array_equal(window.table, expected(base, kind, bounds, precision))
        assert window.table.flags.f_contiguous
        assert window.settings() == tavrinreader.read_header(base).settings()


def test_duplicates_long_lines_and_a_last_line_without_its_end(tmp_path):
    rows = ROWS[:10000] + [ROWS[10000]] * 5 + [ROWS[10001] + ",x" * 50000] + ROWS[10002:]
    base = write(tmp_path, "ODD", rows, end="\n")
    with open(str(base) + ".SMX", "rb+") as smx:
        smx.truncate(os.path.getsize(str(base) + ".SMX") - 1)
    for bounds in [(10000, 10001), (10001, 10001), (29990, None)]:
        window = tavrinreader.read(base, samples=bounds)
        numpy.testing.assert_array_equal(window.table, expected(base, "samples", bounds, "double"))
    assert len(tavrinreader.read(base, samples=(10000, 10000))) == 5


def test_rows_out_of_order_are_read_whole_with_a_warning(tmp_path):
    rows = list(ROWS)
    rows[20000], rows[20001] = rows[20001], rows[20000]
    base = write(tmp_path, "SWAPPED", rows)
    with pytest.warns(UserWarning, match=r"SWAPPED.SMX: the sample numbers decrease at line 2001\d"):
        window = tavrinreader.read(base, samples=(19990, 20010))
    numpy.testing.assert_array_equal(window.table, expected(base, "samples", (19990, 20010), "double"))


@pytest.mark.parametrize("interval", ["0", "-0.01"])
def test_an_interval_that_does_not_order_the_times_reads_the_whole_file(tmp_path, interval):
    base = write(tmp_path, "FLAT", ROWS[:3000], hdx=HDX.replace("0.01", interval))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        window = tavrinreader.read(base, time=(0.0, 0.0))
    numpy.testing.assert_array_equal(window.table, expected(base, "time", (0.0, 0.0), "double"))


def test_an_error_inside_the_window_is_reads_and_one_outside_is_not_seen(tmp_path):
    rows = list(ROWS)
    rows[15000] = "15000,1,x,3,4,5,6"
    base = write(tmp_path, "BAD", rows)
    with pytest.raises(tavrinreader.ParseError) as whole:
        tavrinreader.read(base)
    with pytest.raises(tavrinreader.ParseError) as inside:
        tavrinreader.read(base, samples=(14990, 15010))
    assert str(inside.value) == str(whole.value) == "%s.SMX: SMX parse error at line 15010, field 3" % base
    assert len(tavrinreader.read(base, samples=(100, 200))) == 101


def test_a_fifo_is_read_whole_and_its_rows_taken_by_time(tmp_path):
    base = write(tmp_path, "FIFO", ROWS[:2000])
    text = open(str(base) + ".SMX", "rb").read()
    os.remove(str(base) + ".SMX")
    os.mkfifo(str(base) + ".SMX")
    feeder = threading.Thread(target=lambda: open(str(base) + ".SMX", "wb").write(text))
    feeder.start()
    window = tavrinreader.read(base, time=(1.0, 2.0), columns=["time", "B_z"])
    feeder.join()
    assert window.table[:, 0].tolist() == [k * 0.01 for k in range(100, 201)]
    assert window.columns == ["time", "B_z"]


@pytest.mark.parametrize("arguments, error", [
    ({"time": (0, 1), "samples": (0, 1)}, ValueError),
    ({"time": 5}, TypeError),
    ({"time": (0, float("nan"))}, ValueError),
    ({"samples": ("a", 1)}, ValueError),
])
def test_a_window_asked_for_wrongly_is_refused(tmp_path, arguments, error):
    base = write(tmp_path, "RUN", ROWS[:10])
    with pytest.raises(error):
        tavrinreader.read(base, **arguments)


def scanned_table(scan):
    return numpy.concatenate([block.table for block in scan])


@pytest.mark.parametrize("swapped", [False, True])
@pytest.mark.parametrize("blocksize", [None, 20000])
def test_a_scans_blocks_are_the_windows_rows(tmp_path, swapped, blocksize):
    rows = list(ROWS)
    if swapped:
        rows[20000], rows[20001] = rows[20001], rows[20000]
    base = write(tmp_path, "RUN", rows)
    other = write(tmp_path, "OTHER", ROWS[:500])
    bounds = (199.9, 200.2)
    expected_rows = numpy.concatenate([expected(base, "time", bounds, "double"),
                                       expected(other, "time", bounds, "double")])
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        scanned = tavrinreader.scan([base, other], blocksize=blocksize, time=bounds)
    assert [str(w.message).split(":")[0] for w in warned] == (["%s.SMX" % base] if swapped else [])
    numpy.testing.assert_array_equal(scanned_table(scanned), expected_rows)
    names, settings, batches = stream_batches(scanned.__arrow_c_stream__())
    numpy.testing.assert_array_equal(numpy.concatenate([batch["time"] for batch in batches]),
                                     expected_rows[:, 0])
    numpy.testing.assert_array_equal(numpy.concatenate([batch["B_z"] for batch in batches]),
                                     expected_rows[:, 6])
    if not swapped:
        # Planned inside the window's bytes: a block or two, not the file's.
        assert len(list(scanned)) <= 4


@pytest.mark.dask
def test_read_dask_reads_the_windows_rows(tmp_path):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    base = write(tmp_path, "RUN", ROWS)
    frame = tavrinreader.read_dask([base], blocksize=5000, samples=(1000, 1500), columns=["B_z"])
    computed = frame.compute(scheduler="sync")
    numpy.testing.assert_array_equal(computed["B_z"].to_numpy(),
                                     expected(base, "samples", (1000, 1500), "double")[:, 6])
    assert frame.npartitions < 10


@pytest.fixture
def blocks_read(monkeypatch):
    """The blocks a dataset reads, counted."""
    import sys

    module = sys.modules["tavrinreader.dataset"]
    counted = []
    reader = module.read_recording

    def counting(*arguments, **keywords):
        counted.append(arguments[4])
        return reader(*arguments, **keywords)

    monkeypatch.setattr(module, "read_recording", counting)
    return counted


@pytest.mark.arrow
def test_a_dataset_reads_only_the_blocks_of_a_bound_duckdb_and_polars_push(tmp_path, blocks_read):
    for module in ("pyarrow", "duckdb", "polars"):
        pytest.importorskip(module, reason="%s is not installed: pip install '.[all]'" % module)
    import duckdb
    import polars

    base = write(tmp_path, "RUN", ROWS)
    whole = tavrinreader.read(base)
    data = tavrinreader.dataset([base], blocksize="64KiB")
    every = len(tavrinreader.scan([base], blocksize="64KiB")._plan.partitions)
    rows = whole.table[(whole.table[:, 0] >= 100) & (whole.table[:, 0] <= 101)]
    # DuckDB pushes integer ranges on sample.
    got = duckdb.sql("SELECT sample, B_z FROM data WHERE sample BETWEEN 10000 AND 10100 "
                     "ORDER BY sample").fetchnumpy()
    assert got["sample"].tolist() == list(range(10000, 10101))
    numpy.testing.assert_array_equal(got["B_z"], rows[:, 6])
    assert 0 < len(blocks_read) <= 2
    # polars pushes the time range itself.
    blocks_read.clear()
    frame = (polars.scan_pyarrow_dataset(data).filter(polars.col("time").is_between(100.0, 101.0))
             .select("time", "B_z").collect())
    numpy.testing.assert_array_equal(frame.to_numpy(), rows[:, [0, 6]])
    assert 0 < len(blocks_read) <= 2
    # A bound DuckDB does not push (a float lower bound) and a filter no
    # one reads: every block, the same rows.
    for query in ("SELECT time, B_z FROM data WHERE time >= 100 AND time <= 101 ORDER BY time",
                  "SELECT time, B_z FROM data WHERE time + 0 BETWEEN 100 AND 101 ORDER BY time"):
        blocks_read.clear()
        got = duckdb.sql(query).fetchnumpy()
        numpy.testing.assert_array_equal(numpy.column_stack([got["time"], got["B_z"]]),
                                         rows[:, [0, 6]])
        assert len(blocks_read) == every, query


@pytest.mark.arrow
def test_a_dataset_trusts_only_a_bound_it_rebuilds_exactly(tmp_path, blocks_read):
    pyarrow = pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    import pyarrow.dataset

    base = write(tmp_path, "RUN", ROWS)
    data = tavrinreader.dataset([base], blocksize="64KiB")
    every = len(tavrinreader.scan([base], blocksize="64KiB")._plan.partitions)
    field = pyarrow.dataset.field
    cases = [
        ((field("sample") >= 500) & (field("sample") <= 510), 11, True),
        # Printed as "(sample >= 500)", but of an int32: not rebuilt, not trusted.
        (field("sample") >= pyarrow.scalar(29990, pyarrow.int32()), 10, False),
        ((field("sample") <= 10) | (field("sample") >= 29990), 21, False),
        (field("B_z").is_null(), 0, False),
    ]
    for expression, rows, pruned in cases:
        blocks_read.clear()
        assert data.to_table(columns=["sample"], filter=expression).num_rows == rows, expression
        assert (len(blocks_read) < every) == pruned, expression


@pytest.mark.arrow
def test_a_dataset_refuses_a_sample_number_that_is_not_whole(tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    rows = list(ROWS[:100])
    rows[50] = "50.5,1,2,3,4,5,6"
    base = write(tmp_path, "HALF", rows)
    data = tavrinreader.dataset([base])
    with pytest.raises(tavrinreader.ParseError, match=r"HALF.SMX: SMX parse error at line 60, field 1"):
        data.to_table(columns=["sample"])
    assert data.to_table(columns=["time"]).num_rows == 100


@pytest.mark.arrow
def test_a_parquet_study_has_row_groups_a_window_query_prunes(tmp_path):
    pyarrow = pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    import pyarrow.parquet

    rows = ["%d,1,2,3,4,5,6" % k for k in range(300000)]
    base = write(tmp_path, "LONG", rows)
    tavrinreader.write_parquet([base], tmp_path / "study", blocksize=None)
    metadata = pyarrow.parquet.ParquetFile(tmp_path / "study" / "part.0.parquet").metadata
    assert [metadata.row_group(k).num_rows for k in range(metadata.num_row_groups)] == [
        131072, 131072, 300000 - 2 * 131072]
    time = metadata.schema.names.index("time")
    bounds = [(metadata.row_group(k).column(time).statistics.min,
               metadata.row_group(k).column(time).statistics.max)
              for k in range(metadata.num_row_groups)]
    assert bounds[1] == (131072 * 0.01, (2 * 131072 - 1) * 0.01)
    assert metadata.row_group(0).sorting_columns == (pyarrow.parquet.SortingColumn(time),)
    duckdb = pytest.importorskip("duckdb", reason="DuckDB is not installed")
    plan = duckdb.connect().sql(
        "EXPLAIN ANALYZE SELECT count(*) FROM '%s' WHERE time BETWEEN 1400 AND 1401"
        % (tmp_path / "study" / "*.parquet")).fetchall()[0][1]
    assert "Row Groups Scanned: 1 / 3" in plan, plan
