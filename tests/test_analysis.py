"""The analysis job end to end: birdnet3_analyze runs as a real process over
the stand-in engine (tests/engines/birdnet), which records every load and
predict call it receives.

Most runs use the stand-in's prebuilt mode (tables handed over without
worker processes) or scripted results; one test analyses real audio.
"""
from __future__ import annotations

import csv
import io
import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import psutil
import pytest

from conftest import launcher_env

SUFFIX = ".BirdNET.results.csv"
MEMORY_RE = re.compile(r"Memory: \d+ GB, \d+\.\d GB free")
LOADING = "Loading BirdNET V3.0 (downloads ~570 MB on first use)"
FINISHED_RE = re.compile(r"Finished (.+) in (\d+\.\d\d) seconds")
REPO = Path(__file__).resolve().parent.parent


@dataclass
class Run:
    rc: int
    lines: list[str]
    err: str
    calls: list[dict]
    out: Path
    log: Path = field(repr=False, default=None)
    done: str | None = None  # the closing "Done:" line, taken off `lines`

    @property
    def predicts(self):
        return [c for c in self.calls if c["call"] == "predict"]

    @property
    def loads(self):
        return [c for c in self.calls if c["call"] == "load"]

    def after_loading(self):
        """The lines printed after the loading line (progress and the rest)."""
        return self.lines[self.lines.index(LOADING) + 1:]

    def finished(self):
        """(recording, seconds) of every "Finished" line, in order."""
        return [(m[1], float(m[2])) for m in map(FINISHED_RE.fullmatch, self.lines) if m]

    def table(self, stem):
        return (self.out / (stem + SUFFIX)).read_bytes().decode("utf-8")

    def files(self):
        return sorted(p.name for p in self.out.iterdir()) if self.out.is_dir() else []


def table_text(rows):
    """A result table as the runner must write it: HEADER, then the rows."""
    buf = io.StringIO()
    w = csv.writer(buf)
    w.writerow(["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"])
    w.writerows(rows)
    return buf.getvalue()


HEADER_ONLY = table_text([])
# A complete table of an earlier run.
OLD_TABLE = table_text([["0.0", "3.0", "Strix aluco", "Tawny Owl", "0.8000", "old.wav", "birdnet_v3.0"]])


def prebuilt_rows(index, name, n=10):
    """The rows the stand-in's prebuilt mode gives the index-th recording."""
    from_labels = [
        "Bubo bubo_Eurasian Eagle-Owl", "Pelophylax ridibundus_Marsh Frog", "Cuculus canorus_Common Cuckoo",
        "Strix aluco_Tawny Owl", "Turdus merula_Eurasian Blackbird",
        "Emberiza citrinella_Yellowhammer, Yellow Bunting", "Fringilla coelebs_Common Chaffinch",
        "Erithacus rubecula_European Robin", "Luscinia megarhynchos_Rossignol philomèle", "Parus major_Great Tit",
        "Phylloscopus collybita_Common Chiffchaff", "Cyanistes caeruleus_Mésange bleue",
        "Regulus regulus_Goldcrest", "Tettigonia viridissima_Great Green Bush-Cricket",
    ]
    rows = []
    for k in range(n):
        sci, _, com = from_labels[(index + k) % len(from_labels)].partition("_")
        conf = round(0.5 + 0.049 * ((7 * index + 3 * k) % 10), 4)
        rows.append([f"{3.0 * k:.1f}", f"{3.0 * k + 3:.1f}", sci, com, f"{conf:.4f}", name, "birdnet_v3.0"])
    return rows


def touch(root: Path, *names: str) -> list[str]:
    for n in names:
        p = root / n
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"")
    return list(names)


@pytest.fixture
def analyse(bn3, tmp_path):
    """Runs the launcher in tmp_path with a stand-in configuration (prebuilt
    mode unless `engine` says otherwise); the output folder is tmp_path/out."""
    record = tmp_path / "calls.jsonl"

    def _run(*args, engine=None, output="out", env_extra=None):
        cfg = {"prebuilt": True} if engine is None else dict(engine)
        cfg["record"] = str(record)
        record.unlink(missing_ok=True)
        proc = bn3(*args, "-o", output, engine=cfg, env_extra=env_extra)
        calls = [json.loads(x) for x in record.read_text(encoding="utf-8").splitlines()] if record.exists() else []
        lines, done = split_closing_line(proc.stdout)
        return Run(proc.returncode, lines, proc.stderr, calls, tmp_path / output, tmp_path / "birdnet.log", done)

    return _run


def split_closing_line(stdout: str) -> tuple[list[str], str | None]:
    """The lines of a run and its closing line, which must be the last line
    and the only one that begins with "Done:"."""
    lines = stdout.splitlines()
    done = [i for i, line in enumerate(lines) if line.startswith("Done:")]
    assert done in ([], [len(lines) - 1]), stdout
    return (lines[:-1], lines[-1]) if done else (lines, None)


def recordings(tmp_path, n, folder="rec"):
    return touch(tmp_path, *(f"{folder}/r{i:02d}.wav" for i in range(n)))


def pythonpath_first(folder: Path) -> dict:
    return {"PYTHONPATH": os.pathsep.join([str(folder), launcher_env()["PYTHONPATH"]])}


