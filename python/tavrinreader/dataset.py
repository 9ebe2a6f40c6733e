"""dataset(): recordings as a pyarrow Dataset that engines push their
projections and filters into, reading only the blocks, and the bytes, that a
bound on ``time`` or ``sample`` allows."""

from __future__ import annotations

import itertools
import json
import math
import re
from typing import TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union

import numpy

from . import _core
from .recording import (
    Precision,
    StrPath,
    categorical_entry,
    naming_the_file,
    pandas_entry,
    read_recording,
    thread_count,
)
from .study import Partition, StudyPlan, kept_rows, plan_study

if TYPE_CHECKING:
    import pyarrow  # type: ignore[import-untyped]
    import pyarrow.dataset  # type: ignore[import-untyped]

# A comparison of a column with a number, as pyarrow writes an expression.
COMPARISON = re.compile(r"([A-Za-z_][A-Za-z0-9_]*) (>=|<=|>|<|==) (-?(?:\d+(?:\.\d*)?(?:e[+-]?\d+)?|inf))")
# Literals whose type is not told by their text: at most this many in a
# filter are tried both ways.
MOST_AMBIGUOUS = 8


def dataset(
    bases: Iterable[StrPath],
    *,
    blocksize: Union[None, int, str] = "64MiB",
    columns: Optional[Iterable[str]] = None,
    precision: Precision = "double",
    threads: Optional[int] = None,
) -> "pyarrow.dataset.Dataset":
    """The recordings ``bases`` as a ``pyarrow.dataset.Dataset`` of a
    fragment per planned block, for engines that push projections and
    filters into a dataset (DuckDB, polars' ``scan_pyarrow_dataset``).

    Its schema is scan()'s with an int64 ``sample`` column after
    ``recording``: each row's first field, the sample number (a first field
    that is not a whole number raises ParseError naming its line and field 1
    when ``sample`` is read). ``scanner(columns=, filter=)`` reads only the
    columns asked for and those the filter names, and where the filter is
    a conjunction of comparisons of columns with numbers that bounds
    ``time`` or ``sample``, only the blocks and bytes of that window, found
    as read(time=) finds them; it then applies the whole filter to every
    batch, so that a filter it does not understand costs time, never rows.
    The arguments are scan()'s; needs the ``arrow`` extra.
    """
    try:
        import pyarrow.dataset
    except ImportError as missing:
        raise ImportError(
            "dataset() needs pyarrow: pip install 'tavrinreader[arrow]'") from missing
    from .study import bytes_of

    plan = plan_study("dataset", bases, blocksize, precision, threads, columns, whole_planned=True)
    block_bytes = None if blocksize is None else bytes_of(blocksize)
    return dataset_class()(plan, thread_count(threads), block_bytes)


_DATASET_CLASS: Optional[type] = None


def dataset_class() -> type:
    """RecordingDataset, made once pyarrow is imported."""
    global _DATASET_CLASS
    if _DATASET_CLASS is None:
        import pyarrow.dataset

        class RecordingDataset(pyarrow.dataset.Dataset):  # type: ignore[misc]
            __doc__ = dataset.__doc__

            def __init__(self, plan: StudyPlan, threads: int, block_bytes: Optional[int]) -> None:
                self._plan = plan
                self._threads = threads
                self._block_bytes = block_bytes
                self._recordings = list(dict.fromkeys(plan.names))
                self._schema = dataset_schema(plan, self._recordings)

            @property
            def schema(self) -> "pyarrow.Schema":
                return self._schema

            def __repr__(self) -> str:
                return "<tavrinreader dataset of %d recordings in %d blocks>" % (
                    len(self._recordings), len(self._plan.partitions))

            def scanner(self, columns: Optional[List[str]] = None, filter: Any = None,
                        **options: Any) -> "pyarrow.dataset.Scanner":
                return scan_dataset(self, columns, filter, options)

            def to_table(self, columns: Optional[List[str]] = None, filter: Any = None,
                         **options: Any) -> "pyarrow.Table":
                return self.scanner(columns=columns, filter=filter, **options).to_table()

            def to_batches(self, columns: Optional[List[str]] = None, filter: Any = None,
                           **options: Any) -> Iterator["pyarrow.RecordBatch"]:
                batches: Iterator["pyarrow.RecordBatch"] = self.scanner(
                    columns=columns, filter=filter, **options).to_batches()
                return batches

            def count_rows(self, filter: Any = None, **options: Any) -> int:
                return int(self.scanner(columns=["sample"], filter=filter).count_rows())

            def head(self, num_rows: int, columns: Optional[List[str]] = None,
                     filter: Any = None, **options: Any) -> "pyarrow.Table":
                return self.scanner(columns=columns, filter=filter).head(num_rows)

            def get_fragments(self, filter: Any = None) -> Any:
                raise NotImplementedError(
                    "a tavrinreader dataset is scanned whole: use scanner() or to_batches()")

        _DATASET_CLASS = RecordingDataset
    return _DATASET_CLASS


