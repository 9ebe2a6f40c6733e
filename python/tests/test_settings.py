"""A recording's settings (interval, unit, origin, buttons, source) travel
with its table whatever the route, and compare equal at the end of each:
pandas attrs, xarray attrs, the Arrow schema's pandas entry, Parquet files
written from Arrow or from a study, a study's partitions, and a frame of
every recording's settings in a study kept as Parquet."""
import json
import os

import pytest

import tavrinreader
from conftest import samples

ROWS = "3,10000,20000,30000,40000,50000,60000\n4,0,0,0,10000,10000,10000\n"


# The interval's unit after it on its line, as recorders write it.
SETTINGS_WITH_UNIT = '"[Units]"\n"Time","Length"\n0.5,"ms"\n"[Origin]"\n1 2 0.5\n'


def settings_of(base):
    return {"interval": 0.5, "unit": "ms", "origin": [1.0, 2.0, 0.5], "buttons": "AB",
            "source": str(base)}


@pytest.fixture
def base(write_recording):
    return write_recording("DATA", hdx=SETTINGS_WITH_UNIT, smx=samples("x,AB", ROWS))


def test_the_header_and_the_recording_name_the_unit(base, write_recording):
    assert tavrinreader.read(base).settings() == settings_of(base)
    assert tavrinreader.read_header(base).settings() == settings_of(base)
    assert tavrinreader.read(write_recording("NONE")).unit == ""


@pytest.mark.pandas
def test_pandas_attrs(base):
    pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    assert tavrinreader.read(base).to_pandas().attrs == settings_of(base)


@pytest.mark.xarray
def test_xarray_attrs_and_the_time_coordinates_units(base):
    pytest.importorskip("xarray", reason="xarray is not installed (Debian: python3-xarray)")
    array = tavrinreader.read(base).to_xarray()
    assert array.attrs == settings_of(base)
    assert array["time"].attrs == {"units": "ms"}


@pytest.mark.dask
def test_a_studys_partitions_carry_the_settings_an_empty_one_too(base, write_recording):
    pytest.importorskip("dask.dataframe", reason="Dask is not installed (Debian: python3-dask)")
    empty = write_recording("EMPTY", hdx=SETTINGS_WITH_UNIT, smx=samples("x,AB", ""))
    frame = tavrinreader.read_dask([base, empty])
    assert frame.partitions[0].compute(scheduler="sync").attrs == settings_of(base)
    nothing = frame.partitions[1].compute(scheduler="sync")
    assert len(nothing) == 0
    assert nothing.attrs == settings_of(empty)


@pytest.mark.arrow
def test_arrow_and_parquet_written_from_it(base, tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    import pandas
    import pyarrow.parquet

    table = tavrinreader.read(base).to_arrow()
    assert table.to_pandas().attrs == settings_of(base)
    assert table.to_pandas().attrs == tavrinreader.read(base).to_pandas().attrs
    pyarrow.parquet.write_table(table, tmp_path / "DATA.parquet")
    assert pandas.read_parquet(tmp_path / "DATA.parquet").attrs == settings_of(base)
    # Without pandas: the JSON of the schema's pandas entry.
    metadata = pyarrow.parquet.read_schema(tmp_path / "DATA.parquet").metadata
    assert json.loads(metadata[b"pandas"])["attributes"] == settings_of(base)


@pytest.mark.arrow
def test_a_studys_parquet_files_and_its_settings_frame(write_recording, tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    import pandas

    first = write_recording("FIRST", smx=samples("x,AB", ROWS))
    second = write_recording("SECOND", hdx='"[Units]"\nms\n0.25\n"[Origin]"\n0 0 0\n',
                             smx=samples("x,AB", ROWS * 30))
    directory = tmp_path / "study.parquet"
    tavrinreader.read_dask([first, second], blocksize=200).to_parquet(directory, overwrite=True)
    files = sorted(os.listdir(directory))
    assert len(files) > 3
    assert pandas.read_parquet(directory / files[-1]).attrs == {
        "interval": 0.25, "unit": "", "origin": [0.0, 0.0, 0.0], "buttons": "AB",
        "source": str(second)}
    settings = tavrinreader.study_settings(directory)
    assert list(settings.index) == [str(first), str(second)]
    assert settings.index.name == "source"
    assert settings.to_dict("records") == [
        {"interval": 0.5, "unit": "", "origin": [1.0, 2.0, 0.5], "buttons": "AB"},
        {"interval": 0.25, "unit": "", "origin": [0.0, 0.0, 0.0], "buttons": "AB"},
    ]


@pytest.mark.arrow
def test_the_parquet_recipe_written_again_holds_only_the_new_study(write_recording, tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    import pandas

    bases = [write_recording("R%d" % k, smx=samples("x,AB", ROWS)) for k in range(3)]
    directory = tmp_path / "study.parquet"
    for study in (bases, bases[:1]):
        tavrinreader.write_parquet(study, directory)
    assert set(pandas.read_parquet(directory)["recording"]) == {str(bases[0])}
    assert list(tavrinreader.study_settings(directory).index) == [str(bases[0])]


@pytest.mark.arrow
def test_a_studys_settings_are_in_the_order_of_its_partitions_past_ten(write_recording, tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    bases = [write_recording("R%02d" % (11 - k), smx=samples("x,AB", ROWS)) for k in range(12)]
    directory = tmp_path / "study.parquet"
    tavrinreader.write_parquet(bases, directory)
    assert list(tavrinreader.study_settings(directory).index) == [str(base) for base in bases]
