"""One recording: read() and read_header(), the Recording and Header they
give, and ParseError."""

from __future__ import annotations

import contextlib
import dataclasses
import json
import operator
import os
import stat
import threading
from typing import TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, Literal, Optional, Tuple, Union

import numpy
import numpy.typing

from . import _core
from ._progress import Report, progress_reporter

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped]
    import polars
    import pyarrow  # type: ignore[import-untyped]
    import xarray

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Union[None, bool, Report]
Precision = Literal["double", "single"]
# A file's (size, mtime_ns, ctime_ns, inode, device), and a block of a
# recording: the sample file's version and the settings file's when it was
# planned, and its bytes [first, last) of the sample file.
Version = Tuple[int, int, int, int, int]
PlannedBlock = Tuple[Version, Version, int, int]


def version_of(info: os.stat_result) -> Version:
    """What tells a version of a file from another."""
    return (info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino, info.st_dev)


AXES = ("x", "y", "z")
# The reader counts threads in an unsigned int.
MOST_THREADS = 2**32 - 1


class ParseError(ValueError):
    """A settings or sample file that does not follow its format.

    ``filename`` is the file at fault, ``base + ".HDX"`` or ``base + ".SMX"``
    as the caller named the recording; ``kind`` is ``"HDX"`` or ``"SMX"``;
    ``line`` is the 1-based line of that file, or None when the file ended
    too soon; ``field`` is the 1-based comma-separated field of that line at
    fault, or None. The message names the file, then says what the program
    says ("HDX parse error" or "SMX parse error") and where:
    ``run3.SMX: SMX parse error at line 12, field 4``.
    """

    def __init__(
        self, filename: str, kind: str, line: Optional[int], field: Optional[int] = None
    ) -> None:
        where = "at the end of the file" if line is None else "at line %d" % line
        if field is not None:
            where += ", field %d" % field
        super().__init__("%s: %s parse error %s" % (filename, kind, where))
        self.filename = filename
        self.kind = kind
        self.line = line
        self.field = field

    def __reduce__(self) -> Tuple[Any, Tuple[str, str, Optional[int], Optional[int]]]:
        # Rebuilt from its parts when pickled, as a process pool or a Dask
        # worker sends it back.
        return (type(self), (self.filename, self.kind, self.line, self.field))


class Header:
    """What a recording's settings file and the head of its sample file say.

    ``interval``: the sampling interval. ``unit``: its unit as the settings
    file names it after the interval (``"s"``, ``"ms"``), or ``""`` where it
    names none; the time column is in it. ``origin``: the three origin
    values. ``buttons``: the button letters, in the order of the sample
    file.
    ``columns``: the names of the table's columns, ``time`` then x, y and z
    of each button (``A_x``, ``A_y``, ``A_z``, ...). ``source``: the base
    name, as a str. They are read only. Two headers are equal when they say
    the same of the same base name.
    """

    def __init__(
        self,
        interval: float,
        origin: Tuple[float, float, float],
        buttons: str,
        source: str = "",
        unit: str = "",
    ) -> None:
        self._interval = interval
        self._origin = tuple(origin)
        self._buttons = buttons
        self._source = source
        self._unit = unit

    @property
    def interval(self) -> float:
        return self._interval

    @property
    def unit(self) -> str:
        return self._unit

    @property
    def origin(self) -> Tuple[float, float, float]:
        return self._origin  # type: ignore[return-value]

    @property
    def buttons(self) -> str:
        return self._buttons

    @property
    def source(self) -> str:
        return self._source

    @property
    def columns(self) -> List[str]:
        return ["time"] + ["%s_%s" % (letter, axis) for letter in self._buttons for axis in AXES]

    def settings(self) -> Dict[str, Any]:
        """``interval``, ``unit``, ``origin`` (a list, as JSON gives it back),
        ``buttons`` and ``source`` as a dict: the ``attrs`` of the frames and
        arrays made of a recording, and the settings kept with its Arrow
        table and Parquet files, equal whichever way they travelled."""
        return {
            "interval": self._interval,
            "unit": self._unit,
            "origin": list(self._origin),
            "buttons": self._buttons,
            "source": self._source,
        }

    def __eq__(self, other: object) -> bool:
        if type(other) is not Header or type(self) is not Header:
            return NotImplemented
        return self.settings() == other.settings()

    def __hash__(self) -> int:
        return hash((self._interval, self._unit, self._origin, self._buttons, self._source))

    def __repr__(self) -> str:
        return "<Header %r buttons=%r interval=%r origin=%r>" % (
            self.source,
            self.buttons,
            self.interval,
            self.origin,
        )


