"""The combined table of a season: the native combiner (what --combined_table
runs) against two plain-Python ways of the same work, side by side in one run.

    python3 bench/bench_combine.py [--sizes 10000,100000] [--rows 10] [--repeat 3]
                                   [--work DIR] [--combine-bench PATH] [--pandas-max N]

For each size N, the result tables of N recordings (ROWS rows each) are made
once in WORK (its "out" folder holds the tables of the largest size; smaller
sizes take the first N recordings), then each way combines them into one
table: every recording in list order, its table checked (header, seven
fields per row, CR LF at the end), its rows written with the recording's
path as an eighth column (and two empty time columns: these recordings'
start times are not read), through a temporary file moved onto the target.

- native: bench/native/combine_bench.cpp over the core's combiner;
- csv: the csv module, one table at a time (streamed, as the native one);
- pandas: one data frame per table, pd.concat, to_csv.

Each way runs in a process of its own, so that its peak resident memory is
its own; the time is measured inside the process around the combining
alone. Prints one line per way and size, the ratios (plain Python time /
native time; higher is better) and whether the combined tables are equal
byte for byte.
"""
from __future__ import annotations

import argparse
import csv
import filecmp
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from native_build import native_binary

HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
SPECIES = [("Parus major", "Great Tit"), ("Turdus merula", "Blackbird, Common"), ("Strix aluco", "Waldkauz"),
           ("Luscinia megarhynchos", "Rossignol philomèle"), ("Erithacus rubecula", "European Robin")]


def recording(i: int) -> str:
    return f"Saison 2026/Höhe {i // 1000:03d}/REC_{i:06d}.wav"


def table_path(out: str, rec: str) -> str:
    name = os.path.basename(rec)
    dot = name.rfind(".")
    stem = name[:dot] if 0 < dot < len(name) - 1 else name
    return os.path.join(out, stem + ".BirdNET.results.csv")


def make_tables(out: Path, n: int, rows: int) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for i in range(n):
        rec = recording(i)
        name = os.path.basename(rec)
        with open(table_path(str(out), rec), "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, lineterminator="\r\n")
            w.writerow(HEADER)
            for r in range(rows):
                sci, common = SPECIES[(i + r) % len(SPECIES)]
                w.writerow([f"{r * 3:.1f}", f"{r * 3 + 3:.1f}", sci, common, f"{((i * 7 + r) % 9000) / 10000 + 0.1:.4f}",
                            name, "birdnet_v3.0"])


# ---------------------------------------------------------------- plain Python

def combine_csv(out: str, n: int, target: str) -> tuple[int, int]:
    tmp = target + ".tmp"
    tables = rows = 0
    with open(tmp, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\r\n")
        w.writerow(HEADER + ["Path", "Begin date-time", "Time source"])
        for i in range(n):
            rec = recording(i)
            table = table_path(out, rec)
            if not os.path.exists(table):
                continue
            with open(table, newline="", encoding="utf-8") as t:
                text = t.read()
            records = list(csv.reader(io.StringIO(text, newline="")))
            if not text.endswith("\r\n") or not records or records[0] != HEADER \
                    or any(len(r) != 7 for r in records[1:]):
                print(f"Not combined, not a complete result table: {table}")
                continue
            w.writerows(r + [rec, "", ""] for r in records[1:])
            tables += 1
            rows += len(records) - 1
    os.replace(tmp, target)
    return tables, rows


def combine_pandas(out: str, n: int, target: str) -> tuple[int, int]:
    import pandas as pd

    frames = []
    for i in range(n):
        rec = recording(i)
        table = table_path(out, rec)
        if not os.path.exists(table):
            continue
        df = pd.read_csv(table, dtype=str, keep_default_na=False, encoding="utf-8")
        if list(df.columns) != HEADER:
            print(f"Not combined, not a complete result table: {table}")
            continue
        frames.append(df.assign(**{"Path": rec, "Begin date-time": "", "Time source": ""}))
    whole = pd.concat(frames, ignore_index=True)
    tmp = target + ".tmp"
    whole.to_csv(tmp, index=False, lineterminator="\r\n", encoding="utf-8")
    os.replace(tmp, target)
    return len(frames), len(whole)


def peak_kib() -> int:
    """The process's own peak resident memory: VmHWM, which a new program
    starts afresh (the rusage figure keeps the parent's peak across exec)."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def worker(way: str, out: str, n: int, target: str) -> None:
    fn = {"csv": combine_csv, "pandas": combine_pandas}[way]
    if way == "pandas":
        import pandas  # noqa: F401  (imported before the clock starts)
    t0 = time.perf_counter()
    tables, rows = fn(out, n, target)
    s = time.perf_counter() - t0
    peak = peak_kib()
    print(f"seconds {s:.6f} tables {tables} rows {rows} refused 0 peak_kib {peak}")


# ---------------------------------------------------------------------- driver

def parse(line: str) -> dict:
    words = line.split()
    return {k: float(v) for k, v in zip(words[::2], words[1::2])}


def run_way(way: str, binary: str, out: Path, n: int, target: Path) -> dict:
    if way == "native":
        cmd = [binary, str(out), str(n), str(target)]
    else:
        cmd = [sys.executable, __file__, "--worker", way, str(out), str(n), str(target)]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True, encoding="utf-8")
    return parse(res.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--rows", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3, help="turns of each way; the best time counts")
    ap.add_argument("--work", help="folder for the tables (default: a temporary folder)")
    ap.add_argument("--combine-bench", help="native benchmark binary (default: build it under build/bench)")
    ap.add_argument("--pandas-max", type=int, default=100000, help="largest size the pandas way runs at")
    ap.add_argument("--worker", nargs=4, metavar=("WAY", "OUT", "N", "TARGET"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        way, out, n, target = a.worker
        worker(way, out, int(n), target)
        return

    sizes = [int(s) for s in a.sizes.split(",")]
    binary = native_binary("combine_bench", a.combine_bench)
    work = Path(a.work) if a.work else Path(tempfile.mkdtemp(prefix="tarnvale-combine-"))
    work.mkdir(parents=True, exist_ok=True)
    out = work / "out"
    try:
        t0 = time.perf_counter()
        make_tables(out, max(sizes), a.rows)
        print(f"made {max(sizes)} tables of {a.rows} rows in {time.perf_counter() - t0:.1f} s")
        for n in sizes:
            best: dict[str, dict] = {}
            ways = ["native", "csv"] + (["pandas"] if n <= a.pandas_max else [])
            for turn in range(a.repeat):
                for way in ways:
                    if way == "pandas" and turn > 0:
                        continue  # slow and steady: one turn
                    r = run_way(way, binary, out, n, work / f"{way}.csv")
                    if way not in best or r["seconds"] < best[way]["seconds"]:
                        best[way] = r
            for way, r in best.items():
                print(f"{n:>7} tables  {way:<6} {r['seconds']:9.3f} s  {r['seconds'] / n * 1e6:8.1f} us/table  "
                      f"peak {r['peak_kib'] / 1024:7.1f} MiB  ({int(r['tables'])} tables, {int(r['rows'])} rows)")
            nat = best["native"]["seconds"]
            ratios = [f"{way} / native {best[way]['seconds'] / nat:.1f}x" for way in ways if way != "native"]
            same = [way for way in ways if way != "native"
                    and filecmp.cmp(work / "native.csv", work / f"{way}.csv", shallow=False)]
            print(f"{n:>7} tables  " + ", ".join(ratios) + f"; byte for byte equal to native: {', '.join(same) or 'none'}")
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
