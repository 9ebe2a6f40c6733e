"""Each failure as the Python exception users expect, and inputs only read."""
import os
import pickle
import subprocess
import sys

import pytest

import tavrinreader
from conftest import SETTINGS, measures_memory, run_in_200_mb, samples


@pytest.mark.parametrize(
    "hdx, smx, kind, line, field, message",
    [
        ("", samples("x,AB", ""), "HDX", None, None, "HDX parse error at the end of the file"),
        ("", "1\n2\n3\n", "HDX", None, None, "HDX parse error at the end of the file"),
        ('"[Units]"\nms\n\n  fast\n', "", "HDX", 4, None, "HDX parse error at line 4"),
        ('"[Units]"\nms\n1\n"[Origin]"\n1,2,3\n', "", "HDX", 5, None, "HDX parse error at line 5"),
        (SETTINGS, "1\n2\n3\n", "SMX", None, None, "SMX parse error at the end of the file"),
        (SETTINGS, "1\n2\n3\n4\nx,AB\n6\n7\n8\n", "SMX", None, None, "SMX parse error at the end of the file"),
        (SETTINGS, samples("x,A", ""), "SMX", 5, 2, "SMX parse error at line 5, field 2"),
        (SETTINGS, samples("x, A", "1,0,0,0\n2,0,oops,0\n"), "SMX", 11, 3, "SMX parse error at line 11, field 3"),
        (SETTINGS, samples("x, A", "1,0,0\n"), "SMX", 10, 4, "SMX parse error at line 10, field 4"),
        (SETTINGS, samples("x, A", "1,1e40,0,0\n"), "SMX", 10, 2, "SMX parse error at line 10, field 2"),
    ],
)
def test_format_errors_name_the_file_and_say_where(write_recording, hdx, smx, kind, line, field, message):
    base = write_recording("BAD", hdx, smx)
    readers = [tavrinreader.read]
    if line is None or line <= 9 or kind == "HDX":
        readers.append(tavrinreader.read_header)  # it reads that far too
    filename = "%s.%s" % (base, kind)
    for reader in readers:
        with pytest.raises(tavrinreader.ParseError) as raised:
            reader(base)
        assert isinstance(raised.value, ValueError)
        assert str(raised.value) == "%s: %s" % (filename, message)
        assert (raised.value.filename, raised.value.kind, raised.value.line, raised.value.field) == (
            filename, kind, line, field)


def test_file_is_named_as_the_caller_named_it(write_recording, monkeypatch):
    base = write_recording("BAD", smx=samples("x, A", "1,0,0\n"))
    monkeypatch.chdir(base.parent)
    with pytest.raises(tavrinreader.ParseError) as raised:
        tavrinreader.read(os.path.join(".", "BAD"))
    assert str(raised.value) == "./BAD.SMX: SMX parse error at line 10, field 4"


def test_parse_error_survives_pickling(write_recording):
    # As a process pool or a Dask worker sends it back.
    with pytest.raises(tavrinreader.ParseError) as raised:
        tavrinreader.read(write_recording("BAD", smx=samples("x, A", "1,0,0\n")))
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is tavrinreader.ParseError
    assert str(copy) == str(raised.value)
    assert (copy.filename, copy.kind, copy.line, copy.field) == (
        raised.value.filename, raised.value.kind, raised.value.line, raised.value.field)


def test_missing_files_name_the_file(write_recording, tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        tavrinreader.read(tmp_path / "missing")
    assert raised.value.filename == str(tmp_path / "missing.HDX")
    base = write_recording("ONLYHDX")
    os.remove(str(base) + ".SMX")
    with pytest.raises(FileNotFoundError) as raised:
        tavrinreader.read(base)
    assert raised.value.filename == str(base) + ".SMX"


def test_directory_is_refused(write_recording):
    base = write_recording("DIR")
    os.remove(str(base) + ".SMX")
    os.mkdir(str(base) + ".SMX")
    with pytest.raises(IsADirectoryError) as raised:
        tavrinreader.read(base)
    assert raised.value.filename == str(base) + ".SMX"


def run_without_override(code):
    """Runs Python code in a child that file permissions bind: as root, one
    without the capabilities that let root read and write any file."""
    command = [sys.executable, "-c", code]
    if os.geteuid() == 0:
        command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] + command
    return subprocess.run(command, capture_output=True, text=True, timeout=30)


