"""Nothing the engine started outlives the runner, over the real `birdnet`
library (tiny generated models, see tests/realengine).

The runner alone is killed (as a desktop application ends it) or hung up
(as a closed terminal does) while four workers analyse: 5 s later no process
it started runs and no shared-memory file they had mapped is left. A
termination request leaves /dev/shm as it found it (the runner works in a
private /dev/shm of its own, so other runs on the machine do not count).
The worker count is capped by the memory available: the runner is shown a
machine with little memory free, as a container's memory view shows it.
"""
from __future__ import annotations

import os
import shutil
import signal
import time
from pathlib import Path

import psutil
import pytest

from realengine.audio import write_wav
from test_interrupt import alive
from test_real_engine import Recording, finished_lines, live, read_table, tables  # noqa: F401 (fixture)

needs_namespaces = pytest.mark.skipif(
    shutil.which("unshare") is None or os.geteuid() != 0, reason="needs unshare and root (private mounts)"
)


def private_mounts(*commands: str) -> list[str]:
    """A command prefix: the runner in a mount namespace of its own, after
    `commands` ran there (exec keeps the runner's pid)."""
    script = " && ".join([*commands, 'exec "$@"'])
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh"]


def long_season(root: Path, count: int = 40):
    for i in range(count):
        write_wav(root / "rec" / f"r{i:03d}.wav", [("tone", 60, 1000)], rate=8000)


def mid_run(run, at_least: int = 2):
    """Reads until a few recordings are finished with all four workers busy."""
    assert run.read_until(lambda lines: len(finished_lines("".join(lines))) >= at_least), run.out
    run.watch()
    return [psutil.Process(run.proc.pid), *run.snapshot]


ENDINGS = [
    pytest.param(signal.SIGKILL, None, id="SIGKILL"),
    # Workers forked without exec inherit the runner's open files.
    pytest.param(signal.SIGKILL, "fork", id="SIGKILL-forked-workers"),
    pytest.param(signal.SIGHUP, None, id="SIGHUP"),
    pytest.param(signal.SIGTERM, None, id="SIGTERM"),
]


@needs_namespaces
@pytest.mark.parametrize("sig, start_method", ENDINGS)
def test_nothing_outlives_the_runner(live, tmp_path, sig, start_method):
    """The runner alone is killed, hung up or asked to terminate mid-run:
    5 s later no process it started runs, and its private /dev/shm is as it
    found it (empty)."""
    long_season(tmp_path)
    env = {"BIRDNET_START_METHOD": start_method} if start_method else None
    run = live("rec", "-o", "out", "-t", 4, env_extra=env, prefix=private_mounts("mount -t tmpfs tmpfs /dev/shm"))
    shm = None
    try:
        mid_run(run)
        engine = [p for p in run.snapshot if p.name() != "bn3_guard"]
        assert len(engine) >= 6, [p.cmdline() for p in engine]  # 4 workers, the audio reader, the tracker
        # The runner's private /dev/shm, kept readable after it has ended.
        shm = os.open(f"/proc/{run.proc.pid}/root/dev/shm", os.O_RDONLY | os.O_DIRECTORY)
        during = os.listdir(shm)
        assert any(n.startswith("bn_") for n in during), during
        # Semaphores of forked workers are removed at once, others kept until the end.
        assert any(n.startswith("sem.mp-") for n in during) == (start_method != "fork"), during
        run.signal(sig)
        if sig == signal.SIGKILL:
            assert run.proc.returncode == -signal.SIGKILL
        else:
            assert run.out.endswith("Cancelled\n") and run.proc.returncode == 130, (run.out, run.err)
        deadline = time.monotonic() + 5
        while (alive(run.snapshot) or os.listdir(shm)) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert alive(run.snapshot) == []
        assert os.listdir(shm) == []
        # Nothing the host or the engine leaves behind complains afterwards.
        assert "Traceback" not in run.err, run.err
    finally:
        if shm is not None:
            os.close(shm)


def meminfo_with_free(path: Path, free_kib: int) -> Path:
    """This machine's /proc/meminfo, but with `free_kib` available."""
    lines = []
    for line in Path("/proc/meminfo").read_text().splitlines():
        key = line.split(":")[0]
        if key in ("MemFree", "MemAvailable"):
            line = f"{key}:{free_kib:>16} kB"
        elif key in ("Buffers", "Cached", "SReclaimable", "Shmem"):
            line = f"{key}:{0:>16} kB"
        lines.append(line)
    path.write_text("\n".join(lines) + "\n")
    return path


@needs_namespaces
@pytest.mark.skipif((os.cpu_count() or 1) < 4, reason="needs 4 CPUs")
def test_workers_reduced_to_what_memory_holds(live, tmp_path):
    hz = [500, 1000, 2000, 3000]
    recs = [Recording(tmp_path, f"rec/r{i}.wav", [("tone", 3, hz[i % 4])]) for i in range(6)]
    # 600 MiB free: after the runner's reserve, two workers of the tiny model fit.
    fake = meminfo_with_free(tmp_path / "meminfo", 600 * 1024)
    run = live("rec", "-o", "out", "-t", 4, prefix=private_mounts(f"mount --bind {fake} /proc/meminfo")).finish()
    assert run.proc.returncode == 0, run.out + run.err
    lines = run.out.splitlines()
    assert lines[1].startswith("Memory: ") and lines[1].endswith(" GB, 0.6 GB free"), lines
    assert "Reducing -t from 4 to 2: each worker needs about 0.1 GB, 0.6 GB free" in lines, lines
    assert lines.index("Reducing -t from 4 to 2: each worker needs about 0.1 GB, 0.6 GB free") == 3, lines
    for r in recs:
        assert read_table(tmp_path / "out", r.stem) == r.table
    assert len(tables(tmp_path / "out")) == len(recs)
