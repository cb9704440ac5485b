"""Sanity checks of the stand-in BirdNET V3.0 engine (tests/engines/birdnet).

Only behaviours the runner's tests silently depend on are checked here:
callbacks in the calling process one at a time, worker processes with
children of their own, unreadable recordings, and failures that name the log.
"""

import json
import math
import multiprocessing
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import psutil
import pytest

ENGINES = str(Path(__file__).resolve().parent / "engines")
if ENGINES not in sys.path:
    sys.path.insert(0, ENGINES)

import birdnet  # noqa: E402
from birdnet import _audio  # noqa: E402

KW = dict(
    top_k=None,
    default_confidence_threshold=0.1,
    overlap_duration_s=0.0,
    bandpass_fmin=0,
    bandpass_fmax=15000,
    speed=1.0,
    batch_size=1,
)
LOG_RE = re.compile(r"check the logs: (.+?\.log)")


@pytest.fixture
def configure(tmp_path, monkeypatch):
    """Write the stand-in control file; returns a function taking the keys."""
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "standin.json"
    monkeypatch.setenv("BIRDNET_STANDIN", str(path))

    def write(**keys):
        path.write_text(json.dumps(keys), encoding="utf-8")

    write()
    return write


def worker_processes():
    """Live children of this process started as multiprocessing workers."""
    found = []
    for child in psutil.Process().children():
        try:
            cmd = " ".join(child.cmdline())
        except psutil.Error:
            continue
        if "spawn_main" in cmd:
            found.append(child)
    return found


def test_audio_run_reports_on_a_dispatcher_thread_one_at_a_time(configure, tmp_path):
    blackbird = _audio.tone_for("Turdus merula_Eurasian Blackbird")
    robin = _audio.tone_for("Erithacus rubecula_European Robin")
    _audio.write_wav(tmp_path / "dawn.wav", [("tone", 3, blackbird), ("silence", 3)])
    _audio.write_wav(tmp_path / "yard.wav", [("tone", 3, robin)], channels=2, rate=48000)
    _audio.write_wav(tmp_path / "dusk.wav", [("silence", 3)])
    (tmp_path / "broken.wav").write_bytes(b"RIFF\x00\x00not a wave file")
    configure(record="calls.jsonl")
    # as the library: made absolute, duplicates dropped, sorted
    paths = ["yard.wav", "dawn.wav", "dusk.wav", "broken.wav", str(tmp_path / "dawn.wav")]
    absolute = {n: str(tmp_path / n) for n in ("broken.wav", "dawn.wav", "dusk.wav", "yard.wav")}

    model = birdnet.load("acoustic", "3.0", "onnx")
    seen, tables, own, tree = [], {}, {}, []
    busy = []

    def on_file(res):
        assert not busy, "callbacks overlapped"
        busy.append(True)
        seen.append((os.getpid(), threading.current_thread().name))
        if not tree:  # the engine hands out recordings 3 and 4 later, so no worker has stopped yet
            tree.extend(
                (w.pid, [" ".join(c.cmdline()) for c in w.children()]) for w in worker_processes()
            )
        (name,) = res.inputs  # a NumPy array of path texts
        assert isinstance(res.inputs, np.ndarray) and res.inputs.dtype.kind == "U"
        tables[name] = res.to_dataframe()
        own[name] = res.get_unprocessed_files()
        busy.pop()

    result = model.predict(paths, n_workers=2, on_file_complete=on_file, **KW)

    assert [pid for pid, _ in seen] == [os.getpid()] * 4
    assert all(t.endswith("FileCompletionDispatcher") and t != threading.main_thread().name for _, t in seen)
    assert sorted(tables) == sorted(absolute.values())
    # the unreadable recording: an empty completion, then listed
    assert len(tables[absolute["broken.wav"]]) == 0
    assert own == {absolute["broken.wav"]: {Path(absolute["broken.wav"])},
                   absolute["dawn.wav"]: set(), absolute["dusk.wav"]: set(), absolute["yard.wav"]: set()}
    assert len(tables[absolute["dusk.wav"]]) == 0
    assert result.get_unprocessed_files() == {Path(absolute["broken.wav"])}

    dawn = tables[absolute["dawn.wav"]]
    assert list(dawn.columns) == ["input", "start_time", "end_time", "species_name", "confidence"]
    assert [str(dawn[c].dtype) for c in ("start_time", "end_time", "confidence")] == ["float32"] * 3
    assert dawn.iloc[0]["species_name"] == "Turdus merula_Eurasian Blackbird"
    assert dawn.iloc[0]["confidence"] >= 0.7
    assert len(dawn) == 1 and not dawn["confidence"].isna().any()  # the silent window gives no row
    assert list(tables[absolute["yard.wav"]]["species_name"]) == ["Erithacus rubecula_European Robin"]

    assert len(tree) == 2, "expected two worker processes"
    assert all(any("_helper.py" in c for c in kids) for _, kids in tree), tree
    assert worker_processes() == [] and multiprocessing.active_children() == []

    calls = [json.loads(line) for line in (tmp_path / "calls.jsonl").read_text(encoding="utf-8").splitlines()]
    assert calls[0] == {"call": "load", "args": ["acoustic", "3.0", "onnx"], "kwargs": {}}
    assert calls[1]["args"] == [paths]
    assert calls[1]["kwargs"] == {**KW, "n_workers": 2}
    assert calls[1]["on_file_complete"] is True


