"""A recording, and a scan of recordings, as Arrow data: the C structs read
as any consumer reads them (through ctypes, on every stack), their lifetime,
and the consumers themselves where they are installed."""
import ctypes
import gc
import json
import os
import struct
import subprocess
import sys
import threading

import numpy
import pytest

import tavrinreader
from conftest import samples

ROWS = "3,10000,20000,30000,40000,50000,60000\n4,0,0,0,10000,10000,10000\n"
HDX = '"[Units]"\nx\n0.5,"ms"\n"[Origin]"\n1 2 0.5\n'


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))),
    ("private_data", ctypes.c_void_p),
]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))),
    ("private_data", ctypes.c_void_p),
]


class ArrowArrayStream(ctypes.Structure):
    pass


ArrowArrayStream._fields_ = [
    ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                                    ctypes.POINTER(ArrowSchema))),
    ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                                  ctypes.POINTER(ArrowArray))),
    ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))),
    ("private_data", ctypes.c_void_p),
]

get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.restype = ctypes.c_void_p
get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def taken(capsule, name, kind):
    """Moves the struct out of ``capsule``, as a consumer takes it: the
    capsule's own is marked released, and the caller releases the copy."""
    inside = kind.from_address(get_pointer(capsule, name))
    moved = kind()
    ctypes.pointer(moved)[0] = inside
    inside.release = type(inside.release)()
    return moved


def metadata_of(schema):
    """The schema's metadata as a dict."""
    if not schema.metadata:
        return {}
    address = schema.metadata
    (count,) = struct.unpack("i", ctypes.string_at(address, 4))
    address += 4
    pairs = {}
    for _ in range(count):
        (length,) = struct.unpack("i", ctypes.string_at(address, 4))
        key = ctypes.string_at(address + 4, length).decode()
        address += 4 + length
        (length,) = struct.unpack("i", ctypes.string_at(address, 4))
        pairs[key] = ctypes.string_at(address + 4, length).decode()
        address += 4 + length
    return pairs


def children(node):
    return [node.children[index].contents for index in range(node.n_children)]


def column_values(array, child, rows):
    """The float64 values of child ``child`` of a struct array."""
    address = children(array)[child].buffers[1]
    return numpy.ctypeslib.as_array((ctypes.c_double * rows).from_address(address)).copy()


@pytest.fixture
def recording(write_recording):
    return tavrinreader.read(write_recording("DATA", hdx=HDX, smx=samples("x,AB", ROWS)))


def test_the_schema_is_a_struct_of_float64_columns_with_the_settings(recording):
    schema = taken(recording.__arrow_c_schema__(), b"arrow_schema", ArrowSchema)
    assert schema.format == b"+s"
    assert [child.format for child in children(schema)] == [b"g"] * 7
    assert [child.name.decode() for child in children(schema)] == recording.columns
    entry = json.loads(metadata_of(schema)["pandas"])
    assert entry["attributes"] == recording.settings()
    schema.release(ctypes.byref(schema))
    assert not schema.release


def test_the_arrays_buffers_are_the_tables_own_columns(recording):
    schema_capsule, array_capsule = recording.__arrow_c_array__()
    array = taken(array_capsule, b"arrow_array", ArrowArray)
    assert (array.length, array.null_count, array.n_children) == (2, 0, 7)
    for column, child in enumerate(children(array)):
        assert (child.length, child.null_count, child.n_buffers) == (2, 0, 2)
        assert child.buffers[0] is None
        assert child.buffers[1] == recording.table[:, column].ctypes.data
    array.release(ctypes.byref(array))


