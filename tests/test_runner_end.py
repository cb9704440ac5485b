"""Nothing the engine started outlives the runner, over the real `birdnet`
library (tiny generated models, see tests/realengine).

The runner alone is killed (as a desktop application ends it) or hung up
(as a closed terminal does) while four workers analyse: 5 s later no process
it started runs and no shared-memory file they had mapped is left. A
termination request leaves /dev/shm as it found it (the runner works in a
private /dev/shm of its own, so other runs on the machine do not count).
Killing the runner ends only what it started: the other processes of the
script that started it live on, also where that script is a child
subreaper or the first process of a PID namespace.
The worker count is capped by the memory available (the runner is shown a
machine with little memory free, as a container's memory view shows it; and
it runs inside a memory control group of its own) and by the CPUs it may
run on.
"""
from __future__ import annotations

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import psutil
import pytest

from realengine.audio import write_wav
from conftest import real_env
from realengine.model import ACOUSTIC_CLASSES
from test_interrupt import alive
from test_real_engine import Recording, expected_table, finished_lines, live, read_table, tables  # noqa: F401 (fixture)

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


@needs_namespaces
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGQUIT], ids=["group-SIGKILL", "group-SIGQUIT"])
def test_a_signal_to_the_runners_group_leaves_nothing(live, tmp_path, sig):
    """The runner's whole process group is killed (`kill -9 -PGID`, a shell's
    `kill -9 %1`) or sent Ctrl+\'s SIGQUIT mid-run: the workers and the
    resource tracker end with the runner, and 5 s later no process it started
    runs and its private /dev/shm is empty."""
    long_season(tmp_path)
    prefix = private_mounts("ulimit -c 0", "mount -t tmpfs tmpfs /dev/shm")
    run = live("rec", "-o", "out", "-t", 4, prefix=prefix, popen={"process_group": 0})
    shm = None
    try:
        mid_run(run)
        shm = os.open(f"/proc/{run.proc.pid}/root/dev/shm", os.O_RDONLY | os.O_DIRECTORY)
        assert any(n.startswith("sem.mp-") for n in os.listdir(shm)), os.listdir(shm)
        os.killpg(run.proc.pid, sig)
        run.proc.wait(30)
        deadline = time.monotonic() + 5
        while (alive(run.snapshot) or os.listdir(shm)) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert alive(run.snapshot) == []
        assert os.listdir(shm) == []
    finally:
        if run.proc.poll() is None:
            os.killpg(run.proc.pid, signal.SIGKILL)
        if shm is not None:
            os.close(shm)


def at_a_terminal(env: dict, cwd: Path, command: list[str], ready, keys: bytes, on_typed=None):
    """Runs `command` (which execs the runner) as a terminal's foreground job:
    a pseudo-terminal its controlling terminal, both output streams on it,
    as a shell starts it. Once ready(screen_so_far) holds, `keys` are typed
    as a person does (Ctrl+C: the terminal sends SIGINT to the whole
    foreground group) and on_typed(pid) is called. Returns (everything
    shown, exit status, the runner's descendants seen)."""
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvpe(command[0], command, env)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    raw, seen, typed = b"", {}, False
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if select.select([master], [], [], 0.2)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the terminal's other side is closed
                break
            if not chunk:
                break
            raw += chunk
        if typed:
            continue
        try:
            for p in psutil.Process(pid).children(recursive=True):
                seen.setdefault(p.pid, p)
        except psutil.NoSuchProcess:
            pass
        if ready(raw.decode("utf-8", "replace")):
            if on_typed:
                on_typed(pid)
            os.write(master, keys)
            typed = True
    os.close(master)
    _, status = os.waitpid(pid, 0)
    return raw.decode("utf-8", "replace"), os.waitstatus_to_exitcode(status), list(seen.values())


