#!/usr/bin/env python3
"""An independent, slow converter for checking the program's tables. It reads
BASE.HDX and BASE.SMX and prints the table, for well-formed recordings only:
it has no error handling, its settings lines are split naively (the interval
on the second line after the units marker, the origin on the line after the
origin marker), and it reads fields with Python's float(), so a field must be
a plain number (no trailing text, hexadecimal or leading blanks). The button
letters follow the format: the first run of A to Z in the second field of
line 5, which must be at least two characters long. Fields are rounded to
single precision as the program holds them; numbers are printed with "%g"."""
import re
import struct
import sys


def single(text):
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def main(base):
    with open(base + ".HDX", newline="") as hdx:
        lines = hdx.read().split("\n")
    units = next(i for i, line in enumerate(lines) if line.startswith('"[Units]"'))
    dt = float(lines[units + 2].split(",")[0])
    marker = next(i for i, line in enumerate(lines) if line.startswith('"[Origin]"'))
    origin = [float(v) for v in lines[marker + 1].split()]

    with open(base + ".SMX", newline="") as smx:
        lines = smx.read().split("\n")
    if lines[-1] == "":
        lines.pop()
    button_field = lines[4].split(",")[1]
    assert len(button_field) >= 2, "button field shorter than two characters"
    buttons = re.search("[A-Z]+", button_field).group()
    out = []
    for line in lines[9:]:
        fields = [single(f) for f in line.split(",")[: 3 * len(buttons) + 1]]
        row = [fields[0] * dt]
        for b in range(len(buttons)):
            first, second, third = fields[3 * b + 1 : 3 * b + 4]
            row += [second / 10000 - 3 - origin[0], third / 10000 - 3 - origin[1],
                    first / 10000 - origin[2]]
        out.append(", ".join("%g" % v for v in row) + "\n")
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