class Recording(Header):
    """One recording: its header and its table.

    ``table``: float64 array of shape ``(rows, 1 + 3 * len(buttons))``,
    stored column after column (Fortran order, each column contiguous) and
    writable, which owns its memory: the time, then x, y and z of each
    button, as ``columns`` names them; or, read with ``columns=``, those
    columns alone, in the file's order. ``len()`` is the number of rows;
    ``numpy.asarray(recording)`` is the table itself. The table and the
    settings cannot be rebound, but the table's values can be changed.

    ``time``, ``positions``, ``recording[letter]``, ``to_xarray()``,
    ``to_arrow()`` and ``to_polars()`` are views of the table, not copies:
    a change through any that may be changed shows in all. ``to_pandas()``
    is a view too, whose edits follow pandas' rule (see there). Recordings
    compare by identity; compare their tables with NumPy.

    A Recording is an Arrow table to any library that takes the Arrow
    PyCapsule interface (DuckDB, polars, pyarrow, pandas 3's
    ``DataFrame.from_arrow``): ``__arrow_c_schema__``, ``__arrow_c_array__``
    and ``__arrow_c_stream__`` export a struct of its float64 columns whose
    buffers are the table's own memory, which lives as long as any export,
    with settings() in the schema's metadata as ``to_arrow()`` keeps them.
    """

    def __init__(
        self,
        interval: float,
        origin: Tuple[float, float, float],
        buttons: str,
        table: numpy.typing.NDArray[numpy.float64],
        source: str = "",
        unit: str = "",
        columns: Optional[List[str]] = None,
    ) -> None:
        super().__init__(interval, origin, buttons, source, unit)
        self._table = table
        self._chosen = None if columns is None else list(columns)
        self._shared_columns: Optional["pandas.DataFrame"] = None

    @property
    def columns(self) -> List[str]:
        return list(self._chosen) if self._chosen is not None else super().columns

    def _columns_of(self, names: List[str], what: str) -> List[int]:
        """The table's columns named ``names``; ValueError where the table
        was read without one of them."""
        columns = self.columns
        missing = [name for name in names if name not in columns]
        if missing:
            raise ValueError("%s needs the columns %s, which %s was read without: its columns are "
                             "%s" % (what, ", ".join(missing), self.source, ", ".join(columns)))
        return [columns.index(name) for name in names]

    __eq__ = object.__eq__
    __hash__ = object.__hash__

    @property
    def table(self) -> numpy.typing.NDArray[numpy.float64]:
        return self._table

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> numpy.typing.NDArray[Any]:
        if copy:
            return numpy.array(self._table, dtype=dtype, copy=True)
        if dtype is None or numpy.dtype(dtype) == self._table.dtype:
            return self._table
        if copy is False:
            raise ValueError("the table is float64: %s needs a copy" % numpy.dtype(dtype))
        return self._table.astype(dtype)

    def __iter__(self) -> Iterator[Any]:
        raise TypeError(
            "a Recording is not iterable: iterate over recording.table for its rows, or "
            "recording.buttons for its buttons"
        )

    def __len__(self) -> int:
        return int(self.table.shape[0])

    def __repr__(self) -> str:
        return "<Recording %r buttons=%r rows=%d interval=%r origin=%r>" % (
            self.source,
            self.buttons,
            len(self),
            self.interval,
            self.origin,
        )

    @property
    def time(self) -> numpy.typing.NDArray[numpy.float64]:
        """The time column, ``table[:, 0]``, in the unit of the interval."""
        return self.table[:, self._columns_of(["time"], "time")[0]]

    @property
    def positions(self) -> numpy.typing.NDArray[numpy.float64]:
        """x, y and z of every button read: shape ``(rows, buttons, 3)``. A
        recording read with ``columns=`` has the buttons whose x, y and z
        it was read with, in the file's order (to_xarray() names them); a
        button read with only some of its axes is refused."""
        letters, first = self._whole_buttons("positions")
        # Column after column, the table's (rows, 3 * buttons) part is a
        # (rows, 3, buttons) array in that order: a view, with its last two
        # axes swapped.
        by_axis = self.table[:, first : first + 3 * len(letters)].reshape(
            (len(self), 3, len(letters)), order="F")
        return by_axis.transpose(0, 2, 1)

    def _whole_buttons(self, what: str) -> Tuple[str, int]:
        """The buttons read with their x, y and z, and the table's column of
        the first one's x; ValueError for a button read with only some of
        its axes, or for no button at all."""
        columns = self.columns
        read = {letter: ["%s_%s" % (letter, axis) in columns for axis in AXES]
                for letter in self.buttons}
        partial = [letter for letter, axes in read.items() if any(axes) and not all(axes)]
        if partial:
            raise ValueError("%s needs the x, y and z of each button read: %s was read with only "
                             "some of %s's; its columns are %s" % (
                                 what, self.source, ", ".join(partial), ", ".join(columns)))
        letters = "".join(letter for letter, axes in read.items() if all(axes))
        if not letters and self.buttons:
            raise ValueError("%s needs the columns of a button, which %s was read without: its "
                             "columns are %s" % (what, self.source, ", ".join(columns)))
        first = columns.index(letters[0] + "_x") if letters else len(columns)
        return letters, first

    def __getitem__(self, letter: str) -> numpy.typing.NDArray[numpy.float64]:
        """x, y and z of the button ``letter``: shape ``(rows, 3)``."""
        index = self.buttons.find(letter) if isinstance(letter, str) and len(letter) == 1 else -1
        if index < 0:
            raise KeyError("no button %r in %s; its buttons are %r" % (letter, self.source, self.buttons))
        first = self._columns_of(["%s_%s" % (letter, axis) for axis in AXES], "recording[%r]" % letter)[0]
        return self.table[:, first : first + 3]

    def to_pandas(self) -> "pandas.DataFrame":
        """The table as a pandas DataFrame over the same memory, not a copy,
        with ``columns`` as its names and settings() in ``attrs``.

        The frame shows every change made to the table through the Recording
        (``table``, ``time``, ``positions``, ``recording[letter]``), and so
        may whatever pandas derives from it without a copy. The frame can be
        edited (``.loc``, ``.iloc``, ``.at``, ``fillna(inplace=True)``, ...);
        where an edit lands is pandas' rule. Under copy-on-write (pandas 3,
        or pandas 2 with ``mode.copy_on_write``) the frame copies each column
        an edit touches, the first time, and the edit lands in the frame
        alone: the table is unchanged. Without it (pandas 1.5, pandas 2 by
        default) the frame is a view, and an edit lands in the table too, as
        a NumPy view's would. Take ``.copy()`` for a frame of your own on
        either."""
        try:
            import pandas
        except ImportError as missing:
            raise ImportError(
                "Recording.to_pandas() needs pandas: pip install 'tavrinreader[pandas]' "
                "(Debian: apt-get install python3-pandas)"
            ) from missing
        if copy_on_write(pandas):
            # A column a block, and a frame of them kept here, so that pandas
            # sees each column's memory shared: an edit then copies the
            # column it touches, not the whole table, and never the table.
            if self._shared_columns is None:
                self._shared_columns = pandas.DataFrame(
                    {name: self._table[:, column] for column, name in enumerate(self.columns)},
                    copy=False,
                )
            frame = self._shared_columns.copy(deep=False)
        else:
            frame = pandas.DataFrame(self._table, columns=self.columns, copy=False)
        frame.attrs.update(self.settings())
        return frame

    def to_arrow(self) -> "pyarrow.Table":
        """The table as a pyarrow Table over the same memory, a column each.
        Its buffers hold the table, which lives as long as they do. settings()
        travel in the schema's metadata as pandas keeps a frame's ``attrs``
        there (the JSON of its ``pandas`` entry, under ``attributes``): in
        ``.to_pandas().attrs`` and in a Parquet file written from it."""
        try:
            import pyarrow
        except ImportError as missing:
            raise ImportError(
                "Recording.to_arrow() needs pyarrow: pip install 'tavrinreader[arrow]'"
            ) from missing
        # Not pyarrow.table(self): it imports pandas to ask whether this is a
        # DataFrame, 0.6 s of a fresh process.
        return pyarrow.RecordBatchReader.from_stream(self).read_all()

    def to_polars(self) -> "polars.DataFrame":
        """The table as a polars DataFrame over the same memory, with
        ``columns`` as its names. polars takes its frames to be immutable:
        a change to the table shows in the frame."""
        try:
            import polars
        except ImportError as missing:
            raise ImportError(
                "Recording.to_polars() needs polars: pip install 'tavrinreader[polars]'"
            ) from missing
        return polars.DataFrame(self)

    def _pandas_metadata(self) -> str:
        return json.dumps(pandas_entry(self.columns, self.settings()))

    def __arrow_c_schema__(self) -> object:
        """The table's Arrow schema, as a PyCapsule: a struct of float64
        columns named as ``columns``, settings() in its metadata."""
        return _core.arrow_schema(self.columns, self._pandas_metadata())

    def __arrow_c_array__(self, requested_schema: object = None) -> Tuple[object, object]:
        """The table as an Arrow struct array over its memory: PyCapsules of
        its schema and its array. ``requested_schema`` may only be the
        table's own schema: any other raises ValueError."""
        return _core.arrow_array(self._table, self.columns, self._pandas_metadata(),
                                 requested_schema)

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """The table as an Arrow stream of one batch over its memory, as a
        PyCapsule; each call a stream of its own. ``requested_schema`` as
        for __arrow_c_array__."""
        return _core.arrow_stream(self._table, self.columns, self._pandas_metadata(),
                                  requested_schema)

    def to_trc(self, path: StrPath, *, length_unit: str, rate: Optional[float] = None,
               progress: Progress = None) -> None:
        """Write the recording as OpenSim's marker file (TRC) ``path``: a
        marker per button, labelled by its letter, its x, y and z the
        trajectory; tab-separated, each value the shortest text that reads
        back as the same double (Python's repr), the time in seconds.
        ``length_unit`` ("mm", "m", ...), which the recording's files do not
        name, goes in the header's ``Units``. The rate is 1/interval in
        hertz where the interval's unit is s or ms; any other unit needs
        ``rate=``. A recording read with ``columns=`` has the markers of
        the buttons it was read with whole (``positions``). Written under a
        new name beside ``path`` and renamed into place once whole: an error
        or Ctrl-C leaves ``path`` as it was; ``path`` may not be one of the
        recording's own files. ``progress`` is as read()'s, reported in
        rows: a callable called with (rows written, rows), or True for a
        bar on standard error."""
        from .exports import to_trc

        to_trc(self, path, length_unit, rate, progress)

    def to_c3d(self, path: StrPath, *, length_unit: str, rate: Optional[float] = None,
               progress: Progress = None) -> None:
        """Write the recording as the C3D file ``path``, through ezc3d (the
        ``c3d`` extra): a point per button per frame, labelled by its
        letter, with the rate and ``length_unit`` as to_trc() takes them,
        and the settings C3D has no place for (origin, interval, its unit,
        source) in a parameter group TAVRINREADER of their own. C3D stores
        32-bit floats: about seven significant digits of each value are
        kept, the rest of the file's own digits are lost (a position of
        123456.789 comes back as 123456.7891 or so). Written as to_trc()
        writes; ezc3d writes every point in one call, so progress is
        reported before it and once the file is in place."""
        from .exports import to_c3d

        to_c3d(self, path, length_unit, rate, progress)

    def to_bids_motion(self, root: StrPath, *, subject: str, task: str, tracksys: str,
                       length_unit: str, session: Optional[str] = None,
                       run: Optional[int] = None, rate: Optional[float] = None,
                       progress: Progress = None) -> None:
        """Write the recording as a Motion-BIDS recording under the dataset
        folder ``root``: ``sub-<subject>[/ses-<session>]/motion/`` and in it
        ``sub-<subject>[_ses-<session>]_task-<task>_tracksys-<tracksys>
        [_run-<run>]`` with ``_motion.tsv`` (the positions, no header and no
        time column: BIDS gives time by the sampling frequency, ``n/a`` for
        NaN), ``_channels.tsv`` (a row per column: name, component, type
        POS, tracked_point, units) and ``_motion.json`` (SamplingFrequency,
        TaskName and the counts), and ``dataset_description.json`` where
        ``root`` has none. Labels must be letters and digits (BIDS' rule),
        checked before anything is written; every file or none is written.
        ``progress`` is as write_bids_motion()'s."""
        from .exports import write_bids

        write_bids([(lambda: self, {"run": run, "rate": rate})], root, subject, task, tracksys,
                   length_unit, session, progress)

    def to_xarray(self) -> "xarray.DataArray":
        """``positions`` as an xarray DataArray over the same memory, with
        dims ``("time", "button", "axis")``, coordinates ``time`` (the time
        column, with ``unit`` as its ``units`` attribute where the settings
        file names one), ``button`` (the letters of the buttons read) and
        ``axis`` (x, y, z), and settings() in ``attrs``. Needs the time
        column."""
        try:
            import xarray
        except ImportError as missing:
            raise ImportError(
                "Recording.to_xarray() needs xarray: pip install 'tavrinreader[xarray]' "
                "(Debian: apt-get install python3-xarray)"
            ) from missing
        letters, _ = self._whole_buttons("to_xarray()")
        return xarray.DataArray(
            self.positions,
            dims=("time", "button", "axis"),
            coords={
                "time": ("time", self.time, {"units": self._unit} if self._unit else {}),
                "button": list(letters),
                "axis": list(AXES),
            },
            attrs=self.settings(),
        )


