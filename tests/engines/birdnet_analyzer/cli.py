"""Command-line parser of the stand-in analyzer.

A subset of the real ``analyzer_parser``: the positional INPUT (dest
``audio_input``), ``-o/--output``, ``--rtype`` (stored as a set),
``--min_conf``, ``-t/--threads``, ``-c/--classifier``. Like the real one it
has no ``--max_files``.
"""

import argparse


def analyzer_parser():
    parser = argparse.ArgumentParser(
        description="BirdNET 2.4 analyzer (test stand-in)",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("audio_input", metavar="INPUT", help="Path to input file or folder.")
    parser.add_argument("-o", "--output", help="Path to output folder. Defaults to the input path.")

    class UniqueSetAction(argparse.Action):
        def __call__(self, parser, args, values, option_string=None):
            setattr(args, self.dest, {v.lower() for v in values})

    parser.add_argument(
        "--rtype",
        default={"table"},
        choices=["table", "audacity", "kaleidoscope", "csv"],
        nargs="+",
        action=UniqueSetAction,
        help="Result kinds.",
    )
    parser.add_argument("--min_conf", type=lambda a: max(0.00001, min(0.99, float(a))), default=0.25)
    parser.add_argument("-t", "--threads", type=lambda a: max(1, int(a)), default=2)
    parser.add_argument("-c", "--classifier", default=None)
    return parser