# ---------------------------------------------------------------------------
# Statuses: every way the job can end


class TestStatus:
    def test_no_recordings_loads_nothing(self, analyse, tmp_path):
        (tmp_path / "rec").mkdir()
        run = analyse("rec")
        assert (run.rc, run.lines, run.calls, run.err) == (0, ["Found 0 files to analyze"], [], "")
        assert run.out.is_dir()

    def test_all_skipped_loads_nothing_and_keeps_tables(self, analyse, tmp_path):
        recordings(tmp_path, 3)
        (tmp_path / "out").mkdir()
        for i in range(3):
            (tmp_path / "out" / f"r{i:02d}{SUFFIX}").write_bytes(OLD_TABLE.encode())
        run = analyse("rec", "--skip_existing_results")
        assert (run.rc, run.calls) == (0, [])
        assert run.lines == ["Found 3 files to analyze", "Skipping 3 already analysed"]
        assert {run.table(f"r{i:02d}") for i in range(3)} == {OLD_TABLE}

    @pytest.mark.parametrize("skip, existing, passed, skip_line", [
        (True, 1, ["rec/r01.wav", "rec/r02.wav"], ["Skipping 1 already analysed"]),
        (True, 0, ["rec/r00.wav", "rec/r01.wav", "rec/r02.wav"], []),
        (False, 1, ["rec/r00.wav", "rec/r01.wav", "rec/r02.wav"], []),
    ])
    def test_skip_filter(self, analyse, tmp_path, skip, existing, passed, skip_line):
        recordings(tmp_path, 3)
        (tmp_path / "out").mkdir()
        for i in range(existing):
            (tmp_path / "out" / f"r{i:02d}{SUFFIX}").write_bytes(OLD_TABLE.encode())
        run = analyse("rec", *(["--skip_existing_results"] if skip else []))
        assert run.rc == 0
        assert run.lines[:1 + len(skip_line)] == ["Found 3 files to analyze", *skip_line]
        assert [c["args"][0] for c in run.predicts] == [passed]
        assert [r for r, _ in run.finished()] == passed
        assert run.table("r00") == (OLD_TABLE if skip and existing else table_text(prebuilt_rows(0, "r00.wav")))

    def test_completed_run(self, analyse, tmp_path):
        recordings(tmp_path, 3)
        run = analyse("rec")
        assert run.rc == 0 and run.err == ""
        assert run.lines[0] == "Found 3 files to analyze"
        assert MEMORY_RE.fullmatch(run.lines[1])
        assert run.lines[2] == LOADING
        assert [r for r, _ in run.finished()] == ["rec/r00.wav", "rec/r01.wav", "rec/r02.wav"]
        assert len(run.lines) == 6
        assert run.files() == [f"r{i:02d}{SUFFIX}" for i in range(3)]
        for i in range(3):
            assert run.table(f"r{i:02d}") == table_text(prebuilt_rows(i, f"r{i:02d}.wav"))

    def test_failure_after_every_table_is_written_ends_well_without_retry(self, analyse, tmp_path):
        recordings(tmp_path, 3)
        run = analyse("rec", "-t", "4", engine={"prebuilt": True, "fail_after": 3})
        assert run.rc == 0
        tail = run.after_loading()[3:]
        assert tail[0] == f"BirdNET V3.0 stopped: Analysis failed: Worker 2 died unexpectedly; check the logs: {run.log}"
        assert tail[1] == "--- from the BirdNET library's own log ---"
        assert tail[-1] == "---" and "---" not in tail[2:-1]
        assert len(run.predicts) == 1

    @pytest.mark.parametrize("threads", ["1", "0", "-2"])
    def test_failure_with_one_worker_ends_with_1_and_no_retry(self, analyse, tmp_path, threads):
        recordings(tmp_path, 4)
        run = analyse("rec", f"--threads={threads}",
                      engine={"prebuilt": True, "fail_after": 2, "fail_on_retry": True})
        assert run.rc == 1
        after = run.after_loading()
        assert [r for r, _ in run.finished()] == ["rec/r00.wav", "rec/r01.wav"]
        assert after[2].startswith("BirdNET V3.0 stopped: ") and after[-1] == "---"
        assert not any(x.startswith("Retrying") for x in after)
        assert run.files() == [f"r00{SUFFIX}", f"r01{SUFFIX}"]
        assert [c["kwargs"]["n_workers"] for c in run.predicts] == [1]

    def test_retry_runs_only_the_missing_recordings_with_one_worker(self, analyse, tmp_path):
        names = recordings(tmp_path, 10)
        # The retry's result reports r00 (done in the first run) and r08 as
        # unprocessed: the closing pass visits only the retried recordings.
        engine = {"prebuilt": True, "fail_after": 7,
                  "unprocessed_extra": [str(tmp_path / "rec/r00.wav"), "rec/r08.wav"]}
        run = analyse("rec", "-t", "4", engine=engine)
        assert run.rc == 0
        after = run.after_loading()
        assert [r for r, _ in run.finished()] == names
        assert after[7].startswith("BirdNET V3.0 stopped: ")
        retry = after.index("Retrying 3 file(s) with 1 worker")
        assert after[retry - 1] == "---"
        assert after[retry + 1:] == [f"Finished {n} in {s:.2f} seconds" for n, s in run.finished()[7:]] + \
            ["Could not read rec/r08.wav"]
        first, second = run.predicts
        assert second["args"] == [names[7:]]
        assert (first["kwargs"]["n_workers"], second["kwargs"]["n_workers"]) == (4, 1)
        assert {**first["kwargs"], "n_workers": 1} == second["kwargs"]

    def test_retry_takes_what_this_run_did_not_finish_whatever_tables_exist(self, analyse, tmp_path):
        # Re-analysis into the folder of an earlier run: every recording has
        # an old table, yet the three the failed run never finished are retried.
        names = recordings(tmp_path, 10)
        (tmp_path / "out").mkdir()
        for i in range(10):
            (tmp_path / "out" / f"r{i:02d}{SUFFIX}").write_text("old\n")
        run = analyse("rec", "-t", "4", engine={"prebuilt": True, "fail_after": 7})
        assert run.rc == 0, run.lines
        assert "Retrying 3 file(s) with 1 worker" in run.lines
        assert run.predicts[1]["args"] == [names[7:]]
        for i in range(10):  # the stand-in's rows follow the position in its call
            assert run.table(f"r{i:02d}") == table_text(prebuilt_rows(i if i < 7 else i - 7, f"r{i:02d}.wav"))

    @pytest.mark.parametrize("fail_after, retried", [(None, None), (7, 3)])
    def test_a_table_that_cannot_be_written_costs_its_recording_alone(self, analyse, tmp_path, fail_after,
                                                                      retried):
        # A folder holds the name of r02's table: the writer refuses it.
        names = recordings(tmp_path, 10)
        (tmp_path / "out" / f"r02{SUFFIX}" / "inside").mkdir(parents=True)
        engine = {"prebuilt": True, **({"fail_after": fail_after} if fail_after else {})}
        run = analyse("rec", "-t", "4", engine=engine)
        assert run.rc == 1, run.lines
        line = f"Could not write out/r02{SUFFIX} for rec/r02.wav: Is a directory"
        assert run.lines.count(line) == 1, run.lines
        assert [r for r, _ in run.finished()] == names[:2] + names[3:]
        # Not retried on its own, nor with the recordings the engine left.
        assert not any(x.startswith("BirdNET V3.0 stopped") for x in run.lines[:run.lines.index(line) + 1])
        assert [c["args"][0] for c in run.predicts[1:]] == ([names[7:]] if retried else [])
        for i in (0, 1, *range(3, 10)):  # the stand-in's rows follow the position in its call
            at = i - 7 if retried and i >= 7 else i
            assert run.table(f"r{i:02d}") == table_text(prebuilt_rows(at, f"r{i:02d}.wav"))
        # Refused before anything was written: no temporary file, the folder
        # as it was.
        assert not [n for n in run.files() if n.endswith(".tmp")]
        assert [p.name for p in (run.out / f"r02{SUFFIX}").iterdir()] == ["inside"]

    def test_failed_retry_explains_twice_and_ends_with_1(self, analyse, tmp_path):
        recordings(tmp_path, 10)
        run = analyse("rec", "-t", "4", engine={"prebuilt": True, "fail_after": 7, "fail_on_retry": 1})
        assert run.rc == 1
        after = run.after_loading()
        reasons = [i for i, x in enumerate(after) if x.startswith("BirdNET V3.0 stopped: ")]
        assert len(reasons) == 2
        assert after[reasons[0]:reasons[1]].count("Retrying 3 file(s) with 1 worker") == 1
        assert FINISHED_RE.fullmatch(after[reasons[1] - 1])[1] == "rec/r07.wav"
        assert after[reasons[1] + 1] == "--- from the BirdNET library's own log ---" and after[-1] == "---"
        assert run.files() == [f"r{i:02d}{SUFFIX}" for i in range(8)]