@pytest.mark.parametrize("inputs, workers, message", [
    (["a.wav", "gone.wav"], 1, "Input path 'gone.wav' was not found."),
    (["a.wav", "b.aif"], 1, "Input file 'b.aif' is not a supported audio format! Supported formats: ['.AIFC', "),
    ([], 1, "No valid audio files were found in the provided input paths."),
    (["a.wav"], os.cpu_count() + 1, f"n_workers must be <= {psutil.cpu_count(logical=True)}"),
])
def test_input_check_fails_the_whole_call(configure, tmp_path, inputs, workers, message):
    for name in ("a.wav", "b.aif"):
        _audio.write_wav(tmp_path / name, [("tone", 3, 1000)])
    configure()
    done = []
    with pytest.raises(ValueError) as info:
        birdnet.load("acoustic", "3.0", "onnx").predict(inputs, n_workers=workers, on_file_complete=done.append,
                                                         **KW)
    assert str(info.value).startswith(message)
    assert done == []


SCRIPTED = {"a.wav": [[0, 3, "Parus major_Great Tit", 0.8]], "b.wav": "nan", "c.wav": "empty_with_inputs"}


def touch_scripted(folder):
    for name in SCRIPTED:  # scripted results read no audio, but the input check wants the files
        (folder / name).write_bytes(b"")


@pytest.mark.parametrize(
    "n_workers, fail_on_retry, fails",
    [(2, False, True), (1, False, False), (1, True, True)],
    ids=["several-workers", "retry-spared", "retry-fails-too"],
)
def test_fail_after_raises_naming_a_written_log(configure, tmp_path, n_workers, fail_on_retry, fails):
    touch_scripted(tmp_path)
    configure(results=SCRIPTED, fail_after=1, fail_on_retry=fail_on_retry)
    model = birdnet.load("acoustic", "3.0", "onnx")
    done = []
    call = lambda: model.predict(["a.wav", "b.wav", "c.wav"], n_workers=n_workers, on_file_complete=done.append, **KW)

    if not fails:
        assert call().get_unprocessed_files() == set()
        assert len(done) == 3
        return
    with pytest.raises(RuntimeError) as info:
        call()
    assert len(done) == 1
    log = LOG_RE.search(str(info.value)).group(1)
    assert os.path.isabs(log)
    text = Path(log).read_text(encoding="utf-8")
    assert re.search(r"ERROR .*Worker \d died unexpectedly", text)
    assert text.index("Traceback (most recent call last):") < text.index("Stack (most recent call first):")
    assert multiprocessing.active_children() == []


