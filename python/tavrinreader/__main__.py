"""python -m tavrinreader: the exports from the shell, a subcommand each."""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from .recording import ParseError


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="python -m tavrinreader",
        description="Convert recordings (BASE.HDX and BASE.SMX) for other programs. Exit "
                    "status: 0, 1 for a file that does not follow its format, 2 for a file "
                    "that cannot be opened or arguments that are refused.")
    commands = top.add_subparsers(dest="command", required=True)

    def command(name: str, help: str, many: bool) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help)
        sub.add_argument("bases", nargs="+" if many else None, metavar="BASE",
                         help="base name of a recording, without .HDX or .SMX")
        sub.add_argument("--precision", choices=("double", "single"), default="double",
                         help="fields read as the nearest double (default) or as the program's "
                              "single-precision numbers")
        sub.add_argument("--threads", type=int, help="threads that read (default: every core)")
        return sub

    parquet = command("parquet", "the recordings as a Parquet study directory", True)
    parquet.add_argument("-o", "--output", required=True, help="the study's directory")
    parquet.add_argument("--blocksize", default="64MiB", help="a part per block of this size")
    parquet.add_argument("--compression", default="snappy", help="Parquet codec (snappy, zstd)")
    for name, what in (("trc", "OpenSim's marker file (TRC)"), ("c3d", "a C3D file")):
        sub = command(name, "a recording as %s" % what, False)
        sub.add_argument("-o", "--output", required=True, help="the file to write")
        sub.add_argument("--length-unit", required=True, help='unit of the positions ("mm", "m")')
        sub.add_argument("--rate", type=float, help="sampling rate in hertz, where the "
                         "interval's unit is neither s nor ms")
    bids = command("bids", "the recordings as the runs of a Motion-BIDS task", True)
    bids.add_argument("--root", required=True, help="the BIDS dataset's folder")
    for option in ("subject", "task", "tracksys"):
        bids.add_argument("--" + option, required=True, help="BIDS label: letters and digits")
    bids.add_argument("--session", help="BIDS session label")
    bids.add_argument("--length-unit", required=True, help='unit of the positions ("mm", "m")')
    bids.add_argument("--rate", type=float, help="sampling rate in hertz, where the "
                      "interval's unit is neither s nor ms")
    return top


def run(arguments: argparse.Namespace) -> None:
    from . import read, write_bids_motion, write_parquet

    progress = sys.stderr.isatty()
    if arguments.command == "parquet":
        write_parquet(arguments.bases, arguments.output, blocksize=arguments.blocksize,
                      precision=arguments.precision, threads=arguments.threads,
                      compression=arguments.compression, progress=progress)
    elif arguments.command in ("trc", "c3d"):
        recording = read(arguments.bases, progress, precision=arguments.precision,
                         threads=arguments.threads)
        export = recording.to_trc if arguments.command == "trc" else recording.to_c3d
        export(arguments.output, length_unit=arguments.length_unit, rate=arguments.rate,
               progress=progress)
    else:
        write_bids_motion(arguments.bases, arguments.root, subject=arguments.subject,
                          task=arguments.task, tracksys=arguments.tracksys,
                          length_unit=arguments.length_unit, session=arguments.session,
                          rate=arguments.rate, precision=arguments.precision,
                          threads=arguments.threads, progress=progress)


def main(argv: Optional[List[str]] = None) -> int:
    arguments = parser().parse_args(argv)
    try:
        run(arguments)
    except ParseError as error:
        print("tavrinreader: %s" % error, file=sys.stderr)
        return 1
    except (OSError, ValueError, ImportError) as error:
        print("tavrinreader: %s" % error, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
