"""End-to-end tests of `birdnet24_analyze` over the real BirdNET 2.4 analyzer.

The analyzer (`birdnet-analyzer` with TensorFlow) lives in an environment of
its own, made by scripts/analyzer_env.sh; TARNVALE_ANALYZER_PYTHON names its
interpreter (scripts/test.sh sets it). Without it these tests are skipped.

The analyzer downloads its model checkpoints at first use, which cannot
happen here. An offline set-up that exists only on the test side makes it
run: a `sitecustomize` module on the launcher's module path turns the
download check into a no-op, points the base labels file (read even with a
custom classifier) at an empty file, and makes workers start with `spawn`,
as on Windows. The classifier is a tiny generated model whose input is one
3-second window at 48 kHz (so the base model is never loaded): it scores
"Aus bus_Alpha" high on a loud window and "Cus dus_Beta" high on a silent
one.

The analyzer's exit status does not show per-file failures (it logs them to
its error log), so the result files themselves are checked.
"""

import csv
import importlib.util
import json
import os
import shutil
import subprocess
import sysconfig
import time
import wave
from pathlib import Path

import numpy as np
import pytest
from conftest import windows_console_launcher

ANALYZER_PY = os.environ.get("TARNVALE_ANALYZER_PYTHON", "")
SCRIPT = shutil.which("birdnet24_analyze", path=sysconfig.get_path("scripts")) or shutil.which(
    "birdnet24_analyze"
)

pytestmark = pytest.mark.skipif(
    not ANALYZER_PY, reason="TARNVALE_ANALYZER_PYTHON not set (see scripts/analyzer_env.sh)"
)

SITECUSTOMIZE = '''\
# Offline set-up of the real analyzer for the tests; never part of the package.
import multiprocessing
import os

multiprocessing.set_start_method("spawn")  # workers start as on Windows

import birdnet_analyzer.config as cfg
import birdnet_analyzer.utils as utils

utils.ensure_model_exists = lambda *args, **kwargs: None  # would download the checkpoints
cfg.BIRDNET_LABELS_FILE = os.environ["TARNVALE_TEST_EMPTY_LABELS"]
cfg.ERROR_LOG_FILE = os.environ["TARNVALE_TEST_ERROR_LOG"]
'''

# Runs in the analyzer's environment: writes the classifier and reports the
# facts about the analyzer that the runner and the stand-in rely on.
PREPARE = '''\
import importlib, inspect, json, sys
import numpy as np
import tensorflow as tf
import keras

base = sys.argv[1]
inp = keras.Input(shape=(144000,))
level = keras.layers.Lambda(lambda a: tf.reduce_mean(tf.abs(a), axis=1, keepdims=True))(inp)
dense = keras.layers.Dense(3)
model = keras.Model(inp, dense(level))
dense.set_weights([np.array([[40.0, -40.0, 0.0]], "float32"), np.array([-3.0, 3.0, -10.0], "float32")])
with open(base + ".tflite", "wb") as f:
    f.write(tf.lite.TFLiteConverter.from_keras_model(model).convert())
with open(base + "_Labels.txt", "w", encoding="utf-8") as f:
    f.write("Aus bus_Alpha\\nCus dus_Beta\\nEus fus_Gamma\\n")

from birdnet_analyzer import cli
from birdnet_analyzer.analyze import core
from tarnvale_core import bn24

an_utils = importlib.import_module("birdnet_analyzer.analyze.utils")
# INPUT found by the analyzer's own parser: here a file, which it would
# analyse instead of the list.
with open(base + "_list.txt", "w", encoding="utf-8") as f:
    f.write(base + ".tflite\\n")
print("FACTS")
sys.argv = ["birdnet24_analyze", "--rtype", "csv", "--file_list", base + "_list.txt", "-t", "2",
            base + ".tflite"]
try:
    bn24.main()
    stopped = None
except SystemExit as e:
    stopped = e.code.replace(base, "MODEL")
parser = cli.analyzer_parser()
options = {o for a in parser._actions for o in a.option_strings}
print(json.dumps({
    "replaced": an_utils.get_result_file_names is bn24._result_names_by_basename,
    "not_a_folder": stopped,
    "input_dest": [a.dest for a in parser._actions if not a.option_strings],
    "rtype": type(parser.parse_args(["x", "--rtype", "csv", "table"]).rtype).__name__,
    "max_files": "--max_files" in options,
    "pool": "Pool(cfg.CPU_THREADS)" in inspect.getsource(core.analyze),
    "collect_only_for_folder": "if os.path.isdir(cfg.INPUT_PATH):\\n        cfg.FILE_LIST = collect_audio_files"
        in inspect.getsource(core._set_params),
}))
'''

