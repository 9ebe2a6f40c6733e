"""Read a recorded measurement, BASE.HDX and BASE.SMX, into a NumPy array.

By default each field is read as the double nearest to the number the file
writes; ``read(base, precision="single")`` gives the tavrinreader program's
own numbers, for which ``"%g" % value`` is the program's text.

    >>> import tavrinreader
    >>> recording = tavrinreader.read("examples/walk")
    >>> recording.buttons, recording.table.shape, recording["B"].shape
    ('ABC', (300, 10), (300, 3))
"""

from . import _core
from .recording import Header, ParseError, Recording, read, read_header
from .dataset import dataset
from .exports import write_bids_motion
from .scan import Scan, scan
from .study import read_dask, study_settings, write_parquet

__all__ = [
    "Header",
    "ParseError",
    "Recording",
    "Scan",
    "dataset",
    "read",
    "read_dask",
    "read_header",
    "scan",
    "study_settings",
    "write_bids_motion",
    "write_parquet",
    "__version__",
]

__version__: str = _core.__version__

# Shown, and pickled, under the name users import them by.
for _public in (Header, ParseError, Recording, Scan):
    _public.__module__ = __name__