def dataset_schema(plan: StudyPlan, recordings: List[str]) -> "pyarrow.Schema":
    import pyarrow

    settings = plan.headers[0].settings() if len(recordings) == 1 else {
        "recordings": [header.settings() for header in plan.headers]}
    entry = pandas_entry(plan.columns, settings)
    entry["columns"][:0] = [categorical_entry(len(recordings)), {
        "name": "sample", "field_name": "sample", "pandas_type": "int64", "numpy_type": "int64",
        "metadata": None}]
    fields = [pyarrow.field("recording", pyarrow.dictionary(pyarrow.int32(), pyarrow.string())),
              pyarrow.field("sample", pyarrow.int64())]
    fields += [pyarrow.field(name, pyarrow.float64()) for name in plan.columns]
    return pyarrow.schema(fields, metadata={"pandas": json.dumps(entry)})


def comparisons(text: str) -> Optional[List[Tuple[str, str, str]]]:
    """The comparisons of a filter as pyarrow writes it, where it is a
    conjunction of comparisons of columns with numbers; else None."""
    if text.startswith("(") and text.endswith(")"):
        inner, depth = text[1:-1], 0
        for at, character in enumerate(inner):
            depth += {"(": 1, ")": -1}.get(character, 0)
            if depth < 0:
                break
            if depth == 0 and inner.startswith(" and ", at):
                left, right = comparisons(inner[:at]), comparisons(inner[at + 5:])
                return None if left is None or right is None else left + right
        else:
            simple = COMPARISON.fullmatch(inner)
            if simple:
                return [(simple.group(1), simple.group(2), simple.group(3))]
    return None


def rebuilt(parts: List[Tuple[str, str, Union[int, float]]]) -> Any:
    """The expression of the conjunction ``parts``, as pyarrow builds it."""
    import operator

    import pyarrow.dataset

    ops = {">=": operator.ge, "<=": operator.le, ">": operator.gt, "<": operator.lt,
           "==": operator.eq}
    expression = None
    for name, op, value in parts:
        part = ops[op](pyarrow.dataset.field(name), value)
        expression = part if expression is None else expression & part
    return expression


def filter_bounds(filter: Any) -> Optional[Dict[str, Tuple[float, float]]]:
    """The bounds a filter sets on each column it compares, parsed from its
    text and taken only where the expression rebuilt from them equals the
    filter; None where it is no such conjunction."""
    if filter is None:
        return {}
    parts = comparisons(str(filter))
    if parts is None:
        return None
    choices: List[List[Union[int, float]]] = []
    for _, _, literal in parts:
        number = float(literal)
        whole = re.fullmatch(r"-?\d+", literal) is not None
        choices.append([int(literal), number] if whole else [number])
    if sum(len(choice) > 1 for choice in choices) > MOST_AMBIGUOUS:
        return None
    for values in itertools.product(*choices):
        candidate = [(name, op, value) for (name, op, _), value in zip(parts, values)]
        if rebuilt(candidate).equals(filter):
            bounds: Dict[str, Tuple[float, float]] = {}
            for name, op, value in candidate:
                low, high = bounds.get(name, (-math.inf, math.inf))
                if op in (">=", ">", "=="):
                    low = max(low, float(value))
                if op in ("<=", "<", "=="):
                    high = min(high, float(value))
                bounds[name] = (low, high)
            return bounds
    return None


