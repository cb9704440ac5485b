"""What a person sees of a season run, end to end through birdnet3_analyze
over the real `birdnet` library: on a terminal (a pseudo-terminal) the
status line kept below the "Finished" lines, fitted to the width and
cleared before the closing line or "Cancelled"; through a pipe no control
character at all, the same lines as always, and the closing "Done:" line;
the hint about the batch size on a terminal only.
"""
from __future__ import annotations

import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import termios
from pathlib import Path

import pytest

from conftest import REAL_SITE, real_env, run_launcher
from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES
from test_real_engine import finished_lines, read_table, season, table_of

LOADING = "Loading BirdNET V3.0 (downloads ~570 MB on first use)"
MEMORY_RE = re.compile(r"Memory: \d+ GB, \d+\.\d GB free")
DONE_RE = r"Done: {tables}; {audio} of audio in \d+ s \(\d+(\.\d+)?x real time\)"
HINT = "A larger batch usually runs several times faster with the same tables: try -b 16 (this run uses -b 1)"
STATUS_RE = re.compile(r"(\d+)/(\d+)(?: recordings?)?")
CSI_RE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


class TerminalRun:
    """The runner with its standard output on a pseudo-terminal of `columns`
    columns (standard error in a file, or on the terminal too with
    `err_on_terminal`); `on_output(raw_so_far, proc)` is called as output
    arrives."""

    def __init__(self, env, cwd: Path, args, columns=100, on_output=None, err_on_terminal=False):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        err_path = Path(cwd) / "stderr.txt"
        with open(err_path, "wb") as err:
            self.proc = subprocess.Popen(["birdnet3_analyze", *map(str, args)], cwd=cwd, env=env, stdout=slave,
                                         stderr=slave if err_on_terminal else err, stdin=subprocess.DEVNULL)
        os.close(slave)
        self.proc.terminal = master  # for a callback that resizes the terminal
        raw = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the terminal's other side is closed
                break
            if not chunk:
                break
            raw += chunk
            if on_output:
                on_output(raw.decode("utf-8", "replace"), self.proc)
        os.close(master)
        self.rc = self.proc.wait(timeout=120)
        self.raw = raw.decode("utf-8")
        self.err = err_path.read_text("utf-8")

    def statuses(self) -> list[str]:
        """Every status text drawn, in order: what is written between
        carriage returns, or after a line end and before a carriage return;
        the text a line end closes is a console line."""
        shown = []
        segments = self.raw.replace("\r\n", "\n").split("\n")
        for k, segment in enumerate(segments):
            pieces = segment.split("\r")
            if k < len(segments) - 1:
                pieces = pieces[:-1]
            shown += [v for v in (CSI_RE.sub("", p).rstrip(" ") for p in pieces) if v]
        return shown

    def screen(self) -> list[str]:
        """The lines the terminal shows at the end: carriage returns,
        erasing to the end of the line and styles applied."""
        lines, line, col = [], [], 0
        for token in re.split(r"(\x1b\[[0-9;]*[A-Za-z]|\r|\n)", self.raw):
            if token == "\r":
                col = 0
            elif token == "\n":
                lines.append("".join(line))
                line, col = [], 0
            elif token == "\x1b[K":
                del line[col:]
            elif token.startswith("\x1b["):
                continue
            else:
                for ch in token:
                    if col < len(line):
                        line[col] = ch
                    else:
                        line.append(ch)
                    col += 1
        if line:
            lines.append("".join(line))
        return [x.rstrip(" ") for x in lines]


def terminal_env(real_models, tmp_path, **extra):
    env = real_env(real_models, tmp_path, {"TERM": "xterm-256color", **extra})
    if "NO_COLOR" not in extra:
        env.pop("NO_COLOR", None)
    return env


def counts(status: str) -> tuple[int, int]:
    m = STATUS_RE.match(status)
    assert m, status
    return int(m[1]), int(m[2])


def expect_run_lines(lines: list[str], recs, done_re: str):
    """Today's lines of a complete run, then the closing line."""
    assert lines[0] == f"Found {len(recs)} files to analyze"
    assert MEMORY_RE.fullmatch(lines[1]) and lines[2] == LOADING, lines
    assert sorted(finished_lines("\n".join(lines[3:-1]))) == sorted(r.rel for r in recs)
    assert len(lines) == 3 + len(recs) + 1, lines
    assert re.fullmatch(done_re, lines[-1]), lines[-1]


