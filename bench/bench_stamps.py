"""What telling a changed recording costs: the size and modification time of
every recording taken during the folder walk, and one more query per
recording when it is finished. The native walk with and without them,
against os.walk with and without os.stat, side by side in one run; then the
same on a slow share, where each folder listing and each metadata query
waits.

    python3 bench/bench_stamps.py [--files 200000] [--folders 2000] [--repeat 5]
                                  [--slow-files 10000] [--slow-folders 100]
                                  [--delay-us 1000] [--walk-bench PATH]

A file list costs nothing extra: the one query that tells whether a listed
entry is a file also gives its stamp.
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from bench_inputs import make_tree, py_collect
from native_build import native_binary


def native(binary: str, root: Path, repeat: int, stamps: bool, delay_us: int = 0) -> tuple[int, float, float]:
    """(recordings, best walk time, best time of one more query each)."""
    cmd = [binary, str(root), "--repeat", str(repeat), "--stamps", "1" if stamps else "0"]
    if delay_us:
        cmd += ["--delay-us", str(delay_us), "--stat-delay-us", str(delay_us)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    again = float(out.split("query each again ")[1].split()[0]) if stamps else 0.0
    return int(out.split()[0]), float(out.split("best ")[1].split()[0]), again


def py_collect_stamped(root: str, wait: float = 0.0) -> list[tuple[str, int, int]]:
    out = []
    for p in py_collect(root):
        if wait:
            time.sleep(wait)
        st = os.stat(p)
        out.append((p, st.st_size, st.st_mtime_ns))
    return out


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def slowed_scandir(delay_us: int):
    real = os.scandir

    def slow(path="."):
        time.sleep(delay_us / 1e6)
        return real(path)

    return real, slow


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=200_000)
    ap.add_argument("--folders", type=int, default=2_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--slow-files", type=int, default=10_000)
    ap.add_argument("--slow-folders", type=int, default=100)
    ap.add_argument("--delay-us", type=int, default=1000, help="wait per listing and per query on the slow share")
    ap.add_argument("--walk-bench", help="native walk benchmark binary (default: build it under build/bench)")
    a = ap.parse_args()
    binary = native_binary("walk_bench", a.walk_bench)

    work = Path(tempfile.mkdtemp(prefix="tarnvale-bench-"))
    try:
        root = work / "tree"
        make_tree(root, a.files, a.folders)
        n, plain_walk, _ = len(py_collect(str(root))), 0.0, 0.0
        # Interleaved rounds, so that a busy machine slows every variant alike.
        rounds = {"native": [], "native+stamps": [], "again": [], "plain": [], "plain+stat": []}
        for _ in range(a.repeat):
            found, t, _ = native(binary, root, 1, False)
            assert found == n
            rounds["native"].append(t)
            found, t, again = native(binary, root, 1, True)
            assert found == n
            rounds["native+stamps"].append(t)
            rounds["again"].append(again)
            rounds["plain"].append(best(lambda: py_collect(str(root)), 1))
            rounds["plain+stat"].append(best(lambda: py_collect_stamped(str(root)), 1))
        b = {k: min(v) for k, v in rounds.items()}
        per = (b["native+stamps"] - b["native"]) / n * 1e6
        print(f"walk+order {a.files} files / {a.folders} folders ({n} recordings), best of {a.repeat}:")
        print(f"  native {b['native']:.3f} s, with stamps {b['native+stamps']:.3f} s "
              f"(+{per:.2f} us per recording); one more query each (completion) {b['again']:.3f} s "
              f"({b['again'] / n * 1e6:.2f} us per recording)")
        print(f"  plain Python {b['plain']:.3f} s, with os.stat {b['plain+stat']:.3f} s; "
              f"ratio plain/native with stamps {b['plain+stat'] / b['native+stamps']:.1f}x")

        slow = work / "slow"
        make_tree(slow, a.slow_files, a.slow_folders)
        m = len(py_collect(str(slow)))
        _, t0, _ = native(binary, slow, 1, False, a.delay_us)
        _, t1, again = native(binary, slow, 1, True, a.delay_us)
        real, slowed = slowed_scandir(a.delay_us)
        os.scandir = slowed
        try:
            p0 = best(lambda: py_collect(str(slow)), 1)
            p1 = best(lambda: py_collect_stamped(str(slow), a.delay_us / 1e6), 1)
        finally:
            os.scandir = real
        ms = a.delay_us / 1000
        print(f"slow share ({ms:g} ms per folder listing and per metadata query), {m} recordings:")
        print(f"  native (default threads) {t0:.3f} s, with stamps {t1:.3f} s "
              f"(+{(t1 - t0) / m * 1e6:.1f} us per recording, the queries spread over the listing threads)")
        print(f"  plain Python {p0:.3f} s, with os.stat {p1:.3f} s; ratio plain/native with stamps {p1 / t1:.1f}x; "
              f"a completion's query waits {ms:g} ms once per recording")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
