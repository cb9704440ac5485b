"""Peak memory of the runner's own process against the number of recordings,
over the real `birdnet` library with a generated model of many classes
(tests/realengine; `--gflop` gives it a realistic cost per window), side by
side with a plain-Python single `predict` call over the same recordings (the
library holds the result of every recording of a call, each as wide as the
call's longest recording, in the calling process until the call returns).

Each process's peak is its own resident high-water mark (VmHWM, polled from
/proc while it runs; the engine's workers are not counted). Wall times are
printed beside it, and, with `--baseline PKG` (a developer build's staging
folder of a runner that gives the engine every recording in one call), that
runner's peak and time as well (the time ratio grouped/single-call is the
cost of the groups on a quiet machine). The pause per group is also taken
from the runner's own console: each group's recordings all finish before the
next group starts, so the gap between a group's last "Finished" line and
the next group's first one, less the mean gap between two lines inside a
group, is that pause; its share of the wall time is printed too (this holds up better on a
busy machine than two wall times taken one after the other).

    python3 bench/season_memory.py [--sizes 100 400 1600] [--seconds 30]
        [--classes 6000] [--threads 2] [--batch 1] [--gflop 0]
        [--baseline build/base/pkg] [--keep DIR]

The runner is the installed console script, or the developer build named by
TARNVALE_DEV_PKG. Linux only (reads /proc).
"""
from __future__ import annotations

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from realengine import model as tiny  # noqa: E402
from realengine.audio import write_wav  # noqa: E402

PLAIN = r'''
import csv, os, sys
import birdnet
folder, out, threads, batch = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs if f.endswith(".wav"))
os.makedirs(out, exist_ok=True)
HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
def on_file(res):
    df = res.to_dataframe()
    name = os.path.basename(str(df["input"].iloc[0])) if len(df) else "empty"
    rows = []
    for r in df.itertuples(index=False):
        sci, _, com = r.species_name.partition("_")
        rows.append([f"{r.start_time:.1f}", f"{r.end_time:.1f}", sci, com or sci, f"{r.confidence:.4f}", name, "birdnet_v3.0"])
    target = os.path.join(out, os.path.splitext(name)[0] + ".BirdNET.results.csv")
    with open(target + ".tmp", "w", encoding="utf-8", newline="") as f:
        csv.writer(f, lineterminator="\r\n").writerows([HEADER] + rows)
    os.replace(target + ".tmp", target)
if __name__ == "__main__":
    model = birdnet.load("acoustic", "3.0", "onnx")
    model.predict(paths, top_k=None, default_confidence_threshold=0.1, n_workers=threads,
                  batch_size=batch, on_file_complete=on_file)
    import multiprocessing.util
    multiprocessing.util._run_finalizers(0)
'''


