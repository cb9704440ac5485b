"""The runner's own memory over the real `birdnet` library with a model of
thousands of classes (tests/realengine, 6 tone classes plus made-up ones at
the same tiny compute).

For every recording of an engine run, the library holds in the calling
process a result of (windows of the run's longest recording) x (every class)
cells until the run ends. The runner must keep that bounded: its peak memory
stays flat when the season grows tenfold, and one long recording among short
ones costs about its own share only. The tables stay byte-identical to those
of a run that gives the engine every recording at once.
"""
from __future__ import annotations

import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import psutil
import pytest

from conftest import _real_birdnet_version, real_env
from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES
from test_interrupt import SHUTDOWN_BOUND_S, alive
from test_real_engine import Recording, live, read_table  # noqa: F401 (fixture)

EXTRA_CLASSES = 7994  # 8,000 outputs
CELL_BYTES = 7  # the library's result cell: class index, float32 score, mask
# Allocator and timing noise, the list and its lookups. The peak is the
# largest over the run's groups (each a result of about 58 MB here): a season
# of more groups samples more of that noise, a few MiB seen here under load.
# Still far below a result kept per recording (600 MB more for the larger
# season) or a leak of 16 KiB per recording.
SLACK = 16 * 2**20
TONE = ACOUSTIC_CLASSES[2][1]


@pytest.fixture(scope="session")
def many_models(pytestconfig, tmp_path_factory):
    pytest.importorskip("onnx")
    from realengine import model as tiny

    name = f"realengine-birdnet-{_real_birdnet_version()}-v{tiny.VERSION}-x{EXTRA_CLASSES}"
    cache = getattr(pytestconfig, "cache", None)
    base = cache.mkdir("realengine") if cache is not None else tmp_path_factory.mktemp("realengine")
    return tiny.ensure(base / name, EXTRA_CLASSES)


def share(windows: int) -> int:
    """Bytes of the library's result for one recording of `windows` windows."""
    return windows * (len(ACOUSTIC_CLASSES) + EXTRA_CLASSES) * CELL_BYTES


def linked_season(folder: Path, source: Path, count: int, prefix: str = "r") -> None:
    """`count` recordings with the content of `source` (hard links: the disk
    holds one copy), in two nested folders."""
    for i in range(count):
        target = folder / f"part {i % 2}" / f"{prefix}{i:04d}.wav"
        target.parent.mkdir(parents=True, exist_ok=True)
        os.link(source, target)


def peak_run(env, cwd: Path, *args) -> tuple[int, str]:
    """Runs birdnet3_analyze; returns the peak resident memory of the
    runner's own process (not its workers), in bytes, and its output."""
    proc = subprocess.Popen(["birdnet3_analyze", *map(str, args)], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, encoding="utf-8")
    status = Path(f"/proc/{proc.pid}/status")
    peak = 0
    out: list[str] = []
    reader = threading.Thread(target=lambda: out.append(proc.stdout.read()), daemon=True)
    reader.start()
    while proc.poll() is None:
        try:
            for line in status.read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]) * 1024)
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    reader.join(30)
    assert proc.returncode == 0, out
    return peak, out[0]


def tables(out: Path) -> dict[str, bytes]:
    return {str(p.relative_to(out)): p.read_bytes() for p in sorted(out.iterdir())}


pytestmark = pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
# The sanitizer's allocator holds freed memory back on purpose: resident
# sizes mean nothing there (the plain test run measures them).
measures_memory = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                     reason="resident memory under the sanitizer's allocator")


