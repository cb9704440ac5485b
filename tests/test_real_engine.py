"""birdnet3_analyze end to end over the real `birdnet` library.

Only the library's model loading is redirected (tests/realengine): the
acoustic and geographic models are tiny ONNX models generated for the test
session, loaded through the library's own `load_custom`. Everything else is
the real library: `predict` with its worker processes, its completion
dispatcher thread, its results, unprocessed files, errors and session logs.

The tiny acoustic model scores a class by the strength of that class's tone
in the first half second of each 3 s window, so the expected tables follow
from the recordings; see tests/realengine/model.py.
"""
from __future__ import annotations

import csv
import io
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import psutil
import pytest

from conftest import real_env
from crash_loop import table_problem
from realengine.audio import write_aiff, write_wav
from realengine.model import ACOUSTIC_CLASSES, GEO_CLASSES
from test_interrupt import SHUTDOWN_BOUND_S, alive

HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
TAG = "birdnet_v3.0"
TONE_SCORE = "0.9615"  # p / (p + 0.01) for a tone of amplitude 0.5
LABEL = {hz: label for label, hz, _ in ACOUSTIC_CLASSES}
SIGNALS = [pytest.param(signal.SIGINT, id="SIGINT"), pytest.param(signal.SIGTERM, id="SIGTERM")]


def expected_table(name: str, windows) -> str:
    """windows: (start, end, label) per detected window, in order."""
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\r\n")
    w.writerow(HEADER)
    for start, end, label in windows:
        sci, common = label.split("_", 1)
        w.writerow([f"{start:.1f}", f"{end:.1f}", sci, common, TONE_SCORE, name, TAG])
    return buf.getvalue()


class Recording:
    """A test recording and the table the tiny model must give for it."""

    def __init__(self, root: Path, rel: str, segments):
        self.rel = rel  # as the runner prints it (relative to the run folder)
        self.path = write_wav(root / rel, segments)
        self.stem = self.path.stem
        duration = sum(s[1] for s in segments)
        windows, t = [], 0.0
        while t < duration - 1e-9:
            # The window's first half second decides: find the segment there.
            at, seg = 0.0, None
            for s in segments:
                if at <= t < at + s[1]:
                    seg = s
                    break
                at += s[1]
            if seg[0] == "tone" and at + seg[1] - t >= 0.5:
                windows.append((t, min(t + 3.0, duration), LABEL[seg[2]]))
            t += 3.0
        self.table = expected_table(self.path.name, windows)


def table_of(out: Path, stem: str) -> Path:
    return out / f"{stem}.BirdNET.results.csv"


def read_table(out: Path, stem: str) -> str:
    return table_of(out, stem).read_bytes().decode("utf-8")


def tables(out: Path) -> list[str]:
    return sorted(p.name for p in out.iterdir()) if out.is_dir() else []


def season(root: Path, count: int = 8) -> list[Recording]:
    """Nested folders with names in several scripts; tones, silence, mixtures
    (the first `count` of eight)."""
    hz = [c[1] for c in ACOUSTIC_CLASSES]
    specs = [
        ("rec/dawn.wav", [("tone", 7, hz[2])]),
        ("rec/Wald/Nacht/Kauz 01.wav", [("tone", 3, hz[0]), ("silence", 3), ("tone", 3, hz[0])]),
        ("rec/Wald/Nacht/stille.wav", [("silence", 4)]),
        ("rec/日本/録音/朝.wav", [("tone", 4.5, hz[3])]),
        ("rec/ñandú/Ñu-é.wav", [("silence", 3), ("tone", 3, hz[5])]),
        ("rec/ελληνικά/πουλί.wav", [("tone", 3, hz[1]), ("tone", 3, hz[4])]),
        ("rec/عربي/طائر.wav", [("tone", 2, hz[2])]),
        ("rec/a/b/c/d/deep.wav", [("tone", 6, hz[1]), ("silence", 0.2)]),
    ]
    return [Recording(root, rel, segs) for rel, segs in specs[:count]]


