"""A season split over a Slurm job array (contrib/slurm) on a real
single-node Slurm cluster that the module starts for itself.

The cluster: munged (as the munge user, with its own key and socket),
slurmctld and slurmd, started in the foreground by pid under a scratch
folder and stopped by pid at the end. Every Slurm command gets SLURM_CONF,
and every address in the configuration is 127.0.0.1, so nothing is looked up
by name and no traffic leaves the loopback interface. Jobs run as root.

The array tasks run birdnet3_analyze over the real `birdnet` library with
the tiny generated models (tests/realengine), except where a task has to be
caught halfway: there the stand-in engine (tests/engines/birdnet) makes one
share slow on purpose.

Without the Slurm packages (scripts/test.sh installs them), or where the
daemons cannot start, the tests are skipped; under CI (CI=true) or with
TARNVALE_REQUIRE_SLURM=1 that is a failure instead.
"""
from __future__ import annotations

import csv
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time
from collections import Counter
from pathlib import Path

import pytest

from conftest import launcher_env, real_env
from crash_loop import SUFFIX, table_problem
from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES
from test_real_engine import HEADER, expected_table

REPO = Path(__file__).resolve().parent.parent
SUBMIT = REPO / "contrib" / "slurm" / "submit.sh"
BATCH = REPO / "contrib" / "slurm" / "birdnet3_array.sbatch"
TOOLS = ("munged", "munge", "slurmctld", "slurmd", "sbatch", "scontrol", "scancel", "sinfo", "squeue")
REQUIRED = os.environ.get("CI") == "true" or os.environ.get("TARNVALE_REQUIRE_SLURM") == "1"
TASKS = 4
MAX_ARRAY = 64  # the test cluster's MaxArraySize
ENDED = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED",
         "BOOT_FAIL", "DEADLINE"}


def unavailable(reason: str):
    if REQUIRED:
        pytest.fail(f"Slurm test cannot run: {reason}")
    pytest.skip(reason)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tail(path: Path, n: int = 15) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-n:])
    except OSError:
        return f"({path} not written)"


class Cluster:
    """One node, one partition, on 127.0.0.1; `env` is what every Slurm
    command and every submission gets."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="tarnvale-slurm-", dir="/tmp"))
        self.root.chmod(0o755)  # munged, as the munge user, must reach its folder
        self.procs: dict[str, subprocess.Popen] = {}
        self.conf = self.root / "slurm.conf"
        self.daemon_env = self.client_env(os.environ)
        self.env = self.client_env(launcher_env())  # over the stand-in engine

    def client_env(self, base) -> dict:
        """`base` with this cluster's configuration, and nothing of an outer
        Slurm (a suite run inside a job, say)."""
        outer = ("SLURM_", "SBATCH_", "SQUEUE_", "SINFO_", "SCANCEL_")
        env = {k: v for k, v in base.items() if not k.startswith(outer)}
        env["SLURM_CONF"] = str(self.conf)
        return env

    def _daemon(self, name: str, cmd: list[str], **kw) -> subprocess.Popen:
        out = open(self.root / f"{name}.out", "wb")
        try:
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                 env=self.daemon_env, cwd=self.root, **kw)
        finally:
            out.close()
        self.procs[name] = p
        return p

    def _wait(self, what: str, ready, timeout: float, log: Path):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            dead = [n for n, p in self.procs.items() if p.poll() is not None]
            if dead:
                unavailable(f"{dead[0]} ended with status {self.procs[dead[0]].returncode} "
                            f"while waiting for {what}:\n{tail(log)}")
            if ready():
                return
            time.sleep(0.05)
        unavailable(f"no {what} after {timeout:.0f} s:\n{tail(log)}")

    def start(self):
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            unavailable(f"Slurm/munge not installed (missing {', '.join(missing)}); scripts/test.sh installs them")
        if os.geteuid() != 0:
            unavailable("the single-node cluster is started as root")

        munge = self.root / "munge"
        munge.mkdir(mode=0o755)
        key = munge / "munge.key"
        key.write_bytes(secrets.token_bytes(1024))
        key.chmod(0o400)
        for p in (munge, key):
            shutil.chown(p, "munge", "munge")
        self.socket = munge / "munge.sock"
        self._daemon("munged", [
            "munged", "--foreground", f"--key-file={key}", f"--socket={self.socket}",
            f"--pid-file={munge / 'munged.pid'}", f"--seed-file={munge / 'munged.seed'}",
            f"--log-file={munge / 'munged.log'}", "--origin=127.0.0.1",
        ], user="munge", group="munge", extra_groups=[])
        self._wait("munge socket", self.socket.exists, 10, self.root / "munged.out")

        probe = subprocess.run(["slurmd", "-C"], capture_output=True, text=True, env=self.daemon_env, timeout=30)
        hw = dict(re.findall(r"(\w+)=(\S+)", probe.stdout.splitlines()[0] if probe.stdout else ""))
        if "NodeName" not in hw or "CPUs" not in hw:
            unavailable(f"slurmd -C gave no node line: {probe.stdout!r} {probe.stderr!r}")
        node = self.node = hw["NodeName"]
        self.cpus = int(hw["CPUs"])
        hardware = " ".join(f"{k}={hw[k]}" for k in
                            ("CPUs", "Boards", "SocketsPerBoard", "CoresPerSocket", "ThreadsPerCore", "RealMemory")
                            if k in hw)
        for sub in ("state", "spool", "log"):
            (self.root / sub).mkdir()
        self.conf.write_text(f"""\
