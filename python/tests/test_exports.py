"""A recording as OpenSim's TRC, as C3D and as Motion-BIDS, each read back
by a reader that is not ours, and the shell's route to them."""
import json
import os
import subprocess
import sys

import numpy
import pytest

import tavrinreader
from conftest import PROJECT, samples

HDX = '"[Units]"\nx\n%s\n"[Origin]"\n1 2 0.5\n'
ROWS = "".join("%d,%d.123,-%d.5,%d7,1e-3,%d,-%d.75\n" % ((k,) * 6) for k in range(1000))


@pytest.fixture
def recording(write_recording):
    return tavrinreader.read(write_recording("WALK", hdx=HDX % "0.01,s", smx=samples("x,AB", ROWS)))


def read_trc(path):
    """Every header field and every value of a TRC file, as text."""
    lines = open(path).read().split("\n")
    return {
        "first": lines[0].split("\t"),
        "keys": lines[1].split("\t"),
        "values": lines[2].split("\t"),
        "labels": lines[3].split("\t"),
        "axes": lines[4].split("\t"),
        "blank": lines[5],
        "rows": [line.split("\t") for line in lines[6:] if line],
    }


@pytest.mark.parametrize("unit, rate, hertz, scale", [("s", None, 100.0, 1), ("ms", None, 100000.0, 1000),
                                                      ("frames", 250, 250.0, None)])
def test_a_trc_holds_every_value_bit_for_bit(write_recording, tmp_path, unit, rate, hertz, scale):
    base = write_recording("WALK", hdx=HDX % ("0.01," + unit), smx=samples("x,AB", ROWS))
    recording = tavrinreader.read(base)
    recording.to_trc(tmp_path / "walk.trc", length_unit="mm", rate=rate)
    trc = read_trc(tmp_path / "walk.trc")
    assert trc["first"] == ["PathFileType", "4", "(X/Y/Z)", "walk.trc"]
    assert trc["keys"] == ["DataRate", "CameraRate", "NumFrames", "NumMarkers", "Units",
                           "OrigDataRate", "OrigDataStartFrame", "OrigNumFrames"]
    assert trc["values"] == [repr(hertz), repr(hertz), "1000", "2", "mm", repr(hertz), "1", "1000"]
    assert trc["labels"] == ["Frame#", "Time", "A", "", "", "B", "", "", ""]
    assert trc["axes"] == ["", "", "X1", "Y1", "Z1", "X2", "Y2", "Z2"]
    assert trc["blank"] == ""
    values = numpy.array([[float(field) for field in row] for row in trc["rows"]])
    assert values[:, 0].tolist() == list(range(1, 1001))
    # Seconds: the table's own times, in milliseconds divided by 1000, in
    # other units the sample number over the rate.
    time = recording.time / scale if scale is not None else recording.time / 0.01 / hertz
    assert values[:, 1].tobytes() == numpy.asarray(time).tobytes()
    assert values[:, 2:].tobytes() == numpy.ascontiguousarray(
        recording.positions.reshape(1000, 6)).tobytes()


@pytest.mark.arrow
def test_a_c3d_read_by_ezc3d_and_by_c3d_holds_the_points_to_a_float(recording, tmp_path):
    ezc3d = pytest.importorskip("ezc3d", reason="ezc3d is not installed: pip install '.[c3d]'")
    c3d = pytest.importorskip("c3d", reason="the c3d package is not installed: pip install c3d")
    recording.to_c3d(tmp_path / "walk.c3d", length_unit="mm")
    back = ezc3d.c3d(str(tmp_path / "walk.c3d"))
    point = back["parameters"]["POINT"]
    assert list(point["LABELS"]["value"]) == ["A", "B"]
    assert list(point["RATE"]["value"]) == [100.0]
    assert list(point["UNITS"]["value"]) == ["mm"]
    group = back["parameters"]["TAVRINREADER"]
    assert list(group["ORIGIN"]["value"]) == [1.0, 2.0, 0.5]
    assert list(group["UNIT"]["value"]) == ["s"]
    assert list(group["SOURCE"]["value"]) == [recording.source]
    expected = recording.positions.transpose(2, 1, 0)
    points = back["data"]["points"][:3]
    assert points.shape == (3, 2, 1000)
    # Within half a float32 step of the double.
    step = numpy.spacing(numpy.abs(expected).astype(numpy.float32)).astype(numpy.float64)
    assert (numpy.abs(points - expected) <= step / 2).all()
    with open(tmp_path / "walk.c3d", "rb") as handle:
        reader = c3d.Reader(handle)
        assert [label.strip() for label in reader.point_labels] == ["A", "B"]
        assert (reader.point_rate, reader.frame_count) == (100.0, 1000)
        frames = numpy.array([points_of[:, :3] for _, points_of, _ in reader.read_frames()])
    assert (numpy.abs(frames.transpose(2, 1, 0) - expected) <= step / 2).all()


