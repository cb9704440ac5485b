"""The analysis job's per-recording work: the runner's completion handler
against a plain-Python handler doing the same work, side by side in one run.

    TARNVALE_DEV_PKG=build/rel/pkg python3 bench/bench_analysis.py \
        [--sizes 5000 20000 80000] [--rows 10] [--gc on off] [--rounds 3]

Both run over the stand-in engine (tests/engines/birdnet) in prebuilt mode:
every recording's detection table is built before the first completion and
then handed over as fast as possible, so the engine's own cost is outside
the measurement (all tables stay alive until the run ends, as a worst case
for the host's garbage collector). The runner's job (bn3.analyse) runs in
process; the time spent inside the completion callback is summed for each
recording, which is exactly the handler's share of the run (matching the
result, turning detections into rows, writing the table through a temporary
file, printing the progress line). Console lines go to a file in both cases.

For each size and each state of the host's cyclic garbage collector ("on";
"off": disabled for the run; "frozen": gc.freeze() once the tables are
built) the runner and the plain handler run alternately, `--rounds` times
each, each run into a fresh output folder after the file system has been
synced. Printed per size: the mean time per recording (best round, and the
spread over the rounds), the ratio plain/runner, and the growth of the time
per recording from the smallest to the largest size (1.00x = linear).

`--work` puts the working folder elsewhere than the system's temporary
folder, which on a busy machine is where most files are created and
removed (and creating a file can cost many times more there).

A control that only creates, writes (the header) and renames one file per
recording into a folder of the same size shows what the file system itself
adds as the folder grows. With a runner built with
-DTARNVALE_HANDLER_STEPS=ON, the handler's time is also split per step.
Every run's tables are checked to be byte-identical to the plain handler's.
"""
from __future__ import annotations

import argparse
import csv
import gc
import json
import os
import shutil
import statistics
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
HEADER_RECORD = b"Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n"


class Timing:
    """Seconds spent in the callback, and what to do when the tables are built."""

    def __init__(self):
        self.spent = 0.0
        self.calls = 0
        self.at_first_call = None


timing = Timing()


def timed_deliver(self, res):
    """The stand-in's delivery with the callback timed (and nothing else)."""
    if timing.calls == 0 and timing.at_first_call:
        timing.at_first_call()
    t0 = time.perf_counter()
    self.callback(res)
    timing.spent += time.perf_counter() - t0
    timing.calls += 1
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
    """Every option of the runner's command line at its default, as its parser gives them."""
    return types.SimpleNamespace(output=str(work / out), file_list=None, input="rec", skip_existing_results=False,
                                 threads=1, min_conf=0.1, overlap=0.0, fmin=0, fmax=15000, audio_speed=1.0,
                                 batch_size=1, keep_folders=False, combined_table=None, species_list=None,
                                 lat=None, lon=None, week=-1, sf_thresh=0.03, taxonomy=None,
                                 filter_by_location=False, slist=None, sensitivity=1.0, raven_tables=False,
                                 list_only=False, update_combined=False, week_by_date=False,
                                 list_times=False)


def settle(*folders: Path) -> None:
    """Removes the given folders and lets the file system finish its work.

    Output is removed after the rounds of one collector state, not between
    runs: on some file
    systems (ext4 without a journal, for one) a file created soon after many
    nearby ones were removed costs a scan past every recently freed inode,
    which would charge one handler for the other's clean-up."""
    for f in folders:
        shutil.rmtree(f, ignore_errors=True)
    os.sync()
    time.sleep(0.5)


def measure(fn, console: Path, gc_mode: str) -> float:
    """Seconds spent in the callback per recording while fn runs."""
    timing.spent, timing.calls = 0.0, 0
    timing.at_first_call = {"frozen": gc.freeze, "off": gc.disable}.get(gc_mode)
    gc.collect()
    saved = sys.stdout
    try:
        with open(console, "w", encoding="utf-8") as sys.stdout:
            fn()
    finally:
        sys.stdout = saved
        gc.enable()
        gc.unfreeze()
        gc.collect()
    return timing.spent / timing.calls


def handler_steps():
    steps = getattr(bn3, "_handler_steps", None)
    return steps() if steps else None