# ---------------------------------------------------------------------------
# What the engine is given


class TestPredictCall:
    @pytest.mark.parametrize("options, workers, batch", [
        ([], 4, 1),
        (["-t", "3", "-b", "8"], 3, 8),
        (["--threads=0", "--batch_size=0"], 1, 1),
        (["--threads=-2", "--batch_size=-5"], 1, 1),
        # the library refuses more workers than logical CPUs
        (["-t", "999"], psutil.cpu_count(logical=True), 1),
    ])
    def test_arguments(self, analyse, tmp_path, options, workers, batch):
        recordings(tmp_path, 2)
        tuned = ["--min_conf", "0.25", "--overlap", "1.5", "--fmin", "100", "--fmax", "9000", "--audio_speed", "2"]
        run = analyse("rec", *tuned, *options)
        assert run.rc == 0
        assert run.loads == [{"call": "load", "args": ["acoustic", "3.0", "onnx"], "kwargs": {}}]
        (call,) = run.predicts
        assert call["args"] == [["rec/r00.wav", "rec/r01.wav"]]
        assert call["kwargs"] == {
            "top_k": None, "default_confidence_threshold": 0.25, "overlap_duration_s": 1.5,
            "bandpass_fmin": 100, "bandpass_fmax": 9000, "speed": 2.0, "n_workers": workers,
            "batch_size": batch}
        # Each group of a session run is handed over as a list of texts.
        assert call["types"] == {
            "inputs": "list", "items": ["str"], "top_k": "NoneType", "default_confidence_threshold": "float",
            "overlap_duration_s": "float", "bandpass_fmin": "int", "bandpass_fmax": "int", "speed": "float",
            "n_workers": "int", "batch_size": "int"}
        assert call["on_file_complete"] is True

    @pytest.mark.parametrize("options, one_worker, batch", [
        (["-t", "9223372036854775808", "-b", "-9223372036854775809"], False, 1),
        (["-t", "-9223372036854775809", "-b", "9223372036854775808"], True, 2**31 - 1),
        (["--threads=" + "9" * 40, "--batch_size=-" + "9" * 40], False, 1),
    ])
    def test_any_integer_count_is_taken(self, analyse, tmp_path, options, one_worker, batch):
        """Counts beyond every machine integer: below 1 taken as 1, above
        what the engine takes capped."""
        recordings(tmp_path, 2)
        run = analyse("rec", *options)
        assert run.rc == 0
        (call,) = run.predicts
        assert call["kwargs"]["batch_size"] == batch
        workers = call["kwargs"]["n_workers"]
        # (more workers than processors are capped further)
        assert workers == 1 if one_worker else 1 < workers <= 2**31 - 1

    @pytest.mark.parametrize("file_list, passed", [
        ("list.txt", ["rec/r01.wav", "other/x.wav"]),  # a recording listed again is analysed once
        ("", ["rec/r00.wav", "rec/r01.wav"]),
    ])
    def test_file_list_wins_over_input_unless_empty(self, analyse, tmp_path, file_list, passed):
        recordings(tmp_path, 2)
        touch(tmp_path, "other/x.wav")
        (tmp_path / "list.txt").write_text("rec/r01.wav\nother/x.wav\nrec/r01.wav\n", encoding="utf-8")
        run = analyse("rec", "--file_list", file_list)
        assert run.rc == 0
        assert [c["args"][0] for c in run.predicts] == [passed]


