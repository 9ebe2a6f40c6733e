"""The scripts beside the module, run as a user runs them."""
import importlib.util
import os
import subprocess
import sys

import pytest

import tavrinreader
from conftest import PROJECT, samples


def run(script, *arguments, cwd):
    return subprocess.run([sys.executable, str(PROJECT / script), *map(str, arguments)],
                          capture_output=True, text=True, timeout=60, cwd=cwd)


def test_figure_script_help_prints_its_usage(tmp_path):
    result = run("examples/plot_trajectories.py", "--help", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: plot_trajectories.py [-h] [base] [png]")
    assert list(tmp_path.iterdir()) == []


def test_make_recording_makes_the_directory_of_its_base(tmp_path):
    base = tmp_path / "new" / "day1" / "run"
    result = run("bench/make_recording.py", base, "--rows", "5", "--buttons", "3", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    recording = tavrinreader.read(base)
    assert (len(recording), recording.buttons) == (5, "ABC")


@pytest.mark.plot
def test_figure_script_draws_the_example(tmp_path):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed (pip: the plot extra)")
    result = subprocess.run([sys.executable, str(PROJECT / "examples/plot_trajectories.py"),
                             str(PROJECT / "examples/walk")], capture_output=True, text=True,
                            timeout=60, cwd=tmp_path, env={**os.environ, "MPLBACKEND": "Agg"})
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "walk-trajectories.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.plot
@pytest.mark.parametrize("buttons", ["ABC", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"])
def test_the_figure_has_room_for_every_panel_and_label(write_recording, buttons):
    matplotlib = pytest.importorskip("matplotlib", reason="matplotlib is not installed (pip: the plot extra)")
    matplotlib.use("Agg")
    found = importlib.util.spec_from_file_location("plot_trajectories",
                                                   PROJECT / "examples/plot_trajectories.py")
    script = importlib.util.module_from_spec(found)
    found.loader.exec_module(script)
    rows = "".join("%d,%s\n" % (k, ",".join(str(k + c) for c in range(3 * len(buttons))))
                   for k in range(50))
    hdx = '"[Units]"\nx\n0.5,"ms"\n"[Origin]"\n1 2 0.5\n'
    figure = script.draw(tavrinreader.read(write_recording("RUN", hdx=hdx,
                                                           smx=samples("x," + buttons, rows))), "RUN")
    figure.canvas.draw()
    panels = [panel for panel in figure.axes if panel.get_visible()]
    # Each panel at least an inch high, and every legend inside the figure,
    # whole: a button's letter in a legend or its panel's title.
    assert min(panel.get_window_extent().height / figure.dpi for panel in panels) >= 1.0
    shown = []
    for panel in panels:
        shown.append(panel.get_title())
        legend = panel.get_legend()
        if legend:
            box = legend.get_window_extent()
            assert box.x0 >= 0 and box.y0 >= 0
            assert box.x1 <= figure.bbox.x1 and box.y1 <= figure.bbox.y1
            shown += [text.get_text() for text in legend.get_texts()]
    assert set(buttons) <= set(shown)
    texts = [text.get_text() for text in figure.findobj(matplotlib.text.Text)]
    assert "time (ms)" in texts
    matplotlib.pyplot.close(figure)