class TestStatusLine:
    def test_counts_up_to_the_total_and_is_cleared_before_the_closing_line(self, real_models, tmp_path):
        recs = season(tmp_path)  # 8 recordings, 44.7 s of audio in all
        run = TerminalRun(terminal_env(real_models, tmp_path), tmp_path, ["rec", "-o", "out", "-t", 2])
        assert run.rc == 0, run.raw + run.err
        shown = run.statuses()
        assert shown[0] == "0/8 recordings | 0/45 s of audio"
        assert shown[-1].startswith("8/8 recordings | 45/45 s of audio | ")
        done = [counts(s)[0] for s in shown]
        assert done == sorted(done) and all(counts(s)[1] == 8 for s in shown)
        # Dimmed, and erased before every line written below it.
        assert "\r\x1b[2m0/8 recordings | 0/45 s of audio\x1b[0m\x1b[K" in run.raw
        assert run.raw.count("\r\x1b[KFinished ") == len(recs)
        # What stays on the screen is exactly the lines of a run through a
        # pipe: no status left behind, none drawn after the closing line.
        expect_run_lines(run.screen(), recs, DONE_RE.format(tables="8 tables", audio="45 s"))
        assert run.raw.endswith("\r\x1b[KDone: 8 tables; 45 s of audio in " + run.screen()[-1].split(" in ")[1]
                                + "\r\n")
        assert all(read_table(tmp_path / "out", r.stem) == r.table for r in recs)
        assert run.err == ""

    @pytest.mark.parametrize("columns", [12, 30, 45])
    def test_narrow_terminal_cuts_the_status_and_never_wraps_it(self, real_models, tmp_path, columns):
        recs = season(tmp_path, 4)
        run = TerminalRun(terminal_env(real_models, tmp_path), tmp_path, ["rec", "-o", "out", "-t", 2], columns)
        assert run.rc == 0, run.raw + run.err
        shown = run.statuses()
        assert shown and all(len(s) <= columns - 1 for s in shown), shown
        assert counts(shown[-1]) == (4, 4)
        expect_run_lines([x for x in run.screen()], recs, r"Done: 4 tables; .+")

    @pytest.mark.parametrize("setting", ["NO_COLOR", "TERM=dumb"])
    def test_no_colour_and_dumb_terminals(self, real_models, tmp_path, setting):
        recs = season(tmp_path, 3)
        extra = {"NO_COLOR": "1"} if setting == "NO_COLOR" else {"TERM": "dumb"}
        run = TerminalRun(terminal_env(real_models, tmp_path, **extra), tmp_path, ["rec", "-o", "out", "-t", 2])
        assert run.rc == 0, run.raw + run.err
        assert "\x1b[2m" not in run.raw and "\x1b[0m" not in run.raw
        if setting == "NO_COLOR":
            assert run.statuses()[0] == "0/3 recordings | 0/20 s of audio"
            assert "\r0/3 recordings | 0/20 s of audio\x1b[K" in run.raw
        else:
            # A terminal that moves no cursor gets the lines alone.
            assert "\x1b" not in run.raw and "\r" not in run.raw.replace("\r\n", "")
        expect_run_lines(run.screen(), recs, r"Done: 3 tables; 20 s of audio in .+")

    def test_cancel_clears_the_status_line_and_nothing_follows_cancelled(self, real_models, tmp_path):
        write_wav(tmp_path / "rec" / "night.wav", [("tone", 3 * 3600, ACOUSTIC_CLASSES[0][1])], rate=1000)
        sent = []

        def interrupt_once_drawn(raw, proc):
            if not sent and "0/1 recording" in raw:
                proc.send_signal(signal.SIGINT)
                sent.append(True)

        run = TerminalRun(terminal_env(real_models, tmp_path), tmp_path, ["rec", "-o", "out", "-t", 2],
                          on_output=interrupt_once_drawn)
        assert sent and run.rc == 130, run.raw + run.err
        assert run.raw.endswith("\r\x1b[KCancelled\r\n"), repr(run.raw[-300:])
        assert run.screen()[-1] == "Cancelled"
        assert not any("recording" in line for line in run.screen())
        assert "Done:" not in run.raw


    def test_a_narrowed_terminal_gets_the_status_line_redrawn_at_its_width_at_once(self, real_models, tmp_path):
        write_wav(tmp_path / "rec" / "night.wav", [("tone", 3 * 3600, ACOUSTIC_CLASSES[0][1])], rate=1000)
        marks = {}

        def narrow_then_stop(raw, proc):
            if "narrowed" not in marks and "0/1 recording" in raw:
                fcntl.ioctl(proc.terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))
                marks["narrowed"] = len(raw)
                proc.send_signal(signal.SIGWINCH)  # as the terminal tells its foreground job
            elif "narrowed" in marks and "stopped" not in marks and "\x1b[K" in raw[marks["narrowed"]:]:
                marks["stopped"] = raw[marks["narrowed"]:]
                proc.send_signal(signal.SIGTERM)

        run = TerminalRun(terminal_env(real_models, tmp_path), tmp_path, ["rec", "-o", "out", "-t", 2],
                          on_output=narrow_then_stop)
        assert run.rc == 130 and "stopped" in marks, run.raw + run.err
        # No recording finished meanwhile: the size change alone redrew it.
        redrawn = [v for v in (CSI_RE.sub("", p).rstrip(" ") for p in marks["stopped"].split("\r")) if v]
        assert redrawn and redrawn[0].startswith("0/1 recording") and len(redrawn[0]) <= 29, repr(marks["stopped"])


