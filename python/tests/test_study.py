"""Headers without rows, and a study as a Dask DataFrame of one partition
per recording."""
import contextlib
import os
import pathlib
import subprocess
import sys
import tracemalloc

import numpy
import pytest

import tavrinreader
from conftest import SETTINGS, StrIsNotThePath, samples

ROW = "3,10000,20000,30000,40000,50000,60000\n"


def test_read_header_reads_no_row(write_recording):
    # Rows that read() refuses: the header does not reach them.
    base = write_recording("DATA", smx=samples("x,AB", "not a row\n"))
    header = tavrinreader.read_header(base)
    assert (header.interval, header.origin, header.buttons) == (0.5, (1.0, 2.0, 0.5), "AB")
    assert header.source == str(base)
    assert header.columns == ["time", "A_x", "A_y", "A_z", "B_x", "B_y", "B_z"]


def test_read_header_fails_as_read_does_on_what_it_reads(write_recording, tmp_path):
    base = write_recording("SHORT", smx="1\n2\n3\n4\nx,AB\n6\n7\n8\n")
    with pytest.raises(tavrinreader.ParseError) as raised:
        tavrinreader.read_header(base)
    assert str(raised.value) == "%s.SMX: SMX parse error at the end of the file" % base
    with pytest.raises(FileNotFoundError):
        tavrinreader.read_header(tmp_path / "missing")


@pytest.mark.parametrize("one_name", ["study/r0", b"study/r0", pathlib.Path("study/r0")])
def test_read_dask_wants_an_iterable_of_names_not_one(one_name):
    with pytest.raises(TypeError, match="iterable of base names"):
        tavrinreader.read_dask(one_name)


@pytest.fixture
def study(tmp_path):
    """Three recordings of buttons AB in two days' folders, not in sorted
    order, with 3, 2 and 0 rows that tell them apart."""
    rows = {
        "day2/run1": "7,10,20,30,40,50,60\n8,10,20,30,40,50,60\n9,10,20,30,40,50,60\n",
        "day1/run1": "1,1,2,3,4,5,6\n2,1,2,3,4,5,6\n",
        "day1/run2": "",
    }
    bases = []
    for name, data in rows.items():
        base = tmp_path / name
        base.parent.mkdir(exist_ok=True)
        pathlib.Path(str(base) + ".HDX").write_text(SETTINGS)
        pathlib.Path(str(base) + ".SMX").write_text(samples("x,AB", data))
        bases.append(base)
    return bases


@pytest.mark.dask
def test_read_dask_has_a_partition_per_recording_equal_to_read(study):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    frame = tavrinreader.read_dask(study)
    names = [str(base) for base in study]
    assert frame.npartitions == 3
    assert not frame.known_divisions
    assert list(frame.columns) == ["recording", "time", "A_x", "A_y", "A_z", "B_x", "B_y", "B_z"]
    assert list(frame.dtypes["recording"].categories) == names
    for name, partition in zip(names, frame.partitions):
        expected = tavrinreader.read(name).table
        computed = partition.compute(scheduler="sync")
        assert list(computed.index) == list(range(len(expected)))
        assert (computed["recording"] == name).all()
        numpy.testing.assert_array_equal(computed.iloc[:, 1:].to_numpy(), expected)
    whole = frame.compute(scheduler="threads")
    assert whole.groupby("recording", observed=False).size().to_dict() == dict(zip(names, [3, 2, 0]))


@pytest.mark.dask
@pytest.mark.parametrize("precision", ["double", "single"])
def test_read_dask_reads_in_the_precision_asked_for(write_recording, precision):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    base = write_recording("LONG", smx=samples("x, A", "16777217,0,0,1234567.8\n"))
    computed = tavrinreader.read_dask([base], precision=precision).compute(scheduler="sync")
    numpy.testing.assert_array_equal(
        computed.iloc[:, 1:].to_numpy(), tavrinreader.read(base, precision=precision).table)


@pytest.mark.dask
def test_read_dask_reads_rows_only_when_computed(study):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    frame = tavrinreader.read_dask(study)
    os.remove(str(study[1]) + ".SMX")
    assert len(frame.partitions[0].compute(scheduler="sync")) == 3
    with pytest.raises(FileNotFoundError) as raised:
        frame.compute(scheduler="sync")
    assert raised.value.filename == str(study[1]) + ".SMX"


