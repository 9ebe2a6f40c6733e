"""Base names as str, bytes or path objects, in the file system's encoding."""
import os

import tavrinreader
from conftest import SETTINGS, StrIsNotThePath, samples

ROW = "3,10000,20000,30000,40000,50000,60000\n"


def write_bytes_named(directory, name):
    """Writes the recording NAME (bytes) in DIRECTORY; returns its base as bytes."""
    base = os.path.join(os.fsencode(directory), name)
    with open(base + b".HDX", "w") as hdx:
        hdx.write(SETTINGS)
    with open(base + b".SMX", "w") as smx:
        smx.write(samples("x,AB", ROW))
    return base


def test_undecodable_byte_in_the_name(tmp_path):
    # Latin-1 "café": not UTF-8, so its str form carries a surrogate escape.
    base = write_bytes_named(tmp_path, b"caf\xe9")
    for name in (os.fsdecode(base), base):
        recording = tavrinreader.read(name)
        assert recording.buttons == "AB"
        assert recording.source == os.fsdecode(base)


def test_path_object_is_taken_by_fspath(write_recording):
    recording = tavrinreader.read(StrIsNotThePath(str(write_recording("DATA"))))
    assert len(recording) == 1
