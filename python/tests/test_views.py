"""Time, positions, one button, and the pandas and xarray forms: views of
the table, never copies."""
import gc
import subprocess
import sys

import numpy
import pytest

import tavrinreader
from conftest import samples

# Interval 0.5, origin (1, 2, 0.5); two rows of buttons A and B.
ROWS = "3,10000,20000,30000,40000,50000,60000\n4,0,0,0,10000,10000,10000\n"
TABLE = [[1.5, -2, -2, 0.5, 1, 1, 3.5], [2, -4, -5, -0.5, -3, -4, 0.5]]


@pytest.fixture
def recording(write_recording):
    return tavrinreader.read(write_recording("DATA", smx=samples("x,AB", ROWS)))


def shares_the_table(view, recording):
    return numpy.shares_memory(view, recording.table)


def test_time_positions_and_buttons_are_views(recording):
    assert recording.table.tolist() == TABLE
    assert recording.time.tolist() == [1.5, 2]
    assert recording.positions.shape == (2, 2, 3)
    assert recording.positions.tolist() == [[[-2, -2, 0.5], [1, 1, 3.5]], [[-4, -5, -0.5], [-3, -4, 0.5]]]
    assert recording["B"].tolist() == [[1, 1, 3.5], [-3, -4, 0.5]]
    for view in (recording.time, recording.positions, recording["A"], recording["B"]):
        assert shares_the_table(view, recording)
    recording["B"][1, 2] = 9
    assert recording.table[1, 6] == 9
    assert recording.positions[1, 1, 2] == 9


def test_views_of_an_empty_table(write_recording):
    recording = tavrinreader.read(write_recording("EMPTY", smx=samples("x,ABC", "")))
    assert recording.positions.shape == (0, 3, 3)
    assert recording["C"].shape == (0, 3)
    assert recording.time.shape == (0,)


def test_a_letter_named_twice_is_its_first_button(write_recording):
    recording = tavrinreader.read(write_recording("TWICE", smx=samples("x,ABA", "1,1,2,3,4,5,6,7,8,9\n")))
    numpy.testing.assert_array_equal(recording["A"], recording.table[:, 1:4])


@pytest.mark.parametrize("key", ["C", "a", "AB", "", 0])
def test_unknown_button_is_a_key_error_naming_the_buttons(recording, key):
    with pytest.raises(KeyError) as raised:
        recording[key]
    assert "'AB'" in str(raised.value)


@pytest.mark.pandas
def test_to_pandas_is_a_frame_over_the_table(recording):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    frame = recording.to_pandas()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == recording.columns
    assert frame.attrs == {
        "interval": 0.5,
        "unit": "",
        "origin": [1.0, 2.0, 0.5],
        "buttons": "AB",
        "source": recording.source,
    }
    assert all(shares_the_table(frame[name].to_numpy(), recording) for name in recording.columns)
    # A change to the table shows in the frame and in a column taken from it.
    column = frame["A_y"]
    recording.table[1, 2] = 8.0
    assert frame.loc[1, "A_y"] == 8.0 and column[1] == 8.0


@pytest.mark.pandas
def test_edits_through_to_pandas_land_where_pandas_rule_puts_them(recording):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    frame = recording.to_pandas()
    kept = frame["A_x"]
    frame.loc[0, "A_x"] = 1.0
    frame.iloc[1, 1] = 2.0
    frame.at[0, "A_y"] = 3.0
    frame.loc[frame["B_z"] > 0, "B_z"] = 4.0
    frame.loc[0, "B_x"] = numpy.nan
    frame.fillna(5.0, inplace=True)
    frame.clip(upper=100.0, inplace=True)
    frame.where(frame > -100, 0.0, inplace=True)
    frame.mask(frame > 99, 0.0, inplace=True)
    edited = [[1.5, 1.0, 3.0, 0.5, 5.0, 1.0, 4.0], [2.0, 2.0, -5.0, -0.5, -3.0, -4.0, 4.0]]
    assert frame.to_numpy().tolist() == edited
    if int(pandas.__version__.split(".")[0]) >= 3:  # copy-on-write: the frame alone
        assert recording.table.tolist() == TABLE
        assert kept.tolist() == [TABLE[0][1], TABLE[1][1]]
        # Only the columns edited were copied; the others are still the table.
        assert shares_the_table(frame["time"].to_numpy(), recording)
        assert recording.to_pandas().to_numpy().tolist() == TABLE
    else:  # the frame is a view: the table too, and what was taken from it
        assert recording.table.tolist() == edited
        assert kept.tolist() == [1.0, 2.0]
    replaced = recording.to_pandas()
    replaced.replace(-3.0, 6.0, inplace=True)
    assert replaced.loc[1, "B_x"] == 6.0
    before = recording.table.tolist()
    own = recording.to_pandas().copy()
    own.loc[:, "A_x"] = 0.0
    assert recording.table.tolist() == before


