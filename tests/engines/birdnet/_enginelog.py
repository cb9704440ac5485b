"""The stand-in engine's own log file, written when a run fails.

Its layout follows a typical Python logging setup: a few INFO lines, the
ERROR line that reports the failure, a traceback, and a "Stack (most recent
call first):" section as produced by ``logging`` with ``stack_info``.
"""

from __future__ import annotations

import datetime
import os
import subprocess
import sys

from . import _config

LOG_MODES = ("now", "worker", "delayed", "none", "no_path")
UNDECODABLE = b"\xff\xfe\xc3\x28\x80"
_background = []  # detached log writers, kept so their handles are not collected


def _stamp():
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S,%f")[:-3]


def log_path(cfg):
    """The log path as the error text names it (``log_path`` or the default)."""
    return str(cfg.get("log_path") or _config.default_log_path())


def content(cfg, *, error_line, traceback_lines, run_info):
    """Bytes of the log describing one failure."""
    if cfg.get("log_content") is not None:
        return str(cfg["log_content"]).encode("utf-8")
    ts = _stamp()
    pkg = os.path.dirname(os.path.abspath(__file__))
    lines = [
        f"{ts} INFO birdnet.acoustic: loaded acoustic model 3.0 (onnx) from {run_info['model_path']}",
        f"{ts} INFO birdnet.acoustic: analysing {run_info['files']} file(s) with "
        f"{run_info['workers']} worker(s), batch size {run_info['batch_size']}",
    ]
    for i in range(int(cfg.get("log_huge") or 0)):
        lines.append(f"{ts} INFO birdnet.acoustic: worker {i % run_info['workers'] + 1} finished batch {i + 1}")
    lines.append(f"{ts} ERROR birdnet.acoustic: {error_line}")
    lines.append("Traceback (most recent call last):")
    body = [line.encode("utf-8") for line in lines]
    if cfg.get("log_undecodable"):
        body.append(b"  worker output: " + UNDECODABLE + b" (raw bytes)")
    tail = list(traceback_lines)
    tail += [
        "Stack (most recent call first):",
        f'  File "{os.path.join(pkg, "_acoustic.py")}", line 1, in predict',
        "    self._run()",
        f"{ts} INFO birdnet.acoustic: remaining workers stopped",
    ]
    body += [line.encode("utf-8") for line in tail]
    return b"\n".join(body) + b"\n"


def emit(cfg, data, ctx):
    """Write ``data`` to the log as the ``log`` mode says; returns nothing."""
    mode = cfg.get("log", "now")
    path = log_path(cfg)
    append = bool(cfg.get("log_append", True))
    delay = float(cfg.get("log_delay", 0.5))
    if mode in ("now", "no_path"):
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        with open(path, "ab" if append else "wb") as f:
            f.write(data)
    elif mode == "worker":
        from . import _worker

        proc = ctx.Process(
            target=_worker.write_log_later,
            args=(os.path.abspath(path), data, delay, append),
            name="birdnet-log-writer",
        )
        proc.start()
    elif mode == "delayed":
        from ._worker import HELPER

        kwargs = {"start_new_session": True} if os.name == "posix" else {
            "creationflags": getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0)
        }
        proc = subprocess.Popen(
            [sys.executable, HELPER, "write-log", os.path.abspath(path), str(delay), "1" if append else "0"],
            stdin=subprocess.PIPE,
            **kwargs,
        )
        proc.stdin.write(data)
        proc.stdin.close()
        _background.append(proc)
    elif mode == "none":
        pass
    else:
        raise ValueError(f"unknown log mode {mode!r}; expected one of {', '.join(LOG_MODES)}")


def error_text(cfg, default_reason):
    """The exception text: the reason, then "; check the logs: <path>" unless log is "no_path"."""
    template = cfg.get("fail_message")
    path = log_path(cfg)
    if template is not None:
        return str(template).replace("{log}", path)
    if cfg.get("log", "now") == "no_path":
        return f"Analysis failed: {default_reason}"
    return f"Analysis failed: {default_reason}; check the logs: {path}"


def _clock():
    return datetime.datetime.now().strftime("%H:%M:%S")


def callback_failure(exc, n_inputs):
    """Log bytes for a completion callback that raised, in the library's layout:
    the session's lines, "on_file_complete callback raised; cancelling
    analysis.", the traceback, then the "Stack (most recent call last):"
    section that ``logging`` adds with ``stack_info``."""
    import traceback

    ts = _clock()
    lines = [
        f"{ts} MainProcess Got {n_inputs} inputs for analysis.",
        f"{ts} MainProcess on_file_complete callback raised; cancelling analysis.",
    ]
    lines += "".join(traceback.format_exception(exc)).rstrip("\n").splitlines()
    lines.append("Stack (most recent call last):")
    lines += "".join(traceback.format_stack()).rstrip("\n").splitlines()
    return ("\n".join(lines) + "\n").encode("utf-8", "replace")


def cancelled_text(cfg):
    """The library's text for a cancelled run (a callback that raised)."""
    return f"Analysis was cancelled. Please check the logs: {log_path(cfg)}"
