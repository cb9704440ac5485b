"""Every command the README and docs/ give, run as written (at small sizes),
so that none can rot.

The convention (DEVELOPERS.md, "Commands in the docs"): a fenced block whose
info string is `sh` holds commands, one a line (a line ending in a backslash
goes on on the next); this test runs each with bash, in order, in a folder
that holds a small season (`season2026/` with sites and recordings,
`todo.txt` listing two of them, `species.txt`), with `bench/`, `scripts/`,
`tests/` and `contrib/` of the repository beside it, over the real `birdnet`
library with the tiny generated models. Every command must end with status 0
and print no traceback. `sh no-test` marks commands a test cannot run here
(an install, a network, a cluster, the whole CI); `text` marks anything
else. A benchmark that takes minutes at its defaults gets the small sizes of
SMALL appended (its parser takes the last value of an option). A bare or
other fence whose lines start like a command fails the test: mark it."""
from __future__ import annotations

import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

from conftest import DEV_PKG, ENGINES, real_env

# The sanitizer run preloads its runtime into every process, the compilers
# of the native benchmarks included; the plain run checks the docs.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the plain pytest run checks the docs' commands")

REPO = Path(__file__).resolve().parent.parent
PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(.*)$")
COMMAND = re.compile(r"^(birdnet3_analyze|birdnet24_analyze|python3? (bench|tests|scripts)/|bash scripts/)")
SMALL = {
    "bench/bench_inputs.py": "--files 2000 --folders 20 --rows 2000 --repeat 1",
    "bench/bench_stamps.py": "--files 2000 --folders 20 --repeat 1 --slow-files 50 --slow-folders 5",
    "bench/bench_analysis.py": "--sizes 100 --rounds 1",
    "bench/scale_analysis.py": "--sizes 100 200",
    "bench/bench_combine.py": "--sizes 100,200 --repeat 1 --pandas-max 100",
    "bench/bench_durability.py": "--tables 20 --skip-tables 200 --repeat 1",
    "bench/season_memory.py": "--sizes 4 --seconds 6 --classes 200",
    "bench/throughput_chart.py": "--threads 1 --batches 1 2 --recordings 2 --seconds 6 --classes 200 --gflop 0 --repeat 1 "
                                 "--chart chart/throughput.png",
    "tests/crash_loop.py": "--rounds 2 --recordings 20",
}


def blocks(page: Path):
    """(info string, [command lines]) of each fenced block of a page."""
    info, lines, out = None, [], []
    for line in page.read_text(encoding="utf-8").splitlines():
        m = FENCE.match(line.strip())
        if m and info is None:
            info, lines = m[1].strip(), []
        elif m:
            out.append((info, lines))
            info = None
        elif info is not None:
            if lines and lines[-1].endswith("\\"):
                lines[-1] = lines[-1][:-1] + " " + line.strip()
            else:
                lines.append(line.strip())
    return out


def commands(page: Path) -> list[str]:
    return [line for info, lines in blocks(page) if info == "sh" for line in lines
            if line and not line.startswith("#")]


def small(command: str) -> str:
    words = shlex.split(command, comments=True)
    for script, extra in SMALL.items():
        if script in words:
            return command.split(" #", 1)[0] + " " + extra
    return command


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(REPO).as_posix())
def test_command_blocks_are_marked(page):
    unmarked = [line for info, lines in blocks(page) if not info.startswith(("sh", "text"))
                for line in lines if COMMAND.match(line)]
    assert unmarked == [], "mark these blocks `sh` (run by this test), `sh no-test` or `text`"


@pytest.fixture
def season(tmp_path, real_models):
    from realengine import model as tiny
    from realengine.audio import write_wav

    work = tmp_path / "work"
    for i, site in enumerate(["site1", "site1", "site2", "site3"]):
        write_wav(work / "season2026" / site / f"20260501_05{i}000.wav",
                  [("tone", 3, tiny.ACOUSTIC_CLASSES[i][1]), ("silence", 3)])
    (work / "todo.txt").write_text("season2026/site1/20260501_050000.wav\nseason2026/site2/20260501_052000.wav\n",
                                   encoding="utf-8")
    for name in ("bench", "scripts", "tests", "contrib"):
        (work / name).symlink_to(REPO / name)
    env = real_env(real_models, tmp_path)
    subprocess.run(["birdnet3_analyze", "--species_list", "species.txt", "--lat", "52.37", "--lon", "4.89"],
                   cwd=work, env=env, check=True, capture_output=True)
    return work, env


@pytest.mark.parametrize("page", [p for p in PAGES if commands(p)], ids=lambda p: p.relative_to(REPO).as_posix())
def test_doc_commands_run(page, season):
    work, env = season
    for command in map(small, commands(page)):
        run_env = dict(env)
        if command.startswith("birdnet24_analyze"):  # the 2.4 analyzer's stand-in
            run_env["PYTHONPATH"] = os.pathsep.join(p for p in (DEV_PKG, str(ENGINES)) if p)
        elif not command.startswith("birdnet3_analyze"):  # a script sets up the engine it measures
            run_env["PYTHONPATH"] = DEV_PKG
            run_env.pop("BIRDNET_TEST_MODELS")
        proc = subprocess.run(["bash", "-c", command], cwd=work, env=run_env, capture_output=True, text=True,
                              timeout=600)
        said = proc.stdout + proc.stderr
        assert proc.returncode == 0 and "Traceback" not in said, f"{command}\n{said[-3000:]}"
