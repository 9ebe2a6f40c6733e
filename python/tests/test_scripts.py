"""The scripts beside the module, run as a user runs them."""
import os
import subprocess
import sys

import pytest

import tavrinreader
from conftest import PROJECT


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
