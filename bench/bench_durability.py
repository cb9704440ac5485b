"""Durable result tables and the complete-table check, side by side with the
writer and the existence test they replace, and with plain Python.

    python3 bench/bench_durability.py [--tables 300] [--rows 20] [--skip-tables 100000]
                                      [--repeat 3] [--work DIR] [--baseline PKG_PARENT] [--skip-bench PATH]

Part 1, the cost of durability per table: the same tables written by
  - the baseline package's write_rows (the writer without any sync; by
    default the installed package, or the package folder's parent given by
    --baseline),
  - this build's write_rows (temporary file synced before its move, folder
    synced at most once a second),
  - plain Python without a sync (write, os.replace), and with the same
    durability (write, fsync, os.replace, folder fsync once a second).
Part 2, the skip filter at --skip-tables complete tables: birdnet3_analyze
  --skip_existing_results over a season whose every recording has its table
  (nothing is analysed), with the baseline package (existence test) and this
  build (complete-table check); and the same two tests in plain Python
  (os.path.exists against open, read, compare).

Every measurement is the best of --repeat rounds; the work folder should lie
on the disk whose cost is of interest (default: the system's temporary
folder). Ratios are plain Python time / native time (higher is better) and
this build / baseline (the cost of the new behaviour).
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

from native_build import native_binary

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
ENGINES = REPO / "tests" / "engines"
DEV = os.environ.get("TARNVALE_DEV_PKG", "")
HEADER = "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n"

WRITE_SNIPPET = r"""
import json, os, sys, time
from tarnvale_core import bn3
folder, n, rows_n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = [[f"{3.0*k:.1f}", f"{3.0*k+3:.1f}", "Parus major", "Great Tit", "0.9100", "r.wav", "birdnet_v3.0"]
        for k in range(rows_n)]
t = time.perf_counter()
for i in range(n):
    bn3.write_rows(os.path.join(folder, f"r{i:05d}.BirdNET.results.csv"), rows)
