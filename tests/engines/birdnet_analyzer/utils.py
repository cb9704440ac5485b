"""Recording discovery of the stand-in analyzer."""

import os

AUDIO_SUFFIXES = (".wav", ".flac", ".mp3", ".ogg", ".m4a")


def collect_audio_files(path, max_files=None):
    """Audio files below the folder ``path`` (walked recursively), sorted.

    ``max_files`` caps the number returned.
    """
    found = []
    for root, dirs, names in os.walk(path):
        dirs.sort()
        for name in sorted(names):
            if name.lower().endswith(AUDIO_SUFFIXES) and not name.startswith("."):
                found.append(os.path.join(root, name))
    return found if max_files is None else found[:max_files]
