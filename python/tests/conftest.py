"""Recordings written for each test into its own temporary directory."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

PROJECT = pathlib.Path(os.environ.get("TAVRINREADER_PROJECT", pathlib.Path(__file__).parents[2]))

# Tests that need an optional package or a locale; ctest runs each group as a
# test of its own, which it reports as skipped where pytest skips it.
OPTIONAL_MARKERS = {
    "pandas": "needs pandas (Debian: python3-pandas)",
    "xarray": "needs xarray (Debian: python3-xarray)",
    "tqdm": "needs tqdm (Debian: python3-tqdm)",
    "dask": "needs Dask (Debian: python3-dask)",
    "distributed": "needs dask.distributed (Debian: python3-distributed)",
    "arrow": "needs pyarrow, polars, DuckDB and Dask (pip install '.[all]'; not in Debian 12)",
    "locale": "needs a de_DE.UTF-8 locale built with localedef (Debian: locales)",
    "plot": "needs matplotlib (Debian: python3-matplotlib)",
}


# Memory limits and resident sizes mean nothing under AddressSanitizer.
measures_memory = pytest.mark.skipif(
    os.environ.get("TAVRINREADER_SANITIZED") == "address",
    reason="under AddressSanitizer, which reserves terabytes of address space and keeps freed "
    "memory in quarantine",
)


def run_in_200_mb(code):
    """Runs Python CODE in a child whose address space is limited to 200 MB
    (tavrinreader imported), with a time limit; returns its result."""
    limited = "import resource, tavrinreader\nresource.setrlimit(resource.RLIMIT_AS, (200 << 20, 200 << 20))\n"
    # NumPy's wheels start an OpenBLAS thread per core at import, each with
    # tens of MB of address space: on 15 cores more than the limit itself.
    one_blas_thread = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-c", limited + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60, env=one_blas_thread)


def pytest_configure(config):
    for marker, needs in OPTIONAL_MARKERS.items():
        config.addinivalue_line("markers", "%s: %s" % (marker, needs))


SETTINGS = '"[Units]"\nms\n0.5\n"[Origin]"\n1 2 0.5\n'


def samples(line5, rows):
    return "l1\nl2\nl3\nl4\n%s\nl6\nl7\nl8\nl9\n%s" % (line5, rows)


class StrIsNotThePath:
    """A path object whose str() is something else, as os.PathLike allows."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path

    def __str__(self):
        return "not a path"


@pytest.fixture
def write_recording(tmp_path):
    """write_recording(name, hdx, smx) -> the base name as a pathlib.Path."""

    def write(name, hdx=SETTINGS, smx=samples("x,AB", "3,10000,20000,30000,40000,50000,60000\n")):
        base = tmp_path / name
        base.with_name(name + ".HDX").write_text(hdx)
        base.with_name(name + ".SMX").write_text(smx)
        return base

    return write
