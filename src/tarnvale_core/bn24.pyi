"""Runs the BirdNET 2.4 analyzer on the recordings of a file list."""

import os

_PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]

_LIST_FLAG: str

class _ListedPath(str):
    """A listed recording's path text."""

def read_file_list(path: _PathArg) -> list[str]:
    """Reads a file list: one path per line, trimmed and normalised; blank lines skipped."""

def _result_names_by_basename(fpath: str) -> dict[str, str]:
    """Result file names from the recording's file name alone, in OUTPUT_PATH."""

def _collect_listed_files(_path: object, max_files: object = None) -> list[_ListedPath]:
    """A new list holding the listed recordings that exist. Both arguments are ignored."""

def main() -> object:
    """Takes --file_list PATH out of sys.argv, reads the list and runs the analyzer."""

def run() -> object:
    """Entry point of the launcher: returns what main returns."""
