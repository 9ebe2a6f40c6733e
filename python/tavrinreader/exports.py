"""A recording in the formats of motion analysis: OpenSim's TRC marker file,
C3D, and a Motion-BIDS recording. Each button is a marker: its letter the
label, its x, y and z the trajectory, the interval the rate. Every export is
written under a new name beside its target and renamed into place once
whole."""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import secrets
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple

from ._progress import Report, progress_reporter
from .recording import AXES, Precision, Progress, StrPath, base_name

if TYPE_CHECKING:
    from .recording import Recording

# BIDS' rule for a label: letters and digits.
BIDS_LABEL = re.compile(r"[A-Za-z0-9]+")
# Rows written at a time.
ROWS_AT_ONCE = 65536


def rate_of(recording: "Recording", rate: Optional[float]) -> float:
    """The sampling rate in hertz: ``rate``, or 1/interval from the
    interval's unit (s or ms); ValueError for any other unit without
    ``rate``."""
    if rate is not None:
        if not (isinstance(rate, (int, float)) and math.isfinite(rate) and rate > 0):
            raise ValueError("rate must be a positive number of hertz, not %r" % (rate,))
        return float(rate)
    per_second = {"s": 1.0, "ms": 1000.0}.get(recording.unit)
    if per_second is None or not (math.isfinite(recording.interval) and recording.interval > 0):
        raise ValueError(
            "%s: the interval %r %r gives no rate in hertz (its unit is neither s nor ms): "
            "give rate= in hertz" % (recording.source, recording.interval, recording.unit))
    return per_second / recording.interval


def seconds_of(recording: "Recording", rate: float) -> Any:
    """The time column in seconds: the table's own where its unit is s."""
    time = recording.time
    if recording.unit == "s":
        return time
    if recording.unit == "ms":
        return time / 1000
    return time / recording.interval / rate


def partial_beside(target: StrPath, recording: "Recording") -> Tuple[str, str]:
    """(a new file's name beside ``target``, ``target`` resolved);
    ValueError for a target that is one of the recording's own files."""
    path = os.path.realpath(base_name(target))
    if recording.source:
        for extension in (".HDX", ".SMX"):
            own = recording.source + extension
            if os.path.exists(own) and os.path.exists(path) and os.path.samefile(own, path):
                raise ValueError("%s is the recording's own file %s: write elsewhere"
                                 % (path, own))
    directory, name = os.path.split(path)
    return os.path.join(directory, ".%s.partial-%s" % (name, secrets.token_hex(4))), path


