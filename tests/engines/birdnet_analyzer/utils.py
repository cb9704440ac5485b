"""Recording discovery of the stand-in analyzer (as the real one's)."""

import os

from birdnet_analyzer import config as cfg


def collect_audio_files(path: str, max_files: int | None = None):
    """Audio files below the folder ``path`` (walked recursively), sorted.

    ``max_files`` caps the number gathered (as in the real analyzer, which
    never passes it from its command line).
    """
    files = []
    for root, _, flist in os.walk(path):
        for f in flist:
            if not f.startswith(".") and f.rsplit(".", 1)[-1].lower() in cfg.ALLOWED_FILETYPES:
                files.append(os.path.join(root, f))
                if max_files and len(files) >= max_files:
                    return sorted(files)
    return sorted(files)