def test_a_motion_bids_recording_has_its_three_files(recording, tmp_path):
    recording.to_bids_motion(tmp_path, subject="01", task="walk", tracksys="optical",
                             length_unit="mm", session="pre", run=2)
    stem = tmp_path / "sub-01" / "ses-pre" / "motion" / "sub-01_ses-pre_task-walk_tracksys-optical_run-2"
    motion = numpy.loadtxt(str(stem) + "_motion.tsv", delimiter="\t")
    assert motion.tobytes() == numpy.ascontiguousarray(recording.positions.reshape(1000, 6)).tobytes()
    channels = open(str(stem) + "_channels.tsv").read().splitlines()
    assert channels[0] == "name\tcomponent\ttype\ttracked_point\tunits"
    assert channels[1:] == ["%s_%s\t%s\tPOS\t%s\tmm" % (b, a, a, b) for b in "AB" for a in "xyz"]
    sidecar = json.load(open(str(stem) + "_motion.json"))
    assert sidecar["SamplingFrequency"] == 100.0 and sidecar["TaskName"] == "walk"
    assert (sidecar["MotionChannelCount"], sidecar["POSChannelCount"], sidecar["TrackedPointsCount"]) == (6, 6, 2)
    assert json.load(open(tmp_path / "dataset_description.json"))["BIDSVersion"]


def test_a_study_as_motion_bids_is_a_run_per_recording_or_nothing(write_recording, tmp_path):
    good = write_recording("GOOD", hdx=HDX % "0.01,s", smx=samples("x,AB", ROWS))
    bad = write_recording("BAD", hdx=HDX % "0.01,s", smx=samples("x,AB", ROWS + "1,x\n"))
    root = tmp_path / "bids"
    with pytest.raises(tavrinreader.ParseError):
        tavrinreader.write_bids_motion([good, bad], root, subject="01", task="walk",
                                       tracksys="optical", length_unit="mm")
    assert [files for _, _, files in os.walk(root) if files] == []
    tavrinreader.write_bids_motion([good, good], root, subject="01", task="walk",
                                   tracksys="optical", length_unit="mm")
    assert sorted(os.listdir(root / "sub-01" / "motion")) == [
        "sub-01_task-walk_tracksys-optical_run-%d%s" % (run, suffix)
        for run in (1, 2) for suffix in ("_channels.tsv", "_motion.json", "_motion.tsv")]


@pytest.mark.parametrize("export, arguments, error, message", [
    ("to_trc", {"length_unit": "mm"}, ValueError, "give rate= in hertz"),
    ("to_bids_motion", {"subject": "0_1", "task": "w", "tracksys": "o", "length_unit": "mm"},
     ValueError, "letters and digits"),
    ("to_trc", {"length_unit": "mm", "rate": -1}, ValueError, "positive number"),
])
def test_exports_refuse_what_they_cannot_write(write_recording, tmp_path, export, arguments, error,
                                              message):
    recording = tavrinreader.read(write_recording("RUN", hdx=HDX % "0.01,frames",
                                                  smx=samples("x,AB", ROWS)))
    with pytest.raises(error, match=message):
        getattr(recording, export)(tmp_path / "out", **arguments)
    assert sorted(os.listdir(tmp_path)) == ["RUN.HDX", "RUN.SMX"]


def test_an_export_never_overwrites_the_recordings_own_file(recording):
    before = open(recording.source + ".SMX").read()
    with pytest.raises(ValueError, match="the recording's own file"):
        recording.to_trc(recording.source + ".SMX", length_unit="mm")
    assert open(recording.source + ".SMX").read() == before


def test_to_c3d_without_ezc3d_names_the_extra(recording, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "ezc3d", None)
    with pytest.raises(ImportError, match=r"tavrinreader\[c3d\]"):
        recording.to_c3d(tmp_path / "walk.c3d", length_unit="mm")


def test_an_export_that_fails_halfway_leaves_the_previous_file(recording, tmp_path, monkeypatch):
    import tavrinreader.exports as exports

    target = tmp_path / "walk.trc"
    target.write_text("the previous file")
    monkeypatch.setattr(exports, "ROWS_AT_ONCE", 100)
    written = []
    original = exports.write_rows

    def failing(out, rows, count, report):
        def half(first, last):
            if first >= count // 2:
                raise KeyboardInterrupt
            written.append(first)
            return rows(first, last)
        original(out, half, count, report)

    monkeypatch.setattr(exports, "write_rows", failing)
    with pytest.raises(KeyboardInterrupt):
        recording.to_trc(target, length_unit="mm")
    assert written and target.read_text() == "the previous file"
    assert sorted(os.listdir(tmp_path)) == ["WALK.HDX", "WALK.SMX", "walk.trc"]