@contextlib.contextmanager
def replaced(target: StrPath, recording: "Recording") -> Iterator[str]:
    """A new file's name beside ``target``, renamed to it when the block
    ends without an error, and removed otherwise."""
    partial, path = partial_beside(target, recording)
    try:
        yield partial
        os.replace(partial, path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(partial)


def write_rows(out: Any, rows: Callable[[int, int], Iterable[str]], count: int,
               report: Optional[Report]) -> None:
    """The ``count`` rows that ``rows(first, last)`` gives, reported to
    ``report`` as (rows written, count) a chunk at a time."""
    for first in range(0, count, ROWS_AT_ONCE):
        last = min(count, first + ROWS_AT_ONCE)
        out.write("".join(rows(first, last)))
        if report:
            report(last, count)


def to_trc(recording: "Recording", path: StrPath, length_unit: str,
           rate: Optional[float], progress: Progress) -> None:
    """Recording.to_trc()."""
    hertz = rate_of(recording, rate)
    letters, _ = recording._whole_buttons("to_trc()")
    positions = recording.positions
    time = seconds_of(recording, hertz)
    frames, markers = len(recording), len(letters)
    with replaced(path, recording) as partial, open(partial, "w", newline="\n") as out, \
            progress_reporter(progress, base_name(path), "rows") as report:
        out.write("PathFileType\t4\t(X/Y/Z)\t%s\n" % os.path.basename(base_name(path)))
        out.write("DataRate\tCameraRate\tNumFrames\tNumMarkers\tUnits\tOrigDataRate\t"
                  "OrigDataStartFrame\tOrigNumFrames\n")
        out.write("%r\t%r\t%d\t%d\t%s\t%r\t1\t%d\n" % (hertz, hertz, frames, markers, length_unit,
                                                      hertz, frames))
        out.write("Frame#\tTime\t" + "".join("%s\t\t\t" % letter for letter in letters)
                  + "\n")
        out.write("\t\t" + "\t".join("X%d\tY%d\tZ%d" % (k, k, k) for k in range(1, markers + 1))
                  + "\n\n")
        flat = positions.reshape(frames, 3 * markers)

        def rows(first: int, last: int) -> Iterable[str]:
            times, values = time[first:last].tolist(), flat[first:last].tolist()
            return ("%d\t%r\t%s\n" % (first + k + 1, times[k], "\t".join(map(repr, values[k])))
                    for k in range(last - first))

        write_rows(out, rows, frames, report)


def to_c3d(recording: "Recording", path: StrPath, length_unit: str,
           rate: Optional[float], progress: Progress) -> None:
    """Recording.to_c3d()."""
    try:
        import ezc3d  # type: ignore[import-untyped]
    except ImportError as missing:
        raise ImportError(
            "Recording.to_c3d() needs ezc3d: pip install 'tavrinreader[c3d]'") from missing
    import numpy

    hertz = rate_of(recording, rate)
    letters, _ = recording._whole_buttons("to_c3d()")
    positions = recording.positions
    c3d = ezc3d.c3d()
    c3d["parameters"]["POINT"]["RATE"]["value"] = [hertz]
    c3d["parameters"]["POINT"]["LABELS"]["value"] = tuple(letters)
    c3d["parameters"]["POINT"]["UNITS"]["value"] = [length_unit]
    points = numpy.ones((4, len(letters), len(recording)))
    points[:3] = positions.transpose(2, 1, 0)
    c3d["data"]["points"] = points
    # The settings that C3D has no place for, so that they survive.
    c3d.add_parameter("TAVRINREADER", "ORIGIN", list(recording.origin))
    c3d.add_parameter("TAVRINREADER", "INTERVAL", [recording.interval])
    c3d.add_parameter("TAVRINREADER", "UNIT", [recording.unit or " "])
    c3d.add_parameter("TAVRINREADER", "SOURCE", [recording.source or " "])
    with replaced(path, recording) as partial, \
            progress_reporter(progress, base_name(path), "rows") as report:
        # ezc3d writes the points in one call, and names its own file: one
        # with the extension it expects.
        if report:
            report(0, len(recording))
        c3d.write(partial + ".c3d")
        os.replace(partial + ".c3d", partial)
        if report:
            report(len(recording), len(recording))


def bids_names(subject: str, task: str, tracksys: str, session: Optional[str],
               run: Optional[int]) -> Tuple[str, str]:
    """(folder, stem) of a Motion-BIDS recording; ValueError for a label
    that BIDS refuses."""
    for entity, label in (("subject", subject), ("task", task), ("tracksys", tracksys),
                          ("session", session)):
        if label is not None and not (isinstance(label, str) and BIDS_LABEL.fullmatch(label)):
            raise ValueError("BIDS labels are letters and digits only: %s=%r" % (entity, label))
    if run is not None and (isinstance(run, bool) or not isinstance(run, int) or run < 0):
        raise ValueError("run must be a whole number from 0 on, not %r" % (run,))
    folder = os.path.join("sub-" + subject, *(["ses-" + session] if session else []), "motion")
    stem = "sub-%s%s_task-%s_tracksys-%s%s" % (
        subject, "_ses-" + session if session else "", task, tracksys,
        "_run-%d" % run if run is not None else "")
    return folder, stem


def bids_files(recording: "Recording", task: str, tracksys: str, length_unit: str,
               hertz: float, report: Optional[Report]) -> Dict[str, Callable[[Any], None]]:
    """The writers of a Motion-BIDS recording's three files, by suffix."""
    letters, _ = recording._whole_buttons("to_bids_motion()")
    positions = recording.positions
    frames, markers = len(recording), len(letters)
    flat = positions.reshape(frames, 3 * markers)
    names = ["%s_%s" % (letter, axis) for letter in letters for axis in AXES]

    def motion(out: Any) -> None:
        def rows(first: int, last: int) -> Iterable[str]:
            return ("\t".join("n/a" if value != value else repr(value) for value in row) + "\n"
                    for row in flat[first:last].tolist())

        write_rows(out, rows, frames, report)

    def channels(out: Any) -> None:
        out.write("name\tcomponent\ttype\ttracked_point\tunits\n")
        for name in names:
            letter, axis = name.split("_")
            out.write("%s\t%s\tPOS\t%s\t%s\n" % (name, axis, letter, length_unit))

    def sidecar(out: Any) -> None:
        json.dump({
            "SamplingFrequency": hertz,
            "TaskName": task,
            "TrackingSystemName": tracksys,
            "MotionChannelCount": len(names),
            "POSChannelCount": len(names),
            "TrackedPointsCount": markers,
            "RecordingDuration": frames / hertz,
        }, out, indent=2)
        out.write("\n")

    return {"_motion.tsv": motion, "_channels.tsv": channels, "_motion.json": sidecar}


def write_bids(recordings: Iterable[Tuple[Callable[[], "Recording"], Dict[str, Any]]],
               root: StrPath, subject: str, task: str, tracksys: str, length_unit: str,
               session: Optional[str], progress: Progress) -> None:
    """Each recording, read when its turn comes, with its ``run`` (and
    ``rate``), written under ``root`` as Motion-BIDS: every file or none.
    Progress is the rows written, without a total until the last is."""
    top = os.path.realpath(base_name(root))
    planned = [(read, options, bids_names(subject, task, tracksys, session, options.get("run")))
               for read, options in recordings]
    description = os.path.join(top, "dataset_description.json")
    written: List[Tuple[str, str]] = []
    rows_before = 0
    try:
        with progress_reporter(progress, top, "rows") as report:

            def rows_written(done: int, count: Optional[int]) -> None:
                if report:
                    report(rows_before + done, None)

            for read, options, (folder, stem) in planned:
                recording = read()
                hertz = rate_of(recording, options.get("rate"))
                for suffix, writer in bids_files(recording, task, tracksys, length_unit, hertz,
                                                 rows_written).items():
                    path = os.path.join(top, folder, stem + suffix)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    # Renamed into place only once every file is written.
                    partial, path = partial_beside(path, recording)
                    written.append((partial, path))
                    with open(partial, "w", newline="\n") as out:
                        writer(out)
                rows_before += len(recording)
            if not os.path.exists(description):
                partial = description + ".partial-" + secrets.token_hex(4)
                written.append((partial, description))
                with open(partial, "w") as out:
                    json.dump({"Name": task, "BIDSVersion": "1.10.0", "DatasetType": "raw"}, out,
                              indent=2)
                    out.write("\n")
            for partial, path in written:
                os.replace(partial, path)
            written.clear()
            if report:
                report(rows_before, rows_before)
    finally:
        for partial, _ in written:
            with contextlib.suppress(FileNotFoundError):
                os.remove(partial)


def write_bids_motion(bases: Iterable[StrPath], root: StrPath, *, subject: str, task: str,
                      tracksys: str, length_unit: str, session: Optional[str] = None,
                      rate: Optional[float] = None, precision: "Precision" = "double",
                      threads: Optional[int] = None, progress: Progress = None) -> None:
    """The recordings ``bases`` as the runs 1, 2, ... of one Motion-BIDS
    task under ``root``, as Recording.to_bids_motion() writes one: every
    file of every run, or none (an error or Ctrl-C on the way leaves no
    file of them). Each recording is read in its turn, as read() reads it.
    ``progress`` is as read()'s, reported in the rows written: a callable
    called with (rows written, None), then (rows, rows) once every file is
    in place, or True for a bar on standard error."""
    from .recording import read

    if isinstance(bases, (str, bytes, os.PathLike)):
        raise TypeError("write_bids_motion() wants an iterable of base names, such as a list, "
                        "not one base name: write_bids_motion([%r], ...)" % (bases,))
    names = [base_name(base) for base in bases]
    if not names:
        raise ValueError("write_bids_motion() needs at least one recording")
    def reader(name: str) -> Callable[[], "Recording"]:
        return lambda: read(name, precision=precision, threads=threads)

    write_bids([(reader(name), {"run": run, "rate": rate}) for run, name in enumerate(names, 1)],
               root, subject, task, tracksys, length_unit, session, progress)
