"""Start-up of the runner: `birdnet3_analyze -h` against the host interpreter
merely importing argparse, and against a plain-Python runner printing the same
help, side by side in one run.

    python3 bench/bench_startup.py [--launcher PATH] [--runs 200] [--warmup 10]

Measure an installed wheel: the launcher is the `birdnet3_analyze` beside the
interpreter running this script (a virtual environment's bin/ folder), or
--launcher. The launcher's own interpreter (its "#!" line) runs the other
two commands, with the same environment, so all three pay the same
interpreter start and `site` set-up:

    birdnet3_analyze -h                                  (the runner)
    python -c "import argparse"                          (the floor)
    python plain_runner.py -h                            (plain Python, same parser)

The three commands run in turn, `--runs` times each after `--warmup` rounds,
so drift of the machine falls on all three alike. Printed for each: the
median wall time and the median processor time of the process (user +
system; on a busy machine the steadier of the two, as it leaves out waiting
for a processor), with the 10th and 90th percentiles, and the ratios of the
runner's medians to the other two (lower is better; the goal against the
floor is at most 1.3x). The runner's help text is checked to be the plain
runner's, byte for byte.
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PLAIN_RUNNER = '''\
import argparse
import sys

p = argparse.ArgumentParser(prog="birdnet3_analyze", description="BirdNET V3.0 for Tarnvale")
p.add_argument("input", nargs="?")
p.add_argument("-o", "--output")
p.add_argument("--min_conf", type=float, default=0.1)
p.add_argument("--overlap", type=float, default=0.0)
p.add_argument("--fmin", type=int, default=0)
p.add_argument("--fmax", type=int, default=15000)
p.add_argument("--audio_speed", type=float, default=1.0)
p.add_argument("-t", "--threads", type=int, default=4)
p.add_argument("-b", "--batch_size", type=int, default=1)
p.add_argument("--skip_existing_results", action="store_true")
p.add_argument("--species_list")
p.add_argument("--lat", type=float)
p.add_argument("--lon", type=float)
p.add_argument("--week", type=int, default=-1)
p.add_argument("--sf_thresh", type=float, default=0.03)
p.add_argument("--taxonomy")
p.add_argument("--file_list")
p.add_argument("--keep_folders", action="store_true")
p.add_argument("--combined_table")
p.add_argument("--filter_by_location", action="store_true")
p.add_argument("--slist")
p.add_argument("--sensitivity", type=float, default=1.0)
p.add_argument("--raven_tables", action="store_true")
p.add_argument("--week_by_date", action="store_true")
p.add_argument("--list_times", action="store_true")
p.parse_args()
'''


def find_launcher(given: str | None) -> Path:
    if given:
        return Path(given)
    beside = Path(sys.executable).parent / "birdnet3_analyze"
    found = beside if beside.is_file() else shutil.which("birdnet3_analyze")
    if not found:
        sys.exit("no birdnet3_analyze beside this interpreter or on PATH: give --launcher")
    return Path(found)


def launcher_interpreter(launcher: Path) -> str:
    first = launcher.read_bytes().split(b"\n", 1)[0]
    if not first.startswith(b"#!") or b" " in first.strip():
        sys.exit(f"{launcher} is not a plain Python launcher (first line {first!r}); "
                 "run this script with the interpreter of the environment it was installed in")
    return first[2:].strip().decode()


def measure(cmd: list[str]) -> tuple[float, float]:
    """Wall time and the child's processor time (user + system), seconds."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    dt = time.perf_counter() - t
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{cmd} ended with status {p.returncode}")
    return dt, usage.ru_utime + usage.ru_stime


def spread(times: list[float]) -> str:
    q = statistics.quantiles(times, n=10)
    return f"{statistics.median(times) * 1e3:5.1f} ms (p10 {q[0] * 1e3:5.1f}, p90 {q[-1] * 1e3:5.1f})"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--launcher", help="the birdnet3_analyze launcher to measure")
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--warmup", type=int, default=10)
    a = ap.parse_args()

    launcher = find_launcher(a.launcher)
    python = launcher_interpreter(launcher)
    with tempfile.TemporaryDirectory() as tmp:
        plain = Path(tmp) / "plain_runner.py"
        plain.write_text(PLAIN_RUNNER, encoding="utf-8")
        cmds = {
            "birdnet3_analyze -h": [str(launcher), "-h"],
            'python -c "import argparse"': [python, "-c", "import argparse"],
            "plain-Python runner -h": [python, str(plain), "-h"],
        }
        ours = subprocess.run(cmds["birdnet3_analyze -h"], capture_output=True, check=True).stdout
        theirs = subprocess.run(cmds["plain-Python runner -h"], capture_output=True, check=True).stdout
        if ours != theirs:
            sys.exit("the runner's help text differs from the plain runner's:\n"
                     + ours.decode(errors="replace") + "\n---\n" + theirs.decode(errors="replace"))

        wall: dict[str, list[float]] = {k: [] for k in cmds}
        cpu: dict[str, list[float]] = {k: [] for k in cmds}
        for i in range(a.warmup + a.runs):
            for name, cmd in cmds.items():
                w, c = measure(cmd)
                if i >= a.warmup:
                    wall[name].append(w)
                    cpu[name].append(c)

    print(f"launcher {launcher} (interpreter {python}), {a.runs} runs each, in turn; medians")
    print(f"  {'':30} {'wall time':33} processor time (user + system)")
    for name in cmds:
        print(f"  {name:30} {spread(wall[name]):33} {spread(cpu[name])}")
    for label, t in (("wall", wall), ("processor", cpu)):
        runner, floor, plain_runner = (statistics.median(v) for v in t.values())
        print(f"ratio of {label} time: runner / import argparse {runner / floor:.2f}x (goal at most 1.3x), "
              f"runner / plain-Python runner {runner / plain_runner:.2f}x")

if __name__ == "__main__":
    main()