ClusterName=tarnvaletest
SlurmctldHost={node}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.socket}
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
StateSaveLocation={self.root / 'state'}
SlurmdSpoolDir={self.root / 'spool'}
SlurmctldPidFile={self.root / 'slurmctld.pid'}
SlurmdPidFile={self.root / 'slurmd.pid'}
SlurmctldLogFile={self.root / 'log' / 'slurmctld.log'}
SlurmdLogFile={self.root / 'log' / 'slurmd.log'}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
KillWait=10
MinJobAge=3600
MaxArraySize={MAX_ARRAY}
SchedulerParameters=batch_sched_delay=0
NodeName={node} NodeAddr=127.0.0.1 {hardware} State=UNKNOWN
PartitionName=season Nodes={node} Default=YES MaxTime=INFINITE State=UP
""")
        self._daemon("slurmctld", ["slurmctld", "-D", "-f", str(self.conf)])
        self._daemon("slurmd", ["slurmd", "-D", "-f", str(self.conf)])
        self._wait("idle node", lambda: self.slurm("sinfo", "-h", "-o", "%T", check=False).stdout.strip() == "idle",
                   30, self.root / "log" / "slurmctld.log")

    def slurm(self, *cmd, check=True, **kw) -> subprocess.CompletedProcess:
        r = subprocess.run(list(cmd), capture_output=True, text=True, env=self.env, timeout=60, **kw)
        if check and r.returncode:
            raise AssertionError(f"{cmd} ended with {r.returncode}: {r.stdout} {r.stderr}")
        return r

    def tasks(self, jobid: str) -> dict[int, tuple[str, str]]:
        """{array task id: (state, exit code)} of the array job's split tasks."""
        out = self.slurm("scontrol", "-o", "show", "job", jobid).stdout
        found = {}
        for line in out.splitlines():
            f = dict(re.findall(r"(\w+)=(\S*)", line))
            if f.get("ArrayTaskId", "").isdigit():
                found[int(f["ArrayTaskId"])] = (f["JobState"], f["ExitCode"])
        return found

    def wait_job(self, jobid: str, timeout: float = 180) -> tuple[str, str]:
        """(state, exit code) of a single job once it has ended."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            f = dict(re.findall(r"(\w+)=(\S*)", self.slurm("scontrol", "-o", "show", "job", jobid).stdout))
            if f.get("JobState") in ENDED:
                return f["JobState"], f["ExitCode"]
            time.sleep(0.1)
        raise AssertionError(f"job {jobid} not ended after {timeout} s")

    def wait_array(self, jobid: str, count: int, timeout: float = 180) -> dict[int, tuple[str, str]]:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            t = self.tasks(jobid)
            if len(t) == count and all(state in ENDED for state, _ in t.values()):
                return t
            time.sleep(0.1)
        raise AssertionError(f"array {jobid} not ended after {timeout} s: {self.tasks(jobid)}\n"
                             f"{tail(self.root / 'log' / 'slurmctld.log')}")

    def stop(self):
        """Cancels what is left of the jobs, then stops the daemons by pid."""
        if "slurmd" in self.procs and self.procs["slurmd"].poll() is None:
            self.slurm("scancel", "--user=root", check=False)
            end = time.monotonic() + 20
            while time.monotonic() < end and self.slurm("squeue", "-h", check=False).stdout.strip():
                time.sleep(0.1)
        for name in ("slurmd", "slurmctld", "munged"):
            p = self.procs.get(name)
            if p is None or p.poll() is not None:
                continue
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def cluster():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the Slurm daemons are not started under the sanitizer preload; the plain test run covers this")
    c = Cluster()
    try:
        t0 = time.monotonic()
        c.start()
        print(f"\nslurm cluster started in {time.monotonic() - t0:.2f} s")
        yield c
    finally:
        c.stop()


# Sites, nights and bird names in several scripts; stems are unique.
SITES = ["Ålandsö", "Озеро Светлое", "森の観測所", "Κορυφή 2", "בריכה", "Lake Tarn, north"]
NAMES = ["amsel", "mésange bleue", "соловей", "κότσυφας", "ウグイス", "꾀꼬리", "بلبل", "कोयल", "杜鹃", "it's a wren"]
SUFFIXES = [".wav", ".WAV", ".Wav"]
RECORDINGS = 240


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    """RECORDINGS one-second WAVs in site/night folders, each a tone of one of
    the tiny model's classes, plus files that are not recordings. Returns
    (folder, {path text: file name}, {path text: label})."""
    root = tmp_path_factory.mktemp("season") / "season 2026"
    recs, labels = {}, {}
    for i in range(RECORDINGS):
        night = root / SITES[i % len(SITES)] / f"2026-05-{1 + i % 4:02d}"
        if i % 5 == 0:
            night = night / "dawn chorus"
        night.mkdir(parents=True, exist_ok=True)
        p = night / f"{NAMES[i % len(NAMES)]} {i:03d}{SUFFIXES[i % len(SUFFIXES)]}"
        label, hz, _ = ACOUSTIC_CLASSES[i % len(ACOUSTIC_CLASSES)]
        write_wav(p, [("tone", 1.0, hz)])
        recs[str(p)] = p.name
        labels[str(p)] = label
    (root / SITES[0] / "._amsel 000.wav").write_bytes(b"side file")
    (root / SITES[1] / "notes.txt").write_text("not a recording")
    return root, recs, labels


def stem(name: str) -> str:
    return name.rsplit(".", 1)[0]


def finished(log: Path) -> list[str]:
    """Recording paths of the "Finished <path> in <s> seconds" lines."""
    text = log.read_text(encoding="utf-8")
    return re.findall(r"^Finished (.+) in \d+\.\d\d seconds$", text, re.M)


def table_of(rec: str) -> str:
    """Where a task puts the table of a recording (listed by its absolute
    path), relative to the output folder: in its copy of the recording's
    folder (--keep_folders)."""
    p = Path(rec)
    return (p.parent.relative_to(p.anchor) / (stem(p.name) + SUFFIX)).as_posix()


def tables(out: Path) -> dict[str, os.stat_result]:
    return {p.relative_to(out).as_posix(): p.stat() for p in out.rglob("*" + SUFFIX)}


def check_complete(out: Path, recs: dict[str, str]):
    """Exactly one complete table per recording, each of its recording."""
    names = {table_of(path): n for path, n in recs.items()}
    assert len(names) == len(recs)
    assert sorted(tables(out)) == sorted(names)
    for table, name in names.items():
        problem = table_problem(out / table)
        assert problem is None, f"{table}: {problem}"
        with open(out / table, encoding="utf-8", newline="") as f:
            files = {row[5] for row in list(csv.reader(f))[1:]}
        assert files == {name}, table  # every recording holds a tone


def submit(cluster, work: Path, *args, env=None, env_extra=None) -> str:
    env = dict(env or cluster.env, **(env_extra or {}))
    r = subprocess.run(["bash", str(SUBMIT), *map(str, args)], cwd=work, env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""


def shares_of(shares: Path) -> list[list[str]]:
    files = sorted(shares.glob("share-*.txt"))
    return [f.read_text(encoding="utf-8").splitlines() for f in files]


def test_array_analyses_each_recording_once(cluster, season, tmp_path, real_models):
    root, recs, labels = season
    out = tmp_path / "results"
    cpus = max(1, min(2, cluster.cpus // TASKS))
    real = cluster.client_env(real_env(real_models, tmp_path))

    t0 = time.monotonic()
    jobid = submit(cluster, tmp_path, "-o", out, "-n", TASKS, "-c", cpus, root, env=real)
    states = cluster.wait_array(jobid, TASKS)
    print(f"first array run: {time.monotonic() - t0:.2f} s")
    assert states == {k: ("COMPLETED", "0:0") for k in range(TASKS)}

    # The folder is listed once into the master list: the recordings only, in
    # a stable order, dealt out by index modulo the task count.
    shares = out / "slurm_shares"
    master = (shares / "master.txt").read_text(encoding="utf-8").splitlines()
    assert sorted(master) == sorted(recs) and master == sorted(master, key=os.fsencode)
    assert shares_of(shares) == [master[k::TASKS] for k in range(TASKS)]

    check_complete(out, recs)
    for path, name in recs.items():
        table = (out / table_of(path)).read_bytes().decode("utf-8")
        assert table == expected_table(name, [(0.0, 1.0, labels[path])]), name
    # Every recording was analysed by exactly one task: its own.
    by_task = {k: finished(shares / "logs" / f"{jobid}_{k}.out") for k in range(TASKS)}
    for k, done in by_task.items():
        assert sorted(done) == sorted(master[k::TASKS]), k
    assert Counter(p for done in by_task.values() for p in done) == Counter(list(recs))

    # A bad runner option for the tasks is refused at submission, in one
    # line, rather than failing every task.
    r = subprocess.run(["bash", str(SUBMIT), "-o", str(out), "--", "--overlap", "3"], cwd=tmp_path, env=real,
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (
        2, "", "submit.sh: birdnet3_analyze: error: overlap must be 0-2.9 s (V3.0 uses 3 s windows)\n")
    assert cluster.slurm("squeue", "-h").stdout == ""


def test_more_tasks_than_the_cluster_takes_are_refused_before_the_split(cluster, season, tmp_path):
    root, _, _ = season
    out = tmp_path / "results"
    r = subprocess.run(["bash", str(SUBMIT), "-o", str(out), "-n", str(MAX_ARRAY + 36), str(root)], cwd=tmp_path,
                       env=cluster.env, capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (
        2, "", f"submit.sh: {MAX_ARRAY + 36} tasks are more than this cluster takes in one array "
               f"(MaxArraySize {MAX_ARRAY}): give -n {MAX_ARRAY} or fewer\n")
    assert not out.exists()


def test_submission_checks_what_would_fail_the_array(cluster, tmp_path, real_models):
    """What used to make every task fail, or the season come out wrong, is
    caught at submission or shown by the task's state: a runner and a
    species list named relative to the submission folder (the tasks start
    in OUTPUT); a second array over OUTPUT while the first runs; a site
    folder missing on the node (the task FAILED, status 1, with a line
    counting what it missed); a recording given as the combined table on a
    resubmission."""
    season = tmp_path / "season"
    names = {"siteA": ["dawn.wav", "dusk.wav"], "siteB": ["night.wav", "noon.wav"]}
    for i, (site, files) in enumerate(names.items()):
        (season / site).mkdir(parents=True)
        for j, n in enumerate(files):
            write_wav(season / site / n, [("tone", 1.0, ACOUSTIC_CLASSES[2 * i + j][1])])
    (tmp_path / "mybin").mkdir()
    (tmp_path / "mybin" / "bn3").write_text('#!/bin/sh\nexec birdnet3_analyze "$@"\n')
    (tmp_path / "mybin" / "bn3").chmod(0o755)
    (tmp_path / "species.txt").write_text(ACOUSTIC_CLASSES[0][0] + "\n", encoding="utf-8")
    real = cluster.client_env(real_env(real_models, tmp_path))
    extra = {"BIRDNET3_ANALYZE": "mybin/bn3"}
    out = tmp_path / "out"
    dawn = (season / "siteA" / "dawn.wav").read_bytes()
    # One task at a time: the array is still running when it is submitted again.
    args = ["-o", out, "-n", 2, "-c", 1, "-m", 1, "season", "--", "--slist", "species.txt"]
    jobid = submit(cluster, tmp_path, *args, env=real, env_extra=extra)

    again = subprocess.run(["bash", str(SUBMIT), *map(str, args)], cwd=tmp_path, env=dict(real, **extra),
                           capture_output=True, text=True, timeout=120)
    assert (again.returncode, again.stdout, again.stderr) == (
        1, "", f"submit.sh: job {jobid} over {out} is still pending or running: let it end (squeue -j {jobid}) "
               f"or cancel it (scancel {jobid}) before submitting again\n")
    assert cluster.wait_array(jobid, 2) == {k: ("COMPLETED", "0:0") for k in range(2)}
    shares = out / "slurm_shares"
    for k in range(2):
        log = (shares / "logs" / f"{jobid}_{k}.out").read_text(encoding="utf-8")
        assert f"Filtering to 1 species of {tmp_path}/species.txt\n" in log, log
    assert len(tables(out)) == 4
    # The filter holds: only the listed species' tone has a row.
    rows = [row for t in tables(out) for row in list(csv.reader(open(out / t, encoding="utf-8")))[1:]]
    assert [row[5] for row in rows] == ["dawn.wav"]

    # siteB is not there on the node: each task misses one recording.
    (season / "siteB").rename(tmp_path / "siteB elsewhere")
    jobid = submit(cluster, tmp_path, "-o", out, env=real, env_extra=extra)
    assert cluster.wait_array(jobid, 2) == {k: ("FAILED", "1:0") for k in range(2)}
    for k in range(2):
        log = (shares / "logs" / f"{jobid}_{k}.out").read_text(encoding="utf-8")
        assert "Not found, skipped: " in log, log
        assert log.endswith(f"birdnet3_array: 1 of 2 recordings of {shares}/share-{k:04d}.txt were not found on "
                            f"{cluster.node} (see the \"Not found, skipped\" lines)\n"), log

    # A resubmission checks the combined table as the first submission does.
    r = subprocess.run(["bash", str(SUBMIT), "-o", str(out), "--combined_table", "season/siteA/dawn.wav"],
                       cwd=tmp_path, env=dict(real, **extra), capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (
        2, "", f"submit.sh: birdnet3_analyze: error: --combined_table is a listed recording: "
               f"{season}/siteA/dawn.wav\n")
    assert (season / "siteA" / "dawn.wav").read_bytes() == dawn
    assert cluster.slurm("squeue", "-h").stdout == ""


def test_rerun_after_cancelled_task_completes_only_what_is_missing(cluster, season, tmp_path):
    root, recs, _ = season
    out = tmp_path / "results"
    shares = tmp_path / "shares"
    cpus = max(1, min(2, cluster.cpus // TASKS))
    args = ["-o", out, "-n", TASKS, "-c", cpus, "-s", shares, root]

    # Share 2 is made slow, so that it can be cancelled halfway.
    submit(cluster, tmp_path, *args, "--split-only")
    slow = shares_of(shares)[2]
    engine = tmp_path / "standin.json"
    engine.write_text(json.dumps({"delays": {Path(p).name: 0.15 for p in slow}}), encoding="utf-8")
    slow_tables = {table_of(p) for p in slow}

    t0 = time.monotonic()
    jobid = submit(cluster, tmp_path, *args, env_extra={"BIRDNET_STANDIN": str(engine)})
    end = time.monotonic() + 120
    while len(slow_tables & set(tables(out) if out.exists() else ())) < len(slow) // 4:
        assert time.monotonic() < end, "share 2 made no progress"
        time.sleep(0.02)
    cluster.slurm("scancel", f"{jobid}_2")
    states = cluster.wait_array(jobid, TASKS)
    print(f"array run with a cancelled task: {time.monotonic() - t0:.2f} s")
    assert states[2][0] == "CANCELLED"
    # Slurm's termination request reached the runner, which stopped its
    # engine and said so.
    log2 = (shares / "logs" / f"{jobid}_2.out").read_text(encoding="utf-8")
    assert log2.rstrip().endswith("\nCancelled"), log2[-500:]
    assert {k: s for k, s in states.items() if k != 2} == {k: ("COMPLETED", "0:0") for k in (0, 1, 3)}

    before = tables(out)
    done2 = slow_tables & set(before)
    assert 0 < len(done2) < len(slow), "the cancelled task should have stopped halfway"
    assert len(before) == RECORDINGS - len(slow) + len(done2)
    for name in before:
        assert table_problem(out / name) is None, name

    # The same array again, from the same shares: the set completes, and
    # nothing that was complete is analysed or written again.
    t0 = time.monotonic()
    jobid = submit(cluster, tmp_path, *args)
    states = cluster.wait_array(jobid, TASKS)
    print(f"rerun: {time.monotonic() - t0:.2f} s")
    assert states == {k: ("COMPLETED", "0:0") for k in range(TASKS)}
    check_complete(out, recs)
    after = tables(out)
    for name, st in before.items():
        assert (after[name].st_ino, after[name].st_mtime_ns) == (st.st_ino, st.st_mtime_ns), name

    missing = sorted(p for p in slow if table_of(p) not in done2)
    for k, share in enumerate(shares_of(shares)):
        log = (shares / "logs" / f"{jobid}_{k}.out").read_text(encoding="utf-8")
        skipped = len(share) - (len(missing) if k == 2 else 0)
        assert f"Found {len(share)} files to analyze\nSkipping {skipped} already analysed\n" in log, log
        assert sorted(finished(shares / "logs" / f"{jobid}_{k}.out")) == (missing if k == 2 else [])


# The split itself needs no cluster: --split-only writes the shares only.

def script_env() -> dict:
    """The environment of submit.sh. A sanitizer runtime preloaded for the
    launchers (scripts/sanitize.sh) does not belong in the script's
    coreutils: it reaches the runner alone, through a wrapper named in
    BIRDNET3_ANALYZE."""
    env = launcher_env()
    preload = env.pop("LD_PRELOAD", "")
    if preload:
        wrapper = Path(tempfile.mkdtemp(prefix="bn3-preload-")) / "birdnet3_analyze"
        wrapper.write_text(f"#!/bin/sh\nLD_PRELOAD='{preload}' exec birdnet3_analyze \"$@\"\n")
        wrapper.chmod(0o755)
        env["BIRDNET3_ANALYZE"] = str(wrapper)
    return env


def split(work: Path, *args) -> subprocess.CompletedProcess:
    # The runner lists the season (over the stand-ins: it loads no engine
    # for that).
    env = script_env()
    r = subprocess.run(["bash", str(SUBMIT), "--split-only", *map(str, args)], cwd=work, env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r


def test_folder_is_listed_as_the_runner_walks_it(tmp_path):
    """The master list of a folder holds exactly what birdnet3_analyze would
    analyse in that folder."""
    root = tmp_path / "season"
    other = tmp_path / "elsewhere"
    names = ["a.wav", "B.WAV", "c.Flac", "d.mp3", "e.ogg", "f.OPUS", "g.aif", "h.AIFF", "x._y.wav", "..wav",
             "dawn.chorus.wav", "Île d'Yeu, nuit.wav", "ночь.flac", "夜 2.Mp3", "._side.wav", ".wav", "notes.txt",
             "ends in dot.", "wav", "sub/._dir/k.wav", "sub/.hidden/m.WAV", "sub/deep/er/n.opus", "sub/z.txt.wav"]
    for n in names:
        (root / n).parent.mkdir(parents=True, exist_ok=True)
        (root / n).write_bytes(b"")
    (other / "linked.wav").parent.mkdir()
    (other / "linked.wav").write_bytes(b"")
    (root / "sub" / "link").symlink_to(other, target_is_directory=True)

    record = tmp_path / "record.jsonl"
    engine = tmp_path / "standin.json"
    engine.write_text(json.dumps({"default_result": "empty", "record": str(record)}), encoding="utf-8")
    r = subprocess.run(["birdnet3_analyze", str(root), "-o", str(tmp_path / "out"), "-t", "1"], cwd=tmp_path,
                       env=launcher_env({"BIRDNET_STANDIN": str(engine)}), capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    calls = [json.loads(line) for line in record.read_text(encoding="utf-8").splitlines()]
    walked = [c["args"][0] for c in calls if c["call"] == "predict"]
    # what the library does not read (g.aif) is kept out of its call and reported
    refused = [ln[len("Could not read "):] for ln in r.stdout.splitlines() if ln.startswith("Could not read ")]

    split(tmp_path, "-o", tmp_path / "out2", "-n", 3, root)
    master = (tmp_path / "out2" / "slurm_shares" / "master.txt").read_text(encoding="utf-8").splitlines()
    assert len(walked) == 1 and len(walked[0]) + len(refused) == 19
    assert sorted(master) == sorted(walked[0] + refused)


def run_task(shares: Path, out: Path, k: int, env: dict, *extra, cwd: Path | None = None):
    """Array task K run by hand, as Slurm runs it: the batch script with the
    task's id, in the output folder (submit.sh's --chdir)."""
    env = dict(env, SLURM_ARRAY_TASK_ID=str(k), SLURM_CPUS_PER_TASK="1")
    r = subprocess.run(["bash", str(BATCH), str(shares), str(out), *map(str, extra)], cwd=cwd or out, env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    return r.stdout


def test_master_list_split_and_reused(tmp_path):
    """A given master list is read by the runner's own reader, kept in its
    order, dealt out by index, and never split again; an entry that names
    no file is reported at once and left out."""
    names = ["rel/a.wav", "abs/b.wav", "c.wav", "d e.wav", "abs/ö.flac", "abs/f.wav"]
    for n in names:
        (tmp_path / n).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / n).write_bytes(b"")
    absolute = tmp_path / "abs"
    (tmp_path / "list.txt").write_bytes(
        f"\ufeffrel/a.wav\r\n  {absolute}/b.wav \t\n\n   \r\nc.wav\rd e.wav\ngone.wav\n{absolute}/ö.flac\r\n"
        f"{absolute}/f.wav".encode())
    r = split(tmp_path, "-o", "out", "-n", 3, "--file_list", "list.txt")
    assert "Not found, skipped: gone.wav\n" in r.stderr
    shares = tmp_path / "out" / "slurm_shares"
    entries = [f"{tmp_path}/{n}" for n in names]
    assert (shares / "master.txt").read_text(encoding="utf-8").splitlines() == entries
    assert shares_of(shares) == [entries[0::3], entries[1::3], entries[2::3]]

    # Again, with another task count: refused, the shares stay as they are.
    before = {p.name: p.read_bytes() for p in shares.iterdir() if p.is_file()}
    r = subprocess.run(["bash", str(SUBMIT), "--split-only", "-o", "out", "-n", "5", "--file_list", "list.txt"],
                       cwd=tmp_path, env=script_env(), capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (2, f"submit.sh: {shares} holds 3 shares, not 5: leave out -n to submit them "
                                           "again, or start over with a new -s folder (tables already in OUTPUT "
                                           "are skipped)\n")
    assert {p.name: p.read_bytes() for p in shares.iterdir() if p.is_file()} == before
    # Without -n, given the list again: one line says it is not listed again.
    r = split(tmp_path, "-o", "out", "--file_list", "list.txt")
    assert r.stderr.splitlines() == [
        "submit.sh: list.txt is not listed again: the first master list (6 recordings) is reused; to add "
        "recordings, submit them with a new -s folder and the same -o (see docs/clusters.md)",
        f"Reusing 3 shares of 6 recordings in {shares}",
    ]
    assert {p.name: p.read_bytes() for p in shares.iterdir() if p.is_file()} == before

    # No more tasks than recordings.
    split(tmp_path, "-o", "out", "-s", "few", "-n", 9, "--file_list", "list.txt")
    assert shares_of(tmp_path / "few") == [[e] for e in entries]


@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-be-bom", "utf-8-sig"])
def test_list_as_the_runner_reads_it(tmp_path, encoding):
    """A list saved as Notepad's "Unicode" (UTF-16 with its byte-order mark)
    and lines in double quotes ("Copy as path"): the shares name the very
    recordings the runner reads, and the tasks analyse each of them once."""
    recs = [tmp_path / "season" / s / n for s in ("siteA", "Kiefernwald Süd") for n in ("dawn.wav", "夜 2.wav")]
    for p in recs:
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"")
    lines = [f'"{recs[0]}"', str(recs[1].relative_to(tmp_path)), f'  "{recs[2]}" ', str(recs[3])]
    text = "\r\n".join(lines) + "\r\n"
    data = ("\ufeff" + text).encode("utf-16-be") if encoding == "utf-16-be-bom" else text.encode(encoding)
    (tmp_path / "list.txt").write_bytes(data)
    r = split(tmp_path, "-o", "out", "-n", 2, "--file_list", "list.txt")
    assert r.stderr == f"Listed 4 recordings into 2 shares in {tmp_path}/out/slurm_shares\n"
    shares = tmp_path / "out" / "slurm_shares"
    assert (shares / "master.txt").read_text(encoding="utf-8").splitlines() == list(map(str, recs))

    engine = tmp_path / "standin.json"
    engine.write_text(json.dumps({"prebuilt": True}), encoding="utf-8")
    env = launcher_env({"BIRDNET_STANDIN": str(engine)})
    logs = [run_task(shares, tmp_path / "out", k, env) for k in range(2)]
    assert sorted(p for log in logs for p in re.findall(r"^Finished (.+) in ", log, re.M)) == sorted(map(str, recs))
    assert sorted(tables(tmp_path / "out")) == sorted(table_of(str(p)) for p in recs)


def two_sites_season(root: Path) -> dict[str, str]:
    """Sites whose recorders name files alike (dawn.wav at every site), each
    recording a tone of its own class; returns {path: label}."""
    labels = {}
    names = ["dawn.wav", "dusk.wav", "20240501_050000.WAV"]
    for i, site in enumerate(["siteA", "siteB", "Kiefernwald Süd", "Озеро"]):
        for j, n in enumerate(names):
            p = root / site / n
            label, hz, _ = ACOUSTIC_CLASSES[(i + j) % len(ACOUSTIC_CLASSES)]
            write_wav(p, [("tone", 1.0, hz)])
            labels[str(p)] = label
    return labels


def test_sites_sharing_a_name_each_get_their_table(tmp_path, real_models):
    """Two sites holding dawn.wav: every recording is analysed into a table
    of its own, by its own task, and a second pass of every task skips all."""
    labels = two_sites_season(tmp_path / "season")
    split(tmp_path, "-o", "out", "-n", 3, tmp_path / "season")
    shares = tmp_path / "out" / "slurm_shares"
    real = real_env(real_models, tmp_path)
    for k, share in enumerate(shares_of(shares)):
        log = run_task(shares, tmp_path / "out", k, real)
        assert sorted(re.findall(r"^Finished (.+) in ", log, re.M)) == sorted(share)
    check_complete(tmp_path / "out", {p: Path(p).name for p in labels})
    for path, label in labels.items():
        got = (tmp_path / "out" / table_of(path)).read_bytes().decode("utf-8")
        assert got == expected_table(Path(path).name, [(0.0, 1.0, label)]), path
    before = tables(tmp_path / "out")
    for k, share in enumerate(shares_of(shares)):
        log = run_task(shares, tmp_path / "out", k, real)
        assert f"Found {len(share)} files to analyze\nSkipping {len(share)} already analysed\n" in log, log
        assert "Finished" not in log
    assert {n: (st.st_ino, st.st_mtime_ns) for n, st in tables(tmp_path / "out").items()} == \
        {n: (st.st_ino, st.st_mtime_ns) for n, st in before.items()}


def test_cluster_season_of_alike_names_with_its_combined_table(cluster, tmp_path, real_models):
    """The same on the single-node Slurm, with the combined table asked of
    submit.sh: one last job, after every task, holds every row of the
    season; a second submission skips every recording."""
    labels = two_sites_season(tmp_path / "season")
    out = tmp_path / "results"
    real = cluster.client_env(real_env(real_models, tmp_path))
    r = subprocess.run(["bash", str(SUBMIT), "-o", str(out), "-n", "3", "-c", "1", "--combined_table", "season.csv",
                        str(tmp_path / "season")], cwd=tmp_path, env=real, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    jobid = r.stdout.strip()
    combined_job = re.search(r"^Submitted job (\d+), after the array", r.stderr, re.M).group(1)
    assert cluster.wait_array(jobid, 3) == {k: ("COMPLETED", "0:0") for k in range(3)}
    assert cluster.wait_job(combined_job) == ("COMPLETED", "0:0")
    check_complete(out, {p: Path(p).name for p in labels})

    shares = out / "slurm_shares"
    master = (shares / "master.txt").read_text(encoding="utf-8").splitlines()
    assert sorted(master) == sorted(labels)
    want = [HEADER + ["Path", "Begin date-time", "Time source"]]
    for path in master:
        # The recorder's name tells each window's start in calendar time.
        dated = Path(path).name == "20240501_050000.WAV"
        with open(out / table_of(path), encoding="utf-8", newline="") as f:
            want += [row + [path, *((f"2024-05-01T05:00:{int(float(row[0])):02d}", "file name") if dated
                                    else ("", ""))] for row in list(csv.reader(f))[1:]]
    assert len(want) - 1 == len(labels)  # one tone, one row, each
    with open(tmp_path / "season.csv", encoding="utf-8", newline="") as f:
        assert list(csv.reader(f)) == want
    log = (shares / "logs" / f"combined_{combined_job}.out").read_text(encoding="utf-8")
    assert f"Combined {len(labels)} tables ({len(labels)} rows) into {tmp_path}/season.csv\n" in log, log

    before = tables(out)
    jobid = submit(cluster, tmp_path, "-o", out, env=real)
    assert cluster.wait_array(jobid, 3) == {k: ("COMPLETED", "0:0") for k in range(3)}
    for k, share in enumerate(shares_of(shares)):
        log = (shares / "logs" / f"{jobid}_{k}.out").read_text(encoding="utf-8")
        assert f"Skipping {len(share)} already analysed\n" in log and "Finished" not in log, log
    assert {n: st.st_mtime_ns for n, st in tables(out).items()} == {n: st.st_mtime_ns for n, st in before.items()}


def test_combined_job_after_a_failed_task_holds_what_is_there(tmp_path):
    """The combined-table job runs after the array however its tasks ended:
    run by hand after only one of two tasks, it rebuilds the table from the
    tables there, analyses nothing, says how many recordings have none and
    ends with status 1, as the season is not complete."""
    labels = {}
    for site in ("siteA", "siteB"):
        for n in ("dawn.wav", "dusk.wav"):
            (tmp_path / "season" / site / n).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / "season" / site / n).write_bytes(b"")
            labels[str(tmp_path / "season" / site / n)] = n
    split(tmp_path, "-o", "out", "-n", 2, "season")
    shares = tmp_path / "out" / "slurm_shares"
    engine = tmp_path / "standin.json"
    record = tmp_path / "record.jsonl"
    engine.write_text(json.dumps({"prebuilt": True, "record": str(record)}), encoding="utf-8")
    env = launcher_env({"BIRDNET_STANDIN": str(engine)})
    run_task(shares, tmp_path / "out", 0, env)
    record.unlink()

    r = subprocess.run(["bash", str(BATCH), "--combine", str(tmp_path / "all" / "season.csv"), str(shares),
                        str(tmp_path / "out")], cwd=tmp_path / "out", env=env, capture_output=True, text=True,
                       timeout=120)
    # The season is not complete: the job ends with status 1, so the scheduler shows it.
    assert r.returncode == 1 and "2 of 4 listed recordings have no result table yet" in r.stdout, r.stdout + r.stderr
    master = (shares / "master.txt").read_text(encoding="utf-8").splitlines()
    done = shares_of(shares)[0]
    want = [HEADER + ["Path", "Begin date-time", "Time source"]]
    for path in master:
        if path in done:
            with open(tmp_path / "out" / table_of(path), encoding="utf-8", newline="") as f:
                want += [row + [path, "", ""] for row in list(csv.reader(f))[1:]]
    assert len(want) > len(done)  # the stand-in's tables hold rows
    with open(tmp_path / "all" / "season.csv", encoding="utf-8", newline="") as f:
        assert list(csv.reader(f)) == want
    assert r.stdout.splitlines()[1:] == [
        f"Combined {len(done)} tables ({len(want) - 1} rows) into {tmp_path}/all/season.csv",
        f"{len(master) - len(done)} of {len(master)} listed recordings have no result table yet and add no rows",
    ]
    assert not record.exists() or "predict" not in record.read_text(encoding="utf-8")  # nothing analysed
    assert sorted(tables(tmp_path / "out")) == sorted(table_of(p) for p in done)


def test_keep_folders_names_each_table_the_same_in_every_share(tmp_path):
    """Three sites of identical timestamp names: the split does not warn
    (every task keeps folders apart), every share's task, started from any
    folder, puts each table under the recording's whole path, and a rerun of
    every share skips them all. The runner's --keep_folders given again
    changes nothing."""
    names = ["20240501_050000.WAV", "20240501_053000.WAV"]
    for site in ("siteA", "siteB", "Kiefernwald Süd"):
        for n in names:
            (tmp_path / "season" / site / n).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / "season" / site / n).write_bytes(b"")
    r = split(tmp_path, "-o", "plain", "-n", 2, "season")
    assert r.stderr == f"Listed 6 recordings into 2 shares in {tmp_path}/plain/slurm_shares\n"
    r = split(tmp_path, "-o", "out", "-n", 2, "season", "--", "--keep_folders")
    assert r.stderr == f"Listed 6 recordings into 2 shares in {tmp_path}/out/slurm_shares\n"
    shares = tmp_path / "out" / "slurm_shares"
    engine = tmp_path / "standin.json"
    engine.write_text(json.dumps({"prebuilt": True}), encoding="utf-8")
    env = launcher_env({"BIRDNET_STANDIN": str(engine)})

    def run_shares(*extra):
        lines = []
        for k in range(len(shares_of(shares))):
            node = tmp_path / f"node{k}"  # each task starts elsewhere
            node.mkdir(exist_ok=True)
            lines += run_task(shares, tmp_path / "out", k, env, *extra, cwd=node).splitlines()
        return lines

    run_shares()
    tables = sorted(p.relative_to(tmp_path / "out").as_posix() for p in (tmp_path / "out").rglob("*" + SUFFIX))
    site_root = (tmp_path / "season").relative_to(tmp_path.anchor).as_posix()
    assert tables == sorted(f"{site_root}/{s}/{n[:-4]}{SUFFIX}"
                            for s in ("siteA", "siteB", "Kiefernwald Süd") for n in names)
    assert not [p for p in (tmp_path / "out").rglob("*" + SUFFIX) if table_problem(p)]
    again = run_shares("--keep_folders")
    assert [ln for ln in again if ln.startswith("Skipping")] == ["Skipping 3 already analysed"] * 2


# Slips: one line and a non-zero status, before anything is created or
# submitted.

def created(root: Path) -> set[str]:
    return {p.relative_to(root).as_posix() for p in root.rglob("*")}


@pytest.fixture
def slip_setup(tmp_path):
    """A season, a fake sbatch that notes every call, and a runner that
    cannot start; returns (env, sbatch calls file)."""
    (tmp_path / "season" / "site").mkdir(parents=True)
    (tmp_path / "season" / "site" / "dawn.wav").write_bytes(b"")
    (tmp_path / "bad list.txt").write_bytes(b"dawn.wav\n\xff\xfe\xfdnope\n")
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    calls = tmp_path / "sbatch-calls"
    (bin_ / "sbatch").write_text(f'#!/bin/sh\necho "$@" >>"{calls}"\necho 1\n')
    (bin_ / "broken_runner").write_text(
        "#!/bin/sh\necho 'Traceback (most recent call last):' >&2\n"
        "echo \"ModuleNotFoundError: No module named 'tarnvale_core'\" >&2\nexit 1\n")
    for f in bin_.iterdir():
        f.chmod(0o755)
    env = script_env()
    env["PATH"] = f"{bin_}{os.pathsep}{env['PATH']}"
    env["TMPDIR"] = str(tmp_path / "tmp")
    (tmp_path / "tmp").mkdir()
    return env, calls


SLIPS = {
    "missing folder": (["-o", "out", "-n", 2, "no such season"], {}, "submit.sh: no such folder: no such season"),
    "missing list": (["-o", "out", "-n", 2, "--file_list", "todo.txt"], {}, "submit.sh: no such file list: todo.txt"),
    "-o without value": (["-n", 2, "season", "-o"], {}, "submit.sh: -o needs a value (see submit.sh -h)"),
    "-o then an option": (["-o", "-n", 2, "season"], {}, "submit.sh: -o needs a value (see submit.sh -h)"),
    "-n without value": (["-o", "out", "season", "-n"], {}, "submit.sh: -n needs a value (see submit.sh -h)"),
    "--file_list without value": (["-o", "out", "-n", 2, "--file_list"], {},
                                  "submit.sh: --file_list needs a value (see submit.sh -h)"),
    "no -o": (["-n", 2, "season"], {}, "submit.sh: -o OUTPUT is needed (see submit.sh -h)"),
    "no runner": (["-o", "out", "-n", 2, "season"], {"BIRDNET3_ANALYZE": "no-such-runner"},
                  "submit.sh: cannot start the runner: no-such-runner is not found (put birdnet3_analyze on PATH "
                  "or name it in BIRDNET3_ANALYZE)"),
    "runner that does not start": (["-o", "out", "-n", 2, "season"], {"BIRDNET3_ANALYZE": "broken_runner"},
                                   "submit.sh: cannot start the runner broken_runner (status 1): "
                                   "ModuleNotFoundError: No module named 'tarnvale_core'"),
    "list not text": (["-o", "out", "-n", 2, "--file_list", "bad list.txt"], {},
                      "submit.sh: birdnet3_analyze: error: the file list bad list.txt is not UTF-8 text (line 2); "
                      "save it as UTF-8 or UTF-16"),
    "-o for the tasks": (["-o", "out", "-n", 2, "season", "--", "-oelsewhere"], {},
                         "submit.sh: birdnet3_analyze: error: -o is not a task option: every task writes into "
                         "submit.sh's -o OUTPUT"),
    "--file_list for the tasks": (["-o", "out", "-n", 2, "season", "--", "--file_l", "season/site/dawn.wav"], {},
                                  "submit.sh: birdnet3_analyze: error: --file_list is not a task option: each task "
                                  "analyses its share (give it to submit.sh, before --)"),
    "INPUT for the tasks": (["-o", "out", "-n", 2, "season", "--", "--min_conf", "0.2", "season"], {},
                            "submit.sh: birdnet3_analyze: error: an INPUT is not a task option: each task analyses "
                            "its share (give FOLDER or --file_list to submit.sh, before --)"),
    "--update_combined for the tasks": (["-o", "out", "-n", 2, "season", "--", "--update_c"], {},
                                        "submit.sh: birdnet3_analyze: error: --update_combined is not a task "
                                        "option: submit.sh --combined_table asks for it"),
    "--list_only for the tasks": (["-o", "out", "-n", 2, "season", "--", "--list_only"], {},
                                  "submit.sh: birdnet3_analyze: error: --list_only is not a task option: "
                                  "submit.sh lists the season itself"),
    "a bad value for the tasks": (["-o", "out", "-n", 2, "season", "--", "--overlap", "3"], {},
                                  "submit.sh: birdnet3_analyze: error: overlap must be 0-2.9 s (V3.0 uses 3 s "
                                  "windows)"),
    "a species list that is not there": (["-o", "out", "-n", 2, "season", "--", "--slist", "Arten.txt"], {},
                                         "submit.sh: birdnet3_analyze: error: --slist Arten.txt: No such file or "
                                         "directory"),
    "help for the tasks": (["-o", "out", "-n", 2, "season", "--", "-h"], {},
                           "submit.sh: -h is not a task option (see birdnet3_analyze -h)"),
    "combined table for the tasks": (["-o", "out", "-n", 2, "season", "--", "--comb=s.csv"], {},
                                     "submit.sh: --combined_table is not a task option (each task would rewrite it "
                                     "with its own share): give it to submit.sh before --, as in submit.sh "
                                     "--combined_table PATH -o OUTPUT ..."),
}


@pytest.mark.parametrize("case", list(SLIPS))
def test_slip_is_one_line_and_creates_nothing(tmp_path, slip_setup, case):
    env, calls = slip_setup
    args, extra, line = SLIPS[case]
    before = created(tmp_path)
    r = subprocess.run(["bash", str(SUBMIT), *map(str, args)], cwd=tmp_path, env=dict(env, **extra),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", line + "\n")
    assert created(tmp_path) == before
    assert not calls.exists()


def test_names_that_are_not_utf8_are_refused_before_anything_is_made(tmp_path, slip_setup):
    """A Latin-1 name (caf\xe9.wav) cannot stand in a UTF-8 share list: one
    line names each such recording, status 1, nothing created or
    submitted."""
    env, calls = slip_setup
    site = os.fsencode(tmp_path / "season" / "site")
    for name in (b"caf\xe9.wav", b"\xc5lands\xf6 2.wav", "Озеро.wav".encode()):
        Path(os.fsdecode(site + b"/" + name)).write_bytes(b"")
    before = created(tmp_path)
    r = subprocess.run(["bash", str(SUBMIT), "-o", "out", "-n", "2", "season"], cwd=tmp_path, env=env,
                       capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (b"submit.sh: 2 recording name(s) are not UTF-8 text, which a share list cannot carry: "
                        b"rename them to UTF-8 (for example with convmv) and submit again: $'" + site +
                        b"/caf\\351.wav' | $'" + site + b"/\\305lands\\366 2.wav'\n")
    assert created(tmp_path) == before and not calls.exists()


def test_recordings_that_would_share_a_table_are_refused(tmp_path, slip_setup):
    """dawn.wav and dawn.flac of one folder share a table even with folders
    kept apart: the runner names them, submit.sh says why, nothing is made."""
    env, calls = slip_setup
    site = tmp_path / "season" / "site"
    (site / "dawn.flac").write_bytes(b"")
    before = created(tmp_path)
    r = subprocess.run(["bash", str(SUBMIT), "-o", "out", "-n", "2", "season"], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (1, "")
    table = f"out/{site.relative_to(tmp_path.anchor)}/dawn.BirdNET.results.csv"
    assert r.stderr.splitlines() == [
        f"2 recordings share the result table {table} (the last one written replaces the others): "
        f"{site}/dawn.flac | {site}/dawn.wav",
        "submit.sh: recordings of one folder share a file stem and so a result table (above): rename them or "
        "analyse them apart",
    ]
    assert created(tmp_path) == before and not calls.exists()


def test_a_task_refuses_the_combined_table(tmp_path):
    """Given to the tasks themselves, every one would rewrite the season's
    table with its own share: the task says how to ask for it instead."""
    (tmp_path / "shares").mkdir()
    (tmp_path / "shares" / "share-0000.txt").write_text("/x/dawn.wav\n", encoding="utf-8")
    env = dict(launcher_env(), SLURM_ARRAY_TASK_ID="0")
    r = subprocess.run(["bash", str(BATCH), str(tmp_path / "shares"), str(tmp_path / "out"), "--combined_table",
                        "season.csv"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == ("birdnet3_array: --combined_table is not a task option (each task would rewrite it with "
                        "its own share): ask submit.sh for it, as in submit.sh --combined_table PATH -o OUTPUT ...\n")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("target, what", [
    ("season/site/dawn.wav", "is a listed recording"),
    ("Notizen.txt", "is a file that is not a combined table"),
    ("out", "is the output folder"),
], ids=["a-recording", "an-unrelated-file", "the-output-folder"])
def test_a_combined_table_that_would_replace_a_file_is_refused_at_submission(tmp_path, slip_setup, target, what):
    """The season's combined table is written by a job after the array: its
    place is checked as an analysis checks it, before anything is created or
    submitted, and again by that job (a resubmission lists nothing), which
    then replaces nothing."""
    env, calls = slip_setup
    (tmp_path / "Notizen.txt").write_text("Teich, 1. Mai\n", encoding="utf-8")
    recording = tmp_path / "season" / "site" / "dawn.wav"
    recording.write_bytes(b"RIFF-the-recording")
    before = created(tmp_path)
    r = subprocess.run(["bash", str(SUBMIT), "-o", "out", "-n", "2", "--combined_table", target, "season"],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"submit.sh: birdnet3_analyze: error: --combined_table {what}: {tmp_path / target}\n"
    assert created(tmp_path) == before and not calls.exists()

    split(tmp_path, "-o", "out", "-n", 2, "season")
    shares = tmp_path / "out" / "slurm_shares"
    job = subprocess.run(["bash", str(BATCH), "--combine", str(tmp_path / target), str(shares),
                          str(tmp_path / "out")], cwd=tmp_path / "out", env=env, capture_output=True, text=True,
                         timeout=120)
    assert job.returncode == 2, job.stdout + job.stderr
    made = "is a folder" if target == "out" else what  # the split made it
    assert job.stderr == f"birdnet3_analyze: error: --combined_table {made}: {tmp_path / target}\n"
    assert recording.read_bytes() == b"RIFF-the-recording"
    assert (tmp_path / "Notizen.txt").read_text(encoding="utf-8") == "Teich, 1. Mai\n"
    assert (tmp_path / "out").is_dir()


def test_a_recording_listed_again_is_analysed_once_and_combined_once(tmp_path, real_models):
    """Lists merged from several sources name a recording twice (the same
    line again, a relative and an absolute path of it): the master list holds
    it once (one line says so), so no two tasks analyse it, and the season's
    combined table holds its rows once."""
    labels = two_sites_season(tmp_path / "season")
    paths = list(labels)
    again = Path(paths[0]).relative_to(tmp_path)
    entries = [paths[0], *paths[1:4], str(again), paths[2], f'"{paths[0]}"']
    (tmp_path / "merged.txt").write_text("\n".join(entries) + "\n", encoding="utf-8")
    r = split(tmp_path, "-o", "out", "-n", 3, "--file_list", "merged.txt")
    shares = tmp_path / "out" / "slurm_shares"
    assert (shares / "master.txt").read_text(encoding="utf-8").splitlines() == paths[:4]
    assert r.stderr.splitlines() == [
        f"3 entries of the list name one recording, analysed once for 1 table(s): {paths[0]} | {paths[0]} | {paths[0]}",
        f"2 entries of the list name one recording, analysed once for 1 table(s): {paths[2]} | {paths[2]}",
        f"Listed 4 recordings into 3 shares in {shares}",
    ]
    real = real_env(real_models, tmp_path)
    finished = []
    for k in range(3):
        finished += re.findall(r"^Finished (.+) in ", run_task(shares, tmp_path / "out", k, real), re.M)
    assert sorted(finished) == sorted(paths[:4])

    job = subprocess.run(["bash", str(BATCH), "--combine", str(tmp_path / "season.csv"), str(shares),
                          str(tmp_path / "out")], cwd=tmp_path / "out", env=real, capture_output=True, text=True,
                         timeout=120)
    assert job.returncode == 0, job.stdout + job.stderr
    with open(tmp_path / "season.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))[1:]
    assert sorted(row[len(HEADER)] for row in rows) == sorted(paths[:4])
    assert all(row[2] == labels[row[len(HEADER)]].split("_")[0] for row in rows)


# The commands docs/clusters.md gives, run as written (paths under /shared
# moved into the test's folder; GNU parallel and sbatch stood in for by
# scripts that run each command here).

DOCS = REPO / "docs" / "clusters.md"
STUB_PARALLEL = r"""#!/bin/bash
args=()
while [[ $1 != ::: ]]; do
  case $1 in --sshlogin | --jobs) shift 2 ;; *) args+=("$1"); shift ;; esac