def test_an_export_outlives_the_recording_and_each_is_released_alone(recording):
    want = recording.table.copy()
    first = taken(recording.__arrow_c_array__()[1], b"arrow_array", ArrowArray)
    second = taken(recording.__arrow_c_array__()[1], b"arrow_array", ArrowArray)
    del recording
    gc.collect()
    numpy.testing.assert_array_equal(column_values(first, 6, 2), want[:, 6])
    # A child moved out of its parent is released apart from it.
    child = ArrowArray()
    ctypes.pointer(child)[0] = children(second)[3]
    children(second)[3].release = type(child.release)()
    # Released without the GIL (ctypes lets it go for the call), on another
    # thread, the second before the first.
    released = threading.Thread(target=second.release, args=(ctypes.byref(second),))
    released.start()
    released.join()
    numpy.testing.assert_array_equal(column_values(first, 1, 2), want[:, 1])
    numpy.testing.assert_array_equal(
        numpy.ctypeslib.as_array((ctypes.c_double * 2).from_address(child.buffers[1])), want[:, 3])
    first.release(ctypes.byref(first))
    child.release(ctypes.byref(child))


def test_a_capsule_not_taken_releases_its_export(recording):
    for _ in range(3):
        recording.__arrow_c_array__()
        recording.__arrow_c_stream__()
        recording.__arrow_c_schema__()
    gc.collect()


NOT_SET = dict(ArrowArray._fields_)["release"](lambda array: None)
NOT_SET_ADDRESS = ctypes.cast(NOT_SET, ctypes.c_void_p).value


def stream_batches(capsule):
    """The schema and the batches of a stream capsule, each batch's columns
    as arrays; or the error's message."""
    stream = taken(capsule, b"arrow_array_stream", ArrowArrayStream)
    schema = ArrowSchema()
    assert stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) == 0
    names = [child.name.decode() for child in children(schema)]
    settings = json.loads(metadata_of(schema).get("pandas", "{}")).get("attributes")
    schema.release(ctypes.byref(schema))
    batches = []
    try:
        while True:
            array = ArrowArray()
            # Whatever the struct held before, the end is a null release.
            array.release = NOT_SET
            code = stream.get_next(ctypes.byref(stream), ctypes.byref(array))
            if code != 0:
                return names, settings, stream.get_last_error(ctypes.byref(stream)).decode()
            assert ctypes.cast(array.release, ctypes.c_void_p).value != NOT_SET_ADDRESS
            if not array.release:
                return names, settings, batches
            batch = {}
            for index, (name, child) in enumerate(zip(names, children(array))):
                if name == "recording":
                    codes = (ctypes.c_int32 * array.length).from_address(child.buffers[1])
                    dictionary = child.dictionary.contents
                    offsets = (ctypes.c_int32 * (dictionary.length + 1)).from_address(
                        dictionary.buffers[1])
                    text = ctypes.string_at(dictionary.buffers[2], offsets[dictionary.length])
                    batch[name] = [text[offsets[k]:offsets[k + 1]].decode() for k in codes]
                else:
                    batch[name] = column_values(array, index, array.length)
            batches.append(batch)
            array.release(ctypes.byref(array))
    finally:
        stream.release(ctypes.byref(stream))


def test_each_stream_is_a_stream_of_its_own_of_the_one_table(recording):
    first, second = recording.__arrow_c_stream__(), recording.__arrow_c_stream__()
    for capsule in (second, first):
        names, settings, batches = stream_batches(capsule)
        assert names == recording.columns and settings == recording.settings()
        assert len(batches) == 1
        numpy.testing.assert_array_equal(
            numpy.column_stack([batches[0][name] for name in names]), recording.table)


def test_only_the_tables_own_schema_may_be_requested(recording, write_recording):
    own = recording.__arrow_c_schema__()
    assert len(recording.__arrow_c_array__(own)) == 2
    stream_batches(recording.__arrow_c_stream__(own))
    other = tavrinreader.read(write_recording("ONE", smx=samples("x, A", "1,2,3,4\n")))
    # The same types, other names.
    renamed = tavrinreader.read(write_recording("CD", hdx=HDX, smx=samples("x,CD", ROWS)))
    for export in (recording.__arrow_c_array__, recording.__arrow_c_stream__):
        for schema in (other.__arrow_c_schema__(), renamed.__arrow_c_schema__()):
            with pytest.raises(ValueError, match="requested schema"):
                export(schema)