# ---------------------------------------------------------------------------
# The completion handler


PROBE = r'''
# Test probe: whenever a progress line is written, note the recording's table
# as it is on disk at that moment.
import json, os, sys

_OUT, _LOG = os.environ["PROBE_OUT_DIR"], os.environ["PROBE_LOG"]


class _Probe:
    def __init__(self, inner):
        self._inner = inner

    def write(self, text):
        name = None
        if text.startswith("Finished "):
            name = os.path.basename(text[len("Finished "):text.rindex(" in ")])
        elif "window(s) of digital silence" in text:
            name = text.split(": ", 1)[0]
        if name is not None:
            path = os.path.join(_OUT, name.rsplit(".", 1)[0] + ".BirdNET.results.csv")
            try:
                with open(path, encoding="utf-8", newline="") as f:
                    data = f.read()
            except OSError:
                data = None
            with open(_LOG, "a", encoding="utf-8") as f:
                f.write(json.dumps([text.rstrip("\n"), data]) + "\n")
        return self._inner.write(text)

    def __getattr__(self, name):
        return getattr(self._inner, name)


sys.stdout = _Probe(sys.stdout)
'''


@pytest.fixture
def probe(tmp_path):
    """Environment that makes the launcher note each recording's table at the
    moment its progress line is written; returns (env, reader)."""
    site = tmp_path / "probe"
    site.mkdir()
    (site / "sitecustomize.py").write_text(PROBE, encoding="utf-8")
    log = tmp_path / "probe.jsonl"
    env = {**pythonpath_first(site), "PROBE_OUT_DIR": str(tmp_path / "out"), "PROBE_LOG": str(log)}
    return env, lambda: [tuple(json.loads(x)) for x in log.read_text(encoding="utf-8").splitlines()]


# The handler reads the library's structured records where a result offers
# them, else its data frame: the table-reading tests run over both.
TABLE_FORMS = pytest.mark.parametrize("no_records", [False, True], ids=["records", "frames"])