@pytest.mark.dask
@pytest.mark.parametrize("position", [1, 2, 3])
def test_read_dask_refuses_recordings_with_other_buttons(study, write_recording, position):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    other = write_recording("OTHER", smx=samples("x,AC", ""))
    bases = study + [write_recording("ALSO", smx=samples("x, A", ""))]
    bases.insert(position, other)
    with pytest.raises(ValueError) as raised:
        tavrinreader.read_dask(bases)
    assert str(raised.value) == (
        "%s has the buttons 'AC', but %s has 'AB': a study's recordings must all have the "
        "same buttons" % (other, study[0]))


@pytest.mark.dask
def test_read_dask_needs_a_recording():
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    with pytest.raises(ValueError, match="at least one recording"):
        tavrinreader.read_dask([])


@pytest.mark.dask
def test_a_recording_named_twice_is_one_category_and_two_partitions(study):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    frame = tavrinreader.read_dask([study[0], study[0]])
    assert list(frame.dtypes["recording"].categories) == [str(study[0])]
    assert len(frame.compute(scheduler="sync")) == 6


@pytest.mark.dask
def test_the_frames_columns_are_float64_before_and_after_computing(study):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    frame = tavrinreader.read_dask(study)
    computed = frame.compute(scheduler="sync")
    for dtypes in (frame.dtypes, computed.dtypes):
        assert (dtypes.iloc[1:] == numpy.float64).all()


@pytest.mark.dask
def test_every_recording_of_a_large_study_is_named_in_its_partition(tmp_path):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    bases = []
    for number in range(130):  # past what a signed byte counts
        base = tmp_path / ("run%03d" % number)
        pathlib.Path(str(base) + ".HDX").write_text(SETTINGS)
        pathlib.Path(str(base) + ".SMX").write_text(samples("x,AB", ROW))
        bases.append(base)
    frame = tavrinreader.read_dask(bases)
    for number in (127, 128, 129):
        assert frame.partitions[number].compute(scheduler="sync")["recording"].tolist() == [str(bases[number])]
    # The README's per-recording reduction: one value for each recording.
    means = frame.groupby("recording", observed=True)["B_z"].mean().compute(scheduler="sync")
    assert sorted(means.index) == [str(base) for base in bases]


@pytest.mark.dask
def test_a_partition_is_a_frame_over_the_read_table_not_a_copy(write_recording):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    base = write_recording("LONG", smx=samples("x,AB", ROW * 500000))
    frame = tavrinreader.read_dask([base])
    # The reader's table is not NumPy's memory, so tracemalloc sees only
    # what is made from it: a copy of its 28 MB would show.
    tracemalloc.start()
    try:
        partition = frame.compute(scheduler="sync")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(partition) == 500000
    assert peak < 8e6, "%.1f MB traced" % (peak / 1e6)


@pytest.mark.dask
def test_a_path_object_is_read_by_its_path_not_its_str(write_recording):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    base = str(write_recording("DATA"))
    frame = tavrinreader.read_dask([StrIsNotThePath(base)])
    assert frame.compute(scheduler="sync")["recording"].tolist() == [base]


@pytest.mark.dask
def test_read_dask_opens_every_recording_when_built(study, tmp_path):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    with pytest.raises(FileNotFoundError) as raised:
        tavrinreader.read_dask(study + [tmp_path / "missing"])
    assert raised.value.filename == str(tmp_path / "missing.HDX")


@pytest.mark.dask
def test_a_broken_recording_is_named_when_computed(study, write_recording):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    broken = write_recording("BROKEN", smx=samples("x,AB", ROW + "1,2,3\n"))
    frame = tavrinreader.read_dask(study + [broken])
    with pytest.raises(tavrinreader.ParseError) as raised:
        frame.compute(scheduler="threads")
    assert str(raised.value) == "%s.SMX: SMX parse error at line 11, field 4" % broken