@measures_memory
def test_season_ten_times_larger_keeps_the_runner_flat(many_models, tmp_path):
    """120 and 1,200 recordings of 30 s (groups of 104): the library's result
    for the whole larger season would be 1,200 x 10 windows x 8,000 classes
    (672 MB)."""
    env = real_env(many_models, tmp_path)
    source = write_wav(tmp_path / "src.wav", [("tone", 3, TONE), ("silence", 24), ("tone", 3, TONE)])
    linked_season(tmp_path / "small", source, 120)
    linked_season(tmp_path / "large", source, 1200)

    small, _ = peak_run(env, tmp_path, "small", "-o", "out_small", "-t", 2)
    large, log = peak_run(env, tmp_path, "large", "-o", "out_large", "-t", 2)
    assert log.count("Finished ") == 1200
    print(f"peak MiB: {small / 2**20:.1f} small, {large / 2**20:.1f} large")
    assert large - small <= SLACK, (small / 2**20, large / 2**20)

    # Tables as from one engine run over all of them: with batches of 64 the
    # whole small season is one group.
    whole, _ = peak_run(env, tmp_path, "small", "-o", "out_whole", "-t", 2, "-b", 64)
    grouped = tables(tmp_path / "out_small")
    assert grouped == tables(tmp_path / "out_whole")
    assert len(grouped) == 120
    body = grouped["r0000.BirdNET.results.csv"].decode("utf-8").splitlines()
    # both tone windows: the tone's class and the made-up classes that follow it
    assert [r.split(",")[0] for r in body[1:]].count("0.0") == [r.split(",")[0] for r in body[1:]].count("27.0") > 1
    assert all(float(r.split(",")[4]) >= 0.1 for r in body[1:])


@measures_memory
def test_one_long_recording_costs_its_own_share_only(many_models, tmp_path):
    """150 recordings of 3 s, then the same with one of 2 minutes added: in
    one engine run every short one would take the long one's 40 windows."""
    env = real_env(many_models, tmp_path)
    short = write_wav(tmp_path / "short.wav", [("tone", 3, TONE)])
    linked_season(tmp_path / "shorts", short, 150)
    linked_season(tmp_path / "mixed", short, 150)
    write_wav(tmp_path / "mixed" / "long.wav", [("silence", 60), ("tone", 60, TONE)])

    alone, _ = peak_run(env, tmp_path, "shorts", "-o", "out_shorts", "-t", 2)
    mixed, log = peak_run(env, tmp_path, "mixed", "-o", "out_mixed", "-t", 2)
    assert log.count("Finished ") == 151
    own = share(40)
    print(f"peak MiB: {alone / 2**20:.1f} short ones, {mixed / 2**20:.1f} with the long one (own share {own / 2**20:.1f})")
    assert mixed - alone <= 2 * own + SLACK, ((mixed - alone) / 2**20, own / 2**20)

    long_rows = (tmp_path / "out_mixed" / "long.BirdNET.results.csv").read_text(encoding="utf-8").splitlines()
    starts = sorted({float(r.split(",")[0]) for r in long_rows[1:]})
    assert starts == [60.0 + 3 * k for k in range(20)]
    whole, _ = peak_run(env, tmp_path, "mixed", "-o", "out_whole", "-t", 2, "-b", 64)
    assert tables(tmp_path / "out_mixed") == tables(tmp_path / "out_whole")