class Live:
    """birdnet3_analyze over the real library as a live process whose output
    is read as it comes; `on_line` is called for every line as it arrives;
    `prefix` is a command that execs the runner (in the same process);
    `popen` more arguments of its start (a process group of its own)."""

    def __init__(self, env, cwd: Path, args, on_line=None, prefix=(), popen=None):
        self.lines: list[str] = []
        self.err_lines: list[str] = []
        self.seen: set[int] = set()
        self.snapshot: list[psutil.Process] = []
        self.on_line = on_line
        self.proc = subprocess.Popen(
            [*prefix, "birdnet3_analyze", *map(str, args)], cwd=cwd, env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, encoding="utf-8", errors="replace", **(popen or {}),
        )
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._err.start()
        self.elapsed = None

    def _read_err(self):
        for line in self.proc.stderr:
            self.err_lines.append(line)

    def watch(self):
        """Remembers every descendant seen so far (the library's workers come and go)."""
        try:
            kids = psutil.Process(self.proc.pid).children(recursive=True)
        except psutil.NoSuchProcess:
            return
        for p in kids:
            if p.pid not in self.seen:
                self.seen.add(p.pid)
                self.snapshot.append(p)

    def read_until(self, done, timeout=60.0):
        """Reads lines until done(lines) holds (then returns True) or the output ends."""
        deadline = time.monotonic() + timeout
        for line in self.proc.stdout:
            self.lines.append(line)
            if self.on_line:
                self.on_line(line)
            self.watch()
            if done(self.lines):
                return True
            assert time.monotonic() < deadline, self.out
        return False

    def finish(self, timeout=60):
        self.read_until(lambda _: False, timeout)
        self.proc.wait(timeout)
        self._err.join(5)
        return self

    def signal(self, sig):
        self.watch()
        start = time.monotonic()
        self.proc.send_signal(sig)
        rest = []
        reader = threading.Thread(target=lambda: rest.extend(self.proc.stdout), daemon=True)
        reader.start()
        try:
            self.proc.wait(timeout=30)
        finally:
            self.elapsed = time.monotonic() - start
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        reader.join(5)
        self.lines.extend(rest)
        self._err.join(5)
        return self

    @property
    def out(self) -> str:
        return "".join(self.lines)

    @property
    def err(self) -> str:
        return "".join(self.err_lines)


@pytest.fixture
def live(tmp_path, real_models):
    def _start(*args, on_line=None, env_extra=None, prefix=(), popen=None):
        return Live(real_env(real_models, tmp_path, env_extra), tmp_path, args, on_line, prefix, popen)

    return _start


def finished_lines(out: str) -> list[str]:
    return re.findall(r"^Finished (.+) in \d+\.\d\d seconds$", out, flags=re.M)


class TestCompleteRuns:
    def test_nested_folders_with_two_workers(self, live, tmp_path):
        recs = season(tmp_path)
        out = tmp_path / "out"
        by_rel = {r.rel: r for r in recs}
        problems = []

        def check_at_once(line):
            # The table must be complete the moment its line appears.
            m = re.match(r"Finished (.+) in \d+\.\d\d seconds$", line.rstrip("\n"))
            if m:
                rec = by_rel[m.group(1)]
                got = read_table(out, rec.stem) if table_of(out, rec.stem).exists() else None
                if got != rec.table:
                    problems.append((rec.rel, got))

        run = live("rec", "-o", "out", "-t", 2, on_line=check_at_once).finish()
        assert run.proc.returncode == 0, run.out + run.err
        assert problems == []
        assert sorted(finished_lines(run.out)) == sorted(by_rel)
        assert run.out.startswith(f"Found {len(recs)} files to analyze\n")
        assert "stopped" not in run.out and "Could not read" not in run.out
        assert tables(out) == sorted(table_of(out, r.stem).name for r in recs)
        assert "Traceback" not in run.err, run.err

    def test_skip_existing_results_after_a_complete_run(self, bn3_real, tmp_path):
        recs = season(tmp_path, 4)
        first = bn3_real("rec", "-o", "out", "-t", 2)
        assert first.returncode == 0, first.stdout + first.stderr
        out = tmp_path / "out"
        before = {p.name: (p.stat().st_mtime_ns, p.read_bytes()) for p in out.iterdir()}

        again = bn3_real("rec", "-o", "out", "-t", 2, "--skip_existing_results")
        assert (again.returncode, again.stdout) == (0, "Found 4 files to analyze\nSkipping 4 already analysed\n")
        assert {p.name: (p.stat().st_mtime_ns, p.read_bytes()) for p in out.iterdir()} == before

        late = Recording(tmp_path, "rec/late/neu.wav", [("tone", 3, ACOUSTIC_CLASSES[4][1])])
        third = bn3_real("rec", "-o", "out", "-t", 2, "--skip_existing_results")
        assert third.returncode == 0, third.stdout + third.stderr
        assert "Skipping 4 already analysed\n" in third.stdout
        assert finished_lines(third.stdout) == [late.rel]
        assert read_table(out, late.stem) == late.table
        assert all(read_table(out, r.stem) == r.table for r in recs)

    def test_a_clean_run_prints_nothing_on_standard_error(self, bn3_real, tmp_path):
        rec = season(tmp_path, 1)[0]
        run = bn3_real(rec.rel, "-o", "out", "-t", 2)
        assert run.returncode == 0 and finished_lines(run.stdout) == [rec.rel], run.stdout
        assert run.stderr == ""

    def test_more_threads_than_cpus(self, bn3_real, tmp_path):
        recs = season(tmp_path, 3)
        cpus = psutil.cpu_count(logical=True)
        run = bn3_real("rec", "-o", "out", "-t", cpus + 3)
        assert run.returncode == 0, run.stdout + run.stderr
        # Cut to the machine's CPUs, the console says so before the run.
        plural = "CPU" if cpus == 1 else "CPUs"
        assert (f"Reducing -t from {cpus + 3} to {cpus}: this process may use {cpus} {plural} "
                "(the machine's logical CPUs)") in run.stdout.splitlines(), run.stdout
        assert "stopped" not in run.stdout and "Retrying" not in run.stdout, run.stdout
        assert sorted(finished_lines(run.stdout)) == sorted(r.rel for r in recs)
        assert all(read_table(tmp_path / "out", r.stem) == r.table for r in recs)


