"""What read(progress=...) and the exports' progress= report to: the
caller's callable, or a bar on standard error."""

from __future__ import annotations

import contextlib
import sys
from typing import Callable, Iterator, Optional, Union

Report = Callable[[int, Optional[int]], object]


class _LineBar:
    """A progress line on standard error, redrawn in place, for where tqdm
    is not installed."""

    def __init__(self, name: str, unit: str) -> None:
        self.name = name
        self.unit = unit
        self.drawn = False

    def __call__(self, done: int, total: Optional[int]) -> None:
        if self.unit != "B":
            text = "%s: %d%s %s" % (self.name, done, " of %d" % total if total else "", self.unit)
        elif total:
            text = "%s: %3d%% (%.1f of %.1f MB)" % (self.name, 100 * done // total, done / 1e6, total / 1e6)
        else:
            text = "%s: %.1f MB" % (self.name, done / 1e6)
        sys.stderr.write("\r" + text)
        sys.stderr.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            sys.stderr.write("\n")
            sys.stderr.flush()


class _TqdmBar:
    def __init__(self, name: str, unit: str) -> None:
        import tqdm  # type: ignore[import-untyped]

        self.bar = tqdm.tqdm(desc=name, unit=unit, unit_scale=True, file=sys.stderr)

    def __call__(self, done: int, total: Optional[int]) -> None:
        if total is not None and self.bar.total != total:
            self.bar.total = total
        self.bar.update(done - self.bar.n)

    def close(self) -> None:
        self.bar.close()


@contextlib.contextmanager
def progress_reporter(
    progress: Union[None, bool, Report], name: str, unit: str = "B"
) -> Iterator[Optional[Report]]:
    """The callable that read() reports to, or None for no reports; a bar
    counts in ``unit`` (bytes, or an export's rows). Raises TypeError for a
    ``progress`` that is none of None, a bool or a callable."""
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError(
            "progress must be None, True or False, or a callable that takes (done, total), not %r"
            % (progress,)
        )
    if progress is None or progress is False:
        yield None
        return
    if progress is not True:
        yield progress
        return
    try:
        bar: Union[_TqdmBar, _LineBar] = _TqdmBar(name, unit)
    except ImportError:
        bar = _LineBar(name, unit)
    try:
        yield bar
    finally:
        bar.close()