class TestHandler:
    @TABLE_FORMS
    def test_rows_silence_and_empty_results(self, analyse, tmp_path, probe, no_records):
        touch(tmp_path, "rec/a.wav", "rec/b.wav", "rec/c.wav", "rec/d.wav")
        env, probed = probe
        engine = {"no_records": no_records, "results": {
            # engine order kept, confidence 0 written, NaN rows left out and
            # their start times counted once
            "a.wav": [[6, 9, "Parus major_Great Tit", 0.5], [0, 3, "Strix aluco", 0.91234],
                      [3, 6, "Parus major_Great Tit", 0], [9, 12, "Parus major_Great Tit", None],
                      [9, 12, "Strix aluco_Tawny Owl", None], [12, 15, "Strix aluco_Tawny Owl", None],
                      [1.25, 4.35, "Turdus merula_Eurasian Blackbird, Common", 0.00006]],
            "b.wav": "nan",
            "c.wav": {"result": "empty_with_inputs", "delay": 0.3},
            "d.wav": {"result": "empty", "input_style": "upper"},
        }}
        run = analyse("rec", "-t", "1", engine=engine, env_extra=env)
        assert run.rc == 0 and run.err == ""
        a_rows = [["6.0", "9.0", "Parus major", "Great Tit", "0.5000", "a.wav", "birdnet_v3.0"],
                  ["0.0", "3.0", "Strix aluco", "Strix aluco", "0.9123", "a.wav", "birdnet_v3.0"],
                  ["3.0", "6.0", "Parus major", "Great Tit", "0.0000", "a.wav", "birdnet_v3.0"],
                  ["1.2", "4.3", "Turdus merula", "Eurasian Blackbird, Common", "0.0001", "a.wav", "birdnet_v3.0"]]
        assert run.table("a") == table_text(a_rows)
        for stem in "bcd":
            assert run.table(stem) == HEADER_ONLY
        finished = dict(run.finished())
        assert run.after_loading() == [
            "a.wav: 2 window(s) of digital silence, not scored",
            f"Finished rec/a.wav in {finished['rec/a.wav']:.2f} seconds",
            "b.wav: 2 window(s) of digital silence, not scored",
            f"Finished rec/b.wav in {finished['rec/b.wav']:.2f} seconds",
            f"Finished rec/c.wav in {finished['rec/c.wav']:.2f} seconds",
            f"Finished rec/d.wav in {finished['rec/d.wav']:.2f} seconds",
        ]
        # c was reported by the handler (after its 0.3 s), not by the closing pass
        assert finished["rec/c.wav"] >= 0.3
        # every progress line came after its table was complete on disk
        seen = probed()
        assert [line for line, _ in seen] == run.after_loading()
        for line, data in seen:
            stem = (line.split(": ")[0] if ":" in line else line.split("/")[-1].split(" ")[0])[:-4]
            assert data == run.table(stem), line

    @TABLE_FORMS
    @pytest.mark.parametrize("rows", [1, 512, 513, 3000])
    def test_small_and_large_tables(self, analyse, tmp_path, rows, no_records):
        # small frames are read in one piece, large ones column by column
        recordings(tmp_path, 2)
        run = analyse("rec", engine={"no_records": no_records,
                                     "prebuilt": {"rows": rows - 2, "nan_windows": 2} if rows > 2 else
                                     {"rows": rows, "nan_windows": 0}})
        assert run.rc == 0
        n = rows - 2 if rows > 2 else rows
        for i in range(2):
            assert run.table(f"r{i:02d}") == table_text(prebuilt_rows(i, f"r{i:02d}.wav", n))
        silence = [x for x in run.lines if "digital silence" in x]
        assert silence == ([f"r{i:02d}.wav: 2 window(s) of digital silence, not scored" for i in range(2)]
                           if rows > 2 else [])

    @pytest.mark.parametrize("retype", [
        {"confidence": "<f2"},
        {"start_time": "<f8", "end_time": "<f8", "confidence": "<f8"},
        {"start_time": "<i8", "end_time": "<u2"},
        {"start_time": ">f4", "confidence": ">f8"},
        {"input": "O"},
        {"input": "<U300"},
        {"species_name": "<U40"},
        {"confidence": "O"},
    ], ids=["half", "double", "integers", "big-endian", "input-objects", "wide-input", "species-text",
            "confidence-objects"])
    def test_records_of_any_field_types_read_as_their_frame(self, analyse, tmp_path, retype):
        # Whatever types the records' fields have, the tables are those of the
        # frame made of the same records (read in place where the handler can,
        # as the host gives them where it cannot).
        touch(tmp_path, "rec/a.wav", "rec/b.wav")
        engine = {"records_dtype": retype, "results": {
            "a.wav": [[0, 3, "Parus major_Great Tit", 0.51234], [1.25, 4.35, "Strix aluco", 0.00006],
                      [6, 9, "Parus major_Great Tit", None], [3, 6, "Turdus merula_Eurasian Blackbird", 1]],
            "b.wav": "nan"}}
        tables = {}
        for no_records in (False, True):
            run = analyse("rec", "-t", "1", engine={**engine, "no_records": no_records})
            assert run.rc == 0 and run.err == ""
            assert [x for x in run.lines if "digital silence" in x] == [
                "a.wav: 1 window(s) of digital silence, not scored", "b.wav: 2 window(s) of digital silence, not scored"]
            tables[no_records] = (run.table("a"), run.table("b"))
        assert tables[False] == tables[True]
        assert tables[False][1] == HEADER_ONLY
        assert tables[False][0].count("\r\n") == 4 and "Great Tit" in tables[False][0]

    ABSOLUTE = ["rec/d1/Song.WAV", "rec/d1/x.wav", "rec/d2/x.wav"]
    BY_NAME = ["rec/d1/Song.WAV", "rec/d2/x.wav", "rec/d2/x.wav"]
    CLOSING = ["rec/d1/Song.WAV", "rec/d1/x.wav"]

    @pytest.mark.parametrize("engine, matched, closing", [
        ({"input_style": "absolute"}, ABSOLUTE, []),
        ({"input_style": "normalized", "input_as_path": True}, ABSOLUTE, []),
        ({"input_style": "as_given"}, ABSOLUTE, []),
        ({"input_style": "relative"}, ABSOLUTE, []),
        ({"input_style": "spelled"}, ABSOLUTE, []),
        ({"input_style": "upper"}, BY_NAME, []),
        ({"input_style": "backslash"}, BY_NAME, []),
        ({"input_style": "nowhere"}, [], CLOSING),
        ({"input_style": "nowhere", "inputs_style": "absolute"}, ABSOLUTE, []),
        ({"input_style": "nowhere", "inputs_style": "upper", "input_as_path": True}, BY_NAME, []),
        ({"input_style": "nowhere", "inputs_style": "pair"}, ABSOLUTE, []),
    ], ids=["absolute", "path-objects", "as-given", "relative", "spelled", "upper", "backslash", "nowhere", "inputs-absolute",
            "inputs-upper", "inputs-array-of-two"])
    @TABLE_FORMS
    def test_lookup(self, analyse, tmp_path, engine, matched, closing, no_records):
        touch(tmp_path, *self.ABSOLUTE)
        run = analyse("rec", engine={"prebuilt": True, "no_records": no_records, **engine})
        assert run.rc == 0
        handled = [(r, s) for r, s in run.finished()][:len(matched)]
        assert [r for r, _ in handled] == matched
        assert run.after_loading()[len(matched):] == [f"Finished {p} in 0.00 seconds" for p in closing]
        if matched:
            # rows carry the listed recording's file name, not the reported one
            assert run.table("Song") == table_text(prebuilt_rows(0, "Song.WAV"))
            assert run.table("x") == table_text(prebuilt_rows(2, "x.wav"))
        else:
            assert run.table("Song") == run.table("x") == HEADER_ONLY

    # in list order
    WORLD = ["rec/Ünï/Ärger.WAV", "rec/Ελλάδα/Σοφία.wav", "rec/日本/鳥の声.wav"]

    @pytest.mark.parametrize("style", ["absolute", "as_given", "upper", "backslash"])
    def test_lookup_of_names_in_many_scripts(self, bn3, tmp_path, style):
        # Found by their full text or by their lower-cased name whatever the
        # script.
        touch(tmp_path, *self.WORLD)
        proc = bn3("rec", "-o", "out", engine={"prebuilt": True, "input_style": style})
        assert proc.returncode == 0, proc.stderr
        assert [m[1] for m in map(FINISHED_RE.fullmatch, proc.stdout.splitlines()) if m] == self.WORLD
        for i, p in enumerate(self.WORLD):
            name = p.rsplit("/", 1)[1]
            table = (tmp_path / "out" / (name.rsplit(".", 1)[0] + SUFFIX)).read_bytes().decode("utf-8")
            assert table == table_text(prebuilt_rows(i, name)), p

    def test_results_matching_nothing_are_dropped(self, analyse, tmp_path):
        names = touch(tmp_path, "rec/a.wav", "rec/b.wav", "rec/c.wav", "rec/d.wav", "rec/e.wav")
        slow = {"delay": 0.3}
        engine = {"results": {
            "a.wav": {"result": "no_match", **slow},
            "b.wav": {"result": "empty", "inputs_style": "absent", **slow},
            "c.wav": {"result": "empty", "inputs_style": "none", **slow},
            "d.wav": {"result": "empty", "inputs_style": "empty", **slow},
            "e.wav": {"result": "empty", "input_style": "nowhere", **slow},
        }}
        run = analyse("rec", "-t", "1", engine=engine)
        assert run.rc == 0
        # nothing from the handler: only the closing pass's lines and tables
        assert run.after_loading() == [f"Finished {n} in 0.00 seconds" for n in names]
        assert {run.table(s) for s in "abcde"} == {HEADER_ONLY}

    # (A table that cannot be written is not such an error: see TestStatus.)
    @pytest.mark.parametrize("cause", ["label", "surrogate"])
    def test_handler_error_is_reported_by_the_engine(self, analyse, tmp_path, cause):
        touch(tmp_path, "rec/a.wav", "rec/b.wav", "rec/c.wav")
        results = {"a.wav": [[0, 3, "Parus major_Great Tit", 0.9]], "b.wav": [[0, 3, "Parus major_Great Tit", 0.9]]}
        if cause == "label":
            results["b.wav"] = [[0, 3, 17, 0.9]]
        else:
            results["b.wav"] = [[0, 3, "Parus major_Great \udc80Tit", 0.9]]
        run = analyse("rec", "-t", "1", engine={"results": results, "default_result": "empty_with_inputs"})
        assert run.rc == 1
        after = run.after_loading()
        assert FINISHED_RE.fullmatch(after[0])[1] == "rec/a.wav"
        assert after[1] == f"BirdNET V3.0 stopped: Analysis was cancelled. Please check the logs: {run.log}"
        assert after[2] == "--- from the BirdNET library's own log ---"
        assert after[3].endswith(" MainProcess on_file_complete callback raised; cancelling analysis.")
        assert after[4] == "Traceback (most recent call last):"
        assert after[-1] == "---" and not any(x.startswith("Stack (most recent") for x in after)
        # the handler's own error ends the excerpt, just before the stack
        assert re.fullmatch(r"(TypeError|UnicodeEncodeError): .+", after[-2]), after[-2]
        if cause == "surrogate":
            # the position is the one within the common name, as the host's own split gives it
            assert after[-2] == ("UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 6: "
                                 "surrogates not allowed")
        # b gets no table (a temporary file may stay behind), c is never reached
        tables = [f for f in run.files() if f.endswith(SUFFIX)]
        assert tables == [f"a{SUFFIX}"]
        assert run.table("a") == table_text([["0.0", "3.0", "Parus major", "Great Tit", "0.9000", "a.wav",
                                              "birdnet_v3.0"]])


