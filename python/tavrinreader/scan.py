"""scan(): recordings as a lazy stream of blocks, in Arrow batches for any
engine that takes the Arrow PyCapsule interface, or as Recordings."""

from __future__ import annotations

import json
from typing import Any, Iterable, Iterator, List, Optional, Union

from . import _core
from .recording import (
    Precision,
    ReadRequest,
    Recording,
    StrPath,
    categorical_entry,
    pandas_entry,
    read_recording,
    thread_count,
)
from .study import StudyPlan, kept_rows, plan_study
from .window import Bounds, window_range


def scan(
    bases: Iterable[StrPath],
    *,
    blocksize: Union[None, int, str] = "64MiB",
    columns: Optional[Iterable[str]] = None,
    precision: Precision = "double",
    threads: Optional[int] = None,
    time: Bounds = None,
    samples: Bounds = None,
) -> "Scan":
    """The recordings ``bases`` as a stream of blocks, read only when asked
    for: a Scan.

    The arguments are read_dask()'s, and so are the checks made here, which
    read the headers alone: ``bases`` an iterable of base names whose
    recordings have the same buttons and whose sample files are regular
    files; ``blocksize`` a number of bytes or a size (``"64MiB"``), None for
    a block per recording; ``columns`` read()'s, the same for every block;
    ``precision`` and ``threads`` read()'s, for each block. ``columns`` may
    name ``recording``, which every batch has. ``time`` and ``samples``
    are read()'s: each recording's blocks are then planned inside its
    window's bytes alone, and the stream is the window's rows. Raises as
    read_dask() does.
    """
    if columns is not None and not isinstance(columns, str):
        # Every batch has it: asked for or not.
        columns = [name for name in columns if name != "recording"]
    window = None if time is None and samples is None else window_range(time, samples)
    return Scan(plan_study("scan", bases, blocksize, precision, threads, columns,
                           whole_planned=True, window=window),
                thread_count(threads))


class Scan:
    """Recordings as a stream of blocks, each block a part of a recording's
    rows, cut at line ends as read() cuts a file among its threads, in the
    order of the recordings and of their lines.

    For any library that takes the Arrow PyCapsule interface (DuckDB,
    polars, pyarrow), ``__arrow_c_stream__`` gives a stream of Arrow
    batches, a new one from the first block each call: a ``recording``
    column (dictionary-encoded base names, categorical in pandas), then the
    recording's float64 columns. A block is handed out as batches of at
    most 65,536 rows, slices of the block's table without a copy; it is
    read when the consumer asks for its first batch, and the block after it
    is read meanwhile. So the stream holds at most the block being handed
    out, the one read ahead, and of the blocks before, the batches the
    consumer still holds, whatever its threads: once the stream has moved
    past a block, the memory of its batches released goes back to the
    system. Both files of every recording
    are planned when the scan is made: a ParseError, or a file changed
    since the scan was made or while it is read, ends the stream with the
    error's message (DuckDB and pyarrow raise it), and no batch is ever
    exported of other columns than the schema's. Asked for a batch on the
    main thread after Ctrl-C, the stream ends, and Python raises what the
    signal handler raised (KeyboardInterrupt) once the consumer returns; a
    consumer that stops on its own, as DuckDB does on Ctrl-C between
    batches, releases the stream, which stops within the block being read.
    The schema's metadata holds pandas' entry with the settings in
    ``attributes``: a recording's settings() for a scan of one recording,
    otherwise a list of them in their order under ``recordings``.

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
            yield kept_rows(read_recording(partition.base, None, self._plan.double_digits,
                                           self._threads, partition.block, self._plan.chosen),
                            partition.keep)

    def __repr__(self) -> str:
        return "<Scan of %d recordings in %d blocks, columns %s>" % (
            len(self._recordings), len(self._plan.partitions), ", ".join(self._plan.columns))

    def _pandas_metadata(self) -> str:
        # A recording's settings as read() gives them; a study's as a list.
        settings = self._plan.headers[0].settings() if len(self._recordings) == 1 else {
            "recordings": [header.settings() for header in self._plan.headers]}
        entry = pandas_entry(self._plan.columns, settings)
        entry["columns"].insert(0, categorical_entry(len(self._recordings)))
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
                         self._plan.chosen),
             None if partition.keep is None else partition.keep.astype("uint8").tolist())
            for partition in self._plan.partitions
        ]
        return _core.study_stream(blocks, self._plan.columns, self._recordings,
                                  self._pandas_metadata(), requested_schema)
