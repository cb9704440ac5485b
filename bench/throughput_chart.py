"""Audio hours analysed per hour against the two speed settings, `-t`
(workers) and `-b` (windows a worker scores at once), over the real `birdnet`
library with a generated model of the downloaded model's size (about 11,000
classes; `--gflop` gives each window a realistic cost), and the chart of it.

Each setting runs `birdnet3_analyze` over the same season of generated
recordings (the fastest of `--repeat` runs); its speed is the season's audio hours divided by the hours from
the "Loading" line to the end of the run (the model load, the workers'
start and the analysis: what a user waits for). The plain-Python way of the
same work, one `predict` call of the library with the same settings, runs
beside each (its own process, same recordings) and its speed is printed
next to the runner's. The measurements are written as JSON beside the chart,
and the chart is drawn from them (matplotlib):

    python3 bench/throughput_chart.py [--threads 1 2 4] [--batches 1 4 16]
        [--recordings 32] [--seconds 90] [--classes 11000] [--gflop 1.25] [--repeat 2]
        [--chart docs/throughput.png] [--keep DIR]

The runner is the installed console script, or the developer build named by
TARNVALE_DEV_PKG.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from realengine import model as tiny  # noqa: E402
from realengine.audio import write_wav  # noqa: E402

PLAIN = r'''
import os, sys
import birdnet
folder, threads, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs if f.endswith(".wav"))
print("Loading", flush=True)
model = birdnet.load("acoustic", "3.0", "onnx")
model.predict(paths, top_k=None, default_confidence_threshold=0.1, n_workers=threads, batch_size=batch)
'''


def env_for(models: Path, pkg: str | None) -> dict:
    env = dict(os.environ)
    parts = [p for p in (pkg, str(ROOT / "tests" / "realengine" / "site"), env.get("PYTHONPATH")) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["BIRDNET_TEST_MODELS"] = str(models)
    return env


def timed(cmd: list[str], env: dict, cwd: Path) -> float:
    """Seconds from the process's "Loading" line to its end."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    start = None
    for line in proc.stdout:
        if start is None and line.startswith(b"Loading"):
            start = time.perf_counter()
    proc.wait()
    end = time.perf_counter()
    if proc.returncode != 0 or start is None:
        raise SystemExit(f"{cmd[0]} failed with status {proc.returncode}")
    return end - start


def measure(a, work: Path) -> dict:
    models = tiny.ensure(work / f"models-{a.classes}-{a.gflop}", a.classes - len(tiny.ACOUSTIC_CLASSES), a.gflop)
    hz = tiny.ACOUSTIC_CLASSES[2][1]
    source = write_wav(work / "source.wav", [("tone", 3, hz), ("silence", max(0.0, a.seconds - 3))])
    season = work / "season"
    if not season.is_dir():
        for i in range(a.recordings):
            target = season / f"site {i % 3}" / f"r{i:04d}.wav"
            target.parent.mkdir(parents=True, exist_ok=True)
            os.link(source, target)
    (work / "plain.py").write_text(PLAIN, encoding="utf-8")
    hours = a.recordings * a.seconds / 3600
    runs = []
    load = os.getloadavg()[0]
    print(f"{a.classes} classes, {a.gflop} GFLOP/window, {a.recordings} recordings of {a.seconds:g} s "
          f"({hours:.2f} h); audio hours per hour, from the loading line to the end")
    print(f"{'-t':>3} {'-b':>3} {'runner':>9} {'plain':>9} {'ratio':>6}")
    for t in a.threads:
        for b in a.batches:
            out = work / f"out-{t}-{b}"
            shutil.rmtree(out, ignore_errors=True)
            rt = pt = math.inf
            for _ in range(a.repeat):  # in turn, so drift of the machine falls on both alike
                shutil.rmtree(out, ignore_errors=True)
                rt = min(rt, timed(["birdnet3_analyze", str(season), "-o", str(out), "-t", str(t), "-b", str(b)],
                                   env_for(models, os.environ.get("TARNVALE_DEV_PKG")), work))
                pt = min(pt, timed([sys.executable, str(work / "plain.py"), str(season), str(t), str(b)],
                                   env_for(models, None), work))
            run = {"threads": t, "batch": b, "runner": hours / (rt / 3600), "plain": hours / (pt / 3600)}
            runs.append(run)
            print(f"{t:>3} {b:>3} {run['runner']:>9.1f} {run['plain']:>9.1f} {run['runner'] / run['plain']:>6.2f}",
                  flush=True)
    return {"classes": a.classes, "gflop": a.gflop, "recordings": a.recordings, "seconds": a.seconds,
            "repeat": a.repeat, "cpus": os.cpu_count(), "load": [load, os.getloadavg()[0]], "runs": runs}


def draw(result: dict, chart: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
    batches = sorted({r["batch"] for r in result["runs"]})
    for b in batches:
        runs = sorted((r for r in result["runs"] if r["batch"] == b), key=lambda r: r["threads"])
        ax.plot([r["threads"] for r in runs], [r["runner"] for r in runs], marker="o", label=f"-b {b}")
    threads = sorted({r["threads"] for r in result["runs"]})
    ax.set_xticks(threads)
    ax.set_xlabel("-t (workers)")
    ax.set_ylabel("hours of audio per hour")
    ax.set_ylim(bottom=0)
    ax.set_title(f"birdnet3_analyze, generated model of {result['classes']:,} classes, "
                 f"{result['gflop']:g} GFLOP a window\n{result['cpus']} CPUs, load average "
                 f"{result['load'][0]:.0f} to {result['load'][1]:.0f} during the runs", fontsize=9)
    ax.grid(True, alpha=0.3)
    ax.legend(title="batch")
    fig.tight_layout()
    chart.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(chart)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    ap.add_argument("--batches", type=int, nargs="+", default=[1, 4, 16])
    ap.add_argument("--recordings", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=90.0)
    ap.add_argument("--classes", type=int, default=11000)
    ap.add_argument("--gflop", type=float, default=1.25, help="model work per window")
    ap.add_argument("--repeat", type=int, default=2, help="runs of each setting and way; the fastest counts")
    ap.add_argument("--chart", default=str(ROOT / "docs" / "throughput.png"),
                    help="the PNG to draw; its measurements go beside it as .json")
    ap.add_argument("--keep", help="work folder to keep (default: a temporary one)")
    a = ap.parse_args(argv)
    work = Path(a.keep) if a.keep else Path(tempfile.mkdtemp(prefix="throughput."))
    work.mkdir(parents=True, exist_ok=True)
    try:
        result = measure(a, work)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    chart = Path(a.chart)
    chart.parent.mkdir(parents=True, exist_ok=True)
    chart.with_suffix(".json").write_text(json.dumps(result, indent=1) + "\n", encoding="utf-8")
    draw(result, chart)
    print(f"chart: {chart} (measurements: {chart.with_suffix('.json')})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
