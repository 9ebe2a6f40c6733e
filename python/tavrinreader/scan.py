"""scan(): recordings as a lazy stream of blocks, in Arrow batches for any
engine that takes the Arrow PyCapsule interface, or as Recordings."""

from __future__ import annotations

import json
from typing import Any, Dict, Iterable, Iterator, List, Optional, Union

from . import _core
from .recording import Precision, ReadRequest, Recording, StrPath, read_recording, thread_count
from .study import StudyPlan, plan_study


def scan(
    bases: Iterable[StrPath],
    *,
    blocksize: Union[None, int, str] = "64MiB",
    columns: Optional[Iterable[str]] = None,
    precision: Precision = "double",
    threads: Optional[int] = None,
) -> "Scan":
    """The recordings ``bases`` as a stream of blocks, read only when asked
    for: a Scan.

    The arguments are read_dask()'s, and so are the checks made here, which
    read the headers alone: ``bases`` an iterable of base names whose
    recordings have the same buttons and whose sample files are regular
    files; ``blocksize`` a number of bytes or a size (``"64MiB"``), None for
    a block per recording; ``columns`` read()'s, the same for every block;
    ``precision`` and ``threads`` read()'s, for each block. Raises as
    read_dask() does.
    """
    return Scan(plan_study("scan", bases, blocksize, precision, threads, columns),
                thread_count(threads))


class Scan:
    """Recordings as a stream of blocks, each block a part of a recording's
    rows, cut at line ends as read() cuts a file among its threads, in the
    order of the recordings and of their lines.

    For any library that takes the Arrow PyCapsule interface (DuckDB,
    polars, pyarrow), ``__arrow_c_stream__`` gives a stream of Arrow
    batches, a new one from the first block each call. A batch is a block:
    a ``recording`` column (dictionary-encoded base names, categorical in
    pandas), then the recording's float64 columns over the block's table.
    A block is read when the consumer asks for the next batch, and the one
    after it is read while the consumer works on that one: at most two
    blocks' tables are held by the stream. A ParseError, or a sample file
    changed since the scan was made, ends the stream with the error's
    message (DuckDB and pyarrow raise it). Asked for a batch on the main
    thread after Ctrl-C, the stream ends, and Python raises
    KeyboardInterrupt once the consumer returns; a consumer that stops on
    its own, as DuckDB does on Ctrl-C, releases the stream, which stops
    within the block being read.
    The schema's metadata holds pandas' entry with the recordings' settings
    in ``attributes`` under ``recordings``, a list in their order.

    Iterated in Python, it reads the blocks one after another on the calling
    thread and yields each as a Recording of its rows (``source``, the
    settings and read()'s table of the block).
    """

    def __init__(self, plan: StudyPlan, threads: int) -> None:
        self._plan = plan
        self._threads = threads
        self._recordings = list(dict.fromkeys(plan.names))

    def __iter__(self) -> Iterator[Recording]:
        for partition in self._plan.partitions:
            yield read_recording(partition.base, None, self._plan.double_digits, self._threads,
                                 partition.block, self._plan.chosen)

    def __repr__(self) -> str:
        return "<Scan of %d recordings in %d blocks, columns %s>" % (
            len(self._recordings), len(self._plan.partitions), ", ".join(self._plan.columns))

    def _pandas_metadata(self) -> str:
        settings: Dict[str, Any] = {
            "recordings": [header.settings() for header in self._plan.headers]}
        categorical: Dict[str, Any] = {
            "name": "recording", "field_name": "recording", "pandas_type": "categorical",
            "numpy_type": "int32",
            "metadata": {"num_categories": len(self._recordings), "ordered": False},
        }
        entry = {
            "index_columns": [],
            "column_indexes": [],
            "columns": [categorical] + [
                {"name": name, "field_name": name, "pandas_type": "float64",
                 "numpy_type": "float64", "metadata": None}
                for name in self._plan.columns
            ],
            "attributes": settings,
            "creator": {"library": "tavrinreader", "version": _core.__version__},
        }
        return json.dumps(entry)

    def __arrow_c_schema__(self) -> object:
        """The batches' Arrow schema, as a PyCapsule."""
        return _core.arrow_schema(self._plan.columns, self._pandas_metadata(), self._recordings)

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """A new stream of the blocks as Arrow batches, as a PyCapsule.
        ``requested_schema`` may only be the stream's own schema: any other
        raises ValueError."""
        blocks: List[Any] = [
            (partition.base, self._recordings.index(partition.base),
             ReadRequest(self._plan.double_digits, self._threads, False, None, partition.block,
                         self._plan.chosen))
            for partition in self._plan.partitions
        ]
        return _core.study_stream(blocks, self._plan.columns, self._recordings,
                                  self._pandas_metadata(), requested_schema)