@pytest.mark.distributed
def test_a_local_cluster_of_two_processes_reads_the_study(study, write_recording):
    distributed = pytest.importorskip(
        "distributed", reason="distributed is not installed (Debian: python3-distributed)")
    broken = write_recording("BROKEN", smx=samples("x,AB", ROW + "1,2,3\n"))
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with cluster, distributed.Client(cluster) as client:
        frame = tavrinreader.read_dask(study)
        means = frame.groupby("recording", observed=True)["B_z"].mean().compute()
        # B_z is a / 10000 - 0.5 for B's fields (a, b, c); the empty recording has none.
        # A recording without rows is left out by today's Dask, NaN in Dask 2022.12.
        assert means.dropna().to_dict() == {str(study[0]): 40 / 10000 - 0.5, str(study[1]): 4 / 10000 - 0.5}
        with pytest.raises(tavrinreader.ParseError) as raised:
            client.compute(tavrinreader.read_dask([broken])).result()
        assert (raised.value.filename, raised.value.line, raised.value.field) == (str(broken) + ".SMX", 11, 4)


@pytest.mark.arrow
@pytest.mark.parametrize("scheduler", ["sync", "processes"])
def test_a_study_kept_as_parquet_reads_back_as_each_recording(study, tmp_path, scheduler):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    polars = pytest.importorskip("polars", reason="polars is not installed: pip install polars")
    import dask
    import dask.dataframe
    import pandas

    directory = tmp_path / "study.parquet"
    with dask.config.set(scheduler=scheduler):
        tavrinreader.read_dask(study).to_parquet(directory)
    names = [str(base) for base in study]
    columns = ["time", "A_x", "A_y", "A_z", "B_x", "B_y", "B_z"]
    back = {
        "pandas": pandas.read_parquet(directory),
        "dask": dask.dataframe.read_parquet(directory).compute(scheduler="sync"),
        "polars": polars.read_parquet(directory / "*.parquet").to_pandas(),
    }
    for reader, frame in back.items():
        assert list(frame.columns[:8]) == ["recording"] + columns, reader
        for name in names:
            rows = frame[frame["recording"].astype(str) == name]
            numpy.testing.assert_array_equal(rows[columns].to_numpy(), tavrinreader.read(name).table,
                                             err_msg=reader)
    # A file per recording, in the order given, with its settings.
    for number, name in enumerate(names):
        attrs = pandas.read_parquet(directory / ("part.%d.parquet" % number)).attrs
        assert attrs == {"interval": 0.5, "unit": "", "origin": [1.0, 2.0, 0.5], "buttons": "AB",
                         "source": name}


def directory_contents(directory):
    """Each file's name and bytes."""
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


@pytest.mark.arrow
def test_write_parquet_writes_the_study_without_dasks_index(study, tmp_path):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    polars = pytest.importorskip("polars", reason="polars is not installed: pip install polars")
    import pandas
    import pyarrow.parquet

    directory = tmp_path / "study.parquet"
    tavrinreader.write_parquet(study, directory, compression="zstd", blocksize=None)
    assert sorted(os.listdir(directory)) == ["part.0.parquet", "part.1.parquet", "part.2.parquet"]
    columns = ["recording", "time", "A_x", "A_y", "A_z", "B_x", "B_y", "B_z"]
    assert polars.read_parquet(directory / "*.parquet").columns == columns
    frame = pandas.read_parquet(directory)
    assert list(frame.columns) == columns
    numpy.testing.assert_array_equal(frame[columns[1:]].to_numpy()[:3], tavrinreader.read(study[0]).table)
    assert list(tavrinreader.study_settings(directory).index) == [str(base) for base in study]
    assert [name for name in os.listdir(tmp_path) if name.startswith(".")] == []
    # The base names as a dictionary; the doubles as plain values, which
    # encode four times as fast as a dictionary of them.
    chunks = pyarrow.parquet.ParquetFile(directory / "part.0.parquet").metadata.row_group(0)
    assert [chunks.column(k).has_dictionary_page for k in range(chunks.num_columns)] == \
        [True] + [False] * 7


