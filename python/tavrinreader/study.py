"""A study: many recordings as one Dask DataFrame, a partition per recording
or per block of a recording's lines, and kept as a Parquet directory."""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import errno
import json
import os
import re
import secrets
import shutil
import stat
import sys
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Tuple, Union

from ._progress import Report, progress_reporter
from .recording import (
    Header,
    PlannedBlock,
    Precision,
    Progress,
    Recording,
    StrPath,
    Version,
    base_name,
    categorical_entry,
    chosen_columns,
    pandas_entry,
    read_header,
    read_recording,
    reads_double_digits,
    thread_count,
    version_of,
)

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped]
    import pyarrow  # type: ignore[import-untyped]
    from dask.dataframe import DataFrame

# A partition's block, or None for a recording read as it is when read.
Block = Optional[PlannedBlock]

# A plan of more partitions than this for one recording is a mistake (a
# size in bytes meant as MiB, "64" for "64MiB"): Dask holds a task and the
# planner a tuple for each, and ten million of them take gigabytes before a
# row is read.
MOST_BLOCKS = 1_000_000

# A size as a user writes one: a number, perhaps with a fraction, and a unit
# of UNITS, whose names are Dask's, in any case.
SIZE_TEXT = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([A-Za-z]*)\s*")
UNITS = {"": 1, "b": 1, **{
    prefix + suffix: 1000**power
    for power, prefix in enumerate("kmgtp", 1) for suffix in ("", "b")
}, **{prefix + "ib": 1024**power for power, prefix in enumerate("kmgtp", 1)}}


@dataclasses.dataclass(frozen=True)
class Partition:
    """What a partition reads: the recording ``base``, whole or one block,
    and, unless None, which of the block's rows to keep (a window of a file
    whose rows were out of order)."""

    base: str
    block: Block
    keep: Optional[Any] = None


def read_dask(
    bases: Iterable[StrPath],
    *,
    blocksize: Union[None, int, str] = None,
    precision: Precision = "double",
    threads: Optional[int] = None,
    columns: Optional[Iterable[str]] = None,
    time: Optional[Tuple[Optional[float], Optional[float]]] = None,
    samples: Optional[Tuple[Optional[float], Optional[float]]] = None,
) -> "DataFrame":
    """The recordings ``bases``, an iterable of base names (str, bytes or
    os.PathLike), as one lazy Dask DataFrame, in the order given.

    ``blocksize``: None gives a partition per recording, read as its files
    are when it is computed (a file changed since the frame was built gives
    its rows as they are then). A number of bytes, or a size as Dask writes
    sizes (``"64MiB"``, ``"256 MB"``), gives each recording a partition per
    block of about that many bytes of its sample file, cut at line ends as
    read() cuts a file among its threads; the blocks of a recording together
    are read()'s table, row for row. The blocks are planned from the sample
    files when the frame is built; a sample file that has changed by the time
    its block is read (its size, its modification or status-change time, or
    the file itself) raises RuntimeError naming it, as its blocks might
    otherwise mix two versions of it. A plan of more than 1,000,000
    partitions for one recording is refused with ValueError: it is a size
    meant in MiB given in bytes, and would take gigabytes to plan.

    ``precision`` is read()'s, for every recording. ``threads`` is read()'s,
    for each partition; None is every core this process may run on, but no
    more than a ``dask.distributed`` worker's own threads, so that workers of
    a thread each do not share the cores between them.

    Its columns are ``recording`` (categorical: the base names as given, as
    str), then the recordings' ``columns``, or those named in ``columns``,
    read as read() reads them. Divisions are unknown: each
    partition's index numbers its rows from 0, a recording's samples or a
    block's. Building it reads the headers only (read_header()); a
    partition's rows are read when it is computed, on whichever Dask
    scheduler computes it: threads, processes or a ``dask.distributed``
    cluster. Each partition carries its recording's settings() in
    ``attrs``, a partition without rows too.

    Raises TypeError when ``bases`` is one base name instead of an iterable
    of them, ValueError for a bad ``blocksize``, ``precision``, ``threads``
    or ``columns``, for a sample file that is not a regular file (a FIFO could
    be read only once), or when the recordings do not all have the same
    buttons, naming the first that differs, and read_header()'s OSError or
    ParseError for a recording that cannot be opened or whose header is
    malformed.
    ``time`` and ``samples`` are read()'s: each recording's partitions are
    then planned inside its window's bytes alone (found when the frame is
    built), and hold the window's rows.

    Computing raises read()'s errors, ParseError naming the file and line:
    with blocks, of a file with several bad lines, the one in whichever
    block fails first, not always the first in the file as read() and
    scan() name.
    """
    try:
        import dask.dataframe
        import pandas
    except ImportError as missing:
        raise ImportError(
            "read_dask() needs Dask and pandas: pip install 'tavrinreader[dask]' "
            "(Debian: apt-get install python3-dask)"
        ) from missing
    from .window import window_range

    window = None if time is None and samples is None else window_range(time, samples)
    study = plan_study("read_dask", bases, blocksize, precision, threads, columns,
                       window=window)
    names, partitions = study.names, study.partitions
    double_digits = study.double_digits
    recordings = pandas.CategoricalDtype(list(dict.fromkeys(names)))
    meta = pandas.DataFrame({column: pandas.Series(dtype="float64") for column in study.columns})
    meta.insert(0, "recording", pandas.Series(dtype=recordings))
    frame: "DataFrame" = dask.dataframe.from_map(  # type: ignore[no-untyped-call]
        read_partition,
        partitions,
        args=[recordings, double_digits, threads, study.chosen],
        meta=meta,
        label="read-recording",
        # Dask 2022.12 would put the meta frame, without attrs, in the place
        # of a partition without rows.
        enforce_metadata=False,
    )
    return frame