def env_for(models: Path, pkg: str | None) -> dict:
    env = dict(os.environ)
    parts = [p for p in (pkg, str(ROOT / "tests" / "realengine" / "site"), env.get("PYTHONPATH")) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["BIRDNET_TEST_MODELS"] = str(models)
    return env


def measure(cmd, env, cwd, stamps: list | None = None) -> tuple[float, float]:
    """(peak MiB of the process alone, wall seconds); the time of each
    "Finished" line goes to `stamps`."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def read():
        for line in proc.stdout:
            if stamps is not None and line.startswith(b"Finished "):
                stamps.append(time.perf_counter())

    sink = threading.Thread(target=read, daemon=True)
    sink.start()
    status = Path(f"/proc/{proc.pid}/status")
    peak = 0
    while proc.poll() is None:
        try:
            for line in status.read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    wall = time.perf_counter() - start
    sink.join(10)
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed with status {proc.returncode}")
    return peak / 1024, wall


def group_size(windows: int, classes: int, threads: int, batch: int) -> int:
    """Recordings per group the runner forms for recordings of equal length."""
    budget = max(max(1, (1 << 23) // classes), 64 * threads * batch)
    return max(1, budget // max(1, windows))


def pause(stamps: list, size: int) -> float:
    """Mean gap at the groups' borders less the mean gap inside them (lines
    come in bursts, one per worker, so the mean is the gap to expect)."""
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    border = [gaps[i - 1] for i in range(size, len(stamps), size)]
    inside = [g for i, g in enumerate(gaps) if (i + 1) % size]
    if not border or not inside:
        return 0.0
    return sum(border) / len(border) - sum(inside) / len(inside)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[100, 400, 1600])
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--classes", type=int, default=6000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--batch", type=int, default=1)
    ap.add_argument("--gflop", type=float, default=0.0, help="model work per window")
    ap.add_argument("--baseline", help="staging folder of a single-call runner build")
    ap.add_argument("--keep", help="work folder to keep (default: a temporary one)")
    a = ap.parse_args(argv)

    work = Path(a.keep) if a.keep else Path(tempfile.mkdtemp(prefix="season_memory."))
    work.mkdir(parents=True, exist_ok=True)
    try:
        models = tiny.ensure(work / f"models-{a.classes}-{a.gflop}", a.classes - len(tiny.ACOUSTIC_CLASSES), a.gflop)
        hz = tiny.ACOUSTIC_CLASSES[2][1]
        source = write_wav(work / "source.wav", [("tone", 3, hz), ("silence", max(0.0, a.seconds - 3))])
        windows = math.ceil(a.seconds / 3.0)
        (work / "plain.py").write_text(PLAIN, encoding="utf-8")
        dev = os.environ.get("TARNVALE_DEV_PKG")
        print(f"{a.classes} classes, {a.gflop} GFLOP/window, recordings of {a.seconds:g} s ({windows} windows), "
              f"-t {a.threads} -b {a.batch}; peak resident MiB of the calling process, wall s")
        head = f"{'recordings':>10} {'groups':>6} {'runner':>8} {'plain':>8} {'ratio':>6} {'runner s':>9} {'plain s':>8}"
        if a.baseline:
            head += f" {'single':>8} {'single s':>9} {'time grouped/single':>20}"
        head += f" {'pause s/group':>13} {'pause share':>11}"
        print(head)
        for n in a.sizes:
            folder = work / f"season-{n}"
            if not folder.is_dir():
                for i in range(n):
                    target = folder / f"part {i % 4}" / f"r{i:06d}.wav"
                    target.parent.mkdir(parents=True, exist_ok=True)
                    os.link(source, target)
            args = [str(folder), "-t", str(a.threads), "-b", str(a.batch)]
            runs = {}
            stamps: list[float] = []
            for name, pkg in (("runner", dev), ("single", a.baseline)):
                if name == "single" and not pkg:
                    continue
                out = work / f"out-{name}-{n}"
                shutil.rmtree(out, ignore_errors=True)
                runs[name] = measure(["birdnet3_analyze", *args, "-o", str(out)], env_for(models, pkg), work,
                                     stamps if name == "runner" else None)
            out = work / f"out-plain-{n}"
            shutil.rmtree(out, ignore_errors=True)
            runs["plain"] = measure([sys.executable, str(work / "plain.py"), str(folder), str(out),
                                     str(a.threads), str(a.batch)], env_for(models, None), work)
            size = group_size(windows, a.classes, a.threads, a.batch)
            g = math.ceil(n / size)
            (rp, rt), (pp, pt) = runs["runner"], runs["plain"]
            line = f"{n:>10} {g:>6} {rp:>8.1f} {pp:>8.1f} {rp / pp:>6.2f} {rt:>9.2f} {pt:>8.2f}"
            if "single" in runs:
                sp, st = runs["single"]
                line += f" {sp:>8.1f} {st:>9.2f} {rt / st:>20.3f}"
            each = pause(stamps, size)
            line += f" {each:>13.3f} {(g - 1) * each / rt:>11.2%}"
            print(line, flush=True)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
