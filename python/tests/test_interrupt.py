"""Reading without the GIL, Ctrl-C on the main thread, and progress."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tavrinreader
from conftest import SETTINGS, samples
from tavrinreader._progress import progress_reporter

ROW = "3,10000,20000,30000,40000,50000,60000\n"


def run_child(code):
    """Runs CODE in a fresh interpreter that has tavrinreader; a hang is a
    failure, not a stuck test run."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=30)


# A child whose sample file is a FIFO fed by a thread of its own, which needs
# the GIL to write: the read must not hold it. The thread runs OPEN, opens
# the FIFO, writes lines 1 to 4, runs BETWEEN, writes lines 5 to 9 and runs
# FEED; the main thread prints READ. `fed` is set once
# the feed has written its last row; `report` keeps its calls in `calls`, and
# `refuse` too, then raises RuntimeError.
FIFO_CHILD = """
    import os, signal, sys, threading, time, tavrinreader
    directory = sys.argv[1] if len(sys.argv) > 1 else %(directory)r
    base = os.path.join(directory, "FIFO")
    with open(base + ".HDX", "w") as hdx:
        hdx.write(%(settings)r)
    os.mkfifo(base + ".SMX")
    fed = threading.Event()
    calls = []
    def report(done, total):
        calls.append((done, total))
    def refuse(done, total):
        calls.append((done, total))
        raise RuntimeError("refused")
    def feed():
        try:
            %(open)s
            with open(base + ".SMX", "w") as fifo:
                fifo.write("l1\\nl2\\nl3\\nl4\\n")
                %(between)s
                fifo.write("x,AB\\nl6\\nl7\\nl8\\nl9\\n")
                %(feed)s
                fed.set()
        except BrokenPipeError:
            pass
    threading.Thread(target=feed, daemon=True).start()
    try:
        print(%(read)s)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", "after the last row" if fed.is_set() else "while rows came")
    except RuntimeError as error:
        print(error, "after", len(calls), "calls")
"""


def fifo_child(tmp_path, feed, read='"rows", len(tavrinreader.read(base))', open="pass", between="pass"):
    return run_child(FIFO_CHILD % {"directory": str(tmp_path), "settings": SETTINGS, "feed": feed,
                                   "read": read, "open": open, "between": between})


def test_a_thread_of_the_same_process_can_feed_the_read(tmp_path):
    result = fifo_child(tmp_path, "for _ in range(999): fifo.write(%r); fifo.flush()" % ROW)
    assert result.stdout == "rows 999\n", result.stderr


def test_ctrl_c_stops_a_read_on_the_main_thread(tmp_path):
    # SIGINT once the read has begun; rows keep coming, a few at a time, for
    # three seconds. A read that checked no signal would end only after the
    # last row, and the interrupt would come after it: the few megabytes in
    # all never exhaust memory, whatever its limit.
    feed = ("fifo.write(%r * 1000); fifo.flush(); os.kill(os.getpid(), signal.SIGINT)\n"
            "                end = time.monotonic() + 3\n"
            "                while time.monotonic() < end: fifo.write(%r * 100); fifo.flush(); time.sleep(0.01)"
            % (ROW, ROW))
    result = fifo_child(tmp_path, feed)
    assert result.stdout == "KeyboardInterrupt while rows came\n", result.stderr


def test_ctrl_c_stops_a_read_of_a_regular_file_on_every_core(tmp_path):
    # 3,000,000 rows, 114 MB; the first progress call sends SIGINT, which
    # the next poll finds, while the threads are still parsing.
    result = run_child("""
        import os, signal, tavrinreader
        base = os.path.join(%r, "LONG")
        with open(base + ".HDX", "w") as hdx:
            hdx.write(%r)
        with open(base + ".SMX", "w") as smx:
            smx.write("l1\\nl2\\nl3\\nl4\\nx,AB\\nl6\\nl7\\nl8\\nl9\\n" + %r * 3000000)
        calls = []
        def interrupt(done, total):
            calls.append(done / total)
            os.kill(os.getpid(), signal.SIGINT)
        try:
            tavrinreader.read(base, progress=interrupt, threads=2)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", "before the end" if calls[-1] < 1 else "at the end")
    """ % (str(tmp_path), SETTINGS, ROW))
    assert result.stdout == "KeyboardInterrupt before the end\n", result.stderr


@pytest.mark.parametrize("read", ["tavrinreader.read(base).buttons",
                                  "tavrinreader.read_header(base).buttons"])
def test_files_are_opened_and_read_without_the_gil(tmp_path, read):
    # The FIFO's writer opens it only later, and writes line 5 later still,
    # from a thread that needs the GIL to get there: an open or a read that
    # held the GIL would wait for ever.
    result = fifo_child(tmp_path, "pass", read=read, open="time.sleep(0.2)",
                        between="fifo.flush(); time.sleep(0.2)")
    assert result.stdout == "AB\n", result.stderr