@dataclasses.dataclass(frozen=True)
class StudyPlan:
    """What a study reads, its arguments checked: the recordings' base names
    and headers, the partitions, and the columns."""

    names: List[str]
    headers: List[Header]
    partitions: List[Partition]
    double_digits: bool
    columns: List[str]
    chosen: Optional[List[int]]


def plan_study(
    caller: str,
    bases: Iterable[StrPath],
    blocksize: Union[None, int, str],
    precision: Precision,
    threads: Optional[int],
    columns: Optional[Iterable[str]],
    whole_planned: bool = False,
    window: Optional[Tuple[str, float, float]] = None,
) -> StudyPlan:
    """The checks of read_dask() and scan(), named ``caller`` in their
    messages, and the plan of the partitions: the headers are read, no row.
    A recording read whole (``blocksize`` None) is one block of a planned
    version where ``whole_planned``, otherwise read as it is when read.
    ``window``, unless None, is window_range()'s: each recording's blocks
    are planned inside the window's bytes."""
    if isinstance(bases, (str, bytes, os.PathLike)):
        raise TypeError(
            "%s() wants an iterable of base names, such as a list, not one base name: "
            "%s([%r])" % (caller, caller, bases)
        )
    double_digits = reads_double_digits(precision)
    if threads is not None:
        thread_count(threads)
    block_bytes = None if blocksize is None else bytes_of(blocksize)
    names = [base_name(base) for base in bases]
    if not names:
        raise ValueError("%s() needs at least one recording" % caller)
    # Before any header is read: a FIFO's header read now would leave no
    # rows to read when the study is computed.
    for name in names:
        with contextlib.suppress(FileNotFoundError, PermissionError):
            regular_sample_file(name)
    headers = [read_header(names[0])]
    for name in names[1:]:
        headers.append(read_header(name))
        if headers[-1].buttons != headers[0].buttons:
            raise ValueError(
                "%s has the buttons %r, but %s has %r: a study's recordings must all have the "
                "same buttons" % (name, headers[-1].buttons, names[0], headers[0].buttons)
            )
    chosen = None if columns is None else chosen_columns(headers[0], columns)
    every = headers[0].columns
    partitions: List[Partition] = []
    for name, header in zip(names, headers):
        if window is not None:
            from .window import window_partitions

            partitions += window_partitions(name, header, double_digits, block_bytes, window)
            continue
        planned = [None] if block_bytes is None and not whole_planned else planned_blocks(
            name, block_bytes)
        partitions += [Partition(name, block) for block in planned]
    return StudyPlan(names, headers, partitions, double_digits,
                     every if chosen is None else [every[column] for column in chosen], chosen)


