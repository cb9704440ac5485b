"""Run-wide settings of the stand-in analyzer, set by ``analyze.core``.

As in the real analyzer, every name in capitals is a setting;
``get_config``/``set_config`` carry them into worker processes.
"""

# Result kinds to write; any of "table", "audacity", "kaleidoscope", "csv".
RESULT_TYPES: set[str] | list[str] = {"table"}
# Folder that receives the result files.
OUTPUT_PATH: str = ""
# The positional input as given on the command line ('/' made native).
INPUT_PATH: str = ""
# Recordings to analyse, in order.
FILE_LIST: list[str] = []
# Worker processes (only for a folder INPUT).
CPU_THREADS: int = 8
MIN_CONFIDENCE: float = 0.25
ALLOWED_FILETYPES: list[str] = ["wav", "flac", "mp3", "ogg", "m4a", "wma", "aiff", "aif"]


def get_config():
    return {k: v for k, v in globals().items() if k.isupper()}


def set_config(c: dict):
    for k, v in c.items():
        globals()[k] = v
