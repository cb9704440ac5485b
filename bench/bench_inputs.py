"""Discovery, file lists and table writing: the native runner against a
plain-Python way of doing the same work, side by side in one run.

    python3 bench/bench_inputs.py [--files 200000] [--folders 2000] [--rows 1000000]
                                  [--repeat 7] [--delay-us 1000] [--walk-bench PATH]

Prints one line per measurement and the ratios (plain Python time / native
time; higher is better).
"""
from __future__ import annotations

import argparse
import csv
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from native_build import native_binary

sys.path[:0] = [p for p in [os.environ.get("TARNVALE_DEV_PKG")] if p]
from tarnvale_core import bn3  # noqa: E402

AUDIO_EXT = {".aif", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".wav"}


def make_tree(root: Path, files: int, folders: int) -> None:
    rnd = random.Random(7)
    exts = [".wav", ".WAV", ".flac", ".mp3", ".txt", ".Ogg"]
    per = files // folders
    for d in range(folders):
        sub = root / f"Site{d % 50:02d}" / f"rec{d:04d}"
        sub.mkdir(parents=True, exist_ok=True)
        for i in range(per):
            name = f"{'._' if i % 97 == 0 else ''}R{rnd.randrange(10**6):06d}_{i}{exts[i % len(exts)]}"
            (sub / name).touch()


def py_suffix(name: str) -> str:
    i = name.rfind(".")
    return name[i:] if 0 < i < len(name) - 1 else ""


def py_collect(root: str) -> list[str]:
    out = []
    for dirpath, _dirs, names in os.walk(root, followlinks=True):
        for n in names:
            if py_suffix(n).lower() in AUDIO_EXT and not n.startswith("._"):
                out.append(os.path.join(dirpath, n))
    out.sort(key=lambda p: [c.lower() for c in Path(p).parts])
    return out


def py_write(path: str, rows) -> None:
    tmp = path[:-4] + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f, lineterminator="\r\n")
        w.writerow(bn3.HEADER)
        w.writerows(rows)
    os.replace(tmp, path)


def py_read_list(path: str) -> list[str]:
    out = []
    with open(path, encoding="utf-8-sig") as f:
        for line in f:
            t = line.strip()
            if t and os.path.isfile(t):
                out.append(t)
    return out


