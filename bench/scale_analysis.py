"""Peak memory of an analysis over many recordings: 10,000 and 100,000 by
default, over the stand-in engine in its prebuilt mode (no workers; the
recordings are never read, but a file list's entries must exist, so empty
files are created for them).

The runner (birdnet3_analyze) is measured side by side with a plain-Python
way of doing the same work: the same stand-in engine and recordings, a Python
completion callback writing each table with the csv module.  Both report the
process's peak resident memory (ru_maxrss from wait4, the process alone; the
prebuilt mode starts no children); the ratio runner/plain is printed per size.
The stand-in builds each result table as it hands it over ("lazy"), so what
grows with the number of recordings is the runner's own state: the
recording list and its two lookup maps.

    python3 bench/scale_analysis.py [--sizes 10000 100000] [--rows 2] [--keep DIR]

The runner is the installed console script, or the developer build named by
TARNVALE_DEV_PKG.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ENGINES = ROOT / "tests" / "engines"

PLAIN = r'''
import csv, os, sys, time
import birdnet
paths = [l for l in open(sys.argv[1], encoding="utf-8").read().splitlines() if l.strip()]
paths = [p for p in paths if os.path.exists(p)]
out = sys.argv[2]
os.makedirs(out, exist_ok=True)
HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
by_name = {os.path.basename(p).lower(): p for p in paths}
def on_file(res):
    df = res.to_dataframe()
    src = by_name[os.path.basename(str(df["input"].iloc[0])).lower()]
    name = os.path.basename(src)
    rows = []
    for r in df.itertuples(index=False):
        sci, _, com = r.species_name.partition("_")
        rows.append([f"{r.start_time:.1f}", f"{r.end_time:.1f}", sci, com or sci, f"{r.confidence:.4f}", name, "birdnet_v3.0"])
    target = os.path.join(out, os.path.splitext(name)[0] + ".BirdNET.results.csv")
    tmp = target[:-4] + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        csv.writer(f, lineterminator="\r\n").writerows([HEADER] + rows)
    os.replace(tmp, target)
model = birdnet.load("acoustic", "3.0", "onnx")
model.predict(paths, n_workers=4, batch_size=1, on_file_complete=on_file)
'''


def env_for(cfg: Path) -> dict:
    env = dict(os.environ)
    dev = env.get("TARNVALE_DEV_PKG", "")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (dev, str(ENGINES), env.get("PYTHONPATH", "")) if p)
    env["BIRDNET_STANDIN"] = str(cfg)
    env["PYTHONIOENCODING"] = "utf-8"
    return env


def measure(cmd, env, cwd) -> tuple[float, float, int]:
    """(peak RSS in MiB, wall seconds, exit status) of one process."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    if p.returncode:
        sys.exit(f"{cmd[0]} ended with {p.returncode}:\n{err[-2000:]}")
    return usage.ru_maxrss / 1024.0, time.monotonic() - t0, p.returncode


def prepare(work: Path, n: int) -> Path:
    rec = work / f"rec{n}"
    if not rec.is_dir() or sum(1 for _ in rec.iterdir()) != n:
        shutil.rmtree(rec, ignore_errors=True)
        rec.mkdir(parents=True)
        for i in range(n):
            (rec / f"r{i:06d}.wav").touch()
    lst = work / f"list{n}.txt"
    lst.write_text("".join(f"{rec / f'r{i:06d}.wav'}\n" for i in range(n)), encoding="utf-8")
    return lst


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    ap.add_argument("--rows", type=int, default=2, help="detections per recording")
    ap.add_argument("--keep", help="working folder to keep (default: temporary)")
    opts = ap.parse_args(argv)
    work = Path(opts.keep) if opts.keep else Path(tempfile.mkdtemp(prefix="scale-"))
    work.mkdir(parents=True, exist_ok=True)
    cfg = work / "standin.json"
    cfg.write_text(json.dumps({"prebuilt": {"rows": opts.rows, "lazy": True}}), encoding="utf-8")
    env = env_for(cfg)
    plain = work / "plain.py"
    plain.write_text(PLAIN, encoding="utf-8")
    results = []
    try:
        for n in opts.sizes:
            lst = prepare(work, n)
            out_r, out_p = work / f"out-runner-{n}", work / f"out-plain-{n}"
            for o in (out_r, out_p):
                shutil.rmtree(o, ignore_errors=True)
            rss_r, t_r, _ = measure(["birdnet3_analyze", "--file_list", str(lst), "-o", str(out_r)], env, work)
            rss_p, t_p, _ = measure([sys.executable, str(plain), str(lst), str(out_p)], env, work)
            tables = sum(1 for _ in out_r.glob("*.csv"))
            if tables != n:
                sys.exit(f"runner wrote {tables} tables for {n} recordings")
            results.append((n, rss_r, rss_p, t_r, t_p))
            print(f"{n:>7} recordings: runner peak {rss_r:7.1f} MiB in {t_r:6.1f} s | plain Python peak "
                  f"{rss_p:7.1f} MiB in {t_p:6.1f} s | runner - plain {rss_r - rss_p:+6.1f} MiB | "
                  f"memory ratio runner/plain {rss_r / rss_p:.2f}", flush=True)
            for o in (out_r, out_p):
                shutil.rmtree(o, ignore_errors=True)
        if len(results) > 1:
            (n0, r0, p0, *_), (n1, r1, p1, *_) = results[0], results[-1]
            per = (r1 - r0) * 1024 * 1024 / (n1 - n0)
            per_p = (p1 - p0) * 1024 * 1024 / (n1 - n0)
            print(f"growth {n0} -> {n1}: runner {r1 - r0:+.1f} MiB ({per:.0f} B per recording), "
                  f"plain {p1 - p0:+.1f} MiB ({per_p:.0f} B per recording); runner's own share "
                  f"{(r1 - p1) - (r0 - p0):+.1f} MiB ({per - per_p:.0f} B per recording)")
    finally:
        if not opts.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