@needs_namespaces
def test_ctrl_c_at_a_terminal(real_models, tmp_path):
    """Ctrl+C typed at the terminal mid-run, while four workers analyse:
    no traceback from any process, "Cancelled", status 130, no process the
    runner started left, every table in place complete, and its private
    /dev/shm as it found it."""
    long_season(tmp_path)
    env = real_env(real_models, tmp_path, {"TERM": "xterm-256color"})
    command = [*private_mounts("mount -t tmpfs tmpfs /dev/shm"), "birdnet3_analyze", "rec", "-o", "out", "-t", "4"]
    shm = []
    screen, status, seen = at_a_terminal(
        env, tmp_path, command, lambda screen: screen.count("Finished ") >= 2, b"\x03",
        on_typed=lambda pid: shm.append(os.open(f"/proc/{pid}/root/dev/shm", os.O_RDONLY | os.O_DIRECTORY)))
    try:
        assert "Traceback" not in screen, screen
        # The status line (with the terminal's ^C echo on it) is taken off first.
        assert screen.endswith("\r\x1b[KCancelled\r\n"), repr(screen[-300:])
        assert status == 130, screen
        assert len(seen) >= 6, [p.cmdline() for p in seen]
        deadline = time.monotonic() + 5
        while (alive(seen) or os.listdir(shm[0])) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert alive(seen) == []
        assert os.listdir(shm[0]) == []
    finally:
        for fd in shm:
            os.close(fd)
    out = tmp_path / "out"
    written = tables(out)
    assert 2 <= len(written) < 40, written
    label = next(label for label, hz, _ in ACOUSTIC_CLASSES if hz == 1000)  # long_season's tone
    for name in written:
        stem = name.removesuffix(".BirdNET.results.csv")
        assert stem != name, written
        assert read_table(out, stem) == expected_table(f"{stem}.wav", [(t, t + 3.0, label) for t in range(0, 60, 3)])


def named(procs, part: str) -> list[psutil.Process]:
    """The processes of `procs` still there whose name holds `part`."""
    found = []
    for p in procs:
        try:
            if part in p.name():
                found.append(p)
        except psutil.NoSuchProcess:
            pass
    return found


# A program that runs an analysis in its own process, beside a helper of its
# own that keeps starting short background jobs (each orphaned at once) and,
# once told (a file named "go"), a daemon.
IN_PROCESS = """\
import subprocess, sys, time
import psutil
import tarnvale_core.bn3 as bn3

if __name__ == "__main__":
    helper = subprocess.Popen(["sh", "-c", "echo $$ > helper.pid; while :; do (sleep 0.5 &); "
                               "if [ -e go ] && [ ! -e daemon.pid ]; then (sleep 600 & echo $! > daemon.pid); fi; "
                               "sleep 0.05; done"], stdout=subprocess.DEVNULL)
    sys.argv = ["birdnet3_analyze", "rec", "-o", "out", "-t", "2"]
    status = bn3.main()
    time.sleep(1)  # the last short jobs end
    zombies = [p.pid for p in psutil.Process().children() if p.status() == psutil.STATUS_ZOMBIE]
    helper.kill()
    helper.wait()
    print("status", status, "zombies", len(zombies), flush=True)
"""


@pytest.mark.parametrize("killed", [False, True], ids=["normal-end", "program-killed"])
def test_in_process_analysis_takes_nothing_of_the_programs(real_models, tmp_path, killed):
    """The analysis run in a program's own process, whose helper keeps
    starting short background jobs and a daemon mid-run: the jobs leave no
    zombie behind; when the program is killed mid-run, the run's processes
    end and the helper's daemon lives on."""
    long_season(tmp_path)
    (tmp_path / "program.py").write_text(IN_PROCESS)
    program = subprocess.Popen([sys.executable, "program.py"], cwd=tmp_path, env=real_env(real_models, tmp_path),
                               stdout=subprocess.PIPE, text=True, process_group=0)
    daemon = tmp_path / "daemon.pid"
    try:
        deadline = time.monotonic() + 60
        while not daemon.exists() and time.monotonic() < deadline:
            if named(psutil.Process(program.pid).children(recursive=True), "bn3_guard"):
                (tmp_path / "go").touch()
            time.sleep(0.05)
        time.sleep(0.1)
        daemon_proc = psutil.Process(int(daemon.read_text()))
        if killed:
            run = named(psutil.Process(program.pid).children(recursive=True), "python")
            assert len(run) >= 2, run
            program.kill()
            program.wait(30)
            time.sleep(5)
            assert alive(run) == []
        else:
            out, _ = program.communicate(timeout=120)
            assert out.splitlines()[-1] == "status 0 zombies 0", out[-400:]
            assert len(tables(tmp_path / "out")) == 40
        assert daemon_proc.is_running() and daemon_proc.status() != psutil.STATUS_ZOMBIE
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        for pid_file in (tmp_path / "helper.pid", daemon):
            if pid_file.exists():
                try:
                    os.kill(int(pid_file.read_text()), signal.SIGKILL)
                except ProcessLookupError:
                    pass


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