def copy_on_write(pandas: Any) -> bool:
    """Whether ``pandas`` copies shared memory before it writes there."""
    if int(pandas.__version__.split(".")[0]) >= 3:
        return True
    return pandas.options.mode.copy_on_write is True


def categorical_entry(categories: int) -> Dict[str, Any]:
    """pandas' entry for the ``recording`` column of a study's batches and
    parts: dictionary-encoded base names, categorical in pandas."""
    return {
        "name": "recording", "field_name": "recording", "pandas_type": "categorical",
        "numpy_type": "int32", "metadata": {"num_categories": categories, "ordered": False},
    }


def pandas_entry(columns: List[str], settings: Dict[str, Any]) -> Dict[str, Any]:
    """The ``pandas`` entry of an Arrow schema's metadata for float64
    ``columns`` without an index, with ``settings`` as the frame's attrs,
    as pyarrow writes it for a frame and reads it back."""
    return {
        "index_columns": [],
        "column_indexes": [],
        "columns": [
            {"name": name, "field_name": name, "pandas_type": "float64",
             "numpy_type": "float64", "metadata": None}
            for name in columns
        ],
        "attributes": settings,
        "creator": {"library": "tavrinreader", "version": _core.__version__},
    }


def read(
    base: StrPath,
    progress: Progress = None,
    *,
    precision: Precision = "double",
    threads: Optional[int] = None,
    columns: Optional[Iterable[str]] = None,
    time: Optional[Tuple[Optional[float], Optional[float]]] = None,
    samples: Optional[Tuple[Optional[float], Optional[float]]] = None,
) -> Recording:
    """Read ``base + ".HDX"`` and ``base + ".SMX"`` and return a Recording.

    ``base`` is a str, bytes or os.PathLike, used as the program uses its
    first argument: the extensions are appended as they are. Both files are
    opened for reading only.

    ``precision``: ``"double"`` reads each field as the double nearest to the
    number it writes, so the file's own digits are kept, and the time is the
    sample number times the interval; ``"single"`` reads each field as the
    program does, as the nearest single-precision value, and gives the
    program's numbers bit for bit. The same fields are accepted and refused
    either way: a value beyond single precision's range is refused in both.

    ``threads``: how many threads parse a sample file that is a regular
    file, each taking ranges of its lines in turn; None is every core this
    process may run on (``os.sched_getaffinity``), 1 a single thread. The
    table, and the error for a bad file, are the same whatever the number. A
    pipe or FIFO is read from start to end on the calling thread.

    ``progress``: a callable is called with ``(done, total)``, the bytes of
    the sample file read so far and its size (None where it has none, as for
    a FIFO), from the calling thread, at most 20 times a second and once at
    the end with ``done == total``; True draws a bar on standard error (tqdm
    where it is installed, otherwise a line updated in place).

    ``columns``: None reads every column. Names from ``Header.columns``, in
    any order, read those columns alone, in the file's order (``time``, then
    each button's x, y and z): the fields of the others are passed over
    unread, as a CSV reader does with a projection, so a row with too few
    fields is still the error it is for read(), but a malformed number in a
    field not read is not seen. A name that is not a column raises
    ValueError naming it and the columns there are. A pipe or FIFO is read
    whole, every field converted, and then its columns taken.

    ``time=(t0, t1)``: the rows whose time (as the table has it, in the
    precision chosen) lies in the closed range [t0, t1], as SQL's BETWEEN
    has it; ``samples=(s0, s1)`` the same on the rows' first field, the
    sample number. At most one of them; either bound may be None (open).
    The table is ``read(base).table[mask]`` bit for bit, read from the
    window's bytes alone: the rows are found by bisection over the byte
    offsets of a regular sample file, which assumes that the sample numbers
    do not decrease down the file, as a recorder writes them. Every line
    the search reads, and every row of the window, is checked against that
    order; where it fails, the whole file is read and its rows taken, with
    a warning naming the line. So is a file whose interval is zero,
    negative or not finite. A malformed row inside the window raises
    ParseError as read() does, naming the file's own line; one outside it
    is not read, and not seen. A pipe or FIFO is read whole and its rows
    taken by their times (``samples=`` needs a regular file).

    Raises the OSError subclass that fits (FileNotFoundError,
    PermissionError, IsADirectoryError, ...) with ``filename`` set when a
    file cannot be opened, ParseError when one does not follow its format,
    and MemoryError when memory runs out. The files are read with the GIL
    released, so threads can read recordings side by side; on the main
    thread, Ctrl-C stops a read with KeyboardInterrupt.
    """
    name = base_name(base)
    double_digits, count = reads_double_digits(precision), thread_count(threads)
    if time is not None or samples is not None:
        from .window import read_window

        return read_window(name, progress, double_digits, count,
                           None if columns is None else list_of_names(columns), time, samples)
    if columns is None:
        return read_recording(name, progress, double_digits, count)
    try:
        regular = stat.S_ISREG(os.stat(name + ".SMX").st_mode)
    except OSError:
        regular = True  # the read names the file that cannot be opened
    if regular:
        return read_recording(name, progress, double_digits, count,
                              columns=chosen_columns(read_header(name), columns))
    # A pipe or FIFO can be read once only: whole, and its columns taken.
    whole = read_recording(name, progress, double_digits, count)
    chosen = chosen_columns(whole, columns)
    return Recording(whole.interval, whole.origin, whole.buttons,
                     numpy.asfortranarray(whole.table[:, chosen]), source=name, unit=whole.unit,
                     columns=[whole.columns[column] for column in chosen])