print(json.dumps({"s": time.perf_counter() - t, "so": bn3.__file__}))
"""


def package_env(pkg_parent: str | None, engines: bool = False) -> dict:
    env = dict(os.environ)
    env.pop("TARNVALE_DEV_PKG", None)
    parts = [p for p in (pkg_parent, str(ENGINES) if engines else None) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts)
    return env


def native_write(pkg_parent, folder: Path, n: int, rows: int) -> tuple[float, str]:
    r = subprocess.run([sys.executable, "-c", WRITE_SNIPPET, str(folder), str(n), str(rows)],
                       env=package_env(pkg_parent), capture_output=True, text=True, check=True)
    res = json.loads(r.stdout)
    return res["s"], res["so"]


def py_write(folder: Path, n: int, rows: int, durable: bool) -> float:
    body = HEADER + "".join(f"{3.0*k:.1f},{3.0*k+3:.1f},Parus major,Great Tit,0.9100,r.wav,birdnet_v3.0\r\n"
                            for k in range(rows))
    data = body.encode()
    last_dir_sync = 0.0
    t = time.perf_counter()
    for i in range(n):
        target = folder / f"r{i:05d}.BirdNET.results.csv"
        tmp = folder / f"r{i:05d}.BirdNET.results.tmp"
        with open(tmp, "wb") as f:
            f.write(data)
            if durable:
                f.flush()
                os.fdatasync(f.fileno())
        os.replace(tmp, target)
        if durable and time.monotonic() - last_dir_sync >= 1.0:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(fd)
            os.close(fd)
            last_dir_sync = time.monotonic()
    if durable:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)
    return time.perf_counter() - t


def fresh(path: Path) -> Path:
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def best(fn, repeat):
    return min(fn() for _ in range(repeat))


def part_write(work: Path, args, baseline):
    n, rows = args.tables, args.rows
    folder = work / "write"
    so = {}

    def run_native(pkg):
        s, so[pkg] = native_write(pkg, fresh(folder), n, rows)
        return s

    base = best(lambda: run_native(baseline), args.repeat)
    new = best(lambda: run_native(DEV or None), args.repeat)
    py_plain = best(lambda: py_write(fresh(folder), n, rows, False), args.repeat)
    py_durable = best(lambda: py_write(fresh(folder), n, rows, True), args.repeat)
    per = lambda s: 1000.0 * s / n  # noqa: E731
    print(f"write {n} tables of {rows} rows into {folder}")
    print(f"  baseline writer (no sync)   {per(base):8.3f} ms/table   [{so[baseline]}]")
    print(f"  this build (durable)        {per(new):8.3f} ms/table   [{so[DEV or None]}]")
    print(f"  plain Python, no sync       {per(py_plain):8.3f} ms/table")
    print(f"  plain Python, durable       {per(py_durable):8.3f} ms/table")
    print(f"  durability costs {per(new) - per(base):.3f} ms per table "
          f"({new / base:.1f}x the baseline writer); against a recording analysed in 2 s that is "
          f"{100.0 * (per(new) - per(base)) / 2000.0:.2f} %")
    print(f"  ratio plain Python durable / this build: {py_durable / new:.2f}x")


def make_season(root: Path, n: int) -> None:
    rec = root / "rec"
    out = root / "out"
    per_folder = 1000
    for i in range(n):
        if i % per_folder == 0:
            (rec / f"site{i // per_folder:03d}").mkdir(parents=True, exist_ok=True)
        (rec / f"site{i // per_folder:03d}" / f"r{i:06d}.wav").touch()
    out.mkdir(parents=True, exist_ok=True)
    table = (HEADER + "0.0,3.0,Parus major,Great Tit,0.9100,r.wav,birdnet_v3.0\r\n").encode()
    for i in range(n):
        (out / f"r{i:06d}.BirdNET.results.csv").write_bytes(table)


def run_skip(root: Path, pkg) -> float:
    cmd = [sys.executable, "-c", "from tarnvale_core import bn3; bn3.run()", "rec", "-o", "out",
           "--skip_existing_results"]
    t = time.perf_counter()
    r = subprocess.run(cmd, cwd=root, env=package_env(pkg, engines=True), capture_output=True, text=True)
    s = time.perf_counter() - t
    lines = r.stdout.splitlines()
    if r.returncode != 0 or not lines or not lines[-1].startswith("Skipping "):
        raise SystemExit(f"skip run failed: {r.returncode} {lines[-3:]} {r.stderr[-500:]}")
    return s


def py_exists(out: Path, n: int) -> float:
    t = time.perf_counter()
    kept = sum(os.path.exists(out / f"r{i:06d}.BirdNET.results.csv") for i in range(n))
    assert kept == n
    return time.perf_counter() - t


def py_complete(out: Path, n: int) -> float:
    head = HEADER.encode()
    t = time.perf_counter()
    kept = 0
    for i in range(n):
        try:
            with open(out / f"r{i:06d}.BirdNET.results.csv", "rb") as f:
                data = f.read(65536)
        except OSError:
            continue
        kept += data.startswith(head) and data.endswith(b"\r\n")
    assert kept == n
    return time.perf_counter() - t


def part_skip(work: Path, args, baseline):
    n = args.skip_tables
    root = work / "skip"
    if not (root / "out" / f"r{n - 1:06d}.BirdNET.results.csv").exists():
        shutil.rmtree(root, ignore_errors=True)
        make_season(root, n)
    base = best(lambda: run_skip(root, baseline), args.repeat)
    new = best(lambda: run_skip(root, DEV or None), args.repeat)
    pe = best(lambda: py_exists(root / "out", n), args.repeat)
    pc = best(lambda: py_complete(root / "out", n), args.repeat)
    ex, co = map(float, subprocess.run([native_binary("skip_bench", args.skip_bench), str(root / "out"), str(n), "--repeat",
                                        str(args.repeat)], check=True, capture_output=True, text=True).stdout.split())
    print(f"the test of one table, {n} tables (native core, file cache warm)")
    print(f"  existence test (today)      {ex:8.3f} s   {1e6 * ex / n:6.2f} us per table")
    print(f"  complete-table check        {co:8.3f} s   {1e6 * co / n:6.2f} us per table   ({co / ex:.2f}x)")
    print(f"  plain Python exists         {pe:8.3f} s   (ratio plain Python / native: {pe / ex:.2f}x)")
    print(f"  plain Python complete check {pc:8.3f} s   (ratio plain Python / native: {pc / co:.2f}x)")
    print(f"skip filter over {n} complete tables (whole run: start, walk, filter; nothing analysed)")
    print(f"  baseline (existence test)   {base:8.3f} s")
    print(f"  this build (complete check) {new:8.3f} s   ({new / base:.2f}x the baseline, "
          f"{1e6 * (new - base) / n:+.1f} us per table)")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tables", type=int, default=300)
    ap.add_argument("--rows", type=int, default=20)
    ap.add_argument("--skip-tables", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--work", default=None)
    ap.add_argument("--skip-bench", default=None, help="native check benchmark binary (default: build it)")
    ap.add_argument("--baseline", default=None,
                    help="parent folder of the baseline tarnvale_core package (default: the installed one)")
    args = ap.parse_args()
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="bench_durability_"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        part_write(work, args, args.baseline)
        part_skip(work, args, args.baseline)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
