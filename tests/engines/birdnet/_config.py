"""Test control for the stand-in: the JSON file named by BIRDNET_STANDIN.

The file is read afresh by every ``load`` and ``predict`` call, so a test may
rewrite it between calls.  Unknown keys are refused, so that a misspelt key
fails loudly instead of being ignored.
"""

from __future__ import annotations

import json
import os
import tempfile

ENV_VAR = "BIRDNET_STANDIN"

KNOWN_KEYS = frozenset(
    {
        # results
        "results",
        "default_result",
        "input_style",
        "inputs_style",
        "input_as_path",
        "delays",
        "delay",
        "unprocessed",
        "unprocessed_style",
        "unprocessed_extra",
        "unprocessed_returns_none",
        "no_unprocessed_method",
        "no_records",
        "records_dtype",
        # failures and the engine log
        "fail_after",
        "crash_on",
        "fail_on_retry",
        "fail_message",
        "fail_exception",
        "log",
        "log_path",
        "log_delay",
        "log_content",
        "log_huge",
        "log_undecodable",
        "log_append",
        # processes
        "hang",
        "pid_file",
        "hang_children",
        "hang_max_s",
        "callback_thread",
        "start_method",
        # benchmarks
        "prebuilt",
        # models
        "species",
        "geo_species",
        "geo_results",
        "model_path",
        "load_error",
        "load_delay",
        # bookkeeping
        "record",
        "sf_formats",
    }
)


def config_path():
    """Absolute path of the control file, or None when none is configured."""
    value = os.environ.get(ENV_VAR, "").strip()
    return os.path.abspath(value) if value else None


def read():
    """The control settings as a dict ({} when BIRDNET_STANDIN is unset)."""
    path = config_path()
    if path is None:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
    except FileNotFoundError:
        raise FileNotFoundError(f"{ENV_VAR} names a file that does not exist: {path}") from None
    if not isinstance(cfg, dict):
        raise ValueError(f"{ENV_VAR} file must hold a JSON object: {path}")
    unknown = sorted(set(cfg) - KNOWN_KEYS)
    if unknown:
        raise ValueError(f"{ENV_VAR} file {path} has unknown key(s): {', '.join(unknown)}")
    return cfg


def default_log_path():
    """Where the engine log goes when ``log_path`` is not set (absolute)."""
    path = config_path()
    folder = os.path.dirname(path) if path else os.path.join(tempfile.gettempdir(), "birdnet-standin")
    return os.path.join(folder, "birdnet.log")


def _jsonable(value):
    return {"type": type(value).__name__, "repr": repr(value)}


def record(cfg, entry):
    """Append one call description as a JSON line to the ``record`` file, if set."""
    path = cfg.get("record")
    if not path:
        return
    # ASCII escapes: paths may hold the escapes of undecodable bytes, which
    # UTF-8 cannot encode.
    line = json.dumps(entry, default=_jsonable)
    with open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")
