"""The two precisions: the file's own digits by default, the program's
single-precision numbers on request, and the same fields refused by both."""
import pytest

import tavrinreader
from conftest import samples

# Interval 1, origin (0, 0, 0): a row's time is its sample field, and a
# button's fields (a, b, c) give (b / 10000 - 3, c / 10000 - 3, a / 10000).
UNIT = '"[Units]"\nms\n1\n"[Origin]"\n0 0 0\n'


def fields_as(precision, write_recording, row):
    base = write_recording("ROW", UNIT, samples("x, A", row + "\n"))
    return tavrinreader.read(base, precision=precision).table.tolist()[0]


@pytest.mark.parametrize(
    "row, double, single",
    [
        # Past 2^24 samples, a float has no room for the next sample number.
        ("16777217,0,0,0", [16777217.0, -3.0, -3.0, 0.0], [16777216.0, -3.0, -3.0, 0.0]),
        # Eight digits: one float holds both -279297.54 and -279297.53.
        ("1,1234567.8,-279297.54,-279297.53",
         [1.0, -279297.54 / 10000 - 3, -279297.53 / 10000 - 3, 1234567.8 / 10000],
         [1.0, -279297.53125 / 10000 - 3, -279297.53125 / 10000 - 3, 1234567.75 / 10000]),
        # The forms the C library reads: hexadecimal, '+', blanks, trailing text.
        ("0x1.8p1, +0.1,\t2.5e4x,inf",
         [3.0, 25000 / 10000 - 3, float("inf"), 0.1 / 10000],
         [3.0, 25000 / 10000 - 3, float("inf"), 0.10000000149011612 / 10000]),
    ],
)
def test_each_precision_gives_its_numbers(write_recording, row, double, single):
    assert fields_as("double", write_recording, row) == double
    assert fields_as("single", write_recording, row) == single


def test_double_is_the_default(write_recording):
    base = write_recording("ROW", UNIT, samples("x, A", "16777217,0,0,0\n"))
    assert tavrinreader.read(base).table[0, 0] == 16777217.0


@pytest.mark.parametrize("precision", ["double", "single"])
@pytest.mark.parametrize("field, column", [("1e40", 3), ("-1e-50", 4), ("1e-310", 2)])
def test_values_beyond_single_precision_are_refused_in_both(write_recording, precision, field, column):
    row = ["1", "0", "0", "0"]
    row[column - 1] = field
    base = write_recording("BAD", UNIT, samples("x, A", ",".join(row) + "\n"))
    with pytest.raises(tavrinreader.ParseError) as raised:
        tavrinreader.read(base, precision=precision)
    assert (raised.value.kind, raised.value.line, raised.value.field) == ("SMX", 10, column)


@pytest.mark.parametrize("precision", ["float", "Double", None, 64])
def test_another_precision_is_a_value_error_naming_both(write_recording, precision):
    with pytest.raises(ValueError, match='"double" or "single"'):
        tavrinreader.read(write_recording("DATA"), precision=precision)


@pytest.mark.dask
def test_read_dask_checks_the_precision_when_the_frame_is_built(write_recording):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    with pytest.raises(ValueError, match='"double" or "single"'):
        tavrinreader.read_dask([write_recording("DATA")], precision="float")


def test_precision_is_a_keyword(write_recording):
    with pytest.raises(TypeError):
        tavrinreader.read(write_recording("DATA"), None, "single")
