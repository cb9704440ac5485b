"""Shared test helpers: how to reach the package under test and the engine
stand-ins, and how to run the launchers as real processes.

The package under test is the installed one, unless TARNVALE_DEV_PKG names a
developer build's staging folder (<build>/pkg), which then takes precedence
both in this process and in every launcher started by the tests.
"""
from __future__ import annotations

import json
import os
import subprocess
import zipfile
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
ENGINES = TESTS / "engines"
DEV_PKG = os.environ.get("TARNVALE_DEV_PKG", "")

if DEV_PKG:
    sys.path.insert(0, DEV_PKG)


def launcher_env(extra: dict | None = None, engines: bool = True) -> dict:
    """Environment for a launcher process: the dev build and the stand-ins
    first on the module path."""
    env = dict(os.environ)
    parts = [p for p in (DEV_PKG, str(ENGINES) if engines else "") if p]
    if env.get("PYTHONPATH"):
        parts.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["PYTHONIOENCODING"] = "utf-8"
    env.pop("BIRDNET_STANDIN", None)
    if extra:
        env.update(extra)
    return env


def run_launcher(name: str, args, cwd, env=None, timeout=120, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(
        [name, *map(str, args)],
        cwd=cwd,
        env=env if env is not None else launcher_env(),
        capture_output=True,
        text=True,
        encoding="utf-8",
        errors="replace",
        timeout=timeout,
        **kw,
    )


@pytest.fixture
def bn3(tmp_path):
    """Runs birdnet3_analyze in tmp_path; keyword `engine` is a stand-in
    configuration (dict) written to a JSON file for that run."""

    def _run(*args, engine: dict | None = None, cwd=None, env_extra=None, timeout=120):
        extra = dict(env_extra or {})
        if engine is not None:
            cfg = tmp_path / "standin.json"
            cfg.write_text(json.dumps(engine), encoding="utf-8")
            extra["BIRDNET_STANDIN"] = str(cfg)
        return run_launcher("birdnet3_analyze", args, cwd or tmp_path, launcher_env(extra), timeout)

    return _run


@pytest.fixture
def bn3_module():
    import tarnvale_core.bn3 as mod

    return mod


def windows_console_launcher(script: str | os.PathLike, folder: Path) -> Path:
    """The console script `script` packed the way the Windows launcher
    carries it: `<name>.exe` holding the same wrapper zipped as __main__.py,
    run as `python <name>.exe ARGS`.

    Unlike a script file, such a main module is never re-run in a worker
    process started with spawn.
    """
    text = Path(script).read_text("utf-8")
    if text.startswith("#!"):
        text = text.split("\n", 1)[1]
    exe = folder / (Path(script).name + ".exe")
    with zipfile.ZipFile(exe, "w") as z:
        z.writestr("__main__.py", text)
    return exe
