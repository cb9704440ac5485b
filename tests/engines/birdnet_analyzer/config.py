"""Run-wide settings of the stand-in analyzer, set by ``analyze.cli.main``."""

# Result kinds to write; any of "table", "audacity", "kaleidoscope", "csv".
RESULT_TYPES = ["table"]
# Folder that receives the result files.
OUTPUT_PATH = ""
# The positional input as given on the command line.
INPUT_PATH = ""