def test_callback_error_stops_the_run_and_is_logged(configure, tmp_path):
    touch_scripted(tmp_path)
    configure(results=SCRIPTED)
    model = birdnet.load("acoustic", "3.0", "onnx")
    calls = []

    def on_file(res):
        calls.append(res)
        raise ValueError("cannot write table")

    with pytest.raises(RuntimeError) as info:
        model.predict(["a.wav", "b.wav", "c.wav"], n_workers=2, on_file_complete=on_file, **KW)

    # the library's texts: the error names only the session log
    message = str(info.value)
    assert re.fullmatch(r"Analysis was cancelled\. Please check the logs: .+\.log", message)
    assert isinstance(info.value.__cause__, ValueError)
    assert len(calls) == 1
    lines = Path(message.split("check the logs: ")[1]).read_text(encoding="utf-8").splitlines()
    at = next(i for i, x in enumerate(lines) if x.endswith(" on_file_complete callback raised; cancelling analysis."))
    assert lines[at + 1] == "Traceback (most recent call last):"
    tail = lines[at + 1:]
    assert "ValueError: cannot write table" in tail
    assert tail.index("ValueError: cannot write table") < tail.index("Stack (most recent call last):")
    assert multiprocessing.active_children() == []


HANG_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
import birdnet
if __name__ == "__main__":
    birdnet.load("acoustic", "3.0", "onnx").predict(["x.wav"], n_workers=2, on_file_complete=None)
"""


def test_hang_writes_every_descendant_pid(configure, tmp_path):
    pid_file = tmp_path / "pids.txt"
    configure(hang=True, pid_file=str(pid_file), hang_children=2, hang_max_s=60)
    script = tmp_path / "hang.py"
    (tmp_path / "x.wav").write_bytes(b"")
    script.write_text(HANG_SCRIPT, encoding="utf-8")
    proc = subprocess.Popen([sys.executable, str(script), ENGINES])
    try:
        for _ in range(1200):  # a bound for a broken stand-in, not a timing check
            if pid_file.exists() or proc.poll() is not None:
                break
            try:
                proc.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
        assert pid_file.exists() and proc.poll() is None, "predict did not reach its hang"
        listed = [int(line) for line in pid_file.read_text().split()]
        workers = [c for c in psutil.Process(proc.pid).children() if "spawn_main" in " ".join(c.cmdline())]
        children = [c for w in workers for c in w.children()]
        grandchildren = [g for c in children for g in c.children()]
        assert (len(workers), len(children), len(grandchildren)) == (2, 4, 4)
        assert sorted(listed) == sorted(p.pid for p in workers + children + grandchildren)
    finally:
        try:
            root = psutil.Process(proc.pid)
            tree = root.children(recursive=True) + [root]
        except psutil.Error:
            tree = []
        for p in tree:
            try:
                p.kill()
            except psutil.Error:
                pass
        proc.wait()
        psutil.wait_procs(tree, timeout=10)


@pytest.mark.parametrize(
    "style, expected",
    [
        ("as_given", os.path.join("{cwd}", "sub/Dawn Chorus.wav")),
        ("absolute", os.path.join("{cwd}", "sub/Dawn Chorus.wav")),
        ("upper", os.path.join("{cwd}", "sub/DAWN CHORUS.WAV")),
        ("backslash", "{cwd}/sub/Dawn Chorus.wav"),
    ],
)
def test_input_style_shapes_reported_path(configure, tmp_path, style, expected):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "Dawn Chorus.wav").write_bytes(b"")
    configure(prebuilt=2, input_style=style)
    got = []
    birdnet.load("acoustic", "3.0", "onnx").predict(
        ["sub/Dawn Chorus.wav"], n_workers=3, on_file_complete=got.append, **KW
    )
    want = expected.replace("{cwd}", os.getcwd())
    if style == "backslash":
        want = want.replace("/", "\\")
    assert list(got[0].to_dataframe()["input"]) == [want, want]
    assert list(got[0].inputs) == [want]


def test_geo_predict_is_deterministic_and_filtered(configure):
    geo = birdnet.load("geo", "3.0", "onnx")
    first = geo.predict(52.5, 13.4, week=20, min_confidence=0.03).to_dataframe()
    again = geo.predict(52.5, 13.4, week=20, min_confidence=0.03).to_dataframe()
    strict = geo.predict(52.5, 13.4, week=20, min_confidence=0.5).to_dataframe()
    assert first.equals(again) and len(first) > len(strict) > 0
    assert (strict["confidence"] >= 0.5).all()
    assert set(strict["species_name"]) <= set(first["species_name"]) <= set(geo.species_list)
    with pytest.raises(ValueError):
        birdnet.load("geo", "2.4", "onnx")
