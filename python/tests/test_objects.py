"""Arguments and objects that behave as a Python user expects: counts as
integers of any kind, clear errors for what read() cannot take, a Recording
that is an array, keeps its table and settings, and is not a sequence."""
import os
import pickle

import numpy
import pytest

import tavrinreader
from conftest import measures_memory, run_in_200_mb, samples

ROWS = "3,10000,20000,30000,40000,50000,60000\n4,0,0,0,10000,10000,10000\n"


@pytest.fixture
def base(write_recording):
    return write_recording("DATA", smx=samples("x,AB", ROWS))


@pytest.mark.parametrize("threads", [numpy.int64(2), numpy.uint8(1), 2**32 - 1])
def test_threads_is_any_whole_number(base, threads):
    assert len(tavrinreader.read(base, threads=threads)) == 2


@pytest.mark.parametrize("threads", [2**32, 2**70, -(2**70)])
def test_threads_beyond_the_reader_is_the_usual_value_error(base, threads):
    with pytest.raises(ValueError, match="threads must be a whole number from 1 to 4294967295"):
        tavrinreader.read(base, threads=threads)


@pytest.mark.parametrize("progress", ["single", 5, 0.5, [print]])
def test_progress_is_none_a_bool_or_a_callable(base, progress):
    with pytest.raises(TypeError, match="progress must be None, True or False, or a callable"):
        tavrinreader.read(base, progress)


@pytest.mark.parametrize("extension", [".SMX", ".HDX", ".smx"])
def test_a_files_name_for_the_base_name_says_to_give_the_base_name(base, extension):
    for read in (tavrinreader.read, tavrinreader.read_header):
        with pytest.raises(FileNotFoundError, match="give the base name, without \\%s: %r"
                           % (extension, str(base))) as raised:
            read(str(base) + extension)
        assert raised.value.filename == str(base) + extension + ".HDX"


def test_a_missing_base_name_is_only_not_found(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        tavrinreader.read(tmp_path / "missing")
    assert "base name" not in str(raised.value)


def test_the_recording_is_its_table_as_an_array(base):
    recording = tavrinreader.read(base)
    assert numpy.asarray(recording) is recording.table
    assert numpy.asarray(recording, dtype="float64") is recording.table
    copied = numpy.array(recording, copy=True)
    assert numpy.array_equal(copied, recording.table)
    assert not numpy.shares_memory(copied, recording.table)
    assert numpy.asarray(recording, dtype=numpy.float32).dtype == numpy.float32
    assert numpy.mean(recording) == recording.table.mean()
    if numpy.lib.NumpyVersion(numpy.__version__) >= "2.0.0":
        with pytest.raises(ValueError, match="needs a copy"):
            numpy.asarray(recording, dtype=numpy.float32, copy=False)


@pytest.mark.parametrize("name, value", [
    ("table", numpy.zeros((5, 3))), ("interval", 1.0), ("origin", (0, 0, 0)), ("buttons", "A"),
    ("source", "other"), ("columns", ["time"]),
])
def test_the_table_and_settings_cannot_be_rebound(base, name, value):
    recording = tavrinreader.read(base)
    with pytest.raises(AttributeError):
        setattr(recording, name, value)
    assert recording["B"].shape == (2, 3)


def test_two_headers_of_one_recording_are_equal(base, write_recording):
    first, again = tavrinreader.read_header(base), tavrinreader.read_header(base)
    assert first == again and hash(first) == hash(again)
    assert len({first, again}) == 1
    assert pickle.loads(pickle.dumps(first)) == first
    other = tavrinreader.read_header(write_recording("OTHER", smx=samples("x,AB", ROWS)))
    assert first != other
    recording = tavrinreader.read(base)
    assert recording == recording and recording != tavrinreader.read(base)
    assert first != recording


def test_a_recording_is_not_iterable(base):
    recording = tavrinreader.read(base)
    with pytest.raises(TypeError, match="iterate over recording.table"):
        list(recording)
    with pytest.raises(TypeError):
        "A" in recording


@measures_memory
def test_a_sample_file_without_line_ends_is_a_memory_error_naming_it(write_recording):
    base = write_recording("ZERO")
    os.remove(str(base) + ".SMX")
    os.symlink("/dev/zero", str(base) + ".SMX")
    result = run_in_200_mb("""
        try:
            tavrinreader.read(%r)
        except MemoryError as error:
            print(error)
    """ % str(base))
    assert result.stdout == "%s.HDX, %s.SMX: out of memory while reading them\n" % (base, base), result.stderr