@pytest.mark.arrow
def test_write_parquet_that_fails_leaves_the_previous_study_whole(study, write_recording, tmp_path):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    rows = "".join("%d,1,2,3,4,5,6\n" % k for k in range(200))
    good = write_recording("GOOD", smx=samples("x,AB", rows))
    broken = write_recording("BROKEN", smx=samples("x,AB", rows + "1,2,x,4,5,6,7\n" + rows))
    directory = tmp_path / "study.parquet"
    tavrinreader.write_parquet(study, directory)
    before = directory_contents(directory)
    # Many parts after the bad one, written on other threads meanwhile.
    broken = write_recording("BROKEN", smx=samples("x,AB", rows + "1,2,x,4,5,6,7\n" + rows * 20))
    # The error is in a later block of the second recording, once parts of
    # the new study are written.
    # Again and again, with every core kept busy by other work.
    with busy_cores():
        for _ in range(10):
            with pytest.raises(tavrinreader.ParseError, match="BROKEN.SMX: SMX parse error at line 210"):
                tavrinreader.write_parquet([good, broken], directory, blocksize=500)
            assert directory_contents(directory) == before
            assert [name for name in os.listdir(tmp_path) if name.startswith(".")] == []
    # Written again, it is the new study alone.
    tavrinreader.write_parquet([good], directory, blocksize=500)
    assert set(tavrinreader.study_settings(directory).index) == {str(good)}


