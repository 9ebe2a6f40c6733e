#!/usr/bin/env python3
"""Draws x, y and z of each button of a recording over time into a PNG: a
panel per axis, or past a dozen buttons a panel per button. The README's
figure of examples/walk. Needs matplotlib."""
import argparse
import math

# Past this many buttons a legend of them no longer fits beside three
# panels: each button gets a panel of its own instead.
MOST_BUTTONS_IN_A_LEGEND = 12
PANELS_PER_ROW = 4


def draw(recording, title):
    """The figure of RECORDING's positions, titled TITLE."""
    import matplotlib.pyplot as pyplot

    positions = recording.to_xarray()
    buttons, axes = list(positions.button.values), list(positions.axis.values)
    unit = recording.unit or "the unit of the settings file's interval"
    if len(buttons) <= MOST_BUTTONS_IN_A_LEGEND:
        figure, panels = pyplot.subplots(3, 1, sharex=True, figsize=(8, 6), constrained_layout=True)
        for panel, axis in zip(panels, axes):
            for button in buttons:
                positions.sel(axis=axis, button=button).plot(ax=panel, label=button)
            panel.set_title("")
            panel.set_xlabel("")
            panel.set_ylabel(axis)
        panels[0].legend(title="button", loc="upper left", bbox_to_anchor=(1.01, 1))
        panels[-1].set_xlabel("time (%s)" % unit)
    else:
        rows = math.ceil(len(buttons) / PANELS_PER_ROW)
        figure, grid = pyplot.subplots(rows, PANELS_PER_ROW, sharex=True, squeeze=False,
                                       figsize=(3 * PANELS_PER_ROW, 1.8 * rows + 1),
                                       constrained_layout=True)
        panels = grid.flatten()
        for panel, button in zip(panels, buttons):
            for axis in axes:
                positions.sel(axis=axis, button=button).plot(ax=panel, label=axis)
            panel.set_title(button)
            panel.set_xlabel("")
            panel.set_ylabel("")
        for unused in panels[len(buttons):]:
            unused.set_visible(False)
        panels[0].legend(title="axis", loc="upper left", fontsize="small")
        figure.supxlabel("time (%s)" % unit)
    figure.suptitle("%s: each button's position over time" % title)
    return figure


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("base", nargs="?", default="examples/walk",
                        help="the recording, BASE.HDX and BASE.SMX (default: %(default)s)")
    parser.add_argument("png", nargs="?", default="walk-trajectories.png",
                        help="the figure to write (default: %(default)s, in the current directory)")
    args = parser.parse_args()

    import matplotlib

    matplotlib.use("Agg")

    import tavrinreader

    draw(tavrinreader.read(args.base), args.base).savefig(args.png, dpi=80)


if __name__ == "__main__":
    main()