def release_each_on_a_thread_while_holding_the_gil(base):
    """Exports of the recording BASE, each released by a thread that is not
    Python's while Python's thread holds the GIL and waits for it
    (pthread_join through PyDLL keeps the GIL)."""
    libc = ctypes.PyDLL(None)
    libc.pthread_create.argtypes = [ctypes.POINTER(ctypes.c_ulong), ctypes.c_void_p,
                                    ctypes.c_void_p, ctypes.c_void_p]
    libc.pthread_join.argtypes = [ctypes.c_ulong, ctypes.c_void_p]
    recording = tavrinreader.read(base)
    exports = [taken(recording.__arrow_c_array__()[1], b"arrow_array", ArrowArray),
               taken(recording.__arrow_c_schema__(), b"arrow_schema", ArrowSchema),
               taken(recording.__arrow_c_stream__(), b"arrow_array_stream", ArrowArrayStream)]
    del recording  # the exports hold the table
    gc.collect()
    for export in exports:
        thread = ctypes.c_ulong()
        release = ctypes.cast(export.release, ctypes.c_void_p)
        assert libc.pthread_create(ctypes.byref(thread), None, release,
                                   ctypes.addressof(export)) == 0
        assert libc.pthread_join(thread, None) == 0
        assert not export.release


def test_an_export_is_released_on_a_thread_without_python_while_python_waits(write_recording):
    # As an engine's thread releases what it took: a release that took the
    # GIL would wait for ever, so it runs in a child with a time limit.
    base = write_recording("DATA", hdx=HDX, smx=samples("x,AB", ROWS))
    child = subprocess.run(
        [sys.executable, "-c", "import test_arrow\n"
         "test_arrow.release_each_on_a_thread_while_holding_the_gil(%r)" % str(base)],
        cwd=os.path.dirname(os.path.abspath(__file__)), capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr


def test_a_table_the_reader_did_not_make_is_exported_from_a_copy():
    table = numpy.arange(8.0).reshape(2, 4)  # rows after rows
    recording = tavrinreader.Recording(0.5, (0, 0, 0), "A", table)
    array = taken(recording.__arrow_c_array__()[1], b"arrow_array", ArrowArray)
    numpy.testing.assert_array_equal(column_values(array, 2, 2), table[:, 2])
    array.release(ctypes.byref(array))


# ---- Only the columns asked for ----

LONG_ROWS = "".join("%d,%d.25,-%d,%d,%d.5,%d,-%d.75\n" % ((k,) * 7) for k in range(3000))


@pytest.mark.parametrize("precision", ["double", "single"])
@pytest.mark.parametrize("columns", [["time"], ["B_z", "A_x"], ["A_y", "B_x", "B_y", "B_z"],
                                     ["B_z", "time", "B_z"]])
def test_the_columns_asked_for_are_those_of_the_whole_table(write_recording, precision, columns):
    base = write_recording("LONG", smx=samples("x,AB", LONG_ROWS))
    whole = tavrinreader.read(base, precision=precision)
    for threads in (1, 2):
        some = tavrinreader.read(base, precision=precision, columns=columns, threads=threads)
        order = [name for name in whole.columns if name in columns]  # each once
        assert some.columns == order
        numpy.testing.assert_array_equal(
            some.table, whole.table[:, [whole.columns.index(name) for name in order]])


def test_a_malformed_number_in_a_column_not_read_is_not_seen(write_recording):
    base = write_recording("BAD", smx=samples("x,AB", "1,2,3,4,x,6,7\n2,1,1,1,1,1\n"))
    with pytest.raises(tavrinreader.ParseError, match="line 10, field 5"):
        tavrinreader.read(base)
    # A row with too few fields is refused all the same.
    with pytest.raises(tavrinreader.ParseError, match="line 11, field 7"):
        tavrinreader.read(base, columns=["time"])
    base = write_recording("BAD2", smx=samples("x,AB", "1,2,3,4,x,6,7\n"))
    assert tavrinreader.read(base, columns=["time", "A_y"]).table.tolist() == [[0.5, 4 / 10000 - 3 - 2]]


@pytest.mark.parametrize("columns", [["Q_x"], ["time", "A_w"], [], "time"])
def test_a_column_that_is_not_there_is_refused_naming_those_that_are(recording, columns):
    with pytest.raises((ValueError, TypeError), match="time, A_x|columns="):
        tavrinreader.read(recording.source, columns=columns)


def test_a_fifo_is_read_whole_and_its_columns_taken(write_recording, tmp_path):
    whole = tavrinreader.read(write_recording("DATA", smx=samples("x,AB", LONG_ROWS)))
    fifo = tmp_path / "FIFO"
    (tmp_path / "FIFO.HDX").write_text(HDX)
    os.mkfifo(str(fifo) + ".SMX")

    def feed():
        with open(str(fifo) + ".SMX", "w") as samples_file:
            samples_file.write(samples("x,AB", LONG_ROWS))

    feeder = threading.Thread(target=feed)
    feeder.start()
    some = tavrinreader.read(fifo, columns=["B_z", "time"])
    feeder.join()
    assert some.columns == ["time", "B_z"]
    assert (some.interval, some.unit) == (0.5, "ms")
    assert some.table.flags.f_contiguous
    numpy.testing.assert_array_equal(some.table, whole.table[:, [0, 6]])


def test_views_need_the_columns_they_show(recording):
    some = tavrinreader.read(recording.source, columns=["B_x", "B_y", "B_z"])
    numpy.testing.assert_array_equal(some["B"], recording["B"])
    for view in (lambda: some.time, lambda: some["A"]):
        with pytest.raises(ValueError, match="was read without"):
            view()
    partial = tavrinreader.read(recording.source, columns=["A_x", "A_y", "A_z", "B_y"])
    with pytest.raises(ValueError, match="with only some of B's"):
        partial.positions
    with pytest.raises(ValueError, match="a button, which .* was read without"):
        tavrinreader.read(recording.source, columns=["time"]).positions


@pytest.mark.parametrize("buttons, read", [("AB", "B"), ("ABC", "AC"), ("ABC", "ABC")])
def test_the_positions_of_whole_buttons_read_are_those_of_the_whole_table(
        write_recording, buttons, read):
    rows = "".join("%d,%s\n" % (k, ",".join("%d.5" % (k * 10 + c) for c in range(3 * len(buttons))))
                   for k in range(5))
    whole = tavrinreader.read(write_recording("RUN", hdx=HDX, smx=samples("x," + buttons, rows)))
    columns = ["time"] + ["%s_%s" % (letter, axis) for letter in read for axis in "xyz"]
    some = tavrinreader.read(whole.source, columns=columns)
    wanted = [buttons.index(letter) for letter in read]
    numpy.testing.assert_array_equal(some.positions, whole.positions[:, wanted])
    assert numpy.shares_memory(some.positions, some.table)
    assert list(some.positions.shape) == [5, len(read), 3]
    pytest.importorskip("xarray", reason="xarray is not installed")
    assert list(some.to_xarray().coords["button"].values) == list(read)
    numpy.testing.assert_array_equal(some.to_xarray().sel(button=read[-1]).values,
                                     whole[read[-1]])


# ---- Scans ----

def test_a_scan_streams_every_block_of_every_recording_in_order(write_recording):
    first = write_recording("FIRST", hdx=HDX, smx=samples("x,AB", LONG_ROWS))
    empty = write_recording("EMPTY", smx=samples("x,AB", ""))
    scanned = tavrinreader.scan([first, empty, first], blocksize=20000, columns=["time", "B_z"])
    names, settings, batches = stream_batches(scanned.__arrow_c_stream__())
    assert names == ["recording", "time", "B_z"]
    assert [entry["source"] for entry in settings["recordings"]] == [
        str(first), str(empty), str(first)]
    whole = tavrinreader.read(first, columns=["time", "B_z"]).table
    twice = numpy.concatenate([whole, whole])
    assert len(batches) > 4
    assert [name for batch in batches for name in batch["recording"]] == [str(first)] * len(twice)
    for column, name in enumerate(("time", "B_z")):
        numpy.testing.assert_array_equal(
            numpy.concatenate([batch[name] for batch in batches]), twice[:, column])
    # Iterated, it is the same blocks as Recordings, the empty one among them.
    blocks = list(scanned)
    assert len(blocks) == len(batches)
    assert [len(block) for block in blocks] == [len(batch["time"]) for batch in batches]
    assert str(empty) in [block.source for block in blocks]
    numpy.testing.assert_array_equal(numpy.concatenate([block.table for block in blocks]), twice)


def test_a_scans_recording_column_codes_each_recording_once_as_utf8(write_recording):
    empty = write_recording("EMPTY", smx=samples("x,AB", ""))
    stream = taken(tavrinreader.scan([empty, empty]).__arrow_c_stream__(), b"arrow_array_stream",
                   ArrowArrayStream)
    try:
        schema = ArrowSchema()
        assert stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) == 0
        recording = children(schema)[0]
        assert (recording.name, recording.format, recording.dictionary.contents.format) == (
            b"recording", b"i", b"u")
        schema.release(ctypes.byref(schema))
        for _ in range(2):  # a batch without rows for each
            array = ArrowArray()
            assert stream.get_next(ctypes.byref(stream), ctypes.byref(array)) == 0
            codes = children(array)[0]
            assert (array.length, codes.length, codes.dictionary.contents.length) == (0, 0, 1)
            array.release(ctypes.byref(array))
    finally:
        stream.release(ctypes.byref(stream))


