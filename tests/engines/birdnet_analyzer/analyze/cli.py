"""Command line of the stand-in analyzer.

``main`` parses ``sys.argv`` as it is at the time of the call, sets the
config, gathers recordings through ``birdnet_analyzer.utils`` and names
results through ``birdnet_analyzer.analyze.utils`` -- both looked up as
module attributes at the moment of use, so replacements made by a runner
take effect. For every recording it writes one small file per result kind.

Environment:
  BIRDNET_ANALYZER_RECORD  JSON file that receives what the run saw:
                           "argv" (written before parsing, so it is there
                           even when parsing fails) and "stdout_size" (bytes
                           already in stdout when main starts, if stdout is
                           a regular file, else null), then "rtype",
                           "output", "recordings" (in order) and "results"
                           (list of [recording, {kind: path}]).
  BIRDNET_ANALYZER_RESULT  integer that ``main`` returns (default 0).
"""

import argparse
import json
import os
import stat
import sys

import birdnet_analyzer.analyze.utils
import birdnet_analyzer.utils
from birdnet_analyzer import config


def _record(**items):
    target = os.environ.get("BIRDNET_ANALYZER_RECORD")
    if not target:
        return
    data = {}
    if os.path.exists(target):
        with open(target, encoding="utf-8") as f:
            data = json.load(f)
    data.update(items)
    with open(target, "w", encoding="utf-8") as f:
        json.dump(data, f)


def _parser():
    p = argparse.ArgumentParser(description="BirdNET 2.4 analyzer (test stand-in)")
    p.add_argument("input", help="folder or file to analyse")
    p.add_argument("-o", "--output", default=None, help="output folder (default: input)")
    p.add_argument(
        "--rtype",
        nargs="+",
        default=["table"],
        choices=["table", "audacity", "kaleidoscope", "csv"],
        help="result kinds",
    )
    p.add_argument("--min_conf", type=float, default=0.25)
    p.add_argument("-t", "--threads", type=int, default=1)
    p.add_argument("--max_files", type=int, default=None)
    return p


def _stdout_size():
    # Bytes already written to a stdout that is a regular file; None otherwise.
    try:
        st = os.fstat(sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def main():
    _record(argv=list(sys.argv), stdout_size=_stdout_size())
    args = _parser().parse_args()

    config.INPUT_PATH = args.input
    config.OUTPUT_PATH = args.output if args.output is not None else args.input
    config.RESULT_TYPES = list(args.rtype)

    recordings = birdnet_analyzer.utils.collect_audio_files(args.input, args.max_files)
    results = []
    for rec in recordings:
        names = birdnet_analyzer.analyze.utils.get_result_file_names(rec)
        for kind, path in names.items():
            os.makedirs(os.path.dirname(path) or os.curdir, exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f"{kind}\t{rec}\t{args.min_conf}\n")
        results.append([rec, names])

    _record(
        rtype=config.RESULT_TYPES,
        output=config.OUTPUT_PATH,
        recordings=recordings,
        results=results,
    )
    return int(os.environ.get("BIRDNET_ANALYZER_RESULT", "0"))