def bytes_of(blocksize: Union[int, str]) -> int:
    """A block size in bytes, from a number or a size as Dask writes sizes
    ("64MiB", "256 MB", "1.5GB": the unit's case does not matter), but not
    text that Dask would read as a size by accident: an empty or blank text,
    a bare unit, a number in exponent form."""
    size = None
    if isinstance(blocksize, int) and not isinstance(blocksize, bool):
        size = blocksize
    elif isinstance(blocksize, str):
        written = SIZE_TEXT.fullmatch(blocksize)
        if written and written.group(2).lower() in UNITS:
            size = int(float(written.group(1)) * UNITS[written.group(2).lower()])
    if size is None or size < 1:
        raise ValueError(
            "blocksize must be a number of bytes from 1 on, or a size such as \"64MiB\", not %r"
            % (blocksize,)
        )
    return size


def regular_sample_file(name: str) -> os.stat_result:
    """The status of the sample file of ``name``; ValueError unless it is a
    regular file."""
    info = os.stat(name + ".SMX")
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(
            "%s.SMX is not a regular file: a study reads each sample file when it is computed, "
            "and a FIFO or device could be read only once; copy it to a file first" % name)
    return info


def planned_blocks(name: str, block_bytes: Optional[int],
                   within: Optional[Tuple[Version, Version, int, int]] = None) -> List[Block]:
    """(samples' version, settings' version, first, last) of each block of
    the sample file of ``name``, one for the whole file where ``block_bytes``
    is None; or of the bytes of the block ``within`` alone, with its
    versions."""
    info = regular_sample_file(name)
    if within is None:
        samples, settings, start, end = version_of(info), version_of(os.stat(name + ".HDX")), 0, \
            info.st_size
    else:
        samples, settings, start, end = within
    size = end - start
    step = max(size, 1) if block_bytes is None else block_bytes
    count = max(1, -(-size // step))
    if count > MOST_BLOCKS:
        raise ValueError(
            "blocksize=%d plans %d partitions for %s.SMX, more than %d: a block of %d bytes is "
            "meant as a few MiB, such as blocksize=\"%dMiB\""
            % (step, count, name, MOST_BLOCKS, step, max(1, min(step, 64))))
    return [(samples, settings, start + k * step, min(end, start + (k + 1) * step))
            for k in range(count)]


def partition_threads(threads: Optional[int]) -> int:
    """read()'s thread count, but on a dask.distributed worker no more than
    the worker's own threads."""
    count = thread_count(threads)
    if threads is None and "distributed" in sys.modules:
        from distributed import get_worker

        try:
            count = min(count, get_worker().state.nthreads)
        except ValueError:  # not on a worker
            pass
    return count


def read_partition(
    partition: Partition,
    recordings: "pandas.CategoricalDtype",
    double_digits: bool,
    threads: Optional[int],
    chosen: Optional[List[int]],
) -> "pandas.DataFrame":
    """One recording, or one block of it, as a plain pandas DataFrame over
    its table, with the ``recording`` column in front and the recording's
    settings in ``attrs``, which pyarrow keeps in the Parquet file that
    to_parquet() writes of it."""
    import numpy
    import pandas

    base = partition.base
    recording = kept_rows(read_recording(base, None, double_digits, partition_threads(threads),
                                         partition.block, chosen), partition.keep)
    frame = pandas.DataFrame(recording.table, columns=recording.columns, copy=False)
    codes = numpy.full(len(recording), recordings.categories.get_loc(base), dtype=numpy.int32)
    frame.insert(0, "recording", pandas.Categorical.from_codes(codes, dtype=recordings))
    frame.attrs.update(recording.settings())
    return frame


# A part of a study, as write_parquet() names it: its number zero-padded to
# the width of the last one's, so that the names sort as they are numbered.
PART_NAME = re.compile(r"part\.(\d+)\.parquet")
# The parts of a study written by write_parquet(), Dask or pyarrow.
WRITTEN_PART = re.compile(r"part[.-](\d+)\.parquet")

# Rows of a Parquet row group: small enough that a query on a window of
# time reads one or two of a recording's, large enough to compress well.
ROW_GROUP_ROWS = 128 * 1024

# Parts encoded side by side when no cluster is asked for; each holds its
# block's table until its file is written, and one more block is read
# meanwhile.
MOST_PARTS_AT_ONCE = 4


def kept_rows(recording: Recording, keep: Optional[Any]) -> Recording:
    """``recording``, or the rows of it that ``keep`` marks."""
    if keep is None:
        return recording
    if len(keep) != len(recording):
        raise RuntimeError("%s.SMX changed while it was read" % recording.source)
    from .window import masked

    return masked(recording, keep)


def write_parquet(
    bases: Iterable[StrPath],
    directory: StrPath,
    *,
    blocksize: Union[None, int, str] = "64MiB",
    precision: Precision = "double",
    threads: Optional[int] = None,
    compression: str = "snappy",
    progress: Progress = None,
) -> None:
    """Convert the recordings ``bases`` into the Parquet directory
    ``directory``, whole or not at all: a study that study_settings() and
    any Parquet reader read back.

    ``bases``, ``precision`` and ``threads`` are read_dask()'s, and so are
    the checks made before anything is written; ``blocksize`` too, but 64
    MiB unless given (None: a part per recording, read whole). A part per
    block, in the order of ``bases`` and of their lines, named
    ``part.<number>.parquet`` with the numbers zero-padded to one width, so
    that pandas, polars, DuckDB and pyarrow, which take a directory's files
    in the order of their names, read the rows in order. Each part holds a
    ``recording`` column (dictionary-encoded base names, categorical in
    pandas), then the recording's columns, in row groups of 131,072 rows
    with the statistics readers prune by, its recording's settings() in
    pandas' metadata (``attrs``), and marks itself sorted on ``time`` where
    its times do not decrease.

    Without a ``dask.distributed`` cluster, the parts are encoded side by
    side on this process's threads, a few blocks' tables alive at once;
    with a cluster (a default Client), a task per part runs on its
    workers, which must see ``directory``'s parent under the same name. The
    parts go into a new directory beside ``directory``; only once every
    part is written does it take the place of ``directory`` and of what was
    there, in one step. An error or Ctrl-C on the way leaves ``directory``
    as it was, the previous study or none, and no new directory behind, once
    no part is being written.

    ``directory`` may be a new name, or a directory this function wrote
    (nothing in it but its parts, or empty): any other existing directory
    (one holding other files, or a recording's, or the current directory)
    is refused with FileExistsError before anything is read, and a file
    there with NotADirectoryError. ``compression`` is the Parquet codec:
    ``"zstd"`` makes smaller files than the default ``"snappy"`` (a quarter
    to a half smaller). ``progress`` is read()'s, counting the bytes of the
    sample files written. Needs the ``arrow`` extra, and ``distributed``
    for a cluster.
    """
    target = os.path.realpath(os.fsdecode(os.fspath(directory)))
    refuse_unless_replaceable(target)
    try:
        import pyarrow.parquet  # type: ignore[import-untyped]  # noqa: F401
    except ImportError as missing:
        raise ImportError(
            "write_parquet() needs pyarrow: pip install 'tavrinreader[arrow]'") from missing
    with progress_reporter(progress, target) as report:
        plan = plan_study("write_parquet", bases, blocksize, precision, threads, None,
                          whole_planned=True)
        parent, name = os.path.split(target)
        staging = new_directory(parent, "." + name + ".partial-")
        try:
            client = cluster_client()
            if client is None:
                write_parts(plan, staging, thread_count(threads), compression, report)
            else:
                write_parts_on(client, plan, staging, threads, compression, report)
            replace_directory(staging, target)
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            raise


def refuse_unless_replaceable(target: str) -> None:
    """Raises unless ``target`` is a new name, or a directory of nothing but
    a study's parts, which write_parquet() may replace."""
    if not os.path.lexists(target):
        return
    if not os.path.isdir(target):
        raise NotADirectoryError(errno.ENOTDIR, "not a directory to hold a study", target)
    working = os.path.realpath(os.getcwd())
    if working == target or working.startswith(target.rstrip(os.sep) + os.sep):
        raise FileExistsError(
            errno.EEXIST, "the current directory, or one that holds it, is not replaced by a "
            "study: name a new directory", target)
    others = sorted(entry.name for entry in os.scandir(target)
                    if not (PART_NAME.fullmatch(entry.name) and entry.is_file(follow_symlinks=False)))
    if others:
        raise FileExistsError(
            errno.EEXIST, "a directory that holds other files than a study's parts (%s) is not "
            "replaced: name a new directory, or remove it first" % ", ".join(others[:5]
                                                                             + ["..."] * (len(others) > 5)),
            target)


def part_names(count: int) -> List[str]:
    """The names of a study's ``count`` parts, in order."""
    width = len(str(max(count - 1, 0)))
    return ["part.%0*d.parquet" % (width, number) for number in range(count)]


def cluster_client() -> Any:
    """The default dask.distributed Client, or None where none is made."""
    if "distributed" not in sys.modules:
        return None
    from distributed import default_client

    try:
        return default_client()  # type: ignore[no-untyped-call]
    except ValueError:
        return None


def part_table(recording: "Recording", recordings: List[str]) -> "pyarrow.Table":
    """A study's part: the ``recording`` column, then the recording's
    table, over its memory, with its settings in pandas' metadata."""
    table = recording.to_arrow()
    table = table.add_column(0, "recording", recording_column(
        len(recording), recordings.index(recording.source), recordings))
    entry = pandas_entry(recording.columns, recording.settings())
    entry["columns"].insert(0, categorical_entry(len(recordings)))
    return table.replace_schema_metadata({"pandas": json.dumps(entry)})


def recording_column(rows: int, code: int, recordings: List[str]) -> "pyarrow.DictionaryArray":
    """``rows`` rows of the base name ``recordings[code]``, dictionary-encoded.
    Made from buffers: pyarrow.array() imports pandas to ask what it is
    given, 0.6 s of a fresh process."""
    import numpy
    import pyarrow

    names = [name.encode() for name in recordings]
    offsets = numpy.cumsum([0] + [len(name) for name in names], dtype=numpy.int32)
    dictionary = pyarrow.StringArray.from_buffers(
        len(names), pyarrow.py_buffer(offsets), pyarrow.py_buffer(b"".join(names)))
    codes = pyarrow.Array.from_buffers(
        pyarrow.int32(), rows, [None, pyarrow.py_buffer(numpy.full(rows, code, dtype=numpy.int32))])
    return pyarrow.DictionaryArray.from_arrays(codes, dictionary)


def write_part(recording: "Recording", recordings: List[str], path: str, compression: str) -> None:
    """The part of ``recording`` as the Parquet file ``path``, in row groups
    of ROW_GROUP_ROWS rows, marked sorted on time where it is."""
    import numpy
    import pyarrow.parquet

    table = part_table(recording, recordings)
    # From the recording's own table: pyarrow's to_numpy() imports pandas.
    time = recording.table[:, recording.columns.index("time")] if "time" in recording.columns \
        else None
    ascending = time is not None and bool(numpy.all(time[1:] >= time[:-1]))
    # A dictionary of a measurement's doubles, nearly all distinct, costs
    # four times the encoding of the plain values and makes a larger file.
    pyarrow.parquet.write_table(
        table, path, row_group_size=ROW_GROUP_ROWS, compression=compression,
        use_dictionary=["recording"],
        sorting_columns=[pyarrow.parquet.SortingColumn(table.column_names.index("time"))]
        if ascending else None)


def planned_bytes(partition: Partition) -> int:
    """The bytes of the sample file a partition reads."""
    assert partition.block is not None
    samples, _, first, last = partition.block
    return max(0, min(last, samples[0]) - first)


def write_parts(plan: StudyPlan, staging: str, threads: int, compression: str,
                report: Optional[Report]) -> None:
    """Each partition of ``plan`` read on this thread, a block at a time on
    ``threads`` threads, and written into ``staging`` by a pool of threads,
    at most MOST_PARTS_AT_ONCE at once. On any error the parts being
    written are waited for before it is raised."""
    import concurrent.futures

    recordings = list(dict.fromkeys(plan.names))
    total = sum(planned_bytes(partition) for partition in plan.partitions)
    written = 0
    pool = concurrent.futures.ThreadPoolExecutor(MOST_PARTS_AT_ONCE)
    try:
        pending: List[Tuple[Any, int]] = []
        for partition, name in zip(plan.partitions, part_names(len(plan.partitions))):
            recording = read_recording(partition.base, None, plan.double_digits, threads,
                                       partition.block, plan.chosen)
            pending.append((pool.submit(write_part, recording, recordings,
                                        os.path.join(staging, name), compression),
                            planned_bytes(partition)))
            del recording
            while len(pending) >= MOST_PARTS_AT_ONCE or (pending and pending[0][0].done()):
                future, size = pending.pop(0)
                future.result()
                written += size
                if report is not None:
                    report(written, total)
        for future, size in pending:
            future.result()
            written += size
            if report is not None:
                report(written, total)
    finally:
        # No part is being written once this returns, whatever stopped us.
        pool.shutdown(wait=True, cancel_futures=True)


def write_parts_on(client: Any, plan: StudyPlan, staging: str, threads: Optional[int],
                   compression: str, report: Optional[Report]) -> None:
    """As write_parts, a task per part on the cluster of ``client``; on any
    error every task is waited for before it is raised, so that none writes
    into ``staging`` once it is removed."""
    import distributed

    recordings = list(dict.fromkeys(plan.names))
    paths = [os.path.join(staging, name) for name in part_names(len(plan.partitions))]
    futures = client.map(write_partition, plan.partitions, paths, recordings=recordings,
                         double_digits=plan.double_digits, threads=threads,
                         compression=compression, pure=False)
    total = sum(planned_bytes(partition) for partition in plan.partitions)
    written = 0
    try:
        for future, partition in zip(futures, plan.partitions):
            future.result()
            written += planned_bytes(partition)
            if report is not None:
                report(written, total)
    except BaseException:
        distributed.wait(futures)  # type: ignore[no-untyped-call]
        raise


def write_partition(partition: Partition, path: str, *, recordings: List[str],
                    double_digits: bool, threads: Optional[int], compression: str) -> None:
    """One part of a study, read and written where a worker runs it."""
    recording = read_recording(partition.base, None, double_digits, partition_threads(threads),
                               partition.block, None)
    write_part(recording, recordings, path, compression)


def new_directory(parent: str, prefix: str) -> str:
    """A directory of a new name that starts with ``prefix`` in ``parent``,
    made with the modes the umask leaves, as any other."""
    while True:
        path = os.path.join(parent, prefix + secrets.token_hex(4))
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            continue


# renameat2's flag that swaps two names in one step (Linux 3.15).
RENAME_EXCHANGE = 2
AT_FDCWD = -100


def replace_directory(new: str, target: str) -> None:
    """Puts the directory ``new`` in the place of ``target`` and removes what
    was there. Where the file system swaps the two names in one step, no
    reader ever finds ``target`` missing or half written."""
    if not os.path.lexists(target):
        os.rename(new, target)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    swap = getattr(libc, "renameat2", None)
    if swap is not None and swap(AT_FDCWD, os.fsencode(new), AT_FDCWD, os.fsencode(target),
                                 RENAME_EXCHANGE) == 0:
        shutil.rmtree(new)
        return
    # Without the swap: the old study moved aside, then the new one put in
    # its place.
    old = new_directory(os.path.dirname(target), "." + os.path.basename(target) + ".old-")
    os.rmdir(old)
    os.rename(target, old)
    os.rename(new, target)
    shutil.rmtree(old)


def study_settings(parquet: StrPath) -> "pandas.DataFrame":
    """Every recording's settings in a study kept as Parquet, the directory
    that ``read_dask(...).to_parquet(directory)`` wrote: a pandas DataFrame
    with a row per recording, in the order of the files, indexed by
    ``source`` (the base name), with the columns ``interval``, ``unit``,
    ``origin`` and ``buttons``. They are read from each file's metadata, not its rows.
    A directory's own ``attrs``, as ``pandas.read_parquet(directory)`` gives
    them, are its first file's, not the study's. Needs pyarrow and pandas."""
    try:
        import pandas
        import pyarrow.parquet
    except ImportError as missing:
        raise ImportError(
            "study_settings() needs pyarrow and pandas: pip install 'tavrinreader[arrow,pandas]'"
        ) from missing
    directory = base_name(parquet)
    # The parts that write_parquet(), Dask's to_parquet and pyarrow's
    # write_dataset name, by their numbers (the last two do not pad them),
    # and no other file.
    numbered = {}
    for name in os.listdir(directory):
        part = WRITTEN_PART.fullmatch(name)
        if part:
            numbered[name] = int(part.group(1))
    files = sorted(numbered, key=numbered.__getitem__)
    rows: Dict[str, Dict[str, Any]] = {}
    for name in files:
        metadata = pyarrow.parquet.read_schema(os.path.join(directory, name)).metadata or {}
        attributes = json.loads(metadata.get(b"pandas", b"{}")).get("attributes", {})
        # A partition's file holds its recording's settings; a file written
        # from a scan(), every recording's.
        for settings in attributes.get("recordings", [attributes]):
            if "source" in settings:
                rows.setdefault(
                    settings["source"],
                    {
                        "interval": settings["interval"],
                        "unit": settings.get("unit", ""),
                        "origin": list(settings["origin"]),
                        "buttons": settings["buttons"],
                    },
                )
    frame = pandas.DataFrame.from_dict(
        rows, orient="index", columns=["interval", "unit", "origin", "buttons"])
    frame.index.name = "source"
    return frame
