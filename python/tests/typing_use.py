"""Every public name, used as an analyst would, for mypy --strict to check
against the package's annotations and the compiled part's stub. It is
checked, not run."""
import pathlib
from typing import Any, Dict, List, Optional, Tuple

import numpy
import numpy.typing

import tavrinreader

version: str = tavrinreader.__version__


def report(done: int, total: Optional[int]) -> None:
    print(done, total)


recording: tavrinreader.Recording = tavrinreader.read(pathlib.Path("examples/walk"), progress=report)
recording = tavrinreader.read("examples/walk", progress=True)
recording = tavrinreader.read(b"examples/walk", precision="single")
interval: float = recording.interval
origin: Tuple[float, float, float] = recording.origin
unit: str = recording.unit
buttons: str = recording.buttons
source: str = recording.source
columns: List[str] = recording.columns
rows: int = len(recording)
table: numpy.typing.NDArray[numpy.float64] = recording.table
time: numpy.typing.NDArray[numpy.float64] = recording.time
positions: numpy.typing.NDArray[numpy.float64] = recording.positions
button: numpy.typing.NDArray[numpy.float64] = recording["B"]
frame = recording.to_pandas()
array = recording.to_xarray()
arrow_table = recording.to_arrow()
polars_frame = recording.to_polars()
recording = tavrinreader.read("examples/walk", threads=1)
try:
    tavrinreader.read("examples/broken")
except tavrinreader.ParseError as error:
    where: Tuple[str, str, Optional[int], Optional[int]] = (
        error.filename, error.kind, error.line, error.field)
header: tavrinreader.Header = tavrinreader.read_header("examples/walk")
header_columns: List[str] = header.columns
study = tavrinreader.read_dask([pathlib.Path("examples/walk"), "examples/walk"], precision="double")
blocks = tavrinreader.read_dask(["examples/walk"], blocksize="32MiB", threads=2)
tavrinreader.write_parquet(["examples/walk"], pathlib.Path("study.parquet"), blocksize=1 << 20,
                           compression="zstd")
settings_frame = tavrinreader.study_settings("study.parquet")
some: tavrinreader.Recording = tavrinreader.read("examples/walk", columns=["time", "B_z"])
scanned: tavrinreader.Scan = tavrinreader.scan(["examples/walk"], blocksize="1MiB", columns=["B_z"])
blocks_read: List[tavrinreader.Recording] = list(scanned)
capsule: object = scanned.__arrow_c_stream__()
schema_capsule: object = recording.__arrow_c_schema__()
array_capsules: Tuple[object, object] = recording.__arrow_c_array__()
some_study = tavrinreader.read_dask(["examples/walk"], columns=["B_z"])
settings: Dict[str, Any] = header.settings()
same: bool = header == tavrinreader.read_header("examples/walk")
as_array: numpy.typing.NDArray[Any] = numpy.asarray(recording)
second: tavrinreader.Recording = tavrinreader.read("examples/walk", time=(1.0, None))
some_samples: tavrinreader.Recording = tavrinreader.read("examples/walk", samples=(10, 20))
windowed: tavrinreader.Scan = tavrinreader.scan(["examples/walk"], time=(0.5, 1.0))
windowed_study = tavrinreader.read_dask(["examples/walk"], samples=(None, 100))
engines_dataset = tavrinreader.dataset(["examples/walk"], columns=["time", "B_z"])
recording.to_trc("walk.trc", length_unit="mm")
recording.to_bids_motion("bids", subject="01", task="walk", tracksys="optical", length_unit="mm")
tavrinreader.write_bids_motion(["examples/walk"], "bids", subject="01", task="walk",
                               tracksys="optical", length_unit="mm")