@pytest.mark.parametrize("removed", [".HDX", ".SMX"])
def test_a_file_removed_since_the_scan_is_named_by_the_stream(write_recording, removed):
    base = write_recording("RUN", hdx=HDX, smx=samples("x,AB", ROWS))
    scanned = tavrinreader.scan([base])
    os.remove(str(base) + removed)
    names, settings, outcome = stream_batches(scanned.__arrow_c_stream__())
    assert outcome == "[Errno 2] No such file or directory: '%s%s'" % (base, removed)


def bytes_read():
    """What this process has read, in bytes (/proc/self/io's rchar)."""
    with open("/proc/self/io") as io:
        return int(dict(line.split(": ") for line in io.read().splitlines())["rchar"])


@pytest.fixture(scope="module")
def three_blocks(tmp_path_factory):
    """A recording of three blocks of 32 MiB at a blocksize of 32 MiB."""
    base = tmp_path_factory.mktemp("blocks") / "LONG"
    base.with_name("LONG.HDX").write_text(HDX)
    row = "%d,123456.5,-234567.25,345678.75\n"
    with open(base.with_name("LONG.SMX"), "w") as smx:
        smx.write(samples("x, A", ""))
        for first in range(0, 3 << 20, 1 << 16):
            smx.write("".join(row % k for k in range(first, first + (1 << 16))))
    assert os.path.getsize(base.with_name("LONG.SMX")) > 2 * (32 << 20)
    return base


