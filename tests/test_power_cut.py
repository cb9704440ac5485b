"""Power cuts during a season: the output folder lies on a FUSE file system
of the tests' own (tests/powercut_fs.py) that keeps each file's data since
its last sync in memory and loses it at a cut, while names persist at once.
Runs of birdnet3_analyze over the real library and over the stand-in are cut
at random moments (the runner's whole process group is killed, then the
file system with everything it held); after every cut each table present
must be complete, and a rerun with --skip_existing_results must complete the
season.
"""
from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import launcher_env, real_env, run_launcher
from crash_loop import table_problem
from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES

FS = Path(__file__).resolve().parent / "powercut_fs.py"
SUFFIX = ".BirdNET.results.csv"


class PowerCutDisk:
    """BACKING is what survives a cut; `mount` is where programs write."""

    def __init__(self, root: Path):
        self.backing = root / "disk"
        self.mount = root / "mnt"
        self.backing.mkdir()
        self.mount.mkdir()
        self.proc = None
        self.start()

    # Test machinery, not the runner: no sanitizer runtime preloaded into it
    # (scripts/sanitize.sh preloads one for the launchers).
    ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def start(self):
        self.proc = subprocess.Popen([sys.executable, str(FS), str(self.backing), str(self.mount)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.ENV)
        deadline = time.monotonic() + 15
        while not os.path.ismount(self.mount):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
                self.stop()
                pytest.fail(f"the power-cut file system did not mount: {err}")
            time.sleep(0.02)

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()  # the cut: every byte held in memory is gone
            self.proc.wait()
            self.proc.stderr.close()
            self.proc = None
        subprocess.run(["umount", "-l", str(self.mount)], stderr=subprocess.DEVNULL, check=False, env=self.ENV)

    def cut(self):
        self.stop()
        self.start()


@pytest.fixture
def disk(tmp_path):
    d = PowerCutDisk(tmp_path)
    yield d
    d.stop()


def test_a_writer_without_sync_loses_its_data(disk):
    # The file system's own check: the plain write-and-rename that a table
    # writer without a sync does leaves an empty file under the final name,
    # while the same with a sync before the rename keeps every byte.
    data = "Start (s),End (s)\r\n0.0,3.0\r\n".encode() * 50
    for name, sync in (("plain", False), ("synced", True)):
        tmp = disk.mount / f"{name}.tmp"
        with open(tmp, "wb") as f:
            f.write(data)
            if sync:
                f.flush()
                os.fsync(f.fileno())
        os.rename(tmp, disk.mount / f"{name}.csv")
        assert (disk.mount / f"{name}.csv").read_bytes() == data  # seen whole before the cut
    disk.cut()
    assert (disk.mount / "plain.csv").read_bytes() == b""
    assert (disk.mount / "synced.csv").read_bytes() == data
    assert sorted(p.name for p in disk.mount.iterdir()) == ["plain.csv", "synced.csv"]


class Runner:
    """birdnet3_analyze in a session of its own, its lines read as they come."""

    def __init__(self, args, env, cwd):
        self.lines: list[str] = []
        self.proc = subprocess.Popen(["birdnet3_analyze", *map(str, args)], cwd=cwd, env=env, text=True,
                                     encoding="utf-8", errors="replace", stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.finished = threading.Semaphore(0)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("Finished "):
                self.finished.release()

    def cut_after(self, n: int, extra_s: float, timeout=60):
        """Kill the whole process group after the n-th "Finished" line (or
        when the run ends first) and a further extra_s seconds."""
        deadline = time.monotonic() + timeout
        for _ in range(n):
            while not self.finished.acquire(timeout=0.05):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    break
            else:
                continue
            break
        time.sleep(extra_s)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.wait()

    def wait(self, timeout=120):
        rc = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=10)
        self.err = self.proc.stderr.read()
        self.proc.stderr.close()
        return rc


def season_of_cuts(disk, recs, args, env, cwd, seed, cuts=3):
    """Cuts `cuts` runs at random moments, checking the tables after each;
    returns the number of complete tables seen after the cuts."""
    out = disk.mount / "out"
    rng = random.Random(seed)
    seen = 0
    for k in range(cuts):
        run = Runner([*args, "-o", out, "--skip_existing_results"], env, cwd)
        run.cut_after(rng.randrange(1, len(recs)), rng.uniform(0.0, 0.05))
        disk.cut()
        present = sorted(out.rglob("*" + SUFFIX)) if out.is_dir() else []
        bad = {p.name: table_problem(p) for p in present if table_problem(p)}
        assert not bad, f"seed {seed}, cut {k}: damaged tables after a power cut: {bad}"
        seen += len(present)
    final = Runner([*args, "-o", out, "--skip_existing_results"], env, cwd)
    assert final.wait() == 0, final.err
    tables = sorted(out.rglob("*" + SUFFIX))
    assert len(tables) == len(recs), final.lines
    assert not [p for p in tables if table_problem(p)]
    return seen


def test_power_cuts_over_the_stand_in(disk, tmp_path):
    # Every recording gets 150 detections, so a table spans several writes.
    recs = [f"rec/site{i % 3}/r{i:03d}.wav" for i in range(120)]
    for r in recs:
        (tmp_path / r).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / r).write_bytes(b"")
    cfg = tmp_path / "standin.json"
    cfg.write_text('{"prebuilt": {"rows": 150, "lazy": true}}', encoding="utf-8")
    env = launcher_env({"BIRDNET_STANDIN": str(cfg)})
    seed = random.randrange(1 << 30)
    seen = season_of_cuts(disk, recs, ["rec", "--keep_folders"], env, tmp_path, seed)
    assert seen > 0, f"seed {seed}: no cut left a table behind, so nothing was checked"


def test_power_cuts_over_the_real_library(disk, tmp_path, real_models):
    hz = [c[1] for c in ACOUSTIC_CLASSES]
    recs = [f"rec/r{i:02d}.wav" for i in range(24)]
    for i, r in enumerate(recs):
        write_wav(tmp_path / r, [("tone", 3, hz[i % len(hz)]), ("silence", 1)])
    env = real_env(real_models, tmp_path)
    seed = random.randrange(1 << 30)
    seen = season_of_cuts(disk, recs, ["rec", "-t", "2"], env, tmp_path, seed, cuts=2)
    assert seen > 0, f"seed {seed}: no cut left a table behind, so nothing was checked"


@pytest.mark.parametrize("job", [["--species_list", "{out}", "--lat", "52.5", "--lon", "13.4"], ["--taxonomy", "{out}"]],
                         ids=["species_list", "taxonomy"])
def test_species_files_survive_a_cut(disk, tmp_path, job):
    out = disk.mount / "species.txt"
    r = run_launcher("birdnet3_analyze", [a.format(out=out) for a in job], tmp_path, launcher_env())
    assert r.returncode == 0, r.stderr
    written = out.read_bytes()
    assert written.count(b"\n") > 1
    disk.cut()
    assert out.read_bytes() == written
