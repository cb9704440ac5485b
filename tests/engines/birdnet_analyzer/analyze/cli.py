"""Entry point of the stand-in analyzer's command line.

``main`` parses ``sys.argv`` as it is at the time of the call with
``birdnet_analyzer.cli.analyzer_parser`` and runs ``analyze`` with the
parsed options. Like the real one it returns None, unless the test control
below asks for another value.

Environment:
  BIRDNET_ANALYZER_RECORD  JSON file that receives what the run saw:
                           "argv" (written before parsing, so it is there
                           even when parsing fails) and "stdout_size" (bytes
                           already in stdout when main starts, if stdout is
                           a regular file, else null); then, from
                           ``analyze``: "input", "rtype" (sorted), "output",
                           "collected" (whether the collector was asked),
                           "recordings" (in order), "pool" (worker processes
                           started, 0 when run in this process), "pid" (of
                           this process) and
                           "results" (list of [recording, {kind: path}]).
  BIRDNET_ANALYZER_RESULT  integer that ``main`` returns (unset: None).
"""

import os
import stat
import sys

from birdnet_analyzer import analyze
from birdnet_analyzer.analyze.core import record


def _stdout_size():
    # Bytes already written to a stdout that is a regular file; None otherwise.
    try:
        st = os.fstat(sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def main():
    from birdnet_analyzer import cli

    record(argv=list(sys.argv), stdout_size=_stdout_size())
    args = cli.analyzer_parser().parse_args()
    analyze(**vars(args))
    result = os.environ.get("BIRDNET_ANALYZER_RESULT")
    return None if result is None else int(result)
