"""The analysis job's per-recording work: the runner's completion handler
against a plain-Python handler doing the same work, side by side in one run.

    TARNVALE_DEV_PKG=build/anarel/pkg python3 bench/bench_analysis.py [--sizes 5000 20000] [--rows 10]

Both run over the stand-in engine (tests/engines/birdnet) in prebuilt mode:
every recording's detection table is built before the first completion and
then handed over as fast as possible, so the engine's own cost is outside
the measurement. The runner's job (bn3.analyse) runs in process; the time
spent inside the completion callback is summed for each recording, which is
exactly the handler's share of the run (matching the result, turning
detections into rows, writing the table through a temporary file, printing
the progress line). Console lines go to a file in both cases.

Prints the time per recording for each size and the ratio plain / runner
(higher is better), and checks that both wrote the same tables.
"""
from __future__ import annotations

import argparse
import csv
import json
import math
import os
import shutil
import sys
import tempfile
import time
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [p for p in [os.environ.get("TARNVALE_DEV_PKG")] if p] + [str(REPO / "tests" / "engines")]

import birdnet  # noqa: E402
from birdnet import _acoustic  # noqa: E402
from tarnvale_core import bn3  # noqa: E402

SUFFIX = ".BirdNET.results.csv"
spent = [0.0, 0]  # seconds inside the completion callback, number of calls


def timed_deliver(self, res):
    """The stand-in's delivery with the callback timed (and nothing else)."""
    t0 = time.perf_counter()
    self.callback(res)
    spent[0] += time.perf_counter() - t0
    spent[1] += 1
    self.completed += 1
    self._check_fail()


_acoustic._Run._deliver = timed_deliver


def plain_handler(files: list[str], out_dir: str):
    """What the completion handler does, written in plain Python."""
    cwd = os.getcwd()
    by_input = {os.path.join(cwd, p): p for p in files}
    by_name = {os.path.basename(p).lower(): p for p in files}
    last = [time.time()]

    def find(text):
        if text in by_input:
            return by_input[text]
        return by_name.get(text.replace("\\", "/").rsplit("/", 1)[-1].lower())

    def on_file(res):
        df = res.to_dataframe()
        now = time.time()
        src = find(str(df["input"].iloc[0])) if len(df) else None
        if src is None:
            for i in getattr(res, "inputs", None) or ():
                src = find(str(i))
                if src is not None:
                    break
        if src is None:
            return
        name = os.path.basename(src)
        rows, unscored = [], set()
        for r in df.itertuples(index=False):
            if r.confidence != r.confidence:
                unscored.add(r.start_time)
                continue
            sci, _, com = r.species_name.partition("_")
            rows.append((f"{r.start_time:.1f}", f"{r.end_time:.1f}", sci, com or sci, f"{r.confidence:.4f}", name,
                         bn3.MODEL_TAG))
        target = os.path.join(out_dir, os.path.splitext(name)[0] + SUFFIX)
        tmp = target[:-4] + ".tmp"
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            w = csv.writer(f)
            w.writerow(bn3.HEADER)
            w.writerows(rows)
        os.replace(tmp, target)
        if unscored:
            print(f"{name}: {len(unscored)} window(s) of digital silence, not scored", flush=True)
        print(f"Finished {src} in {now - last[0]:.2f} seconds", flush=True)
        last[0] = now

    return on_file


def options(work: Path, out: str) -> types.SimpleNamespace:
    return types.SimpleNamespace(output=str(work / out), file_list=None, input="rec", skip_existing_results=False,
                                 threads=1, min_conf=0.1, overlap=0.0, fmin=0, fmax=15000, audio_speed=1.0,
                                 batch_size=1)


def measure(fn, console: Path) -> float:
    """Seconds spent in the callback per recording while fn runs."""
    spent[:] = [0.0, 0]
    saved = sys.stdout
    with open(console, "w", encoding="utf-8") as sys.stdout:
        try:
            fn()
        finally:
            sys.stdout = saved
    return spent[0] / spent[1]


def one_size(work: Path, n: int, rows: int) -> tuple[float, float]:
    rec = work / "rec"
    shutil.rmtree(rec, ignore_errors=True)
    rec.mkdir()
    for i in range(n):
        (rec / f"r{i:06d}.wav").touch()
    files = bn3.collect_audio("rec")
    cfg = work / "standin.json"
    cfg.write_text(json.dumps({"prebuilt": {"rows": rows}}), encoding="utf-8")
    os.environ["BIRDNET_STANDIN"] = str(cfg)
    model = birdnet.load("acoustic", "3.0", "onnx")
    kw = dict(top_k=None, default_confidence_threshold=0.1, overlap_duration_s=0.0, bandpass_fmin=0,
              bandpass_fmax=15000, speed=1.0, n_workers=1, batch_size=1)

    results = {}
    for rnd in range(2):  # alternate, keep the better of two rounds each
        for who in ("runner", "plain"):
            out = work / f"out-{who}"
            shutil.rmtree(out, ignore_errors=True)
            if who == "runner":
                t = measure(lambda: bn3.analyse(options(work, out.name)), work / "console.txt")
            else:
                out.mkdir()
                t = measure(lambda: model.predict(files, **kw, on_file_complete=plain_handler(files, str(out))),
                            work / "console.txt")
            assert spent[1] == n, (who, spent[1])
            results[who] = min(results.get(who, math.inf), t)
    a, b = work / "out-runner", work / "out-plain"
    names = sorted(os.listdir(a))
    assert names == sorted(os.listdir(b)) and len(names) == n, "table sets differ"
    for name in names:
        assert (a / name).read_bytes() == (b / name).read_bytes(), f"tables differ: {name}"
    return results["runner"], results["plain"]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[5_000, 20_000])
    ap.add_argument("--rows", type=int, default=10)
    a = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="tarnvale-bench-analysis-"))
    here = os.getcwd()
    os.chdir(work)
    try:
        print(f"completion handler, {a.rows} detections per recording, time per recording inside the callback")
        per = {}
        for n in a.sizes:
            runner, plain = one_size(work, n, a.rows)
            per[n] = (runner, plain)
            print(f"  {n:>7} recordings: runner {runner * 1e6:8.1f} us, plain Python {plain * 1e6:8.1f} us; "
                  f"ratio plain/runner {plain / runner:.1f}x")
        if len(a.sizes) > 1:
            lo, hi = min(a.sizes), max(a.sizes)
            print(f"  growth per recording {lo} -> {hi}: runner {per[hi][0] / per[lo][0]:.2f}x, "
                  f"plain Python {per[hi][1] / per[lo][1]:.2f}x (1.00x = linear in total)")
    finally:
        os.chdir(here)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
