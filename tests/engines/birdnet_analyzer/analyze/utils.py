"""Result naming of the stand-in analyzer."""

import os

from birdnet_analyzer import config

_SUFFIXES = {
    "table": ".BirdNET.selection.table.txt",
    "audacity": ".BirdNET.results.txt",
    "kaleidoscope": ".BirdNET.results.kaleidoscope.csv",
    "csv": ".BirdNET.results.csv",
}


def get_result_file_names(fpath):
    """Result file per kind in RESULT_TYPES.

    Mirrors the recording's place below INPUT_PATH inside OUTPUT_PATH, so
    recordings in sub-folders get results in matching sub-folders.
    """
    rel = os.path.relpath(fpath, config.INPUT_PATH or os.curdir)
    base = os.path.splitext(rel)[0]
    return {
        kind: os.path.join(config.OUTPUT_PATH, base + suffix)
        for kind, suffix in _SUFFIXES.items()
        if kind in config.RESULT_TYPES
    }
