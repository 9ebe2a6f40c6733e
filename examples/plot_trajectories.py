#!/usr/bin/env python3
"""Draws x, y and z of each button of a recording over time, one panel per
axis, into a PNG: the README's figure of examples/walk. Needs matplotlib."""
import argparse


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("base", nargs="?", default="examples/walk",
                        help="the recording, BASE.HDX and BASE.SMX (default: %(default)s)")
    parser.add_argument("png", nargs="?", default="walk-trajectories.png",
                        help="the figure to write (default: %(default)s, in the current directory)")
    args = parser.parse_args()

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    import tavrinreader

    positions = tavrinreader.read(args.base).to_xarray()
    figure, panels = pyplot.subplots(3, 1, sharex=True, figsize=(8, 6), constrained_layout=True)
    for panel, axis in zip(panels, positions.axis.values):
        for button in positions.button.values:
            positions.sel(axis=axis, button=button).plot(ax=panel, label=button)
        panel.set_title("")
        panel.set_xlabel("")
        panel.set_ylabel(axis)
    panels[0].legend(title="button", loc="upper left", bbox_to_anchor=(1.01, 1))
    panels[0].set_title("%s: each button's position over time" % args.base)
    panels[-1].set_xlabel("time (the unit of the settings file's interval)")
    figure.savefig(args.png, dpi=80)


if __name__ == "__main__":
    main()