def file_system_control(work: Path, n: int) -> dict:
    """Create + write + close, and rename, of one header-only table per
    recording into one folder, in plain Python: seconds per recording."""
    out = work / "out-control"
    settle()
    out.mkdir()
    create = rename = 0.0
    for i in range(n):
        target = os.path.join(out, f"r{i:06d}{SUFFIX}")
        tmp = target[:-4] + ".tmp"
        t0 = time.perf_counter()
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        os.write(fd, HEADER_RECORD)
        os.close(fd)
        t1 = time.perf_counter()
        os.rename(tmp, target)
        create += t1 - t0
        rename += time.perf_counter() - t1
    return {"create+write": create / n, "rename": rename / n}


def one_size(work: Path, n: int, rows: int, gc_modes, rounds: int) -> dict:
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

    found = {}
    for mode in gc_modes:
        times = {"runner": [], "plain": []}
        steps = []
        for _ in range(rounds):
            for who in ("runner", "plain"):
                # A fresh folder each run; earlier ones are removed only once
                # the size is done (see settle).
                out = work / f"out-{who}-{mode}-{len(times[who])}"
                settle()
                if who == "runner":
                    handler_steps()
                    t = measure(lambda: bn3.analyse(options(work, out.name)), work / "console.txt", mode)
                    steps.append(handler_steps())
                else:
                    out.mkdir()
                    t = measure(lambda: model.predict(files, **kw, on_file_complete=plain_handler(files, str(out))),
                                work / "console.txt", mode)
                assert timing.calls == n, (who, timing.calls)
                times[who].append(t)
            check_same_tables(work / f"out-runner-{mode}-{len(times['runner']) - 1}",
                              work / f"out-plain-{mode}-{len(times['plain']) - 1}", n)
        settle(*work.glob(f"out-*-{mode}-*"))
        best = {who: min(ts) for who, ts in times.items()}
        spread = {who: max(ts) / min(ts) - 1.0 for who, ts in times.items()}
        fastest = steps[times["runner"].index(best["runner"])]
        found[mode] = {"best": best, "spread": spread, "steps": fastest}
    found["control"] = file_system_control(work, n)
    settle(*work.glob("out-*"))
    return found


def check_same_tables(a: Path, b: Path, n: int) -> None:
    names = sorted(os.listdir(a))
    assert names == sorted(os.listdir(b)) and len(names) == n, "table sets differ"
    for name in names:
        assert (a / name).read_bytes() == (b / name).read_bytes(), f"tables differ: {name}"


def us(seconds: float) -> str:
    return f"{seconds * 1e6:7.1f} us"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[5_000, 20_000, 80_000])
    ap.add_argument("--rows", type=int, default=10)
    ap.add_argument("--gc", nargs="+", choices=["on", "off", "frozen"], default=["on", "off"])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", help="folder to work in (default: the system's temporary folder)")
    a = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="tarnvale-bench-analysis-", dir=a.work))
    here = os.getcwd()
    os.chdir(work)
    try:
        print(f"completion handler, {a.rows} detections per recording, time per recording inside the callback "
              f"(best of {a.rounds} rounds, spread = slowest/best - 1)", flush=True)
        per = {}
        for n in a.sizes:
            per[n] = found = one_size(work, n, a.rows, a.gc, a.rounds)
            for mode in a.gc:
                best, spread = found[mode]["best"], found[mode]["spread"]
                print(f"  {n:>7} recordings, gc {mode:<6}: runner {us(best['runner'])} (spread {spread['runner']:4.0%}), "
                      f"plain Python {us(best['plain'])} (spread {spread['plain']:4.0%}); "
                      f"ratio plain/runner {best['plain'] / best['runner']:.1f}x", flush=True)
                steps = found[mode]["steps"]
                if steps:
                    print("      runner per step: " + ", ".join(f"{k} {v / n * 1e6:.1f}" for k, v in steps.items())
                          + " us", flush=True)
            ctl = found["control"]
            print(f"  {n:>7} recordings, file system alone (plain Python, header-only tables): "
                  + ", ".join(f"{k} {us(v)}" for k, v in ctl.items()), flush=True)
        if len(a.sizes) > 1:
            lo, hi = min(a.sizes), max(a.sizes)
            for mode in a.gc:
                r = per[hi][mode]["best"]["runner"] / per[lo][mode]["best"]["runner"]
                p = per[hi][mode]["best"]["plain"] / per[lo][mode]["best"]["plain"]
                print(f"  growth per recording {lo} -> {hi}, gc {mode}: runner {r:.2f}x, plain Python {p:.2f}x "
                      f"(1.00x = linear in total)")
            c = sum(per[hi]["control"].values()) / sum(per[lo]["control"].values())
            print(f"  growth per recording {lo} -> {hi}, file system alone: {c:.2f}x")
    finally:
        os.chdir(here)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