def test_progress_of_a_fifo_has_no_total_until_the_end(tmp_path):
    # Rows for about half a second, so that progress is reported meanwhile.
    feed = "for _ in range(50): fifo.write(%r * 100); fifo.flush(); time.sleep(0.01)" % ROW
    result = fifo_child(tmp_path, feed, read="len(tavrinreader.read(base, progress=report)), calls")
    rows, calls = result.stdout.split(" ", 1)
    assert rows == "5000", result.stderr
    calls = eval(calls)
    size = len(samples("x,AB", "")) + 5000 * len(ROW)
    assert len(calls) >= 2
    assert all(total is None for _, total in calls[:-1])
    assert calls[-1] == (size, size)


def test_an_exception_from_progress_is_raised_without_another_call(tmp_path):
    feed = "for _ in range(50): fifo.write(%r * 100); fifo.flush(); time.sleep(0.01)" % ROW
    result = fifo_child(tmp_path, feed, read="tavrinreader.read(base, progress=refuse)")
    assert result.stdout == "refused after 1 calls\n", result.stderr


def test_progress_is_reported_at_most_twenty_times_a_second(write_recording):
    base = write_recording("DATA", smx=samples("x,AB", ROW * 300000))
    calls = []
    start = time.monotonic()
    tavrinreader.read(base, progress=lambda done, total: calls.append(done))
    elapsed = time.monotonic() - start
    assert len(calls) <= 2 + elapsed * 20, "%d calls in %.3f s" % (len(calls), elapsed)


def test_progress_of_a_file_that_is_not_regular_is_reported_at_most_twenty_times_a_second(
        write_recording):
    # /dev/zero is read from start to end as a FIFO is, in blocks of 64 KiB,
    # as fast as memory: 64 MiB are 1,024 blocks, which a call for each would
    # need 51 s to keep under twenty a second.
    base = write_recording("ZERO")
    os.remove(str(base) + ".SMX")
    os.symlink("/dev/zero", str(base) + ".SMX")
    calls = []

    def report(done, total):
        calls.append(done)
        if done >= 64 << 20:
            raise RuntimeError("enough")

    start = time.monotonic()
    with pytest.raises(RuntimeError, match="enough"):
        tavrinreader.read(base, progress=report)
    elapsed = time.monotonic() - start
    assert len(calls) <= 2 + elapsed * 20, "%d calls in %.3f s" % (len(calls), elapsed)


def test_progress_false_reports_nothing(write_recording, capfd):
    assert len(tavrinreader.read(write_recording("DATA"), progress=False)) == 1
    assert capfd.readouterr() == ("", "")


def test_progress_is_reported_in_bytes_up_to_the_size(write_recording):
    base = write_recording("DATA", smx=samples("x,AB", ROW * 300000))
    size = os.path.getsize(str(base) + ".SMX")
    calls = []
    tavrinreader.read(base, progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (size, size)
    assert all(total == size for _, total in calls)
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)


def test_an_exception_from_progress_ends_the_read(write_recording):
    base = write_recording("DATA", smx=samples("x,AB", ROW * 10))

    def refuse(done, total):
        raise RuntimeError("stop at %d of %d" % (done, total))

    with pytest.raises(RuntimeError, match="stop at"):
        tavrinreader.read(base, progress=refuse)


@pytest.mark.parametrize("tqdm_installed", [pytest.param(True, marks=pytest.mark.tqdm), False])
def test_progress_true_draws_on_standard_error(write_recording, capfd, monkeypatch, tqdm_installed):
    if tqdm_installed:
        pytest.importorskip("tqdm", reason="tqdm is not installed (Debian: python3-tqdm)")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)
    base = write_recording("DATA", smx=samples("x,AB", ROW * 10))
    assert len(tavrinreader.read(base, progress=True)) == 10
    out, err = capfd.readouterr()
    assert out == ""
    assert "DATA.SMX" in err and err.endswith("\n")
    if tqdm_installed:
        assert "100%" in err
    assert len(tavrinreader.read(base)) == 10
    assert capfd.readouterr() == ("", "")


def test_a_read_that_fails_at_once_draws_no_line(tmp_path, capfd, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(FileNotFoundError):
        tavrinreader.read(tmp_path / "missing", progress=True)
    assert capfd.readouterr() == ("", "")


@pytest.mark.tqdm
def test_a_missing_recording_draws_no_bar(tmp_path, capfd):
    pytest.importorskip("tqdm", reason="tqdm is not installed (Debian: python3-tqdm)")
    with pytest.raises(FileNotFoundError):
        tavrinreader.read(tmp_path / "missing", progress=True)
    assert capfd.readouterr() == ("", "")


def test_the_line_shows_the_share_read(capfd, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with progress_reporter(True, "BIG.SMX") as report:
        report(50_000_000, 100_000_000)
    assert capfd.readouterr().err == "\rBIG.SMX:  50% (50.0 of 100.0 MB)\n"


@pytest.mark.tqdm
def test_the_tqdm_bar_advances_by_what_was_read_since_the_last_call(capfd):
    pytest.importorskip("tqdm", reason="tqdm is not installed (Debian: python3-tqdm)")
    with progress_reporter(True, "RUN.SMX") as report:
        for done in (30, 60, 100):
            report(done, 100)
        assert (report.bar.n, report.bar.total) == (100, 100)
