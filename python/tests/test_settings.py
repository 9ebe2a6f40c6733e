"""A recording's settings (interval, origin, buttons, source) travel with its
table whatever the route: pandas attrs, xarray attrs, the Arrow schema's
pandas entry, Parquet files written from Arrow or from a study, and a frame
of every recording's settings in a study kept as Parquet."""
import json
import os

import pytest

import tavrinreader
from conftest import samples

ROWS = "3,10000,20000,30000,40000,50000,60000\n4,0,0,0,10000,10000,10000\n"


def settings_of(base, origin=[1.0, 2.0, 0.5]):
    return {"interval": 0.5, "origin": origin, "buttons": "AB", "source": str(base)}


@pytest.fixture
def base(write_recording):
    return write_recording("DATA", smx=samples("x,AB", ROWS))


@pytest.mark.pandas
def test_pandas_attrs(base):
    pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    assert tavrinreader.read(base).to_pandas().attrs == settings_of(base, (1.0, 2.0, 0.5))


@pytest.mark.xarray
def test_xarray_attrs(base):
    pytest.importorskip("xarray", reason="xarray is not installed (Debian: python3-xarray)")
    assert tavrinreader.read(base).to_xarray().attrs == settings_of(base, (1.0, 2.0, 0.5))


@pytest.mark.arrow
def test_arrow_and_parquet_written_from_it(base, tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    import pandas
    import pyarrow.parquet

    table = tavrinreader.read(base).to_arrow()
    assert table.to_pandas().attrs == settings_of(base)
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
        "interval": 0.25, "origin": [0.0, 0.0, 0.0], "buttons": "AB", "source": str(second)}
    settings = tavrinreader.study_settings(directory)
    assert list(settings.index) == [str(first), str(second)]
    assert settings.index.name == "source"
    assert settings.to_dict("records") == [
        {"interval": 0.5, "origin": (1.0, 2.0, 0.5), "buttons": "AB"},
        {"interval": 0.25, "origin": (0.0, 0.0, 0.0), "buttons": "AB"},
    ]


@pytest.mark.arrow
def test_the_parquet_recipe_written_again_holds_only_the_new_study(write_recording, tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    import pandas

    bases = [write_recording("R%d" % k, smx=samples("x,AB", ROWS)) for k in range(3)]
    directory = tmp_path / "study.parquet"
    for study in (bases, bases[:1]):
        tavrinreader.read_dask(study).to_parquet(directory, overwrite=True)
    assert set(pandas.read_parquet(directory)["recording"]) == {str(bases[0])}
    assert list(tavrinreader.study_settings(directory).index) == [str(bases[0])]


@pytest.mark.arrow
def test_a_studys_settings_are_in_the_order_of_its_partitions_past_ten(write_recording, tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed: pip install pyarrow")
    bases = [write_recording("R%02d" % (11 - k), smx=samples("x,AB", ROWS)) for k in range(12)]
    directory = tmp_path / "study.parquet"
    tavrinreader.read_dask(bases).to_parquet(directory)
    assert list(tavrinreader.study_settings(directory).index) == [str(base) for base in bases]
