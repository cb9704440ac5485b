"""Explaining an engine failure: the reason line and the excerpt of the
engine's own log.

The cutting of the log is checked in process through bn3.library_log (with
time.sleep replaced, so that waiting costs nothing and is counted); the
printed explanation is checked end to end through birdnet3_analyze.
"""
from __future__ import annotations

import os
import random
import re
import time

import pytest

PATTERN = "encountered an exception|callback raised|Error during inference|exceeds|died|Traceback"
MARK = re.compile(PATTERN, re.IGNORECASE)
HEAD, FOOT = "--- from the BirdNET library's own log ---", "---"


def excerpt_of(data: bytes, keep: int = 60) -> list[str]:
    """What the excerpt of a log holding `data` must be."""
    lines = [x.rstrip() for x in data.decode("utf-8", "replace").splitlines() if x.strip()]
    first = next((i for i, x in enumerate(lines) if MARK.search(x)), None)
    window = lines[-keep:] if first is None else lines[first:first + keep]
    cut = next((i for i, x in enumerate(window) if x.startswith("Stack (most recent")), len(window))
    return window[:cut]


class Pauses(list):
    """The pauses requested from time.sleep; `on_pause(fn)` makes each pause
    call fn with the pause's number (from 1)."""

    action = None

    def on_pause(self, fn):
        self.action = fn


@pytest.fixture
def sleeps(monkeypatch):
    """Replaces time.sleep: pauses cost nothing and are recorded."""
    pauses = Pauses()

    def fake(seconds):
        pauses.append(seconds)
        if pauses.action:
            pauses.action(len(pauses))

    monkeypatch.setattr(time, "sleep", fake)
    return pauses


@pytest.fixture
def scan(bn3_module, tmp_path, sleeps):
    """Writes `data` to a log and runs library_log on an error naming it."""

    def _scan(data: bytes, keep=None, name="engine.log"):
        log = tmp_path / name
        log.write_bytes(data)
        err = RuntimeError(f"Analysis failed: worker died; check the logs: {log}")
        return bn3_module.library_log(err) if keep is None else bn3_module.library_log(err, keep)

    return _scan


def test_failure_mark(bn3_module):
    assert bn3_module.FAILURE_MARK.pattern == PATTERN
    assert bn3_module.FAILURE_MARK.flags & re.IGNORECASE


def numbered(n, marks=()):
    return [f"line {i}" + (f" {marks[i]}" if i in marks else "") for i in range(n)]


def joined(lines):
    return ("\n".join(lines) + "\n").encode("utf-8")