@pytest.mark.xarray
def test_to_xarray_labels_the_positions(recording):
    pytest.importorskip("xarray", reason="xarray is not installed (Debian: python3-xarray)")
    array = recording.to_xarray()
    assert array.dims == ("time", "button", "axis")
    assert array.coords["time"].values.tolist() == [1.5, 2]
    assert array.coords["button"].values.tolist() == ["A", "B"]
    assert array.coords["axis"].values.tolist() == ["x", "y", "z"]
    assert array.attrs == {"interval": 0.5, "unit": "", "origin": [1.0, 2.0, 0.5], "buttons": "AB",
                           "source": recording.source}
    assert array.sel(button="B", axis="z").values.tolist() == [3.5, 0.5]
    assert shares_the_table(array.values, recording)


@pytest.mark.arrow
def test_to_arrow_and_to_polars_share_every_column(recording):
    pyarrow = pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    pytest.importorskip("polars", reason="polars is not installed: pip install polars")
    table = recording.to_arrow()
    assert table.column_names == recording.columns
    frame = recording.to_polars()
    assert frame.columns == recording.columns
    for column, name in enumerate(recording.columns):
        address = recording.table[:, column].ctypes.data
        assert table.column(name).chunks[0].buffers()[1].address == address
        assert frame[name].to_numpy().ctypes.data == address
    assert table.to_pydict()["B_z"] == [3.5, 0.5] == frame["B_z"].to_list()
    recording.table[1, 6] = 9
    assert table.column("B_z")[1].as_py() == 9 == frame["B_z"][1]
    assert pyarrow.Table.from_pydict(table.to_pydict()).equals(table.replace_schema_metadata())


@pytest.mark.arrow
def test_the_arrow_buffers_keep_the_table_alive(write_recording):
    pyarrow = pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    table = tavrinreader.read(write_recording("DATA", smx=samples("x,AB", ROWS))).to_arrow()
    gc.collect()
    assert isinstance(table, pyarrow.Table)
    assert table.column("A_x").to_pylist() == [-2, -4]


@pytest.mark.arrow
def test_arrow_and_parquet_are_made_without_importing_pandas(write_recording, tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    base = write_recording("DATA", smx=samples("x,AB", ROWS))
    # pandas takes most of a second to import: a fresh process that only
    # writes Arrow or Parquet should not pay for it.
    subprocess.run([sys.executable, "-c", """if True:
        import sys
        import tavrinreader
        tavrinreader.read(sys.argv[1]).to_arrow()
        tavrinreader.write_parquet([sys.argv[1]], sys.argv[2])
        assert "pandas" not in sys.modules, "pandas was imported"
        """, str(base), str(tmp_path / "study")], check=True)


@pytest.mark.parametrize("method, extra, module", [
    ("to_pandas", "pandas", "pandas"), ("to_xarray", "xarray", "xarray"),
    ("to_arrow", "arrow", "pyarrow"), ("to_polars", "polars", "polars")])
def test_a_missing_library_is_an_import_error_naming_its_extra(recording, monkeypatch, method, extra, module):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=r"tavrinreader\[%s\]" % extra):
        getattr(recording, method)()
