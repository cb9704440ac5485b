"""Several runners writing one output folder at once, as when a season is
split into shards over machines that share the output folder: every table
that appears is one runner's complete table, no runner reports a failure
caused by another, and a rerun with --skip_existing_results completes what
a killed runner left out."""
from __future__ import annotations

import csv
import io
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from conftest import ENGINES, launcher_env

sys.path.insert(0, str(ENGINES))
from birdnet._audio import write_wav  # noqa: E402  (the stand-in's writer)

HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
SUFFIX = ".BirdNET.results.csv"
LABELS = [("Parus major", "Great Tit"), ("Emberiza citrinella", "Yellowhammer, Yellow Bunting"),
          ("Luscinia megarhynchos", "Rossignol philomèle")]
RECORDINGS = 30
# Two runners take recordings 0-11 in the same order (their writes of one
# table often overlap), two others 12-23; the second of those (the one that
# gets killed) then goes on with 24-29, which no other runner has.
SHARDS = [list(range(12)), list(range(12)), list(range(12, 24)), list(range(12, 30))]
ROWS = (6000, 4000)  # the two engines' table lengths (one shares the other's first rows)


def detection(k: int) -> list:
    sci, common = LABELS[k % len(LABELS)]
    return [1.5 * k, 1.5 * k + 3.0, f"{sci}_{common}", round(0.1 + (k % 89) / 100, 4)]


def expected_rows(file_name: str, n: int) -> list[list[str]]:
    rows = [HEADER]
    for k in range(n):
        start, end, label, conf = detection(k)
        sci, common = label.split("_", 1)
        rows.append([f"{start:.1f}", f"{end:.1f}", sci, common, f"{conf:.4f}", file_name, "birdnet_v3.0"])
    return rows


def check_table(path: Path) -> int:
    """The table's row count, after checking that it is one engine's whole
    table for its recording (no mix of two writers, no cut)."""
    data = path.read_bytes()
    assert data.endswith(b"\r\n"), path.name
    rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    n = len(rows) - 1
    assert n in ROWS, f"{path.name}: {n} rows"
    assert rows == expected_rows(path.name[: -len(SUFFIX)] + ".wav", n), path.name
    return n


def start(args, cwd, engine_cfg, log):
    env = launcher_env({"BIRDNET_STANDIN": str(engine_cfg)})
    return subprocess.Popen(["birdnet3_analyze", *args], cwd=cwd, env=env, stdout=log, stderr=subprocess.PIPE,
                            start_new_session=True)


def test_shards_into_one_folder_then_rerun_completes(tmp_path):
    rec = tmp_path / "rec"
    rec.mkdir()
    names = [f"Étang nord {i:02d}.wav" if i % 3 else f"Λίμνη {i:02d}.wav" for i in range(RECORDINGS)]
    for n in names:
        write_wav(str(rec / n), [("silence", 0.5)], rate=8000)
    cfgs = []
    for n, delay in ((ROWS[0], 0), (ROWS[1], 0), (ROWS[0], 0.3)):  # the last one for the slow runner
        cfg = tmp_path / f"engine{len(cfgs)}.json"
        cfg.write_text(json.dumps({"default_result": [detection(k) for k in range(n)], "delay": delay}),
                       encoding="utf-8")
        cfgs.append(cfg)
    shards = []
    for k, shard in enumerate(SHARDS):
        lst = tmp_path / f"shard{k}.txt"
        lst.write_text("\n".join(str(rec / names[i]) for i in shard), encoding="utf-8")
        shards.append(lst)
    out = tmp_path / "shared"

    # Four runners side by side, with engines that give tables of different
    # lengths; the slow last one is killed with its whole process tree after
    # its first table.
    logs = [open(tmp_path / f"run{k}.log", "w+b") for k in range(4)]
    procs = [start(["--file_list", shards[k], "-o", out, "-t", "2"], tmp_path, cfgs[engine], logs[k])
             for k, engine in enumerate([0, 1, 1, 2])]
    victim = procs[3]
    deadline = time.monotonic() + 60
    while b"Finished " not in (tmp_path / "run3.log").read_bytes() and victim.poll() is None:
        assert time.monotonic() < deadline, "no table from the runner to be killed"
        time.sleep(0.01)
    if victim.poll() is None:
        os.killpg(victim.pid, signal.SIGKILL)
    for k, p in enumerate(procs):
        _, err = p.communicate(timeout=120)
        logs[k].seek(0)
        text = logs[k].read().decode("utf-8")
        logs[k].close()
        if k == 3:
            continue
        assert p.returncode == 0, (text, err.decode())
        assert err == b"", err.decode()
        assert text.count("Finished ") == len(SHARDS[k]), text
        assert "Retrying" not in text and "stopped" not in text, text

    tables = sorted(out.glob("*" + SUFFIX))
    for t in tables:
        check_table(t)
    # Only the killed runner's own recordings may be missing.
    assert {t.name for t in tables} >= {names[i][:-4] + SUFFIX for i in range(24)}
    assert len(tables) < RECORDINGS

    # The rerun over the whole season writes exactly what is missing.
    (tmp_path / "all.txt").write_text("\n".join(str(rec / n) for n in names), encoding="utf-8")
    r = subprocess.run(["birdnet3_analyze", "--file_list", "all.txt", "-o", out, "-t", "2",
                        "--skip_existing_results"], cwd=tmp_path, capture_output=True, text=True,
                       env=launcher_env({"BIRDNET_STANDIN": str(cfgs[0])}), timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("Finished ") == RECORDINGS - len(tables)
    final = sorted(out.glob("*" + SUFFIX))
    assert [t.name for t in final] == sorted(n[:-4] + SUFFIX for n in names)
    for t in final:
        check_table(t)
    # At most the temporary of the table the killed runner was writing.
    assert len([p for p in out.iterdir() if not p.name.endswith(SUFFIX)]) <= 1
