"""A study: many recordings as one Dask DataFrame, a partition each."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Iterable

from .recording import Precision, StrPath, base_name, read, read_header, reads_double_digits

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped]
    from dask.dataframe import DataFrame


def read_dask(bases: Iterable[StrPath], *, precision: Precision = "double") -> "DataFrame":
    """The recordings ``bases``, an iterable of base names (str, bytes or
    os.PathLike), as one lazy Dask DataFrame with a partition per recording,
    in the order given. ``precision`` is read()'s, for every recording.

    Its columns are ``recording`` (categorical: the base names as given, as
    str), then the recordings' ``columns``. Divisions are unknown: each
    partition's index numbers its recording's samples from 0. Building it
    reads the headers only (read_header()); a partition's recording is read
    when it is computed, by read(), on whichever Dask scheduler computes it:
    threads, processes or a ``dask.distributed`` cluster.

    ``to_parquet(directory)`` writes a file per recording, in the order
    given (``part.0.parquet``, ...), each with its recording's ``interval``,
    ``origin``, ``buttons`` and ``source`` in the pandas entry of its
    Parquet key-value metadata: ``pandas.read_parquet(file).attrs``.

    Raises TypeError when ``bases`` is one base name instead of an iterable
    of them, ValueError when the recordings do not all have the same buttons,
    naming the first that differs, and read_header()'s OSError or ParseError
    for a recording that cannot be opened or whose header is malformed.
    Computing raises read()'s errors, ParseError naming the file and line.
    """
    if isinstance(bases, (str, bytes, os.PathLike)):
        raise TypeError(
            "read_dask() wants an iterable of base names, such as a list, not one base name: "
            "read_dask([%r])" % (bases,)
        )
    reads_double_digits(precision)
    try:
        import dask.dataframe
        import pandas
    except ImportError as missing:
        raise ImportError(
            "read_dask() needs Dask and pandas: pip install 'tavrinreader[dask]' "
            "(Debian: apt-get install python3-dask)"
        ) from missing
    names = [base_name(base) for base in bases]
    if not names:
        raise ValueError("read_dask() needs at least one recording")
    first = read_header(names[0])
    for name in names[1:]:
        buttons = read_header(name).buttons
        if buttons != first.buttons:
            raise ValueError(
                "%s has the buttons %r, but %s has %r: a study's recordings must all have the "
                "same buttons" % (name, buttons, names[0], first.buttons)
            )
    recordings = pandas.CategoricalDtype(list(dict.fromkeys(names)))
    meta = pandas.DataFrame({column: pandas.Series(dtype="float64") for column in first.columns})
    meta.insert(0, "recording", pandas.Series(dtype=recordings))
    frame: "DataFrame" = dask.dataframe.from_map(  # type: ignore[no-untyped-call]
        read_partition, names, args=[recordings, precision], meta=meta, label="read-recording"
    )
    return frame


def read_partition(
    base: str, recordings: "pandas.CategoricalDtype", precision: Precision
) -> "pandas.DataFrame":
    """One recording as a plain pandas DataFrame over its table, with the
    ``recording`` column in front and the recording's settings in ``attrs``,
    which pyarrow keeps in the Parquet file that to_parquet() writes of it."""
    import numpy
    import pandas

    recording = read(base, precision=precision)
    frame = pandas.DataFrame(recording.table, columns=recording.columns, copy=False)
    codes = numpy.full(len(recording), recordings.categories.get_loc(base), dtype=numpy.int32)
    frame.insert(0, "recording", pandas.Categorical.from_codes(codes, dtype=recordings))
    frame.attrs.update(
        interval=recording.interval,
        origin=recording.origin,
        buttons=recording.buttons,
        source=recording.source,
    )
    return frame