def list_of_names(names: Iterable[str]) -> List[str]:
    if isinstance(names, str):
        raise TypeError("columns wants an iterable of column names, such as a list, not one name: "
                        "columns=[%r]" % (names,))
    return list(names)


def chosen_columns(header: Header, names: Iterable[str]) -> List[int]:
    """The numbers of the columns ``names`` of ``header``'s table, each once,
    in the table's order; ValueError for a name that is not one of them, or
    for none."""
    if isinstance(names, str):
        raise TypeError("columns wants an iterable of column names, such as a list, not one name: "
                        "columns=[%r]" % (names,))
    wanted = list(names)
    unknown = [name for name in wanted if name not in header.columns]
    if unknown:
        raise ValueError("no column%s %s in %s; its columns are %s"
                         % ("s" * (len(unknown) > 1), ", ".join(map(repr, unknown)),
                            header.source, ", ".join(header.columns)))
    if not wanted:
        raise ValueError("columns must name at least one of %s" % ", ".join(header.columns))
    return sorted({header.columns.index(name) for name in wanted})


@dataclasses.dataclass(frozen=True)
class ReadRequest:
    """What _core.read is asked for, but the files."""

    double_digits: bool
    threads: int
    check_signals: bool
    progress: Optional[Report]
    block: Optional[PlannedBlock]
    columns: Optional[List[int]]


