#!/usr/bin/env python3
"""Writes a synthetic recording, BASE.HDX and BASE.SMX, shaped like the files
a recorder produces: a few header lines, the button letters on line 5, then
one row per sample with a sample counter and, per button, a height and two
coordinates in units of 0.1 micrometre (a few hundred thousand, some negative,
some with fractions)."""
import argparse
import os
import random
import string


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("base", help="path without extension; its directory is made if need be")
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--buttons", type=int, default=2, choices=range(1, 27))
    parser.add_argument("--crlf", action="store_true", help="CRLF line ends")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--ignored", type=int, default=0,
                        help="fields after the buttons' on every row, which the converter passes over")
    args = parser.parse_args()
    eol = "\r\n" if args.crlf else "\n"
    rng = random.Random(args.seed)
    letters = string.ascii_uppercase[: args.buttons]
    os.makedirs(os.path.dirname(args.base) or ".", exist_ok=True)

    settings = [
        '"[Header]"',
        '"Version","2.1"',
        '"Recorded","2026-03-14 10:22:05"',
        '"[Units]"',
        '"Time","Length"',
        '0.01,"s"',
        '"[Origin]"',
        "12.5 -3.25 0.75",
        '"[Comment]"',
        '"synthetic recording, %d buttons"' % args.buttons,
    ]
    with open(args.base + ".HDX", "w", newline="") as hdx:
        hdx.write(eol.join(settings) + eol)

    header = [
        '"[Samples]"',
        '"Recorder","1.4"',
        '"Started","2026-03-14 10:22:05"',
        '"Channels",%d' % (3 * args.buttons + 1),
        '"Buttons","%s"' % letters,
        ",".join(['"Sample"'] + ['"%s.Z","%s.X","%s.Y"' % (c, c, c) for c in letters]),
        ",".join(['"count"'] + ['"0.1um","0.1um","0.1um"'] * args.buttons),
        '""',
        '"[Data]"',
    ]
    # Each button wanders from its own start, as a marker on a moving body does.
    position = [[rng.uniform(-50000, 50000), rng.uniform(-400000, 400000),
                 rng.uniform(-400000, 400000)] for _ in letters]
    ignored = "".join(",%d" % rng.randrange(100000) for _ in range(args.ignored))
    with open(args.base + ".SMX", "w", newline="") as smx:
        smx.write(eol.join(header) + eol)
        for sample in range(args.rows):
            fields = [str(sample)]
            for button in position:
                for axis in range(3):
                    button[axis] += rng.gauss(0, 150)
                    value = button[axis]
                    # Most values are whole, some carry one or two decimals.
                    decimals = rng.choice((0, 0, 0, 1, 2))
                    fields.append("%.*f" % (decimals, value) if decimals else "%d" % round(value))
            smx.write(",".join(fields) + ignored + eol)


if __name__ == "__main__":
    main()
