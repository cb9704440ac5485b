"""Worker process bodies of the stand-in acoustic engine.

Every function here is a multiprocessing target, importable by a spawned
interpreter: it avoids pandas and keeps its imports light.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
import traceback

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_helper.py")


def _start_helper():
    """The worker's own child process, alive while the worker works."""
    return subprocess.Popen([sys.executable, HELPER, "idle"], stdin=subprocess.PIPE)


def _stop_helper(helper):
    try:
        helper.stdin.close()
    except OSError:
        pass
    try:
        helper.wait(timeout=10)
    except subprocess.TimeoutExpired:
        helper.kill()
        helper.wait()


def worker_main(worker_id, options, tasks, results):
    """Analyse tasks ``(index, path, how, delay)`` until a ``None`` task arrives.

    Messages sent on ``results``:
    ("ready", worker_id, pid, [helper pid]), ("done", index, rows),
    ("unreadable", index, reason), ("error", index, traceback text).
    A task marked "crash" ends the process at once with status 70.
    """
    helper = _start_helper()
    results.put(("ready", worker_id, os.getpid(), [helper.pid]))
    try:
        while True:
            task = tasks.get()
            if task is None:
                break
            index, path, how, delay = task
            if delay:
                time.sleep(delay)
            if how == "crash":
                os._exit(70)  # dies without a word, as a crashed native library would
            if how == "unreadable":
                results.put(("unreadable", index, "listed as unprocessed"))
                continue
            if how == "scripted":
                results.put(("done", index, None))
                continue
            try:
                from . import _audio

                rows = _audio.analyse(path, **options)
            except _audio.Unreadable as exc:
                results.put(("unreadable", index, str(exc)))
            except Exception:
                results.put(("error", index, traceback.format_exc()))
            else:
                results.put(("done", index, rows))
    finally:
        _stop_helper(helper)


def hang_worker(worker_id, children, limit, results):
    """Start ``children`` helpers that each start a grandchild; report all pids; sleep."""
    procs = [
        subprocess.Popen(
            [sys.executable, HELPER, "hang-child", str(limit)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
        )
        for _ in range(children)
    ]
    grandchildren = [int(p.stdout.readline().decode("ascii").strip()) for p in procs]
    results.put(("hang", worker_id, os.getpid(), [p.pid for p in procs], grandchildren))
    time.sleep(limit)


def write_log_later(path, content, delay, append):
    """Write the engine log after ``delay`` seconds (a worker that reports late)."""
    time.sleep(delay)
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    with open(path, "ab" if append else "wb") as f:
        f.write(content)