WORKER_NOTE = "UserWarning: a note from a worker, written to standard error"


def noisy_workers_env(real_models, tmp_path):
    """The engine's worker processes (spawned by the real library) each write
    WORKER_NOTE to standard error as they start, while the status line is
    drawn: a test-side sitecustomize that runs the usual one first."""
    site = tmp_path / "noisy_site"
    site.mkdir()
    usual = REAL_SITE / "sitecustomize.py"
    (site / "sitecustomize.py").write_text(
        "import sys\n"
        f"exec(compile(open({str(usual)!r}, encoding='utf-8').read(), {str(usual)!r}, 'exec'))\n"
        "if '--multiprocessing-fork' in sys.orig_argv:\n"
        f"    sys.stderr.write({WORKER_NOTE!r} + '\\n')\n"
        "    sys.stderr.flush()\n", "utf-8")
    env = terminal_env(real_models, tmp_path)
    env["PYTHONPATH"] = os.pathsep.join([str(site), env["PYTHONPATH"]])
    return env


class TestEngineTextOnStandardError:
    def test_starts_on_a_row_of_its_own_below_the_status_line(self, real_models, tmp_path):
        recs = season(tmp_path)
        run = TerminalRun(noisy_workers_env(real_models, tmp_path), tmp_path, ["rec", "-o", "out", "-t", 2],
                          err_on_terminal=True)
        assert run.rc == 0, run.raw
        # One note per worker, each whole, at the start of a cleared row: never
        # at the end of the status line.
        at = [m.start() for m in re.finditer(re.escape(WORKER_NOTE), run.raw)]
        assert len(at) >= 2, run.raw
        assert all(run.raw[:i].endswith(("\r\x1b[K", "\n")) for i in at), repr(run.raw)
        screen = run.screen()
        assert screen.count(WORKER_NOTE) == len(at), screen
        # The rest is a run's usual screen, the status line drawn again after
        # the notes and cleared before the closing line.
        assert run.statuses()[-1].startswith("8/8 recordings")
        expect_run_lines([x for x in screen if x != WORKER_NOTE], recs,
                         DONE_RE.format(tables="8 tables", audio="45 s"))
        assert all(read_table(tmp_path / "out", r.stem) == r.table for r in recs)

    def test_a_cancel_after_it_still_ends_with_cancelled_alone(self, real_models, tmp_path):
        write_wav(tmp_path / "rec" / "night.wav", [("tone", 3 * 3600, ACOUSTIC_CLASSES[0][1])], rate=1000)
        sent = []

        def interrupt_once_noted(raw, proc):
            if not sent and "0/1 recording" in raw and WORKER_NOTE in raw:
                proc.send_signal(signal.SIGINT)
                sent.append(True)

        run = TerminalRun(noisy_workers_env(real_models, tmp_path), tmp_path, ["rec", "-o", "out", "-t", 2],
                          on_output=interrupt_once_noted, err_on_terminal=True)
        assert sent and run.rc == 130, run.raw
        assert "Traceback" not in run.raw
        at = [m.start() for m in re.finditer(re.escape(WORKER_NOTE), run.raw)]
        assert at and all(run.raw[:i].endswith(("\r\x1b[K", "\n")) for i in at), repr(run.raw)
        assert run.raw.endswith("\r\x1b[KCancelled\r\n"), repr(run.raw[-300:])
        assert run.screen()[-1] == "Cancelled"