# A batch script that starts the runner in the background and processes of
# its own beside it: one before the kill, a detached helper (its parent
# subshell ends at once) right before it, and a plain child and a subshell
# right after it. The test says when to kill; the script kills the runner
# alone with SIGKILL.
SCRIPT = """\
birdnet3_analyze rec -o out -t 2 >run.out 2>run.err &
runner=$!
sleep {token}1 &
while [ ! -e go ]; do sleep 0.05; done
( sleep {token}2 & )
kill -KILL $runner
sleep {token}3 &
( sleep {token}4 ) &
touch killed
wait
"""

SUBREAPER = [sys.executable, "-c",
             "import ctypes, os, sys; ctypes.CDLL(None).prctl(36, 1, 0, 0, 0); os.execvp(sys.argv[1], sys.argv[1:])"]

SCRIPT_PARENTS = [
    pytest.param((), id="plain-script"),
    pytest.param(tuple(SUBREAPER), id="subreaper-script"),
    pytest.param(("unshare", "--pid", "--fork", "--mount-proc"), id="pid-1-script"),
]


def processes_with(cmdline: list[str]) -> list[psutil.Process]:
    found = []
    for p in psutil.process_iter(["cmdline"]):
        if p.info["cmdline"] == cmdline:
            found.append(p)
    return found


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs unshare and root")
@pytest.mark.parametrize("parent", SCRIPT_PARENTS)
def test_killing_the_runner_ends_only_its_own_processes(real_models, tmp_path, parent):
    """The runner is killed while two workers analyse: within 5 s every
    process it started has ended, while every process of the script that
    started it lives on, whatever that script is (a subreaper, the first
    process of a PID namespace) and however its processes were started."""
    long_season(tmp_path)
    token = f"{3000 + os.getpid() % 1000}.{abs(hash(str(tmp_path))) % 10**6:06d}"
    (tmp_path / "batch.sh").write_text(SCRIPT.format(token=token))
    env = real_env(real_models, tmp_path)
    script = subprocess.Popen([*parent, "bash", "batch.sh"], cwd=tmp_path, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helpers = []
    try:
        deadline = time.monotonic() + 120
        runner = None
        while runner is None or not finished_lines((tmp_path / "run.out").read_text("utf-8", "replace")):
            assert time.monotonic() < deadline and script.poll() is None, (tmp_path / "run.err").read_text()
            time.sleep(0.1)
            runner = runner or next((p for p in psutil.Process(script.pid).children(recursive=True)
                                     if "birdnet3_analyze" in " ".join(p.cmdline())), None)
        engine = [p for p in runner.children(recursive=True) if p.name() != "bn3_guard"]
        assert len(engine) >= 4, [p.cmdline() for p in engine]  # 2 workers, the audio reader, the tracker
        (tmp_path / "go").touch()
        while not (tmp_path / "killed").exists():
            assert time.monotonic() < deadline and script.poll() is None
            time.sleep(0.05)
        assert alive([runner]) == [] or psutil.wait_procs([runner], timeout=10)[0], "the runner outlived SIGKILL"
        deadline = time.monotonic() + 5
        while alive(engine) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert alive(engine) == []
        time.sleep(1)  # the guard is done by now
        for i in range(1, 5):
            helpers += processes_with(["sleep", f"{token}{i}"])
            assert len(helpers) == i, f"the script's process 'sleep {token}{i}' was ended"
        assert len(alive(helpers)) == 4, alive(helpers)
    finally:
        script.kill()
        script.wait(10)
        for i in range(1, 5):
            for p in processes_with(["sleep", f"{token}{i}"]):
                p.kill()


class MemoryGroup:
    """A memory control group of the test's own below the test process's
    (cgroup v1 memory.limit_in_bytes, or v2 memory.max where the machine
    mounts the memory controller there), removed at the end."""

    def __init__(self, limit: int):
        self.path = None
        for line in Path("/proc/self/cgroup").read_text().splitlines():
            _, names, group = line.split(":", 2)
            if "memory" in names.split(","):
                self.path, self.v2 = Path("/sys/fs/cgroup/memory") / group.lstrip("/"), False
            elif names == "" and self.path is None and (Path("/sys/fs/cgroup") / "cgroup.controllers").exists():
                self.path, self.v2 = Path("/sys/fs/cgroup") / group.lstrip("/"), True
        if self.path is None or not self.path.is_dir():
            pytest.skip("no memory control group here")
        self.path = self.path / f"tarnvale-test-{os.getpid()}-{time.monotonic_ns()}"
        try:
            self.path.mkdir()
            (self.path / ("memory.max" if self.v2 else "memory.limit_in_bytes")).write_text(str(limit))
        except OSError as e:
            pytest.skip(f"cannot make a memory control group here: {e}")

    def enter(self) -> list[str]:
        """A command prefix that runs the command inside the group."""
        return ["sh", "-c", f'echo $$ > "{self.path}/cgroup.procs" && exec "$@"', "sh"]

    def oom_kills(self) -> int:
        text = (self.path / ("memory.events" if self.v2 else "memory.oom_control")).read_text()
        counts = dict(line.split() for line in text.splitlines() if len(line.split()) == 2)
        return int(counts.get("oom_kill", 0))

    def remove(self):
        for _ in range(50):
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.1)