def test_the_block_after_the_one_handed_out_is_read_before_it_is_asked_for(three_blocks):
    stream = taken(tavrinreader.scan([three_blocks], blocksize="32MiB").__arrow_c_stream__(),
                   b"arrow_array_stream", ArrowArrayStream)
    try:
        array = ArrowArray()
        assert stream.get_next(ctypes.byref(stream), ctypes.byref(array)) == 0
        after_first = bytes_read()
        # Nothing asked for meanwhile, the second block is read all the same.
        for _ in range(600):
            if bytes_read() - after_first >= 32 << 20:
                break
            threading.Event().wait(0.1)
        assert bytes_read() - after_first >= 32 << 20
        array.release(ctypes.byref(array))
    finally:
        stream.release(ctypes.byref(stream))


def test_a_stream_released_stops_the_block_it_reads_ahead(three_blocks):
    stream = taken(tavrinreader.scan([three_blocks], blocksize="32MiB").__arrow_c_stream__(),
                   b"arrow_array_stream", ArrowArrayStream)
    array = ArrowArray()
    assert stream.get_next(ctypes.byref(stream), ctypes.byref(array)) == 0
    before = bytes_read()
    stream.release(ctypes.byref(stream))
    # The block read ahead is read twice over, 64 MiB, unless it stops.
    assert bytes_read() - before < 32 << 20
    array.release(ctypes.byref(array))


