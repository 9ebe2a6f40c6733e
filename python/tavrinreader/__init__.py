"""Read a recorded measurement, BASE.HDX and BASE.SMX, into a NumPy array.

The numbers are the ones the tavrinreader program computes, in full double
precision: ``"%g" % value`` gives the program's text for every finite value.

    >>> import tavrinreader
    >>> recording = tavrinreader.read("examples/walk")
    >>> recording.buttons, recording.table.shape
    ('ABC', (300, 10))
"""

import os

from . import _core

__all__ = ["ParseError", "Recording", "read", "__version__"]

__version__ = _core.__version__


class ParseError(ValueError):
    """A settings or sample file that does not follow its format.

    ``kind`` is ``"HDX"`` or ``"SMX"``, the file at fault; ``line`` is the
    1-based line of that file, or None when the file ended too soon. The
    message starts as the program's does ("HDX parse error" or "SMX parse
    error") and then says where, with the comma-separated field of the line
    where one is at fault.
    """

    def __init__(self, kind, line, field=None):
        where = "at the end of the file" if line is None else "at line %d" % line
        if field is not None:
            where += ", field %d" % field
        super().__init__("%s parse error %s" % (kind, where))
        self.kind = kind
        self.line = line


class Recording:
    """One recording: its settings and its table.

    ``interval``: the sampling interval. ``origin``: the three origin values.
    ``buttons``: the button letters, in the order of the sample file.
    ``table``: float64 array of shape ``(rows, 1 + 3 * len(buttons))``,
    C-contiguous and read-only: the time, then x, y and z of each button.
    ``columns``: the names of the table's columns. ``len()`` is the number
    of rows.
    """

    def __init__(self, interval, origin, buttons, table):
        self.interval = interval
        self.origin = origin
        self.buttons = buttons
        self.table = table
        self.columns = ["time"] + [
            "%s_%s" % (letter, axis) for letter in buttons for axis in "xyz"
        ]

    def __len__(self):
        return self.table.shape[0]

    def __repr__(self):
        return "<Recording buttons=%r rows=%d interval=%r origin=%r>" % (
            self.buttons,
            len(self),
            self.interval,
            self.origin,
        )

    def to_pandas(self):
        """The table as a pandas DataFrame with ``columns`` as its names."""
        try:
            import pandas
        except ImportError as missing:
            raise ImportError(
                "Recording.to_pandas() needs pandas (Debian: apt-get install python3-pandas)"
            ) from missing
        return pandas.DataFrame(self.table, columns=self.columns, copy=False)


def read(base):
    """Read ``base + ".HDX"`` and ``base + ".SMX"`` and return a Recording.

    ``base`` is a str or os.PathLike, used as the program uses its first
    argument: the extensions are appended as they are. Both files are opened
    for reading only.

    Raises the OSError subclass that fits (FileNotFoundError,
    PermissionError, IsADirectoryError, ...) with ``filename`` set when a
    file cannot be opened, ParseError when one does not follow its format,
    and MemoryError when memory runs out. The files are read with the GIL
    released, so threads can read recordings side by side.
    """
    base = os.fsdecode(os.fspath(base))
    try:
        return Recording(*_core.read(base + ".HDX", base + ".SMX"))
    except _core.ParseFailure as failure:
        raise ParseError(*failure.args) from None
