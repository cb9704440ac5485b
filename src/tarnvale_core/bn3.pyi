"""BirdNET V3.0 runner: analysis of recordings, location species lists and taxonomy export."""

import argparse
import os
import re
from collections.abc import Iterable
from typing import NoReturn, SupportsIndex, SupportsInt

_PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]

AUDIO_EXT: frozenset[str]
HEADER: list[str]
MODEL_TAG: str
FAILURE_MARK: re.Pattern[str]

def collect_audio(inp: _PathArg) -> list[str]:
    """Recordings under a folder (recursive, ordered), or the single file named."""

def read_file_list(path: _PathArg) -> list[str]:
    """Recordings named in a UTF-8 file list, one per line; missing entries are reported and skipped."""

def result_name(out_dir: _PathArg, audio: _PathArg) -> str:
    """Path of the result table for a recording."""

def split_label(label: str) -> tuple[str, str]:
    """Scientific and common name of a species label."""

def write_rows(path: _PathArg, rows: Iterable[Iterable[object]]) -> None:
    """Writes a result table atomically (temporary file, then one-step replace)."""

def memory_line() -> str:
    """The memory report line, or ''."""

def library_log(err: BaseException, keep: SupportsInt | SupportsIndex = 60) -> list[str]:
    """Excerpt of the engine's own log named in an engine error."""

def analyse(args: argparse.Namespace) -> int:
    """The analysis job."""

def species_list(args: argparse.Namespace) -> int:
    """The location species list job."""

def taxonomy(args: argparse.Namespace) -> int:
    """The taxonomy export job."""

def main() -> int:
    """Parses the command line and runs one job; returns its status."""

def run() -> NoReturn:
    """Runs the program and ends the process with its status."""
