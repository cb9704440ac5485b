"""Ctrl+C and termination requests against real process trees.

The runner is started as a real process over the stand-in engine and
signalled at awkward moments: while the engine's workers (and their children
and grandchildren) hang, while the model loads, inside the completion
handler, during the one-worker retry, and twice in a row.  Every time the
runner must print "Cancelled" last, end with status 130 within a bounded
time, and leave no descendant process alive.
"""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import psutil
import pytest

from conftest import launcher_env
from crash_loop import table_problem

# The handler waits at most 3 s for the killed processes; the rest is slack
# for the kills themselves and the process exit.
SHUTDOWN_BOUND_S = 3.5
SIGNALS = [pytest.param(signal.SIGINT, id="SIGINT"), pytest.param(signal.SIGTERM, id="SIGTERM")]


class Runner:
    """birdnet3_analyze as a live process whose output is read as it comes."""

    def __init__(self, tmp_path: Path, engine: dict, args, env_extra=None, path_first=None):
        cfg = tmp_path / "standin.json"
        cfg.write_text(json.dumps(engine), encoding="utf-8")
        env = launcher_env({"BIRDNET_STANDIN": str(cfg), **(env_extra or {})})
        if path_first:
            env["PYTHONPATH"] = os.pathsep.join([str(path_first), env["PYTHONPATH"]])
        self.lines: list[str] = []
        self.proc = subprocess.Popen(
            ["birdnet3_analyze", *map(str, args)],
            cwd=tmp_path,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            errors="replace",
        )
        self.err_lines: list[str] = []
        # Readers on threads: processes left running (orphans) may hold the
        # pipes open after the runner itself has ended.
        self._readers = [threading.Thread(target=self._read, args=(s, to), daemon=True)
                         for s, to in ((self.proc.stdout, self.lines), (self.proc.stderr, self.err_lines))]
        for t in self._readers:
            t.start()
        self.elapsed = None

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.append(line)

    def wait_for(self, what: str, check, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            if self.proc.poll() is not None:
                self._join()
                pytest.fail(f"runner ended ({self.proc.returncode}) before {what}:\n{self.out}{self.err}")
            time.sleep(0.02)
        pytest.fail(f"timed out waiting for {what}:\n{''.join(self.lines)}")

    def printed(self, prefix: str) -> bool:
        return any(line.startswith(prefix) for line in self.lines)

    def descendants(self) -> list[psutil.Process]:
        try:
            return psutil.Process(self.proc.pid).children(recursive=True)
        except psutil.NoSuchProcess:
            return []

    def signal(self, *sigs, gap=0.05):
        start = time.monotonic()
        for i, sig in enumerate(sigs):
            if i:
                time.sleep(gap)
            try:
                self.proc.send_signal(sig)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=30)
        finally:
            self.elapsed = time.monotonic() - start
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self._join()
        return self

    def _join(self):
        for t in self._readers:
            t.join(2)

    @property
    def err(self) -> str:
        return "".join(self.err_lines)

    @property
    def out(self) -> str:
        return "".join(self.lines)

    def assert_cancelled(self):
        assert self.out.endswith("Cancelled\n"), (self.out, self.err)
        assert self.out.count("Cancelled") == 1, self.out
        assert self.proc.returncode == 130, (self.proc.returncode, self.err)
        assert self.elapsed < SHUTDOWN_BOUND_S, f"shut down in {self.elapsed:.2f} s"


def alive(procs) -> list[str]:
    """The processes of `procs` still running (the same process, not a reused
    pid); a zombie counts as ended: it waits only for its new parent to reap it."""
    left = []
    for p in procs:
        try:
            if p.is_running() and p.status() != psutil.STATUS_ZOMBIE:
                left.append(f"{p.pid} {' '.join(p.cmdline()[-3:])}")
        except psutil.NoSuchProcess:
            pass
    return left


def pid_file_procs(pid_file: Path) -> list[psutil.Process]:
    procs = []
    for pid in map(int, pid_file.read_text().split()):
        try:
            procs.append(psutil.Process(pid))
        except psutil.NoSuchProcess:
            procs.append(None)
    # A pid that has already gone before the signal is a broken hang set-up.
    assert None not in procs, "a hanging process ended before the signal"
    return procs


def recordings(tmp_path: Path, n: int) -> list[str]:
    names = [f"rec{i:02d}.wav" for i in range(n)]
    (tmp_path / "rec").mkdir()
    for name in names:
        (tmp_path / "rec" / name).write_bytes(b"")
    return names


def hang_engine(tmp_path: Path, names, **extra) -> dict:
    return {
        "hang": True,
        "pid_file": str(tmp_path / "pids.txt"),
        "hang_children": 2,
        "hang_max_s": 60,
        "results": {n: "empty" for n in names},
        **extra,
    }


def start_hang(tmp_path, sig_env=None, path_first=None, workers=3):
    names = recordings(tmp_path, workers)
    r = Runner(tmp_path, hang_engine(tmp_path, names), ["rec", "-o", "out", "-t", workers],
               env_extra=sig_env, path_first=path_first)
    pid_file = tmp_path / "pids.txt"
    r.wait_for("the hanging process tree", pid_file.exists)
    procs = pid_file_procs(pid_file)
    # worker + 2 children + 2 grandchildren per worker
    assert len(procs) == 5 * workers
    return r, procs


@pytest.mark.parametrize("sig", SIGNALS)
def test_signal_kills_workers_children_and_grandchildren(tmp_path, sig):
    r, procs = start_hang(tmp_path)
    snapshot = procs + r.descendants()  # also the resource tracker, not in the pid file
    r.signal(sig).assert_cancelled()
    assert alive(snapshot) == []


