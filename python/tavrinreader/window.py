"""A window of a recording: the rows of a range of times or sample numbers,
found by searching the sample file's byte offsets, since a recorder writes
its rows in the order of their sample numbers."""

from __future__ import annotations

import math
import numbers
import os
import stat
import warnings
from typing import Any, List, Optional, Tuple

import numpy

from . import _core
from .recording import (
    Header,
    PlannedBlock,
    Progress,
    Recording,
    chosen_columns,
    naming_the_file,
    read_header,
    read_recording,
    version_of,
)

Bounds = Optional[Tuple[Optional[float], Optional[float]]]


def window_range(time: Bounds, samples: Bounds) -> Tuple[str, float, float]:
    """("time" or "samples", low, high) of read()'s ``time=`` or
    ``samples=``, open bounds as infinities; ValueError or TypeError for
    both, or for bounds that are not a pair of numbers or None."""
    if time is not None and samples is not None:
        raise ValueError("give time= or samples=, not both")
    kind, bounds = ("time", time) if time is not None else ("samples", samples)
    if (bounds is None or isinstance(bounds, (str, bytes)) or not hasattr(bounds, "__len__")
            or len(bounds) != 2):
        raise TypeError("%s= wants a pair (first, last), either None for an open bound, not %r"
                        % (kind, bounds))
    low, high = bounds
    for bound in (low, high):
        if bound is not None and (isinstance(bound, bool) or not isinstance(bound, numbers.Real)
                                  or math.isnan(bound)):
            raise ValueError("%s= wants numbers or None for its bounds, not %r" % (kind, bound))
    return (kind, -math.inf if low is None else float(low), math.inf if high is None else float(high))


def read_window(name: str, progress: Progress, double_digits: bool, threads: int,
                columns: Optional[List[str]], time: Bounds, samples: Bounds) -> Recording:
    """read() of the rows of the window ``time`` or ``samples``."""
    kind, low, high = window_range(time, samples)
    try:
        regular = stat.S_ISREG(os.stat(name + ".SMX").st_mode)
    except OSError:
        regular = True  # the read names the file that cannot be opened
    if not regular:
        return masked_fifo(name, progress, double_digits, threads, columns, kind, low, high)
    header = read_header(name)
    chosen = None if columns is None else chosen_columns(header, columns)
    scale = header.interval if kind == "time" else 1.0
    if not (math.isfinite(scale) and scale > 0):
        # Times that do not grow with the sample numbers: nothing to search.
        return masked_whole(name, progress, double_digits, threads, chosen, scale, low, high)
    block, disorder = planned_window(name, double_digits, scale, low, high)
    if block is None:
        warnings.warn("%s.SMX: the sample numbers decrease at line %d, so the window was read "
                      "from the whole file" % (name, disorder), stacklevel=3)
        return masked_whole(name, progress, double_digits, threads, chosen, scale, low, high)
    return read_recording(name, progress, double_digits, threads, block, chosen)


def planned_window(name: str, double_digits: bool, scale: float, low: float,
                   high: float) -> Tuple[Optional[PlannedBlock], int]:
    """The block of the window's lines, or None and the line where the
    order the search relies on fails."""
    samples, settings = os.stat(name + ".SMX"), os.stat(name + ".HDX")
    with naming_the_file(name):
        first, last, disorder, _ = _core.find_window(name + ".SMX", double_digits, scale, low,
                                                     high)
    if disorder:
        return None, disorder
    size = samples.st_size

    def cut(line: int) -> int:
        # A block's byte offset stands for the line after the next line
        # end: the line end before this line's start.
        return line if line >= size else line - 1

    return (version_of(samples), version_of(settings), cut(first), cut(last)), 0


def window_partitions(name: str, header: Header, double_digits: bool,
                      block_bytes: Optional[int], window: Tuple[str, float, float]) -> List[Any]:
    """The partitions of the recording ``name`` that a study's window
    reads: the window's bytes in blocks of ``block_bytes`` (one for None);
    or, where the order it relies on fails, every block of the file, each
    with the rows of the window to keep."""
    from .study import Partition, planned_blocks

    kind, low, high = window
    scale = header.interval if kind == "time" else 1.0
    if math.isfinite(scale) and scale > 0:
        block, disorder = planned_window(name, double_digits, scale, low, high)
        if block is not None:
            return [Partition(name, planned)
                    for planned in planned_blocks(name, block_bytes, within=block)]
        warnings.warn("%s.SMX: the sample numbers decrease at line %d, so the window is read "
                      "from the whole file" % (name, disorder), stacklevel=4)
    blocks = planned_blocks(name, block_bytes)
    with naming_the_file(name):
        keys, starts = _core.first_fields(name + ".SMX", double_digits)
    keys = keys * scale
    keep = (keys >= low) & (keys <= high)
    partitions = []
    for block in blocks:
        assert block is not None
        # A block's offset stands for the line after the next line end:
        # the first line that starts after it.
        rows = numpy.searchsorted(starts, [block[2], block[3]], side="right")
        partitions.append(Partition(name, block, keep[rows[0]:rows[1]]))
    return partitions


def masked(recording: Recording, mask: "numpy.typing.NDArray[numpy.bool_]") -> Recording:
    return Recording(recording.interval, recording.origin, recording.buttons,
                     numpy.asfortranarray(recording.table[mask]), source=recording.source,
                     unit=recording.unit, columns=recording.columns)


def masked_whole(name: str, progress: Progress, double_digits: bool, threads: int,
                 chosen: Optional[List[int]], scale: float, low: float, high: float) -> Recording:
    """The whole recording read, then the rows of the window taken."""
    whole = read_recording(name, progress, double_digits, threads, None, chosen)
    with naming_the_file(name):
        keys = _core.first_fields(name + ".SMX", double_digits)[0] * scale
    if len(keys) != len(whole):
        raise RuntimeError("%s.SMX changed while it was read" % name)
    return masked(whole, (keys >= low) & (keys <= high))


def masked_fifo(name: str, progress: Progress, double_digits: bool, threads: int,
                columns: Optional[List[str]], kind: str, low: float, high: float) -> Recording:
    """A pipe or FIFO, read once: whole, then the window's rows by their
    times, then the columns."""
    if kind == "samples":
        raise ValueError("%s.SMX is not a regular file: a window of samples= needs its first "
                         "fields, which a FIFO gives once; use time=, or copy it to a file"
                         % name)
    whole = read_recording(name, progress, double_digits, threads)
    time = whole.table[:, 0]
    rows = masked(whole, (time >= low) & (time <= high))
    if columns is None:
        return rows
    chosen = chosen_columns(rows, columns)
    return Recording(rows.interval, rows.origin, rows.buttons,
                     numpy.asfortranarray(rows.table[:, chosen]), source=name, unit=rows.unit,
                     columns=[rows.columns[column] for column in chosen])