def read_recording(
    name: str,
    progress: Progress,
    double_digits: bool,
    threads: int,
    block: Optional[PlannedBlock] = None,
    columns: Optional[List[int]] = None,
) -> Recording:
    """read() of the base name ``name``, its arguments checked; ``block``,
    unless None, is ``(samples, settings, first, last)``: the lines of the
    sample file's bytes ``[first, last)``, cut at line ends as read() cuts a
    file among threads, from files whose versions must still be
    ``samples`` and ``settings``; ``columns``, unless None, the
    numbers of the columns to read, ascending, as chosen_columns() gives
    them."""
    on_main_thread = threading.current_thread() is threading.main_thread()
    if progress is True:
        # A bar is drawn as it is made: not for files that are not there.
        with naming_the_file(name):
            for extension in (".HDX", ".SMX"):
                os.stat(name + extension)
    with progress_reporter(progress, name + ".SMX") as report, naming_the_file(name):
        request = ReadRequest(double_digits, threads, on_main_thread, report, block, columns)
        try:
            interval, origin, buttons, unit, table = _core.read(
                name + ".HDX", name + ".SMX", request)
        except MemoryError:
            # A table larger than memory, or a line without end (/dev/zero).
            raise MemoryError(
                "%s.HDX, %s.SMX: out of memory while reading them" % (name, name)
            ) from None
    names = None
    if columns is not None:
        every = Header(interval, origin, buttons).columns
        if table.shape[1] != len(columns):
            raise RuntimeError("%s.SMX changed while it was read: its columns are %s now"
                               % (name, ", ".join(every)))
        names = [every[column] for column in columns]
    return Recording(interval, origin, buttons, table, source=name, unit=unit, columns=names)