def scan_dataset(ds: Any, columns: Optional[List[str]], filter: Any,
                 options: Dict[str, Any]) -> "pyarrow.dataset.Scanner":
    import pyarrow.dataset

    plan: StudyPlan = ds._plan
    bounds = filter_bounds(filter)
    names = [field.name for field in ds.schema]
    if columns is None:
        wanted = names
    else:
        wanted = list(columns)
    # The columns read: those asked for, and those the filter names where
    # it could be parsed; every one where it could not.
    needed = set(wanted) | set(bounds or {}) if bounds is not None else set(names)
    read = [name for name in names if name in needed]
    partitions = plan.partitions
    window: Optional[Tuple[str, float, float]] = None
    if bounds:
        if "time" in bounds and "time" in plan.columns:
            window = ("time",) + bounds["time"]
        elif "sample" in bounds:
            window = ("samples",) + bounds["sample"]
    if window is not None:
        from .window import window_partitions

        partitions = []
        for name, header in zip(plan.names, plan.headers):
            partitions += window_partitions(name, header, plan.double_digits, ds._block_bytes,
                                            window)
    schema = pyarrow.schema([ds.schema.field(name) for name in read], metadata=ds.schema.metadata)
    batches = dataset_batches(ds, partitions, read, schema)
    return pyarrow.dataset.Scanner.from_batches(
        batches, schema=schema, columns=wanted, filter=filter,
        **{key: value for key, value in options.items() if key in ("batch_size", "use_threads")})


def dataset_batches(ds: Any, partitions: List[Partition], read: List[str],
                    schema: "pyarrow.Schema") -> Iterator["pyarrow.RecordBatch"]:
    import pyarrow

    plan: StudyPlan = ds._plan
    every = plan.headers[0].columns
    chosen_names = [name for name in read if name in plan.columns]
    chosen = [every.index(name) for name in chosen_names] if chosen_names else [0]
    names = pyarrow.array(ds._recordings, type=pyarrow.string())
    for partition in partitions:
        recording = kept_rows(read_recording(partition.base, None, plan.double_digits, ds._threads,
                                             partition.block, chosen), partition.keep)
        arrays = []
        for name in read:
            if name == "recording":
                codes = numpy.full(len(recording), ds._recordings.index(partition.base),
                                   dtype=numpy.int32)
                arrays.append(pyarrow.DictionaryArray.from_arrays(codes, names))
            elif name == "sample":
                arrays.append(pyarrow.array(sample_numbers(plan, partition, len(recording)),
                                            type=pyarrow.int64()))
            else:
                arrays.append(pyarrow.array(recording.table[:, chosen_names.index(name)]))
        yield pyarrow.RecordBatch.from_arrays(arrays, schema=schema)


def sample_numbers(plan: StudyPlan, partition: Partition, rows: int) -> "numpy.typing.NDArray[Any]":
    """The sample numbers of a partition's rows: their first fields."""
    assert partition.block is not None
    _, _, first, last = partition.block
    with naming_the_file(partition.base):
        keys, _ = _core.first_fields(partition.base + ".SMX", plan.double_digits, first, last,
                                     True)
    if partition.keep is not None and len(keys) == len(partition.keep):
        keys = keys[partition.keep]
    if len(keys) != rows:
        raise RuntimeError("%s.SMX changed while it was read" % partition.base)
    return keys.astype(numpy.int64)
