#!/usr/bin/env python3
"""Draws x, y and z of each button of a recording over time, one panel per
axis, into a PNG: the README's figure of examples/walk.
Usage: plot_trajectories.py [BASE [PNG]]   (needs python3-matplotlib)"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as pyplot  # noqa: E402 (after choosing the backend)

import tavrinreader  # noqa: E402

base = sys.argv[1] if len(sys.argv) > 1 else "examples/walk"
output = sys.argv[2] if len(sys.argv) > 2 else "doc/walk-trajectories.png"

positions = tavrinreader.read(base).to_xarray()
figure, panels = pyplot.subplots(3, 1, sharex=True, figsize=(8, 6), constrained_layout=True)
for panel, axis in zip(panels, positions.axis.values):
    for button in positions.button.values:
        positions.sel(axis=axis, button=button).plot(ax=panel, label=button)
    panel.set_title("")
    panel.set_xlabel("")
    panel.set_ylabel(axis)
panels[0].legend(title="button", loc="upper left", bbox_to_anchor=(1.01, 1))
panels[0].set_title("%s: each button's position over time" % base)
panels[-1].set_xlabel("time (the unit of the settings file's interval)")
figure.savefig(output, dpi=80)