class TestRecordingsTheLibraryCannotRead:
    def test_unreadable_recording_gets_no_table_even_on_a_rerun(self, bn3_real, tmp_path):
        recs = season(tmp_path, 2)
        (tmp_path / "rec" / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk-not-audio")
        out = tmp_path / "out"
        for extra in ([], ["--skip_existing_results"]):
            run = bn3_real("rec", "-o", "out", "-t", 2, *extra)
            assert run.returncode == 0, run.stdout + run.stderr
            assert "Could not read rec/broken.wav\n" in run.stdout
            assert "rec/broken.wav" not in finished_lines(run.stdout)
            assert not table_of(out, "broken").exists()
            assert all(read_table(out, r.stem) == r.table for r in recs)

    def test_refused_suffix_next_to_good_recordings(self, bn3_real, tmp_path):
        recs = season(tmp_path, 3)
        write_aiff(tmp_path / "rec" / "Wald" / "field.aif", [("tone", 3, ACOUSTIC_CLASSES[0][1])])
        run = bn3_real("rec", "-o", "out", "-t", 2)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "stopped" not in run.stdout and "Retrying" not in run.stdout, run.stdout
        assert "Could not read rec/Wald/field.aif\n" in run.stdout
        assert ('1 recording will be reported "Could not read": the BirdNET library does not read the suffix .aif; '
                "rename AIFF recordings to .aiff\n") in run.stdout
        assert sorted(finished_lines(run.stdout)) == sorted(r.rel for r in recs)
        assert tables(tmp_path / "out") == sorted(table_of(tmp_path / "out", r.stem).name for r in recs)
        assert all(read_table(tmp_path / "out", r.stem) == r.table for r in recs)

    def test_aif_broken_and_good_recordings(self, bn3_real, tmp_path):
        recs = season(tmp_path, 3)
        write_aiff(tmp_path / "rec" / "old.aif", [("tone", 3, ACOUSTIC_CLASSES[2][1])])
        (tmp_path / "rec" / "broken.wav").write_bytes(b"not a recording at all")
        run = bn3_real("rec", "-o", "out", "-t", 2)
        assert run.returncode == 0, run.stdout + run.stderr
        assert tables(tmp_path / "out") == sorted(table_of(tmp_path / "out", r.stem).name for r in recs)
        assert all(read_table(tmp_path / "out", r.stem) == r.table for r in recs)
        assert {"Could not read rec/old.aif", "Could not read rec/broken.wav"} <= set(run.stdout.splitlines())

    def test_recording_gone_before_the_engine_starts(self, live, tmp_path):
        recs = season(tmp_path, 3)
        gone = write_wav(tmp_path / "rec" / "gone.wav", [("tone", 3, ACOUSTIC_CLASSES[0][1])])

        def remove_after_discovery(line):
            if line.startswith("Found "):
                gone.unlink()

        run = live("rec", "-o", "out", "-t", 2, on_line=remove_after_discovery).finish()
        assert run.proc.returncode == 0, run.out + run.err
        # The runner checks the inputs right before the engine call. When the
        # removal lands after that check, the library still refuses the whole
        # call; the one-worker retry, checked afresh, then goes through.
        if "stopped" in run.out:
            assert "Retrying 4 file(s) with 1 worker" in run.out.splitlines(), run.out
        assert sorted(finished_lines(run.out)) == sorted(r.rel for r in recs)
        assert tables(tmp_path / "out") == sorted(table_of(tmp_path / "out", r.stem).name for r in recs)
        # Reported like any recording the engine could not take.
        assert "Could not read rec/gone.wav" in run.out.splitlines(), run.out


def kept_parts(path: Path) -> Path:
    """The folders --keep_folders keeps for an absolute file-list entry."""
    return Path(*path.parent.parts[1:])


class TestFileLists:
    """Entries of a file list that name one recording, and lists whose
    recordings are gone."""

    @pytest.mark.parametrize("raven", [False, True], ids=["csv", "raven"])
    def test_relative_and_absolute_entry_with_keep_folders(self, bn3_real, tmp_path, raven):
        rec, other = season(tmp_path, 2)
        rel = "rec/Wald/Nacht/Kauz 01.wav"
        assert other.rel == rel
        absolute = str(tmp_path / rel)
        (tmp_path / "list.txt").write_text(f"{rec.rel}\n{rel}\n{absolute}\n", encoding="utf-8")
        out = tmp_path / "out"
        extra = ["--raven_tables"] if raven else []
        run = bn3_real("--file_list", "list.txt", "-o", "out", "-t", 2, "--keep_folders", *extra)
        assert run.returncode == 0, run.stdout + run.stderr
        lines = run.stdout.splitlines()
        assert lines[:2] == ["Found 2 files to analyze",
                             f"2 entries of the list name one recording, analysed once for 2 table(s): "
                             f"{rel} | {absolute}"]
        # Analysed once, as listed first; each entry has its table, and the
        # closing line counts tables.
        assert sorted(finished_lines(run.stdout)) == sorted([rec.rel, rel])
        assert lines[-1].startswith("Done: 3 tables; "), lines[-1]
        kept = out / "rec/Wald/Nacht" / "Kauz 01.BirdNET.results.csv"
        by_abs = out / kept_parts(tmp_path / rel) / "Kauz 01.BirdNET.results.csv"
        assert kept.read_bytes().decode() == other.table
        assert by_abs.read_bytes().decode() == other.table
        assert (out / "rec" / table_of(Path(), rec.stem)).read_bytes().decode() == rec.table
        selections = [t.with_name("Kauz 01.BirdNET.selection.table.txt") for t in (kept, by_abs)]
        assert [s.is_file() for s in selections] == [raven, raven]
        if raven:
            assert selections[0].read_bytes() == selections[1].read_bytes()
        # Every table is there: a rerun has nothing left to do.
        again = bn3_real("--file_list", "list.txt", "-o", "out", "--keep_folders", "--skip_existing_results",
                         *extra)
        assert again.returncode == 0, again.stdout + again.stderr
        assert again.stdout.splitlines()[2:] == ["Skipping 2 already analysed"]
        # One of the tables lost: the recording is analysed again, and all are whole.
        (selections[1] if raven else by_abs).unlink()
        third = bn3_real("--file_list", "list.txt", "-o", "out", "--keep_folders", "--skip_existing_results",
                         *extra)
        assert third.returncode == 0, third.stdout + third.stderr
        assert finished_lines(third.stdout) == [rel]
        assert by_abs.read_bytes().decode() == kept.read_bytes().decode() == other.table
        if raven:
            assert selections[0].read_bytes() == selections[1].read_bytes()

    def test_same_recording_listed_again_and_through_a_link(self, bn3_real, tmp_path):
        """The same path twice, spelled otherwise, and through a link: one
        analysis; the link's name asks for a table of its own, which names
        the link in its File column."""
        rec, other = season(tmp_path, 2)
        (tmp_path / "rec" / "dämmerung.wav").symlink_to("dawn.wav")
        listed = [rec.rel, other.rel, rec.rel, "./rec//dawn.wav", "rec/dämmerung.wav", other.rel]
        (tmp_path / "list.txt").write_text("\n".join(listed) + "\n", encoding="utf-8")
        run = bn3_real("--file_list", "list.txt", "-o", "out", "-t", 2)
        assert run.returncode == 0, run.stdout + run.stderr
        assert run.stdout.splitlines()[:3] == [
            "Found 2 files to analyze",
            "4 entries of the list name one recording, analysed once for 2 table(s): "
            "rec/dawn.wav | rec/dawn.wav | rec/dawn.wav | rec/dämmerung.wav",
            f"2 entries of the list name one recording, analysed once for 1 table(s): {other.rel} | {other.rel}",
        ]
        assert sorted(finished_lines(run.stdout)) == sorted([rec.rel, other.rel])
        out = tmp_path / "out"
        assert tables(out) == sorted([table_of(out, rec.stem).name, table_of(out, other.stem).name,
                                      "dämmerung.BirdNET.results.csv"])
        assert read_table(out, rec.stem) == rec.table
        assert read_table(out, other.stem) == other.table
        assert read_table(out, "dämmerung") == rec.table.replace(",dawn.wav,", ",dämmerung.wav,")
        assert run.stderr == ""

    def test_every_recording_gone_changes_nothing(self, bn3_real, tmp_path):
        """A rerun with the drive unplugged: one line, status 2, and the
        season's tables and combined table as they were."""
        recs = season(tmp_path, 3)
        (tmp_path / "list.txt").write_text("".join(f"{r.rel}\n" for r in recs), encoding="utf-8")
        first = bn3_real("--file_list", "list.txt", "-o", "out", "-t", 2, "--combined_table", "season.csv")
        assert first.returncode == 0, first.stdout + first.stderr
        out = tmp_path / "out"

        def state():
            files = [p for p in (tmp_path / "season.csv", *out.rglob("*")) if p.is_file()]
            return {p: (p.stat().st_mtime_ns, p.read_bytes()) for p in files}

        before = state()
        assert len(before) == 4 and before[tmp_path / "season.csv"][1].count(b"\n") > 3
        (tmp_path / "rec").rename(tmp_path / "unplugged")
        for extra in ([], ["--skip_existing_results"]):
            run = bn3_real("--file_list", "list.txt", "-o", "out", "-t", 2, "--combined_table", "season.csv", *extra)
            assert (run.returncode, run.stdout) == (2, "")
            assert run.stderr.splitlines() == [
                f"birdnet3_analyze: error: the file list list.txt names no recording that exists "
                f"(3 entries; the first: {recs[0].rel})"]
            assert state() == before
        # Nothing is made for a new output folder either.
        run = bn3_real("--file_list", "list.txt", "-o", "new/out", "--combined_table", "new.csv")
        assert run.returncode == 2 and not (tmp_path / "new").exists() and not (tmp_path / "new.csv").exists()

    def test_some_recordings_gone(self, bn3_real, tmp_path):
        recs = season(tmp_path, 2)
        (tmp_path / "list.txt").write_text(f"rec/gone.wav\n{recs[0].rel}\nrec\n{recs[1].rel}\nrec/x.wav\n",
                                           encoding="utf-8")
        run = bn3_real("--file_list", "list.txt", "-o", "out", "-t", 2)
        assert run.returncode == 0, run.stdout + run.stderr
        assert run.stdout.splitlines()[:4] == ["Not found, skipped: rec/gone.wav", "Not found, skipped: rec",
                                               "Not found, skipped: rec/x.wav", "Found 2 files to analyze"]
        assert sorted(finished_lines(run.stdout)) == sorted(r.rel for r in recs)
        assert all(read_table(tmp_path / "out", r.stem) == r.table for r in recs)


class TestCancel:
    def assert_cancelled(self, run: Live):
        assert run.out.endswith("Cancelled\n"), (run.out, run.err)
        assert run.out.count("Cancelled") == 1, run.out
        assert run.proc.returncode == 130, (run.proc.returncode, run.err)
        assert run.elapsed < SHUTDOWN_BOUND_S, f"shut down in {run.elapsed:.2f} s"
        assert run.snapshot, "no engine process was seen"
        assert alive(run.snapshot) == []

    @pytest.mark.parametrize("sig", SIGNALS)
    def test_while_workers_are_busy(self, live, tmp_path, sig):
        # Long recordings at a low sample rate: the library resamples and
        # analyses for a while before the first completion.
        for i in range(4):
            write_wav(tmp_path / "rec" / f"long{i}.wav", [("tone", 900, 1000 * (i + 1))], rate=8000)
        run = live("rec", "-o", "out", "-t", 2)
        assert run.read_until(lambda lines: lines[-1].startswith("Loading"))
        deadline = time.monotonic() + 30
        while len(run.seen) < 3 and time.monotonic() < deadline:
            run.watch()
            time.sleep(0.05)
        time.sleep(0.5)
        run.watch()
        assert run.proc.poll() is None and not finished_lines(run.out), run.out
        self.assert_cancelled(run.signal(sig))
        assert tables(tmp_path / "out") == []

    @pytest.mark.parametrize("sig", SIGNALS)
    def test_while_completions_arrive_in_bursts(self, live, tmp_path, sig):
        hz = [c[1] for c in ACOUSTIC_CLASSES]
        recs = [Recording(tmp_path, f"rec/r{i:03d}.wav", [("tone", 1, hz[i % len(hz)])]) for i in range(80)]
        run = live("rec", "-o", "out", "-t", 2)
        assert run.read_until(lambda lines: len(finished_lines("".join(lines))) >= 5)
        self.assert_cancelled(run.signal(sig))
        out = tmp_path / "out"
        by_stem = {r.stem: r for r in recs}
        for name in tables(out):
            if name.endswith(".BirdNET.results.csv"):
                stem = name[: -len(".BirdNET.results.csv")]
                assert table_problem(out / name) is None
                assert read_table(out, stem) == by_stem[stem].table


class TestSpeciesTools:
    @pytest.mark.parametrize("week, thresh", [(None, None), ("20", None), ("-1", "0.6")])
    def test_species_list(self, bn3_real, tmp_path, week, thresh):
        args = ["--species_list", "species.txt", "--lat", "52.37", "--lon", "4.89"]
        args += ["--week", week] if week else []
        args += ["--sf_thresh", thresh] if thresh else []
        run = bn3_real(*args)
        assert run.returncode == 0, run.stdout + run.stderr
        # The library lists the species at or above the threshold, in its own order.
        limit = float(thresh or 0.03)
        want = sorted(label for label, score in GEO_CLASSES if score >= limit)
        got = (tmp_path / "species.txt").read_text(encoding="utf-8").splitlines()
        assert sorted(got) == want and len(got) == len(set(got))
        assert run.stdout == f"{len(want)} species\n"

    def test_taxonomy(self, bn3_real, tmp_path):
        run = bn3_real("--taxonomy", "taxonomy.txt")
        assert (run.returncode, run.stdout) == (0, ""), run.stderr
        geo = {label.split("_")[0] for label, _ in GEO_CLASSES}
        want = []
        for label, _, klass in ACOUSTIC_CLASSES:
            sci, common = label.split("_", 1)
            want.append(f"{sci}~{common}~{klass or ''}~{int(sci in geo)}")
        assert (tmp_path / "taxonomy.txt").read_text(encoding="utf-8").splitlines() == want


class TestClosedOutput:
    """The reader of the runner's lines goes away (`| head`, a calling
    program that died): the run stops as a cancel does, with one line on
    standard error and status 1, no traceback, no engine process left, and
    every table in place complete; the rerun completes the season."""

    def test_pipe_closed_while_the_engine_runs(self, real_models, bn3_real, tmp_path):
        recs = season(tmp_path)
        proc = subprocess.Popen(["birdnet3_analyze", "rec", "-o", "out", "-t", "2"], cwd=tmp_path,
                                env=real_env(real_models, tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        runner = psutil.Process(proc.pid)
        first = proc.stdout.readline()
        engine: list[psutil.Process] = []
        deadline = time.monotonic() + 60
        while not engine and proc.poll() is None and time.monotonic() < deadline:
            engine = runner.children(recursive=True)
            time.sleep(0.005)
        assert engine, "the engine's workers never started"
        proc.stdout.close()
        err = proc.stderr.read().decode("utf-8")
        assert proc.wait(timeout=60) == 1
        assert first.decode() == f"Found {len(recs)} files to analyze\n"
        assert err == ("birdnet3_analyze: stopped: standard output was closed; "
                       "every table written so far is complete\n")
        assert alive(engine) == []
        out = tmp_path / "out"
        suffix = ".BirdNET.results.csv"
        by_stem = {r.stem: r for r in recs}
        for name in tables(out):
            assert name.endswith(suffix) and read_table(out, name[:-len(suffix)]) == by_stem[name[:-len(suffix)]].table
        rerun = bn3_real("rec", "-o", "out", "--skip_existing_results")
        assert rerun.returncode == 0, rerun.stdout + rerun.stderr
        assert len(tables(out)) == len(recs)