# ---------------------------------------------------------------------------
# The closing pass


class TestClosingPass:
    @pytest.mark.parametrize("engine, unreadable", [
        ({"unprocessed_style": "as_given"}, True),
        ({"unprocessed_style": "absolute"}, True),
        # the completion call of an unreadable recording says so, whatever the list
        ({"unprocessed_style": "upper"}, True),
        ({"unprocessed_returns_none": True}, True),
        # an engine that never says: the empty result's table waits for the closing pass
        ({"no_unprocessed_method": True}, False),
    ], ids=["as-given", "absolute", "other-text", "none", "no-method"])
    def test_unprocessed_recordings(self, analyse, tmp_path, engine, unreadable):
        recordings(tmp_path, 3)
        (tmp_path / "out").mkdir()
        (tmp_path / "out" / f"r02{SUFFIX}").write_bytes(OLD_TABLE.encode())
        run = analyse("rec", engine={"prebuilt": True, "unprocessed": ["r01.wav", "r02.wav"], **engine})
        assert run.rc == 0
        expect = [f"Finished rec/r00.wav in {run.finished()[0][1]:.2f} seconds"]
        if unreadable:
            expect += ["Could not read rec/r01.wav", "Could not read rec/r02.wav"]
            assert run.files() == [f"r00{SUFFIX}", f"r02{SUFFIX}"]
        else:
            expect += ["Finished rec/r01.wav in 0.00 seconds"]
            assert run.table("r01") == HEADER_ONLY
        assert run.after_loading() == expect
        assert run.table("r02") == OLD_TABLE

    def test_unreadable_recording_stays_without_table(self, analyse, tmp_path):
        # The engine hands an unreadable recording an empty completion call:
        # no table and no "Finished" for it, so a later run tries it again.
        recordings(tmp_path, 3)
        for skip in ([], ["--skip_existing_results"]):
            run = analyse("rec", *skip, engine={"prebuilt": True, "unprocessed": ["r01.wav"]})
            assert run.rc == 0
            assert [r for r, _ in run.finished()] == ([] if skip else ["rec/r00.wav", "rec/r02.wav"])
            assert run.after_loading()[-1] == "Could not read rec/r01.wav"
            assert run.files() == [f"r00{SUFFIX}", f"r02{SUFFIX}"]
        assert run.lines[:2] == ["Found 3 files to analyze", "Skipping 2 already analysed"]
        assert run.predicts[0]["args"] == [["rec/r01.wav"]]

    @pytest.mark.parametrize("formats, refused, counted", [
        ("library", ["rec/b.aif", "rec/c.m4a"],
         '2 recordings will be reported "Could not read": the BirdNET library does not read the suffix of each '
         '(.aif 1, .m4a 1); rename AIFF recordings to .aiff'),
        (None, ["rec/b.aif", "rec/c.m4a"],  # the library names none: the runner's own list
         '2 recordings will be reported "Could not read": the BirdNET library does not read the suffix of each '
         '(.aif 1, .m4a 1); rename AIFF recordings to .aiff'),
        ([".WAV", ".AIF"], ["rec/c.m4a"],
         '1 recording will be reported "Could not read": the BirdNET library does not read the suffix .m4a'),
    ], ids=["library-list", "fallback", "other-list"])
    def test_inputs_the_library_refuses_are_kept_out(self, analyse, tmp_path, formats, refused, counted):
        # One refused path fails the library's whole call (and the retry):
        # the runner gives it only what it reads, the rest is unreadable.
        names = touch(tmp_path, "rec/a.wav", "rec/b.aif", "rec/c.m4a", "rec/d.wav")
        engine = {"prebuilt": True} if formats == "library" else {"prebuilt": True, "sf_formats": formats}
        listed = tmp_path / "list.txt"
        listed.write_text("\n".join(names) + "\n", encoding="utf-8")
        run = analyse("--file_list", "list.txt", "-t", "2", engine=engine)
        assert (run.rc, run.err) == (0, "")
        read = [n for n in names if n not in refused]
        assert [c["args"][0] for c in run.predicts] == [read]
        assert sorted(r for r, _ in run.finished()) == sorted(read)
        assert run.after_loading()[-len(refused):] == [f"Could not read {n}" for n in refused]
        # Counted once before the model loads.
        assert run.lines[run.lines.index(LOADING) - 1] == counted, run.lines
        assert not any(x.startswith("BirdNET V3.0 stopped") for x in run.lines)
        assert run.files() == sorted(Path(n).stem + SUFFIX for n in read)

    def test_nothing_the_library_reads(self, analyse, tmp_path):
        touch(tmp_path, "rec/a.aif", "rec/b.aif")
        listed = tmp_path / "list.txt"
        listed.write_text("rec/a.aif\nrec/b.aif\n", encoding="utf-8")
        run = analyse("--file_list", "list.txt")
        assert (run.rc, run.predicts) == (0, [])
        assert run.after_loading() == ["Could not read rec/a.aif", "Could not read rec/b.aif"]
        assert run.files() == []

    @pytest.mark.parametrize("engine, tail", [
        ({"prebuilt": True, "input_style": "nowhere"}, ["Finished rec/a.wav in 0.00 seconds"]),
        ({"prebuilt": True, "unprocessed": ["a.wav"]}, ["Could not read rec/a.wav"] * 2),
    ])
    def test_recording_listed_twice(self, analyse, tmp_path, engine, tail):
        touch(tmp_path, "rec/a.wav")
        (tmp_path / "list.txt").write_text("rec/a.wav\nrec/a.wav\n", encoding="utf-8")
        run = analyse("--file_list", "list.txt", engine=engine)
        assert run.rc == 0
        assert run.lines[:2] == ["Found 1 files to analyze", "2 entries of the list name one recording, "
                                 "analysed once for 1 table(s): rec/a.wav | rec/a.wav"]
        assert run.predicts[0]["args"] == [["rec/a.wav"]]
        assert run.after_loading() == tail[:1]