@pytest.mark.skipif(os.geteuid() != 0 or (os.cpu_count() or 1) < 8, reason="needs root and 8 CPUs")
def test_workers_reduced_to_what_the_memory_group_holds(live, tmp_path):
    """In a control group of 900 MiB on a machine with far more free, -t 8
    is reduced to what the group holds, the line says so, and the run
    completes without the kernel ending a worker."""
    hz = [500, 1000, 2000, 3000]
    recs = [Recording(tmp_path, f"rec/r{i}.wav", [("tone", 3, hz[i % 4])]) for i in range(10)]
    group = MemoryGroup(900 * 2**20)
    try:
        run = live("rec", "-o", "out", "-t", 8, prefix=group.enter()).finish(timeout=180)
        kills = group.oom_kills()
    finally:
        group.remove()
    assert run.proc.returncode == 0, run.out + run.err
    lines = run.out.splitlines()
    reducing = [line for line in lines if line.startswith("Reducing -t from 8 to ")]
    assert len(reducing) == 1, lines
    assert reducing[0].endswith(" GB free under this process's memory limit of 0.9 GB"), reducing
    assert 1 <= int(reducing[0].split()[5].rstrip(":")) < 8, reducing
    assert lines.index(reducing[0]) == 3, lines  # after the memory and loading lines
    assert not any(line.startswith("Retrying") for line in lines), lines
    assert kills == 0
    for r in recs:
        assert read_table(tmp_path / "out", r.stem) == r.table
    assert len(tables(tmp_path / "out")) == len(recs)


@pytest.mark.skipif(shutil.which("taskset") is None or (os.cpu_count() or 1) < 2, reason="needs taskset")
def test_a_runner_bound_to_one_cpu_runs_one_worker(live, tmp_path):
    """`taskset -c 0` with -t 8: one worker, and a line that says why."""
    hz = [500, 1000, 2000, 3000]
    recs = [Recording(tmp_path, f"rec/r{i}.wav", [("tone", 3, hz[i % 4])]) for i in range(4)]
    run = live("rec", "-o", "out", "-t", 8, prefix=["taskset", "-c", "0"])
    assert run.read_until(lambda lines: len(finished_lines("".join(lines))) >= 1), run.out + run.err
    # The library's processes started for the run: its workers and its audio reader.
    started = []
    for p in run.snapshot:
        try:
            if "--multiprocessing-fork" in p.cmdline():
                started.append(p)
        except psutil.NoSuchProcess:
            started.append(p)  # a process of the run that has ended already counts too

    run.finish()
    assert run.proc.returncode == 0, run.out + run.err
    assert len(started) == 2, [p.cmdline() for p in started]
    lines = run.out.splitlines()
    assert lines[3] == "Reducing -t from 8 to 1: this process may use 1 CPU (its CPU affinity)", lines
    for r in recs:
        assert read_table(tmp_path / "out", r.stem) == r.table