@contextlib.contextmanager
def busy_cores():
    """A process per core spinning while the block runs."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(len(os.sched_getaffinity(0)))]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


@pytest.mark.arrow
def test_every_reader_takes_a_study_of_many_parts_in_order(write_recording, tmp_path):
    for module in ("pandas", "polars", "duckdb", "pyarrow"):
        pytest.importorskip(module, reason="%s is not installed: pip install '.[all]'" % module)
    import duckdb
    import pandas
    import polars
    import pyarrow.dataset

    long = write_recording("LONG", smx=samples("x,AB", "".join(
        "%d,%d,2,3,4,5,6\n" % (k, k) for k in range(3000))))
    short = [write_recording("R%d" % k, smx=samples("x,AB", "%d,1,2,3,4,5,6\n" % k))
             for k in range(11)]
    cases = {"blocks": ([long], 2000), "recordings": (short[::-1] + [long], None)}
    for case, (bases, blocksize) in cases.items():
        directory = tmp_path / case
        tavrinreader.write_parquet(bases, directory, blocksize=blocksize)
        assert len(os.listdir(directory)) >= 12, case
        expected = numpy.concatenate([tavrinreader.read(base).table for base in bases])
        names = [str(base) for base in bases for _ in range(len(tavrinreader.read(base)))]
        back = {
            "pandas": pandas.read_parquet(directory),
            "polars": polars.read_parquet(directory).to_pandas(),
            "duckdb": duckdb.sql("SELECT * FROM read_parquet('%s/*.parquet')" % directory).df(),
            "pyarrow": pyarrow.dataset.dataset(directory).to_table().to_pandas(),
        }
        for reader, frame in back.items():
            assert list(frame["recording"].astype(str)) == names, (case, reader)
            numpy.testing.assert_array_equal(frame.iloc[:, 1:].to_numpy(), expected,
                                             err_msg="%s %s" % (case, reader))
        assert list(tavrinreader.study_settings(directory).index) == list(dict.fromkeys(names))


@pytest.mark.arrow
def test_write_parquet_replaces_no_directory_but_a_study(study, tmp_path, monkeypatch):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    thesis = tmp_path / "work"
    (thesis / "notes").mkdir(parents=True)
    (thesis / "thesis.tex").write_text("chapter one")
    recordings = tmp_path / "recordings"
    recordings.mkdir()
    for extension in (".HDX", ".SMX"):
        (recordings / ("RUN" + extension)).write_text("kept")
    monkeypatch.chdir(thesis / "notes")
    (tmp_path / "here").symlink_to(thesis / "notes")
    for directory, survivor in [(thesis, thesis / "thesis.tex"), (recordings, recordings / "RUN.SMX"),
                                (".", thesis / "thesis.tex"), (thesis / "notes", thesis / "thesis.tex"),
                                (tmp_path / "here", thesis / "notes")]:
        with pytest.raises(FileExistsError, match="not replaced"):
            tavrinreader.write_parquet(study, directory)
        assert survivor.exists()
    assert sorted(os.listdir(thesis)) == ["notes", "thesis.tex"]
    # A study it wrote is replaced.
    tavrinreader.write_parquet(study, tmp_path / "study")
    tavrinreader.write_parquet(study[:1], tmp_path / "study")
    assert list(tavrinreader.study_settings(tmp_path / "study").index) == [str(study[0])]


@pytest.mark.arrow
def test_study_settings_reads_only_the_numbered_parts(study, tmp_path):
    pytest.importorskip("pandas", reason="pandas is not installed")
    import shutil

    tavrinreader.write_parquet(study, tmp_path / "study", blocksize=None)
    shutil.copy(tmp_path / "study" / "part.0.parquet", tmp_path / "study" / "part.all.parquet")
    assert list(tavrinreader.study_settings(tmp_path / "study").index) == [str(base) for base in study]


@pytest.mark.dask
def test_write_parquet_refuses_a_file_in_the_place_of_its_directory(study, tmp_path):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    (tmp_path / "study.parquet").write_text("not a study")
    with pytest.raises(NotADirectoryError):
        tavrinreader.write_parquet(study, tmp_path / "study.parquet")
    assert (tmp_path / "study.parquet").read_text() == "not a study"


def recording_of_bytes(write_recording, name, size):
    """A recording whose sample file is SIZE bytes long."""
    head = samples("x, A", "")
    rows = "1,2,3,4\n" * ((size - len(head)) // 8 - 1)
    rows += "1,2,3," + "4" * (size - len(head) - len(rows) - 7) + "\n"
    base = write_recording(name, smx=head + rows)
    assert os.path.getsize(str(base) + ".SMX") == size
    return base


@pytest.mark.dask
@pytest.mark.parametrize("blocksize, step", [("1kB", 1000), ("1 KiB", 1024), ("0.5MB", 500000),
                                             ("1mib", 1 << 20), (2500, 2500)])
def test_a_blocksize_in_decimal_or_binary_units_is_that_many_bytes(write_recording, blocksize, step):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    base = recording_of_bytes(write_recording, "RUN", 3 << 20)
    study = tavrinreader.read_dask([base], blocksize=blocksize)
    assert study.npartitions == -(-(3 << 20) // step)


def test_a_plan_of_as_many_blocks_as_allowed_is_made_and_one_more_refused(write_recording,
                                                                          monkeypatch):
    import tavrinreader.study

    monkeypatch.setattr(tavrinreader.study, "MOST_BLOCKS", 10)
    base = recording_of_bytes(write_recording, "RUN", 1000)
    assert len(list(tavrinreader.scan([base], blocksize=100))) == 10
    with pytest.raises(ValueError, match="plans 11 partitions for .*RUN.SMX, more than 10"):
        tavrinreader.scan([base], blocksize=91)


@pytest.mark.parametrize("blocksize", [None, 100])
def test_a_file_whose_times_were_set_back_is_read_as_planned(write_recording, blocksize):
    # Its modification time then differs from its status-change time: a
    # plan that took one for the other would call it changed.
    base = write_recording("RUN", smx=samples("x,AB", ROW * 20))
    for extension in (".SMX", ".HDX"):
        os.utime(str(base) + extension, ns=(10**18, 10**18))
    whole = tavrinreader.read(base).table
    scanned = numpy.concatenate([block.table for block in tavrinreader.scan([base], blocksize=blocksize)])
    numpy.testing.assert_array_equal(scanned, whole)


@pytest.mark.arrow
@pytest.mark.parametrize("swap", [True, False])
def test_a_study_replaced_leaves_nothing_of_the_one_before(study, tmp_path, monkeypatch, swap):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    import tavrinreader.study

    tavrinreader.write_parquet(study, tmp_path / "study")
    if swap:
        # The names swapped in one step: the study is never moved aside, so
        # never missing for a reader.
        def moved(*names):
            raise AssertionError("renamed %r" % (names,))

        monkeypatch.setattr(os, "rename", moved)
    else:
        # A file system that cannot swap two names.
        monkeypatch.setattr(tavrinreader.study, "RENAME_EXCHANGE", 1 << 30)
    tavrinreader.write_parquet(study[:1], tmp_path / "study")
    assert sorted(os.listdir(tmp_path)) == ["day1", "day2", "study"]
    assert list(tavrinreader.study_settings(tmp_path / "study").index) == [str(study[0])]