class TestWindow:
    @pytest.mark.parametrize("lines, expected", [
        (numbered(100, {10: "Traceback", 20: "died"}), numbered(100, {10: "Traceback", 20: "died"})[10:70]),
        (numbered(30, {29: "Error during inference"}), ["line 29 Error during inference"]),
        (numbered(100), numbered(100)[40:]),
        (numbered(5), numbered(5)),
        # case and position do not matter; the first matching line counts
        (["a", "the worker DIED here", "TRACEBACK", "z"], ["the worker DIED here", "TRACEBACK", "z"]),
        (["a", "x traceback y", "b"], ["x traceback y", "b"]),
        (["a", "value Exceeds limit", "b"], ["value Exceeds limit", "b"]),
        (["a", "worker Encountered An Exception", "b"], ["worker Encountered An Exception", "b"]),
        (["a", "on_file_complete CALLBACK raised X", "b"], ["on_file_complete CALLBACK raised X", "b"]),
        (["a", "Callback-raised", "tracebacks", "b"], ["tracebacks", "b"]),
        # the stack section ends the excerpt, only at the very start of a line
        (["a", "Traceback", "frame", "Stack (most recent call first):", "after died"], ["Traceback", "frame"]),
        (["Traceback", "  Stack (most recent call first):", "stack (most recent x", "end"],
         ["Traceback", "  Stack (most recent call first):", "stack (most recent x", "end"]),
        (["a", "Stack (most recent call first): worker died", "b"], []),
        (["x", "Stack (most recent call first):", "y"], ["x"]),
        # blank lines are dropped and do not count; trailing blanks go, leading stay
        (["Traceback"] + ["", "  \t", "\u3000"] * 30 + [f"  l{i} \t\u00a0" for i in range(70)],
         ["Traceback"] + [f"  l{i}" for i in range(59)]),
        # a byte-order mark is not removed
        (["\ufeffTraceback here", "b"], ["\ufeffTraceback here", "b"]),
    ], ids=["marker-at-10", "marker-last", "no-marker", "short", "case", "lower", "exceeds", "exception",
            "callback", "needs-whole-phrase", "stack-cut", "stack-not-at-start", "stack-first", "stack-no-marker",
            "blank-lines", "bom"])
    def test_window(self, scan, lines, expected):
        assert scan(joined(lines)) == expected

    def test_keep(self, scan):
        assert scan(joined(numbered(20, {3: "died"})), keep=5) == numbered(20, {3: "died"})[3:8]
        assert scan(joined(numbered(20)), keep=5) == numbered(20)[15:]

    def test_every_line_boundary(self, scan):
        data = "a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i\rj\r\nk\nl\r\r\nm".encode("utf-8")
        assert scan(data) == list("abcdefghijklm")

    def test_undecodable_bytes_show_as_replacement(self, scan):
        data = b"ok\nTraceback: \xff\xfe\xc3\x28\x80 raw\n\xed\xa0\x80\xc0\xaf \xe2\x82\n"
        assert scan(data) == ["Traceback: \ufffd\ufffd\ufffd(\ufffd raw", excerpt_of(data)[1]]
        assert excerpt_of(data)[1].startswith("\ufffd")

    def test_huge_log_gives_a_bounded_excerpt(self, scan, tmp_path):
        filler = b"2024-05-01 04:00:00,000 INFO birdnet.acoustic: worker 1 finished batch 000000\n"
        body = filler * (100 * 2 ** 20 // len(filler))
        tail = joined(["x ERROR engine died", *numbered(10), "Stack (most recent call first):", "after"])
        assert scan(body + tail) == ["x ERROR engine died", *numbered(10)]
        (tmp_path / "engine.log").unlink()

    def test_random_logs(self, scan, sleeps):
        pieces = ["INFO ok", "", "   ", "  indented  ", "x died y", "TRACEBACK", "Stack (most recent call first):",
                  "  Stack (most recent", "callback RAISED", "exceeds", "é ü", "日本語 error", "\u00a0nbsp\u00a0",
                  "\u3000", "callbac\u212a raised", "exceed\u017f", "Error during inferencé", "end"]
        seps = ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
        junk = [b"\xff", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80"]
        rnd = random.Random(7)
        for _ in range(150):
            parts = []
            for _ in range(rnd.randrange(1, 120)):
                parts.append(rnd.choice(pieces).encode("utf-8"))
                if rnd.random() < 0.1:
                    parts.append(rnd.choice(junk))
                parts.append(rnd.choice(seps).encode("utf-8"))
            data = b"".join(parts)
            keep = rnd.choice([None, 1, 3, 60])
            assert scan(data, keep=keep) == excerpt_of(data, keep or 60), data


class TestFindingTheLog:
    def test_path_ends_at_the_first_log_suffix(self, bn3_module, tmp_path, sleeps):
        (tmp_path / "a.log").write_text("Traceback one\n")
        (tmp_path / "a.log.log").write_text("Traceback two\n")
        err = RuntimeError(f"boom; check the logs:    {tmp_path}/a.log.log and more text")
        assert bn3_module.library_log(err) == ["Traceback one"]

    def test_relative_path_is_taken_from_the_working_folder(self, bn3_module, tmp_path, monkeypatch, sleeps):
        (tmp_path / "logs").mkdir()
        (tmp_path / "logs" / "engine.log").write_text("Traceback rel\n")
        monkeypatch.chdir(tmp_path)
        assert bn3_module.library_log(RuntimeError("check the logs: logs/engine.log")) == ["Traceback rel"]

    @pytest.mark.parametrize("text", [
        "worker died", "Check the logs: {log}", "check the logs:{log}", "check the logs: \n{log}",
        "check the logs: {dir}/\nengine.log", "check the logs: {dir}/engine.txt",
        "check the logs: {dir}/\0/engine.log",  # a NUL cannot be in a file name: no log, no crash
    ])
    def test_no_log_named_reads_nothing_and_waits_not(self, bn3_module, tmp_path, sleeps, text):
        (tmp_path / "engine.log").write_text("Traceback\n")
        err = RuntimeError(text.format(log=tmp_path / "engine.log", dir=tmp_path))
        assert bn3_module.library_log(err) == []
        assert sleeps == []

    @pytest.mark.parametrize("kind", ["missing", "folder", "blank"])
    def test_unusable_log_is_tried_20_times(self, bn3_module, tmp_path, sleeps, kind):
        log = tmp_path / "engine.log"
        if kind == "folder":
            log.mkdir()
        elif kind == "blank":
            log.write_text("\n  \n\t\r\n")
        assert bn3_module.library_log(RuntimeError(f"check the logs: {log}")) == []
        assert sleeps == [0.1] * 20

    def test_log_written_during_the_wait_is_read(self, bn3_module, tmp_path, sleeps):
        log = tmp_path / "engine.log"
        sleeps.on_pause(lambda n: n == 3 and log.write_text("INFO\nError during inference on x\n"))
        assert bn3_module.library_log(RuntimeError(f"check the logs: {log}")) == ["Error during inference on x"]
        assert sleeps == [0.1] * 3


# ---------------------------------------------------------------------------
# End to end: the explanation printed by the analysis after a failed run


@pytest.fixture
def failed_run(bn3, tmp_path):
    """Runs an analysis of one recording whose single-worker run fails before
    any result; returns (status, lines, log path)."""
    (tmp_path / "rec").mkdir()
    (tmp_path / "rec" / "a.wav").write_bytes(b"")

    def _run(**engine):
        cfg = {"prebuilt": True, "fail_after": 0, "fail_on_retry": True, **engine}
        proc = bn3("rec", "-o", "out", "-t", "1", engine=cfg)
        assert proc.stderr == ""
        lines = proc.stdout.splitlines()
        start = lines.index("Loading BirdNET V3.0 (downloads ~570 MB on first use)") + 1
        # The run's closing line counts the recording the engine never finished.
        assert re.fullmatch(r"Done: 0 tables, 1 not analysed in \d+ s", lines[-1]), lines
        return proc.returncode, lines[start:-1], engine.get("log_path") or str(tmp_path / "birdnet.log")

    return _run


@pytest.mark.parametrize("engine", [
    {},
    {"log_path": "logs/engine.log", "log_append": False},
    {"log": "worker", "log_delay": 0.5},
    {"log": "delayed", "log_delay": 0.5},
    {"log_undecodable": True},
], ids=["now", "relative-path", "late-worker", "late-detached", "undecodable"])
def test_framed_excerpt(failed_run, tmp_path, engine):
    rc, lines, log = failed_run(**engine)
    assert rc == 1
    assert lines[0] == f"BirdNET V3.0 stopped: Analysis failed: Worker 1 died unexpectedly; check the logs: {log}"
    expected = excerpt_of((tmp_path / log).read_bytes())
    assert lines[1:] == [HEAD, *expected, FOOT]
    assert expected[0].endswith(" ERROR birdnet.acoustic: Worker 1 died unexpectedly (exit code -9)")
    assert expected[1] == "Traceback (most recent call last):"
    assert expected[-1] == "birdnet._acoustic.WorkerDied: worker 1 exited with code -9"
    if engine.get("log_undecodable"):
        assert "  worker output: \ufffd\ufffd\ufffd(\ufffd (raw bytes)" in expected


def test_given_log_text(failed_run):
    content = "INFO start\n\n  detail   \nRuntime EXCEEDS budget  \n\t\n  frame 1\nStack (most recent call first):\n x\n"
    rc, lines, _ = failed_run(log_content=content, fail_message="it broke; check the logs: {log} (see there)")
    assert rc == 1
    assert lines[0].startswith("BirdNET V3.0 stopped: it broke; check the logs: ")
    assert lines[0].endswith(".log (see there)")
    assert lines[1:] == [HEAD, "Runtime EXCEEDS budget", "  frame 1", FOOT]


@pytest.mark.parametrize("engine, reason", [
    ({"log": "no_path"}, "Analysis failed: Worker 1 died unexpectedly"),
    ({"log_content": "INFO a\nStack (most recent call first): worker died\nmore\n", "fail_message": "x {log}; "
      "check the logs: {log}"}, None),
    ({"log": "none"}, None),  # the only run that waits the full ~2 s for a log
], ids=["no-path", "empty-excerpt", "never-written"])
def test_reason_line_only(failed_run, engine, reason):
    rc, lines, log = failed_run(**engine)
    assert rc == 1 and len(lines) == 1
    assert lines[0].startswith("BirdNET V3.0 stopped: ")
    if reason:
        assert lines[0] == f"BirdNET V3.0 stopped: {reason}"
    if engine.get("log") == "none":
        assert lines[0].endswith(f"check the logs: {log}") and not os.path.exists(log)
