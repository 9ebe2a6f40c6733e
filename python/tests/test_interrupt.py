"""Reading without the GIL, Ctrl-C on the main thread, and progress."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import tavrinreader
from conftest import SETTINGS, samples

ROW = "3,10000,20000,30000,40000,50000,60000\n"


def run_child(code):
    """Runs CODE in a fresh interpreter that has tavrinreader; a hang is a
    failure, not a stuck test run."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=30)


# A child whose sample file is a FIFO fed by a thread of its own, which needs
# the GIL to write: the read must not hold it. FEED then runs in that thread.
FIFO_CHILD = """
    import os, signal, sys, threading, tavrinreader
    directory = sys.argv[1] if len(sys.argv) > 1 else %(directory)r
    base = os.path.join(directory, "FIFO")
    with open(base + ".HDX", "w") as hdx:
        hdx.write(%(settings)r)
    os.mkfifo(base + ".SMX")
    def feed():
        try:
            with open(base + ".SMX", "w") as fifo:
                fifo.write("l1\\nl2\\nl3\\nl4\\nx,AB\\nl6\\nl7\\nl8\\nl9\\n")
                %(feed)s
        except BrokenPipeError:
            pass
    threading.Thread(target=feed, daemon=True).start()
    try:
        print("rows", len(tavrinreader.read(base)))
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
"""


def fifo_child(tmp_path, feed):
    return run_child(FIFO_CHILD % {"directory": str(tmp_path), "settings": SETTINGS, "feed": feed})


def test_a_thread_of_the_same_process_can_feed_the_read(tmp_path):
    result = fifo_child(tmp_path, "for _ in range(999): fifo.write(%r); fifo.flush()" % ROW)
    assert result.stdout == "rows 999\n", result.stderr


def test_ctrl_c_stops_a_read_on_the_main_thread(tmp_path):
    # SIGINT once the read has begun; rows keep coming for as long as the
    # read goes on, so only the interrupt can end it.
    feed = ("fifo.write(%r * 1000); fifo.flush(); os.kill(os.getpid(), signal.SIGINT)\n"
            "                while True: fifo.write(%r * 1000); fifo.flush()" % (ROW, ROW))
    result = fifo_child(tmp_path, feed)
    assert result.stdout == "KeyboardInterrupt\n", result.stderr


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
    assert len(tavrinreader.read(base)) == 10
    assert capfd.readouterr() == ("", "")