class TestThroughAPipe:
    def test_no_control_character_and_todays_lines_plus_the_closing_line(self, bn3_real, tmp_path):
        recs = season(tmp_path, 5)
        run = bn3_real("rec", "-o", "out", "-t", 2)
        assert run.returncode == 0, run.stdout + run.stderr
        assert all(ch == "\n" or ch >= " " for ch in run.stdout), repr(run.stdout)
        expect_run_lines(run.stdout.splitlines(), recs, DONE_RE.format(tables="5 tables", audio="31 s"))
        assert run.stderr == ""

    def test_closing_line_counts_an_unreadable_recording_and_a_table_not_written(self, bn3_real, tmp_path):
        recs = season(tmp_path, 4)  # 24.5 s of audio
        (tmp_path / "rec" / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk-not-audio")
        # Its stem fits the file system, its table name does not.
        long = write_wav(tmp_path / "rec" / ("zz" + "x" * 238 + ".wav"), [("tone", 3, ACOUSTIC_CLASSES[1][1])])
        run = bn3_real("rec", "-o", "out", "-t", 2)
        assert run.returncode == 1, run.stdout + run.stderr
        lines = run.stdout.splitlines()
        assert "Could not read rec/broken.wav" in lines
        assert f"Could not write out/{long.stem}.BirdNET.results.csv for rec/{long.name}: File name too long" in lines
        # The engine analysed the recording whose table it could not write:
        # its 3 s count among the audio, the unreadable one's do not.
        assert re.fullmatch(DONE_RE.format(tables="4 tables, 1 unreadable, 1 not written", audio="28 s"),
                            lines[-1]), lines
        assert sum(line.startswith("Done:") for line in lines) == 1
        assert not table_of(tmp_path / "out", "broken").exists()

    def test_a_failed_run_closes_with_what_it_did_not_analyse(self, bn3, tmp_path):
        for i in range(3):
            (tmp_path / "rec").mkdir(exist_ok=True)
            (tmp_path / "rec" / f"r{i}.wav").write_bytes(b"")
        run = bn3("rec", "-o", "out", "-t", 1, engine={"prebuilt": True, "fail_after": 1, "fail_on_retry": True})
        assert run.returncode == 1, run.stdout + run.stderr
        assert re.fullmatch(r"Done: 1 table, 2 not analysed in \d+ s", run.stdout.splitlines()[-1]), run.stdout


class TestBatchHint:
    """Over an hour of audio (a long recording at a low sample rate)."""

    @pytest.mark.parametrize("terminal, batch, hint", [
        (True, [], True),
        (True, ["-b", 4], False),
        (False, [], False),
    ], ids=["terminal-batch-1", "terminal-batch-4", "pipe"])
    def test_on_a_terminal_at_batch_1_only(self, real_models, tmp_path, terminal, batch, hint):
        write_wav(tmp_path / "rec" / "night.wav", [("tone", 3700, ACOUSTIC_CLASSES[2][1])], rate=1000)
        args = ["rec", "-o", "out", "-t", 2, *batch]
        if terminal:
            run = TerminalRun(terminal_env(real_models, tmp_path), tmp_path, args)
            rc, lines = run.rc, run.screen()
        else:
            proc = run_launcher("birdnet3_analyze", args, tmp_path, real_env(real_models, tmp_path))
            rc, lines = proc.returncode, proc.stdout.splitlines()
        assert rc == 0, lines
        if hint:
            # One line, before the model loads.
            assert lines.count(HINT) == 1 and lines.index(HINT) == lines.index(LOADING) - 1, lines
        else:
            assert HINT not in lines
        assert re.fullmatch(DONE_RE.format(tables="1 table", audio=r"61\.7 min"), lines[-1]), lines
