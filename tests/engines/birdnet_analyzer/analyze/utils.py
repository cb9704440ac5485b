"""Per-recording work of the stand-in analyzer, shaped like the real one's.

``analyze_file`` restores the settings it is given (it may run in a fresh
worker process) and names its result files through this module's
``get_result_file_names``, looked up at the time of the call. Each result
file holds one line: ``kind<TAB>recording<TAB>min_conf<TAB>pid``, the pid
being the process that wrote it.
"""

import os

import birdnet_analyzer.config as cfg


def get_result_file_names(fpath: str):
    """The real analyzer's naming: the recording's path with INPUT_PATH cut
    out (a sub-folder below INPUT is kept below OUTPUT_PATH)."""
    result_names = {}
    rpath = fpath.replace(cfg.INPUT_PATH, "")
    rpath = (rpath[1:] if rpath[0] in ["/", "\\"] else rpath) if rpath else os.path.basename(fpath)
    file_shorthand = rpath.rsplit(".", 1)[0]
    suffixes = (
        ("table", ".BirdNET.selection.table.txt"),
        ("audacity", ".BirdNET.results.txt"),
        ("kaleidoscope", ".BirdNET.results.kaleidoscope.csv"),
        ("csv", ".BirdNET.results.csv"),
    )
    for kind, suffix in suffixes:
        if kind in cfg.RESULT_TYPES:
            result_names[kind] = os.path.join(cfg.OUTPUT_PATH, file_shorthand + suffix)
    return result_names


def analyze_file(item):
    fpath = item[0]
    cfg.set_config(item[1])
    result_file_names = get_result_file_names(fpath)
    os.makedirs(cfg.OUTPUT_PATH or os.curdir, exist_ok=True)
    for kind, path in result_file_names.items():
        os.makedirs(os.path.dirname(path) or os.curdir, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"{kind}\t{fpath}\t{cfg.MIN_CONFIDENCE}\t{os.getpid()}\n")
    return result_file_names