def test_two_signals_in_a_row(tmp_path):
    r, procs = start_hang(tmp_path)
    snapshot = procs + r.descendants()
    r.signal(signal.SIGINT, signal.SIGTERM, gap=0.05).assert_cancelled()
    assert alive(snapshot) == []


def test_without_psutil_still_cancels(tmp_path):
    shadow = tmp_path / "shadow"
    (shadow / "psutil").mkdir(parents=True)
    (shadow / "psutil" / "__init__.py").write_text('raise ImportError("psutil is not installed here")\n')
    r, procs = start_hang(tmp_path, path_first=shadow, workers=1)
    snapshot = procs + r.descendants()
    try:
        r.signal(signal.SIGINT).assert_cancelled()
        assert not r.printed("Memory:")  # the shadow really hid psutil from the runner
        # The runner cannot kill without the process facility, but its guard
        # ends the orphaned workers once the runner has ended.
        deadline = time.monotonic() + 5
        while alive(procs) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert alive(procs) == []
    finally:
        for p in snapshot:
            try:
                p.kill()
            except psutil.Error:
                pass


# -- awkward moments ----------------------------------------------------------------
#
# Each scenario sets up a run and returns a predicate telling when the runner
# has reached the moment to interrupt.


def at_model_load(tmp_path):
    names = recordings(tmp_path, 2)
    engine = {"load_delay": 60, "results": {n: "empty" for n in names}}
    return engine, ["rec", "-o", "out"], lambda r: r.printed("Loading")


def in_single_worker(tmp_path):
    names = recordings(tmp_path, 2)
    engine = {"results": {n: {"result": "empty", "delay": 60} for n in names}}

    def busy(r):
        # the one worker and the helper it starts
        return sum("_helper.py" in " ".join(p.cmdline()) for p in _safe(r.descendants())) >= 1

    return engine, ["rec", "-o", "out", "-t", 1], busy


def in_completion_handler(tmp_path):
    # Huge tables make each completion call slow: interrupt while a table is
    # being written (its temporary file exists).
    recordings(tmp_path, 3)
    engine = {"prebuilt": {"rows": 150000}}
    out = tmp_path / "out"
    return engine, ["rec", "-o", "out"], lambda r: out.is_dir() and any(out.glob("*.tmp"))


def during_retry(tmp_path):
    names = recordings(tmp_path, 3)
    engine = {
        "fail_after": 1,
        "log": "none",
        "results": {n: {"result": "empty", "delay": 0 if i == 0 else 60} for i, n in enumerate(names)},
    }

    def retrying(r):
        return r.printed("Retrying") and any(
            "_helper.py" in " ".join(p.cmdline()) for p in _safe(r.descendants()))

    return engine, ["rec", "-o", "out", "-t", 2], retrying


def _safe(procs):
    for p in procs:
        try:
            p.cmdline()
            yield p
        except psutil.Error:
            pass


@pytest.mark.parametrize("sig", SIGNALS)
@pytest.mark.parametrize("scenario", [at_model_load, in_single_worker, in_completion_handler, during_retry],
                         ids=lambda f: f.__name__)
def test_signal_at_awkward_moments(tmp_path, scenario, sig):
    engine, args, ready = scenario(tmp_path)
    r = Runner(tmp_path, engine, args)
    r.wait_for(scenario.__name__, lambda: ready(r), timeout=90)
    snapshot = r.descendants()
    if scenario in (at_model_load, in_completion_handler):
        # Nothing of the engine's to kill (only the runner's guard and the
        # host's resource tracker, started with the tie, which end at once):
        # the wait must not hold up the exit.
        assert [p for p in snapshot if p.name() != "bn3_guard" and "resource_tracker" not in " ".join(p.cmdline())] == []
    r.signal(sig).assert_cancelled()
    assert alive(snapshot) == []
    # Whatever was cut short, no result table is left partial.
    for table in (tmp_path / "out").glob("*.csv") if (tmp_path / "out").is_dir() else ():
        assert table_problem(table) is None, table


SLOW_CANCEL_LINE = r"""
# Test probe: the console is slow to take the "Cancelled" line, so anything
# else that can still print gets its chance.
import sys, time


class _Slow:
    def __init__(self, inner):
        self._inner = inner

    def write(self, text):
        n = self._inner.write(text)
        if text.startswith("Cancelled"):
            self._inner.flush()
            time.sleep(0.5)
        return n

    def __getattr__(self, name):
        return getattr(self._inner, name)


sys.stdout = _Slow(sys.stdout)
"""


@pytest.mark.parametrize("sig", SIGNALS)
def test_signal_amid_a_burst_of_completions(tmp_path, sig):
    # Completion calls arrive on the engine's dispatcher thread as fast as the
    # handler takes them. Once "Cancelled" is printed nothing may follow it,
    # and every table on disk is one whose "Finished" line was printed.
    recordings(tmp_path, 2000)
    probe = tmp_path / "probe"
    probe.mkdir()
    (probe / "sitecustomize.py").write_text(SLOW_CANCEL_LINE, encoding="utf-8")
    r = Runner(tmp_path, {"prebuilt": {"rows": 2, "lazy": True}}, ["rec", "-o", "out"], path_first=probe)
    r.wait_for("a burst of completions", lambda: sum(x.startswith("Finished ") for x in r.lines) >= 30)
    r.signal(sig)
    r.assert_cancelled()
    finished = {re.fullmatch(r"Finished rec/(.+)\.wav in \d+\.\d\d seconds\n", x)[1]
                for x in r.lines if x.startswith("Finished ")}
    suffix = ".BirdNET.results.csv"
    tables = {p.name[:-len(suffix)] for p in (tmp_path / "out").glob("*" + suffix)}
    assert tables == finished
    for stem in tables:
        assert table_problem(tmp_path / "out" / (stem + suffix)) is None, stem