done
shift
for item in "$@"; do
  cmd=()
  for a in "${args[@]}"; do cmd+=("${a//\{\}/$item}"); done
  "${cmd[@]}" || exit $?
done
"""
STUB_SBATCH = r"""#!/bin/bash
while [[ $1 == --* ]]; do
  case $1 in
    --array=*) k=${1#*=} ;; --cpus-per-task=*) c=${1#*=} ;; --chdir=*) d=${1#*=} ;; --output=*) o=${1#*=} ;;
  esac
  shift
done
log=${o//%A/1}
log=${log//%a/$k}
script=$(realpath "$1")
shift
cd "$d" && SLURM_ARRAY_TASK_ID=$k SLURM_ARRAY_JOB_ID=1 SLURM_CPUS_PER_TASK=$c bash "$script" "$@" >"$log" 2>&1
"""


def docs_block(marker: str) -> str:
    """The fenced block of docs/clusters.md that holds `marker`, unindented."""
    blocks = re.findall(r"^( *)```[^\n]*\n(.*?)^\1```$", DOCS.read_text(encoding="utf-8"), re.M | re.S)
    found = [textwrap.dedent(body) for _, body in blocks if marker in body]
    assert len(found) == 1, marker
    return found[0]


@pytest.fixture
def docs_setup(tmp_path):
    """A season of 12 recordings under tmp/shared, stand-ins for parallel and
    sbatch on PATH, the stand-in engine; returns (env, season)."""
    season = tmp_path / "shared" / "season2026"
    for i in range(12):
        (season / f"site{i % 3}" / f"night {i:02d}.wav").parent.mkdir(parents=True, exist_ok=True)
        (season / f"site{i % 3}" / f"night {i:02d}.wav").write_bytes(b"")
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    for name, text in (("parallel", STUB_PARALLEL), ("sbatch", STUB_SBATCH)):
        (bin_ / name).write_text(text)
        (bin_ / name).chmod(0o755)
    engine = tmp_path / "standin.json"
    engine.write_text(json.dumps({"prebuilt": True}), encoding="utf-8")
    env = script_env()
    preload = os.environ.get("LD_PRELOAD", "")
    if preload:  # the docs call the runner by name: it alone gets the sanitizer's runtime
        runner = shutil.which("birdnet3_analyze", path=env["PATH"])
        (bin_ / "birdnet3_analyze").write_text(f"#!/bin/sh\nLD_PRELOAD='{preload}' exec '{runner}' \"$@\"\n")
        (bin_ / "birdnet3_analyze").chmod(0o755)
    env.update(BIRDNET_STANDIN=str(engine), PATH=f"{bin_}{os.pathsep}{env['PATH']}")
    return env, season


def test_docs_several_machines_cover_every_share(tmp_path, docs_setup):
    """Twelve shares: the docs' glob takes share-0010 and share-0011 too, and
    the combined table holds every recording."""
    env, season = docs_setup
    script = docs_block("parallel --sshlogin").replace("/shared/", f"{tmp_path}/shared/").replace("-n 4 ", "-n 12 ")
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=REPO, env=env, capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    recs = sorted(str(p) for p in season.rglob("*.wav"))
    assert sorted(tables(tmp_path / "shared" / "results")) == sorted(table_of(p) for p in recs)
    with open(tmp_path / "shared" / "season2026.csv", encoding="utf-8", newline="") as f:
        assert sorted({row[len(HEADER)] for row in list(csv.reader(f))[1:]}) == recs


def test_docs_rerun_of_one_task(tmp_path, docs_setup):
    """The docs' command for one task, with its CPUs and runner options,
    analyses that share into its log."""
    env, season = docs_setup
    out = tmp_path / "shared" / "results"
    split(tmp_path, "-o", out, "-n", 4, season)
    script = docs_block("sbatch --array=3").replace("/shared/", f"{tmp_path}/shared/")
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=REPO, env=env, capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    share = shares_of(out / "slurm_shares")[3]
    log = out / "slurm_shares" / "logs" / "1_3.out"
    assert sorted(finished(log)) == sorted(share)
    assert sorted(tables(out)) == sorted(table_of(p) for p in share)