# ---------------------------------------------------------------------------
# Real audio, memory line, set-up failures


def test_audio_run_end_to_end(analyse, tmp_path):
    subprocess.run([sys.executable, str(REPO / "scripts" / "make_demo_recordings.py"), str(tmp_path / "rec")],
                   check=True)
    run = analyse("rec", "-t", "2", engine={})
    assert (run.rc, run.err) == (0, "")  # no leaked-semaphore warnings either
    done = {r for r, _ in run.finished()}
    assert done == {"rec/site A/dawn.wav", "rec/site A/Dusk, pond.wav", "rec/site B/night.wav"}
    assert run.lines[-1] == "Could not read rec/site B/broken.wav"
    assert run.files() == sorted(["dawn" + SUFFIX, "Dusk, pond" + SUFFIX, "night" + SUFFIX])
    rows = list(csv.reader(io.StringIO(run.table("Dusk, pond"))))
    assert rows[1] == ["0.0", "3.0", "Cyanistes caeruleus", "Mésange bleue", rows[1][4], "Dusk, pond.wav",
                       "birdnet_v3.0"]
    assert rows[2][:4] == ["3.0", "6.0", "Turdus merula", "Eurasian Blackbird"]


@pytest.mark.parametrize("psutil_missing", [True, False])
def test_memory_line(analyse, tmp_path, psutil_missing):
    recordings(tmp_path, 1)
    env = None
    if psutil_missing:
        shadow = tmp_path / "shadow"
        shadow.mkdir()
        (shadow / "psutil.py").write_text('raise ImportError("no psutil in this test")\n')
        env = pythonpath_first(shadow)
    run = analyse("rec", env_extra=env)
    assert (run.rc, run.err) == (0, "")
    assert bool(MEMORY_RE.fullmatch(run.lines[1])) is not psutil_missing
    assert run.lines[2 - psutil_missing] == LOADING