def thread_count(threads: Optional[int]) -> int:
    """The number of threads read() takes for ``threads``; ValueError unless
    it is None or a whole number from 1 on."""
    if threads is None:
        return len(os.sched_getaffinity(0))
    try:
        count = None if isinstance(threads, bool) else operator.index(threads)
    except TypeError:
        count = None
    if count is None or not 1 <= count <= MOST_THREADS:
        raise ValueError(
            "threads must be a whole number from 1 to %d, or None for every core, not %r"
            % (MOST_THREADS, threads)
        )
    return count


def reads_double_digits(precision: str) -> bool:
    """Whether ``precision`` asks for doubles; ValueError unless it is one
    of the two choices."""
    if precision not in ("double", "single"):
        raise ValueError('precision must be "double" or "single", not %r' % (precision,))
    return precision == "double"


def read_header(base: StrPath) -> Header:
    """Read the settings file and the first lines of the sample file of the
    recording ``base`` and return its Header: what read() would give but the
    table, at a cost that does not grow with the rows. Raises as read() does
    for the lines it reads."""
    name = base_name(base)
    with naming_the_file(name):
        interval, origin, buttons, unit = _core.read_header(name + ".HDX", name + ".SMX")
    return Header(interval, origin, buttons, source=name, unit=unit)


def base_name(base: StrPath) -> str:
    """The base name as a str, decoded as the file system encodes names."""
    return os.fsdecode(os.fspath(base))


@contextlib.contextmanager
def naming_the_file(name: str) -> Iterator[None]:
    """Turns the reader's parse failure into ParseError for the file at fault,
    and says what to do when a file's name was given for the base name."""
    try:
        yield
    except _core.ParseFailure as failure:
        kind, line, field = failure.args
        raise ParseError(name + "." + kind, kind, line, field) from None
    except FileNotFoundError as missing:
        stem, extension = os.path.splitext(name)
        if extension.upper() not in (".HDX", ".SMX"):
            raise
        raise FileNotFoundError(
            missing.errno,
            "%s; give the base name, without %s: %r" % (missing.strerror, extension, stem),
            missing.filename,
        ) from None