CSV_HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File"]
ALPHA, BETA = ("Aus bus", "Alpha"), ("Cus dus", "Beta")
TONE, SILENCE = "tone", "silence"


def _write_wav(path: Path, segments):
    """48 kHz mono 16-bit: 3-second segments of a 1 kHz tone or of silence."""
    n = 3 * 48000
    tone = (np.sin(np.arange(n) * 2 * np.pi * 1000 / 48000) * 8000).astype("<i2")
    data = np.concatenate([tone if s == TONE else np.zeros(n, "<i2") for s in segments])
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(data.tobytes())


def _prepare(root: Path) -> dict:
    (root / "site").mkdir()
    (root / "site/sitecustomize.py").write_text(SITECUSTOMIZE, "utf-8")
    (root / "empty_labels.txt").write_bytes(b"")
    # Only this package joins the analyzer's environment.
    dev = os.environ.get("TARNVALE_DEV_PKG")
    pkg = Path(dev) / "tarnvale_core" if dev else Path(importlib.util.find_spec("tarnvale_core").origin).parent
    (root / "pkg").mkdir()
    (root / "pkg/tarnvale_core").symlink_to(pkg, target_is_directory=True)

    model = root / "model/Tiny"
    model.parent.mkdir()
    proc = subprocess.run(
        [ANALYZER_PY, "-c", PREPARE, str(model)],
        env={**_base_env(), "PYTHONPATH": str(root / "pkg")},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    printed = proc.stdout.strip().splitlines()
    after = printed[printed.index("FACTS") + 1 :]
    assert len(after) == 1, after  # the analyzer's parser stayed silent
    return {"root": str(root), "classifier": str(model.with_suffix(".tflite")), "facts": json.loads(after[0])}


@pytest.fixture(scope="session")
def real(tmp_path_factory):
    """The offline set-up, the classifier and the analyzer's facts: made once
    per run, also when the tests are spread over several test processes."""
    assert Path(ANALYZER_PY).is_file(), f"no analyzer interpreter at {ANALYZER_PY}"
    assert SCRIPT, "console script birdnet24_analyze is not installed"
    base = tmp_path_factory.getbasetemp()
    root = (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / "real-analyzer"
    done = root.with_name("real-analyzer.json")
    try:
        root.mkdir()
    except FileExistsError:  # another test process makes it
        deadline = time.monotonic() + 600
        while not done.exists():
            assert time.monotonic() < deadline, "the analyzer set-up never finished"
            time.sleep(0.2)
    else:
        try:
            outcome = {"ok": _prepare(root)}
        except BaseException as e:
            outcome = {"error": f"{type(e).__name__}: {e}"}
        tmp = done.with_suffix(".tmp")
        tmp.write_text(json.dumps(outcome), "utf-8")
        tmp.replace(done)
    outcome = json.loads(done.read_text("utf-8"))
    assert "ok" in outcome, outcome["error"]
    found = outcome["ok"]
    return {"root": Path(found["root"]), "classifier": found["classifier"], "facts": found["facts"]}


def _base_env():
    keep = ("PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "SYSTEMROOT")
    return {k: v for k, v in os.environ.items() if k in keep} | {"TF_CPP_MIN_LOG_LEVEL": "3"}


def test_analyzer_is_what_the_runner_and_stand_in_assume(real):
    assert real["facts"] == {
        "replaced": True,
        "not_a_folder": "--file_list needs INPUT to be an existing folder, not: MODEL.tflite",
        "input_dest": ["audio_input"],
        "rtype": "set",
        "max_files": False,
        "pool": True,
        "collect_only_for_folder": True,
    }


# Recordings: the list names them in this order; result stems; expected rows.
RECORDINGS = [
    ("rec/sub/b.wav", [SILENCE, TONE], "b", [(0, BETA), (3, ALPHA)]),
    ("elsewhere/Amsel ü.wav", [TONE], "Amsel ü", [(0, ALPHA)]),
    ("rec/a.wav", [TONE, SILENCE], "a", [(0, ALPHA), (3, BETA)]),
    ("rec/хор.wav", [SILENCE], "хор", [(0, BETA)]),
]
SUFFIX = {"csv": ".BirdNET.results.csv", "table": ".BirdNET.selection.table.txt"}


@pytest.mark.parametrize(
    "form, threads", [("script", 1), ("windows-launcher", 3)], ids=["script-1", "windows-launcher-3"]
)
def test_real_analyzer_over_a_file_list(real, tmp_path, form, threads):
    for rel, segments, _, _ in RECORDINGS:
        _write_wav(tmp_path / rel, segments)
    (tmp_path / "rec/unlisted.wav").write_bytes((tmp_path / "rec/a.wav").read_bytes())
    lines = [RECORDINGS[0][0], "nope.wav", *(r[0] for r in RECORDINGS[1:]), "rec/sub"]
    (tmp_path / "L.txt").write_text("\n".join(lines) + "\n", "utf-8")
    error_log = tmp_path / "error_log.txt"

    if form == "script":
        command = [ANALYZER_PY, SCRIPT]
    else:
        command = [ANALYZER_PY, str(windows_console_launcher(SCRIPT, tmp_path))]
    args = ["rec", "--file_list", "L.txt", "-o", "out", "-t", str(threads), "--rtype", "csv", "table",
            "--classifier", str(real["classifier"])]
    env = _base_env() | {
        "PYTHONPATH": os.pathsep.join(str(real["root"] / d) for d in ("site", "pkg")),
        "PYTHONIOENCODING": "utf-8",
        "TARNVALE_TEST_EMPTY_LABELS": str(real["root"] / "empty_labels.txt"),
        "TARNVALE_TEST_ERROR_LOG": str(error_log),
    }
    proc = subprocess.run(
        [*command, *args], cwd=tmp_path, env=env, capture_output=True, text=True,
        encoding="utf-8", timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert not error_log.exists(), error_log.read_text()

    out = proc.stdout.splitlines()
    found = out.index("Found 4 files to analyze")
    assert out[:found] == ["Not found, skipped: nope.wav", "Not found, skipped: rec/sub"]
    finished = [line.split(" in ")[0] for line in out if line.startswith("Finished ")]
    assert sorted(finished) == sorted(f"Finished {r[0]}" for r in RECORDINGS)

    # Every result lies directly in the output folder, named by the file name.
    names = {p.name for p in (tmp_path / "out").iterdir()}
    assert names == {"BirdNET_analysis_params.csv"} | {
        stem + s for _, _, stem, _ in RECORDINGS for s in SUFFIX.values()
    }
    for rel, _, stem, rows in RECORDINGS:
        with open(tmp_path / "out" / (stem + SUFFIX["csv"]), encoding="utf-8", newline="") as f:
            table = list(csv.reader(f))
        assert table[0] == CSV_HEADER
        assert [(float(r[0]), float(r[1]), (r[2], r[3]), r[5]) for r in table[1:]] == [
            (start, start + 3.0, species, rel) for start, species in rows
        ]
        assert all(float(r[4]) > 0.9 for r in table[1:])
        raven = (tmp_path / "out" / (stem + SUFFIX["table"])).read_text("utf-8").splitlines()
        assert [line.split("\t")[7:11:3] for line in raven[1:]] == [
            [species[1], rel] for _, species in rows
        ]



def _run_script(real, tmp_path, args, error_log):
    env = _base_env() | {
        "PYTHONPATH": os.pathsep.join(str(real["root"] / d) for d in ("site", "pkg")),
        "PYTHONIOENCODING": "utf-8",
        "TARNVALE_TEST_EMPTY_LABELS": str(real["root"] / "empty_labels.txt"),
        "TARNVALE_TEST_ERROR_LOG": str(error_log),
    }
    return subprocess.run([ANALYZER_PY, SCRIPT, *args], cwd=tmp_path, env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=600)


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_shared_result_names_and_quoted_lines(real, tmp_path, encoding):
    """Two sites' recordings of one timestamp name share result names: one
    line names them before the analysis. A line in double quotes ("Copy as
    path") is read as birdnet3_analyze reads it, in a UTF-8 or a UTF-16 list;
    a recording listed twice shares only with itself."""
    _write_wav(tmp_path / "siteA/20240501_050000.WAV", [TONE])
    _write_wav(tmp_path / "siteB/20240501_050000.WAV", [SILENCE])
    _write_wav(tmp_path / "siteB/dawn chorus.wav", [TONE])
    lines = ["siteA/20240501_050000.WAV", '"siteB/20240501_050000.WAV"', f'"{tmp_path}/siteB/dawn chorus.wav"',
             "siteB/dawn chorus.wav", '"nope.wav"']
    (tmp_path / "L.txt").write_text("\r\n".join(lines) + "\r\n", encoding)
    (tmp_path / "rec").mkdir()
    error_log = tmp_path / "error_log.txt"
    proc = _run_script(real, tmp_path, ["rec", "--file_list", "L.txt", "-o", "out", "-t", "1", "--rtype", "csv",
                                        "--classifier", str(real["classifier"])], error_log)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert not error_log.exists(), error_log.read_text()

    out = proc.stdout.splitlines()
    assert out[: out.index("Found 4 files to analyze")] == [
        'Not found, skipped: "nope.wav"',
        "2 recordings share the result name 20240501_050000 (only one of them keeps its result files): "
        "siteA/20240501_050000.WAV | siteB/20240501_050000.WAV",
    ]
    finished = sorted(line.split(" in ")[0] for line in out if line.startswith("Finished "))
    assert finished == sorted(f"Finished {p}" for p in ["siteA/20240501_050000.WAV", "siteB/20240501_050000.WAV",
                                                         f"{tmp_path}/siteB/dawn chorus.wav",
                                                         "siteB/dawn chorus.wav"])
    names = {p.name for p in (tmp_path / "out").iterdir()}
    assert names == {"BirdNET_analysis_params.csv", "20240501_050000" + SUFFIX["csv"],
                     "dawn chorus" + SUFFIX["csv"]}


@pytest.mark.parametrize("list_arg, content, line", [
    ("absent.txt", None, "cannot read the file list absent.txt: No such file or directory"),
    ("rec", None, "cannot read the file list rec: Is a directory"),
    ("rec/a.wav/L.txt", None, "cannot read the file list rec/a.wav/L.txt: Not a directory"),
    ("L.txt", "rec/a.wav\r\nrec/хор.wav\r\n".encode("utf-16-le"),
     "the file list L.txt is not UTF-8 text (line 1 holds a NUL byte); save it as UTF-8, or as UTF-16 with its "
     "byte-order mark"),
], ids=["missing", "folder", "unreadable", "utf16-without-mark"])
def test_list_slips_over_the_real_analyzer(real, tmp_path, list_arg, content, line):
    """A list that cannot be read or is not text: one line, status 1, no
    traceback, no "Not found" line, nothing created (no output folder, no
    error log), before the analyzer starts."""
    _write_wav(tmp_path / "rec/a.wav", [TONE])
    if content is not None:
        (tmp_path / "L.txt").write_bytes(content)
    before = sorted(tmp_path.rglob("*"))
    error_log = tmp_path / "error_log.txt"
    proc = _run_script(real, tmp_path, ["rec", "--file_list", list_arg, "-o", "out", "--classifier",
                                        str(real["classifier"])], error_log)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"birdnet24_analyze: {line}\n")
    assert sorted(tmp_path.rglob("*")) == before