def best(fn, repeat=3) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def best_of_each(fns, repeat=5) -> list[float]:
    """Best time of each function, the functions taking turns."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, t in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
    return [min(t) for t in times]


def slow_listing(root: Path, delay_us: int, binary: str) -> None:
    """The walk over the same tree when every folder listing first waits
    `delay_us`, as on a USB disk or a network share: the native walk with
    1 to 8 listing threads and the runner's default (its own benchmark binary, the only place that
    can add the wait) against os.walk with the same wait per listing."""
    def native(threads: int) -> tuple[int, float]:
        out = subprocess.run([binary, str(root), "--repeat", "1", "--threads", str(threads),
                              "--delay-us", str(delay_us)], check=True, capture_output=True, text=True).stdout
        return int(out.split("threads ")[1].split()[0]), float(out.split("best ")[1].split()[0])

    real_scandir = os.scandir

    def slow_scandir(path="."):
        time.sleep(delay_us / 1e6)
        return real_scandir(path)

    os.scandir = slow_scandir
    try:
        plain = best(lambda: py_collect(str(root)), repeat=1)
    finally:
        os.scandir = real_scandir
    times = dict(native(t) for t in (1, 2, 4, 8))
    default, times[0] = native(0)
    print(f"walk+order with {delay_us / 1000:g} ms per folder listing: "
          + ", ".join(f"{t} thread{'s' if t > 1 else ''} {s:.3f} s" for t, s in times.items() if t)
          + f", the runner's default ({default} threads) {times[0]:.3f} s; plain Python {plain:.3f} s")
    print(f"  ratio 1 thread/8 threads {times[1] / times[8]:.1f}x; plain/native(8) {plain / times[8]:.1f}x; "
          f"plain/native(default) {plain / times[0]:.1f}x")


def rows_for(n: int):
    for i in range(n):
        yield (f"{i * 3 % 600:.1f}", f"{i * 3 % 600 + 3:.1f}", "Parus major", "Great Tit, the common one",
               f"{(i % 997) / 997:.4f}", "dawn chorus.wav", "birdnet_v3.0")


def own_peak_rss_mb() -> float:
    # Peak RSS of this process image. On Linux ru_maxrss carries over the
    # parent's peak through fork and exec, so read the address space's own
    # high-water mark instead.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def peak_rss_mb(path: str, rows: int, native: bool) -> float:
    code = (
        "import sys, os; sys.path[:0]=[p for p in [os.environ.get('TARNVALE_DEV_PKG')] if p];"
        "sys.path.insert(0, %r); import bench_inputs as b; from tarnvale_core import bn3;"
        "p=%r; g=b.rows_for(%d);"
        "(bn3.write_rows(p, g) if %r else b.py_write(p, g));"
        "print(b.own_peak_rss_mb())"
    ) % (str(Path(__file__).parent), path, rows, native)
    return float(subprocess.check_output([sys.executable, "-c", code], text=True))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=200_000)
    ap.add_argument("--folders", type=int, default=2_000)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=7, help="runs of each walk (the best counts)")
    ap.add_argument("--delay-us", type=int, default=1000, help="wait per folder listing in the slow-listing run")
    ap.add_argument("--walk-bench", help="native walk benchmark binary (default: build it under build/bench)")
    a = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="tarnvale-bench-"))
    try:
        root = work / "tree"
        make_tree(root, a.files, a.folders)
        assert bn3.collect_audio(str(root)) == py_collect(str(root)), "walk results differ"
        # Interleaved, so that a busy machine slows all three alike.
        find_cmd = ["find", str(root), "-type", "f"]
        find, native, plain = best_of_each([
            lambda: subprocess.run(find_cmd, stdout=subprocess.DEVNULL, check=True),
            lambda: bn3.collect_audio(str(root)),
            lambda: py_collect(str(root)),
        ], repeat=a.repeat)
        n = len(bn3.collect_audio(str(root)))
        print(f"walk+order {a.files} files / {a.folders} folders ({n} recordings): native {native:.3f} s, "
              f"plain Python {plain:.3f} s, find {find:.3f} s")
        print(f"  ratio plain/native {plain / native:.1f}x; native/find {native / find:.2f}x")
        slow_listing(root, a.delay_us, native_binary("walk_bench", a.walk_bench))

        rows = list(rows_for(a.rows))
        out = str(work / "t.BirdNET.results.csv")
        native = best(lambda: bn3.write_rows(out, rows))
        ref = str(work / "r.BirdNET.results.csv")
        plain = best(lambda: py_write(ref, rows))
        assert Path(out).read_bytes() == Path(ref).read_bytes(), "tables differ"
        print(f"write {a.rows} rows: native {native:.3f} s, csv.writer {plain:.3f} s; ratio {plain / native:.1f}x")
        mem = str(work / "m.BirdNET.results.csv")
        small, large = peak_rss_mb(mem, a.rows // 10, True), peak_rss_mb(mem, a.rows, True)
        print(f"  native writer peak RSS from a row generator: {small:.0f} MB at {a.rows // 10} rows, "
              f"{large:.0f} MB at {a.rows} rows")

        files = bn3.collect_audio(str(root))
        lst = work / "list.txt"
        lst.write_text("\ufeff" + "\r\n".join(f"  {p}\t" for p in files) + "\r\n", encoding="utf-8")
        assert bn3.read_file_list(str(lst)) == py_read_list(str(lst))
        native = best(lambda: bn3.read_file_list(str(lst)))
        plain = best(lambda: py_read_list(str(lst)))
        print(f"read a list of {len(files)} paths: native {native:.3f} s, plain Python {plain:.3f} s; "
              f"ratio {plain / native:.1f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