def test_unreadable_file_is_a_permission_error(write_recording):
    base = write_recording("SECRET")
    os.chmod(str(base) + ".HDX", 0)
    result = run_without_override(
        "import tavrinreader\n"
        "try:\n"
        "    tavrinreader.read(%r)\n"
        "except PermissionError as error:\n"
        "    print(error.filename)\n" % str(base)
    )
    assert result.stdout == str(base) + ".HDX\n", result.stderr


def test_read_only_recording_is_read_and_left_alone(write_recording):
    base = write_recording("ARCHIVED")
    for extension in (".HDX", ".SMX"):
        os.chmod(str(base) + extension, 0o444)
    result = run_without_override(
        "import tavrinreader\nprint(tavrinreader.read(%r).table.tolist())" % str(base)
    )
    assert result.stdout == "[[1.5, -2.0, -2.0, 0.5, 1.0, 1.0, 3.5]]\n", result.stderr
    assert open(str(base) + ".SMX").read() == samples("x,AB", "3,10000,20000,30000,40000,50000,60000\n")


@measures_memory
def test_running_out_of_memory_is_memory_error(tmp_path):
    # A sample file of one 256 MiB line (a sparse file) under a 200 MB
    # address space limit for the reading child.
    base = tmp_path / "HUGE"
    (tmp_path / "HUGE.HDX").write_text(SETTINGS)
    with open(tmp_path / "HUGE.SMX", "wb") as smx:
        smx.truncate(256 << 20)
    result = run_in_200_mb("""
        try:
            tavrinreader.read(%r)
        except MemoryError:
            print('MemoryError')
    """ % str(base))
    assert result.stdout == "MemoryError\n", result.stderr


@measures_memory
def test_read_header_reads_no_further_than_line_nine(tmp_path):
    # Nine lines, then one of 256 MiB (a sparse file), under a 200 MB address
    # space limit for the reading child.
    base = tmp_path / "HUGE"
    (tmp_path / "HUGE.HDX").write_text(SETTINGS)
    with open(tmp_path / "HUGE.SMX", "w") as smx:
        smx.write(samples("x,AB", ""))
        smx.truncate(256 << 20)
    result = run_in_200_mb("print(tavrinreader.read_header(%r).buttons)" % str(base))
    assert result.stdout == "AB\n", result.stderr


@pytest.mark.parametrize("unit, decoded", [(b'"\xb5s"', "\udcb5s"), (b"\xff\xfe", "\udcff\udcfe")])
def test_a_unit_that_is_not_utf8_is_read_as_the_file_system_decodes_names(tmp_path, unit, decoded):
    base = tmp_path / "LATIN"
    (tmp_path / "LATIN.HDX").write_bytes(b'"[Units]"\nx\n0.001,' + unit + b'\n"[Origin]"\n0 0 0\n')
    (tmp_path / "LATIN.SMX").write_text(samples("x, A", "1,2,3,4\n"))
    assert tavrinreader.read(base).unit == decoded
    assert tavrinreader.read_header(base).unit == decoded
    assert [block.unit for block in tavrinreader.scan([base])] == [decoded]
    assert os.fsencode(decoded) == unit.strip(b'"')


def test_a_sample_file_cut_short_while_it_is_read_says_so(write_recording):
    # A block planned on the whole file, read once the file is cut short.
    base = write_recording("CUT", smx=samples("x, A", "1,2,3,4\n" * 1000))
    scanned = tavrinreader.scan([base], blocksize=100)
    blocks = iter(scanned)
    next(blocks)
    size = os.path.getsize(str(base) + ".SMX")
    with open(str(base) + ".SMX", "r+") as smx:
        smx.truncate(size // 2)
    with pytest.raises(RuntimeError, match=r"CUT.SMX: the sample file changed since its blocks were "
                                           r"planned \(%d bytes then, %d now\)" % (size, size // 2)):
        list(blocks)


def test_every_unknown_column_is_named(write_recording):
    base = write_recording("DATA")
    with pytest.raises(ValueError, match=r"no columns 'Q_x', 'R_y' in .*DATA; its columns are time, A_x"):
        tavrinreader.read(base, columns=["Q_x", "time", "R_y"])