def test_a_parse_error_ends_the_stream_with_its_message(write_recording):
    lines = LONG_ROWS.split("\n")
    lines[2500] = "1,2,x,4,5,6,7"
    base = write_recording("BAD", smx=samples("x,AB", "\n".join(lines)))
    names, settings, outcome = stream_batches(tavrinreader.scan([base], blocksize=10000).__arrow_c_stream__())
    assert outcome == "%s.SMX: SMX parse error at line 2510, field 3" % base


def test_a_scan_checks_as_read_dask_does(write_recording, tmp_path):
    base = write_recording("DATA")
    one = write_recording("ONE", smx=samples("x, A", "1,2,3,4\n"))
    with pytest.raises(TypeError, match=r"scan\(\["):
        tavrinreader.scan(str(base))
    with pytest.raises(ValueError, match="same buttons"):
        tavrinreader.scan([base, one])
    with pytest.raises(ValueError, match="blocksize"):
        tavrinreader.scan([base], blocksize="")
    with pytest.raises(ValueError, match="no column 'Q_x'"):
        tavrinreader.scan([base], columns=["Q_x"])
    fifo = tmp_path / "FIFO"
    (tmp_path / "FIFO.HDX").write_text(HDX)
    os.mkfifo(str(fifo) + ".SMX")
    with pytest.raises(ValueError, match="FIFO.SMX is not a regular file"):
        tavrinreader.scan([fifo])


# ---- The consumers, where they are installed ----

@pytest.fixture
def consumers():
    for module in ("pyarrow", "polars", "duckdb", "pandas"):
        pytest.importorskip(module, reason="%s is not installed: pip install '.[all]'" % module)


@pytest.mark.arrow
def test_pyarrow_polars_duckdb_and_pandas_take_a_recording_without_a_copy(recording, consumers):
    import duckdb
    import pandas
    import polars
    import pyarrow

    table = pyarrow.table(recording)
    assert table.column_names == recording.columns
    for column in range(7):
        assert table.column(column).chunks[0].buffers()[1].address == recording.table[:, column].ctypes.data
    assert table.to_pandas().attrs == recording.to_pandas().attrs == recording.settings()
    assert recording.to_arrow().equals(table)
    frame = polars.DataFrame(recording)
    assert frame.columns == recording.columns
    assert numpy.shares_memory(frame["B_z"].to_numpy(), recording.table)
    assert recording.to_polars().equals(frame)
    # DuckDB takes a new stream for each scan of it.
    for _ in range(2):
        assert duckdb.sql("SELECT count(*), sum(B_z) FROM recording").fetchall() == [
            (2, recording.table[:, 6].sum())]
    if int(pandas.__version__.split(".")[0]) >= 3:
        from_arrow = pandas.DataFrame.from_arrow(recording)
        assert from_arrow.attrs == recording.settings()
        numpy.testing.assert_array_equal(from_arrow.to_numpy(), recording.table)


@pytest.mark.arrow
def test_a_scan_written_to_parquet_by_pyarrow_and_duckdb_is_the_table(write_recording, tmp_path,
                                                                        consumers):
    import duckdb
    import pandas
    import pyarrow.dataset

    base = write_recording("LONG", hdx=HDX, smx=samples("x,AB", LONG_ROWS))
    scanned = tavrinreader.scan([base], blocksize=10000)
    pyarrow.dataset.write_dataset(scanned, tmp_path / "by_pyarrow", format="parquet",
                                  preserve_order=True)
    duckdb.sql("COPY (SELECT * FROM scanned) TO '%s' (FORMAT parquet)" % (tmp_path / "by_duckdb.parquet"))
    whole = tavrinreader.read(base)
    for written in (tmp_path / "by_pyarrow", tmp_path / "by_duckdb.parquet"):
        frame = pandas.read_parquet(written)
        assert list(frame.columns) == ["recording"] + whole.columns
        assert (frame["recording"].astype(str) == str(base)).all()
        numpy.testing.assert_array_equal(frame[whole.columns].to_numpy(), whole.table)
    assert list(tavrinreader.study_settings(tmp_path / "by_pyarrow").index) == [str(base)]