def test_recording_gone_before_its_group_is_reported_unreadable(many_models, tmp_path):
    """A recording deleted while an earlier group runs is unreadable, as in a
    single engine call: no engine failure, no retry, every other table."""
    env = real_env(many_models, tmp_path)
    source = write_wav(tmp_path / "src.wav", [("tone", 3, TONE), ("silence", 27)])
    linked_season(tmp_path / "rec", source, 120)  # 104 to a group (1,048 window slots)
    last = tmp_path / "rec" / "part 1" / "r0119.wav"  # walked last: in the second group
    proc = subprocess.Popen(["birdnet3_analyze", "rec", "-o", "out", "-t", "2"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
    lines = []
    for line in proc.stdout:
        lines.append(line.rstrip("\n"))
        if line.startswith("Finished ") and last.exists():
            last.unlink()
    assert proc.wait(60) == 0, proc.stderr.read()
    rel = os.path.join("rec", "part 1", "r0119.wav")
    assert f"Could not read {rel}" in lines
    assert not any(line.startswith("Retrying") for line in lines), lines
    assert sum(line.startswith("Finished ") for line in lines) == 119
    assert len(list((tmp_path / "out").iterdir())) == 119


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_cancel_in_a_later_group_ends_every_engine_process(many_models, tmp_path, sig):
    """A signal while the session's second group runs: "Cancelled", status
    130, and none of the engine's processes (started once, for the first
    group) is left."""
    source = write_wav(tmp_path / "src.wav", [("tone", 3, TONE), ("silence", 27)])
    linked_season(tmp_path / "rec", source, 300)  # 104 to a group
    seen: dict[int, psutil.Process] = {}
    proc = subprocess.Popen(["birdnet3_analyze", "rec", "-o", "out", "-t", "2"], cwd=tmp_path,
                            env=real_env(many_models, tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, encoding="utf-8")
    done = 0
    for line in proc.stdout:
        for p in psutil.Process(proc.pid).children(recursive=True):
            seen.setdefault(p.pid, p)
        done += line.startswith("Finished ")
        if done == 110:
            break
    start = time.monotonic()
    proc.send_signal(sig)
    rest = proc.stdout.read()
    assert proc.wait(30) == 130, proc.stderr.read()
    assert time.monotonic() - start < SHUTDOWN_BOUND_S
    assert rest.endswith("Cancelled\n") and rest.count("Cancelled") == 1, rest
    assert seen and alive(list(seen.values())) == []
    assert 110 <= len(list((tmp_path / "out").iterdir())) < 300


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root (a memory control group of its own)")
@pytest.mark.parametrize("cache_mb, args, said", [
    # 700 MB of file cache, read twice so that the kernel keeps it active,
    # in a group of 1 GiB: the kernel takes it back the moment the workers
    # need it, so -t 3 is not cut.
    (700, ["-t", "3"], None),
    # A batch with which not even one worker fits is said, with the -b that would.
    (0, ["-t", "1", "-b", "200"], r"Not even one worker fits with -b 200: it needs about 0\.9 GB, \d\.\d GB free "
                                  r"under this process's memory limit of 1\.0 GB; -b (\d+) would"),
], ids=["active file cache", "batch too large"])
def test_room_under_a_memory_group(live, tmp_path, cache_mb, args, said):
    from test_runner_end import MemoryGroup

    recs = [Recording(tmp_path, f"rec/r{i}.wav", [("tone", 3, ACOUSTIC_CLASSES[i][1])]) for i in range(4)]
    group = MemoryGroup(2**30)
    # The group's figures as the runner starts: the kernel takes the cache
    # back once the workers need the room, so after the run they tell nothing.
    fill = (f"head -c {cache_mb}000000 /dev/zero > cache.bin && cat cache.bin cache.bin > /dev/null"
            f" && cat '{group.path}/memory.stat' > stat.txt")
    try:
        run = live("rec", "-o", "out", *args,
                   prefix=[*group.enter(), "sh", "-c", fill + ' && exec "$@"', "sh"]).finish(timeout=180)
        stat = dict(line.split() for line in (tmp_path / "stat.txt").read_text().splitlines())
        (tmp_path / "cache.bin").unlink()
    finally:
        group.remove()
    assert run.proc.returncode == 0, run.out + run.err
    active = int(stat.get("active_file" if group.v2 else "total_active_file", 0))
    assert active >= cache_mb * 900_000, stat  # the cache was there, and active
    lines = run.out.splitlines()
    notes = [line for line in lines if line.startswith(("Reducing", "Not even"))]
    if said is None:
        assert notes == [], lines
    else:
        assert len(notes) == 1 and re.fullmatch(said, notes[0]), lines
        assert 1 <= int(re.fullmatch(said, notes[0]).group(1)) < 200
    for r in recs:
        assert read_table(tmp_path / "out", r.stem) == r.table