def test_the_shell_route_exits_as_the_program_does(write_recording, tmp_path):
    base = write_recording("WALK", hdx=HDX % "0.01,s", smx=samples("x,AB", ROWS))
    bad = write_recording("BAD", hdx=HDX % "0.01,s", smx=samples("x,AB", "1,2\n"))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def shell(*arguments):
        return subprocess.run([sys.executable, "-m", "tavrinreader", *arguments],
                              capture_output=True, text=True, env=environment, cwd=tmp_path)

    done = shell("trc", str(base), "-o", "walk.trc", "--length-unit", "mm")
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "walk.trc").exists()
    failed = shell("trc", str(bad), "-o", "bad.trc", "--length-unit", "mm")
    assert (failed.returncode, failed.stderr) == (
        1, "tavrinreader: %s.SMX: SMX parse error at line 10, field 3\n" % bad)
    missing = shell("trc", str(tmp_path / "nope"), "-o", "x.trc", "--length-unit", "mm")
    assert missing.returncode == 2 and "nope.HDX" in missing.stderr
    for command in ("parquet", "trc", "c3d", "bids"):
        assert shell(command, "--help").returncode == 0


@pytest.mark.arrow
def test_opensim_reads_the_trc_as_its_markers(recording, tmp_path):
    opensim = pytest.importorskip("opensim", reason="OpenSim is not installed: pip install opensim")
    recording.to_trc(tmp_path / "walk.trc", length_unit="mm")
    markers = opensim.TimeSeriesTableVec3(str(tmp_path / "walk.trc"))
    assert (markers.getNumRows(), list(markers.getColumnLabels())) == (1000, ["A", "B"])
    assert markers.getTableMetaDataAsString("Units") == "mm"
    assert list(markers.getIndependentColumn()) == recording.time.tolist()
    row = markers.getRowAtIndex(500)
    assert [row[1].get(axis) for axis in range(3)] == recording["B"][500].tolist()


def test_each_export_reports_the_rows_it_has_written(write_recording, tmp_path):
    long_rows = "".join("%d,1,2,3,4,5,6\n" % k for k in range(70000))
    recording = tavrinreader.read(write_recording("LONG", hdx=HDX % "0.01,s",
                                                  smx=samples("x,AB", long_rows)))
    bids = {"subject": "01", "task": "walk", "tracksys": "optical", "length_unit": "mm"}
    calls = []
    recording.to_trc(tmp_path / "long.trc", length_unit="mm",
                     progress=lambda done, total: calls.append((done, total)))
    assert calls == [(65536, 70000), (70000, 70000)]
    calls.clear()
    tavrinreader.write_bids_motion([recording.source, recording.source], tmp_path / "bids",
                                   progress=lambda done, total: calls.append((done, total)), **bids)
    assert calls == [(65536, None), (70000, None), (135536, None), (140000, None),
                     (140000, 140000)]
    with pytest.raises(TypeError, match="progress must be"):
        recording.to_bids_motion(tmp_path / "other", progress="yes", **bids)


def test_a_recording_read_with_some_buttons_exports_those(write_recording, tmp_path):
    base = write_recording("WALK", hdx=HDX % "0.01,s", smx=samples("x,AB", ROWS))
    whole = tavrinreader.read(base)
    some = tavrinreader.read(base, columns=["time", "B_x", "B_y", "B_z"])
    some.to_trc(tmp_path / "b.trc", length_unit="mm")
    trc = read_trc(tmp_path / "b.trc")
    assert trc["labels"][2:] == ["B", "", "", ""] and trc["values"][3] == "1"
    assert [[float(value) for value in row[2:]] for row in trc["rows"]] == whole["B"].tolist()
    with pytest.raises(ValueError, match="with only some of A's"):
        tavrinreader.read(base, columns=["time", "A_x"]).to_trc(tmp_path / "a.trc", length_unit="mm")


@pytest.mark.arrow
def test_the_bids_validator_finds_no_error_in_a_study(write_recording, tmp_path):
    import shutil

    validator = shutil.which("bids-validator-deno",
                             path=os.pathsep.join([os.path.dirname(sys.executable),
                                                   os.environ.get("PATH", "")]))
    if validator is None:
        pytest.skip("the BIDS validator is not installed: pip install bids-validator-deno")
    missing = ROWS.replace("1e-3", "nan", 3)
    first = write_recording("FIRST", hdx=HDX % "0.01,s", smx=samples("x,AB", ROWS))
    second = write_recording("SECOND", hdx=HDX % "10,ms", smx=samples("x,AB", missing))
    root = tmp_path / "bids"
    tavrinreader.write_bids_motion([first, second], root, subject="01", task="walk",
                                   tracksys="optical", length_unit="mm", session="lab")
    result = subprocess.run([validator, "--format", "json", "--max-rows", "-1", str(root)],
                            capture_output=True, text=True, timeout=300)
    found = json.loads(result.stdout)["issues"]["issues"]
    assert [issue for issue in found if issue["severity"] == "error"] == []
    assert found, "a dataset without README is warned of: the validator read it"