@pytest.mark.arrow
def test_a_parse_error_in_a_scan_is_what_pyarrow_and_duckdb_raise(write_recording, consumers):
    import duckdb
    import pyarrow

    lines = LONG_ROWS.split("\n")
    lines[2500] = "1,2,x,4,5,6,7"
    base = write_recording("BAD", smx=samples("x,AB", "\n".join(lines)))
    scanned = tavrinreader.scan([base], blocksize=10000)
    message = "%s.SMX: SMX parse error at line 2510, field 3" % base
    with pytest.raises(Exception, match=message):
        pyarrow.table(scanned)
    with pytest.raises(duckdb.Error, match=message):
        duckdb.sql("SELECT count(*) FROM scanned").fetchall()


# ---- Streams as engines use them ----

def time_stream(write_recording, rows):
    """The stream, taken, of the time column of a recording of ROWS rows,
    one block at the default blocksize."""
    text = "".join("%d,1,2,3\n" % k for k in range(rows))
    base = write_recording("LONG", hdx=HDX, smx=samples("x, A", text))
    return taken(tavrinreader.scan([base], columns=["time"]).__arrow_c_stream__(),
                 b"arrow_array_stream", ArrowArrayStream)


def test_a_block_is_handed_out_in_slices_of_bounded_rows_over_its_table(write_recording):
    # 70,000 rows: one block, two slices of at most 65,536 rows over one
    # block of memory, the second going on where the first ends.
    stream = time_stream(write_recording, 70000)
    try:
        lengths, addresses, held = [], [], []
        while True:
            array = ArrowArray()
            assert stream.get_next(ctypes.byref(stream), ctypes.byref(array)) == 0
            if not array.release:
                break
            lengths.append(array.length)
            addresses.append(children(array)[1].buffers[1])
            held.append(array)
        assert lengths == [65536, 70000 - 65536]
        assert addresses[1] == addresses[0] + 65536 * 8
        # Each slice keeps the block's table alive on its own.
        held[0].release(ctypes.byref(held[0]))
        assert column_values(held[1], 1, 3).tolist() == [65536 * 0.5, 65537 * 0.5, 65538 * 0.5]
        held[1].release(ctypes.byref(held[1]))
    finally:
        stream.release(ctypes.byref(stream))