@pytest.mark.parametrize("total, avail", [(15.5, 14.25), (14.5, 0.05), (64, 63.95), (0, 0)])
def test_memory_line_text(bn3_module, monkeypatch, total, avail):
    class Psutil:
        @staticmethod
        def virtual_memory():
            class VM:
                pass
            vm = VM()
            vm.total, vm.available = int(total * 2 ** 30), int(avail * 2 ** 30)
            return vm

    monkeypatch.setitem(sys.modules, "psutil", Psutil)
    t, a = int(total * 2 ** 30) / 2 ** 30, int(avail * 2 ** 30) / 2 ** 30
    assert bn3_module.memory_line() == f"Memory: {t:.0f} GB, {a:.1f} GB free"


@pytest.mark.parametrize("error, absorbed", [(RuntimeError, True), (AttributeError, True),
                                             (KeyboardInterrupt, False)])
def test_memory_line_failures(bn3_module, monkeypatch, error, absorbed):
    class Psutil:
        @staticmethod
        def virtual_memory():
            raise error("no memory figures")

    monkeypatch.setitem(sys.modules, "psutil", Psutil)
    if absorbed:
        assert bn3_module.memory_line() == ""
    else:
        with pytest.raises(error):
            bn3_module.memory_line()


@pytest.mark.parametrize("output", ["taken/out", "taken"])
def test_output_folder_that_cannot_be_created(analyse, tmp_path, output):
    """A file in the way of -o: one line naming the folder and the system's
    reason, status 1, nothing analysed, the file untouched."""
    recordings(tmp_path, 1)
    (tmp_path / "taken").write_text("a file, not a folder\n")
    run = analyse("rec", output=output)
    assert run.rc == 1 and run.lines == [] and run.calls == []
    assert re.fullmatch(rf"birdnet3_analyze: error: cannot create the output folder {output}: [^\n]+\n", run.err)
    assert (tmp_path / "taken").read_text() == "a file, not a folder\n"