def resident_pages(address, length):
    """Whether each page wholly inside [address, address + length) is in
    memory (mincore(2))."""
    page = os.sysconf("SC_PAGE_SIZE")
    first = -(-address // page) * page
    count = (address + length - first) // page
    flags = (ctypes.c_ubyte * count)()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    assert libc.mincore(first, count * page, flags) == 0, os.strerror(ctypes.get_errno())
    return [flag & 1 for flag in flags]


def test_a_slice_held_long_holds_its_own_pages_not_its_blocks(write_recording):
    # One block of three slices. Once the stream has moved past the block,
    # the pages of the slices released go back to the kernel, those of one
    # released later too, and those of a slice still held stay as they are.
    stream = time_stream(write_recording, 140000)
    try:
        held = []
        for _ in range(3):
            held.append(ArrowArray())
            assert stream.get_next(ctypes.byref(stream), ctypes.byref(held[-1])) == 0
        slices = [(children(array)[1].buffers[1], array.length * 8) for array in held]
        held[1].release(ctypes.byref(held[1]))
        assert all(resident_pages(*slices[1]))  # the block is still the stream's
        end = ArrowArray()
        assert stream.get_next(ctypes.byref(stream), ctypes.byref(end)) == 0 and not end.release
        assert not any(resident_pages(*slices[1]))
        assert all(resident_pages(*slices[0]))
        assert column_values(held[0], 1, 2).tolist() == [0.0, 0.5]
        held[0].release(ctypes.byref(held[0]))
        assert not any(resident_pages(*slices[0]))
        assert column_values(held[2], 1, 1).tolist() == [131072 * 0.5]
        held[2].release(ctypes.byref(held[2]))
    finally:
        stream.release(ctypes.byref(stream))


def rewrite_with_other_buttons(name):
    with open(name, "w") as smx:
        smx.write(samples("x, A", "1,2,3,4\n" * 10))


def append_rows(name):
    with open(name, "a") as smx:
        smx.write(ROWS)


def rewrite_the_settings(name):
    with open(name[:-4] + ".HDX", "w") as hdx:
        hdx.write(HDX.replace("0.5", "0.25"))


@pytest.mark.parametrize("blocksize", [None, 100])
@pytest.mark.parametrize("columns", [None, ["time", "B_z"]])
@pytest.mark.parametrize("change, changed", [
    (rewrite_with_other_buttons, "SMX: the sample file"),
    (append_rows, "SMX: the sample file"),
    (rewrite_the_settings, "HDX: the settings file"),
])
def test_a_stream_of_files_changed_since_the_scan_exports_nothing_of_them(
        write_recording, blocksize, columns, change, changed):
    base = write_recording("RUN", hdx=HDX, smx=samples("x,AB", LONG_ROWS))
    scanned = tavrinreader.scan([base], blocksize=blocksize, columns=columns)
    change(str(base) + ".SMX")
    names, settings, outcome = stream_batches(scanned.__arrow_c_stream__())
    assert outcome.startswith("%s.%s changed since its blocks were planned" % (base, changed)), outcome
    assert outcome.endswith("call scan() or read_dask() again to plan them anew")


def test_a_scan_takes_the_recording_column_among_its_columns(write_recording):
    base = write_recording("RUN", hdx=HDX, smx=samples("x,AB", ROWS))
    names, settings, batches = stream_batches(
        tavrinreader.scan([base], columns=["recording", "B_z"]).__arrow_c_stream__())
    assert names == ["recording", "B_z"]
    # One recording's settings, as read() gives them.
    assert settings == tavrinreader.read(base).settings()


@pytest.mark.arrow
def test_duckdb_on_more_threads_than_cores_reads_a_scan_whole_and_in_bounded_memory(
        write_recording, consumers):
    import duckdb

    rows = "".join("%d,%d,2,3,%d,5,6\n" % (k, k, k % 7) for k in range(300000))
    base = write_recording("LONG", hdx=HDX, smx=samples("x,AB", rows))
    whole = tavrinreader.read(base)
    scanned = tavrinreader.scan([base], blocksize="1MiB")
    connection = duckdb.connect(config={"threads": 2 * os.cpu_count() + 1})
    for _ in range(3):
        count, total = connection.sql("SELECT count(*), sum(B_z) FROM scanned").fetchall()[0]
        assert count == len(whole)
        assert total == pytest.approx(whole.table[:, 6].sum(), rel=1e-12)
    ordered = connection.sql("SELECT time FROM scanned").fetchnumpy()["time"]
    numpy.testing.assert_array_equal(numpy.sort(ordered), whole.table[:, 0])


@pytest.mark.arrow
def test_a_signal_handlers_own_exception_ends_a_stream_read_whole(write_recording, consumers):
    # pyarrow reads the stream whole in C: the handler runs when the stream
    # is next asked for a batch, and its exception, not KeyboardInterrupt,
    # reaches Python once it runs again.
    import signal

    import pyarrow

    rows = "".join("%d,%d,2,3,4,5,6\n" % (k, k) for k in range(100000))
    base = write_recording("LONG", hdx=HDX, smx=samples("x,AB", rows))
    # Far longer to read than the timer's 0.3 s, on any machine.
    stream = tavrinreader.scan([base] * 2000, blocksize="256KiB", threads=1).__arrow_c_stream__()

    def timed_out(signum, frame):
        raise TimeoutError("too long")

    previous = signal.signal(signal.SIGALRM, timed_out)
    try:
        with pytest.raises(TimeoutError, match="too long"):
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            try:
                pyarrow.RecordBatchReader._import_from_c_capsule(stream).read_all()
            except BaseException:
                pass  # pyarrow's own error for the stream's end
            for _ in range(1000):
                pass
            pytest.fail("the stream was read whole")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
