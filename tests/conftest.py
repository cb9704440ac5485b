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
REAL_SITE = TESTS / "realengine" / "site"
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


@pytest.fixture(scope="session")
def real_models(pytestconfig, tmp_path_factory):
    """The tiny model set for the real `birdnet` library (tests/realengine),
    built once and kept in pytest's cache per library version (in the
    session's temporary folder when the cache is off)."""
    pytest.importorskip("onnx")
    birdnet_version = _real_birdnet_version()
    from realengine import model as tiny
    name = f"realengine-birdnet-{birdnet_version}-v{tiny.VERSION}"
    cache = getattr(pytestconfig, "cache", None)
    base = cache.mkdir("realengine") if cache is not None else tmp_path_factory.mktemp("realengine")
    return tiny.ensure(base / name)


def _real_birdnet_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("birdnet")
    except metadata.PackageNotFoundError:
        pytest.skip("the birdnet library is not installed")


def real_env(models, tmp_path, extra: dict | None = None) -> dict:
    """Environment for a launcher over the real `birdnet` library: no
    stand-ins on the module path, model loading redirected to the tiny
    models, and the library's temporary files (session logs) kept in
    tmp_path/"tmp"."""
    env = launcher_env(engines=False)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(REAL_SITE), env["PYTHONPATH"]) if p)
    env["BIRDNET_TEST_MODELS"] = str(models)
    tmp = Path(tmp_path) / "tmp"
    tmp.mkdir(exist_ok=True)
    env["TMPDIR"] = str(tmp)
    if extra:
        env.update(extra)
    return env


@pytest.fixture
def bn3_real(tmp_path, real_models):
    """Runs birdnet3_analyze in tmp_path over the real `birdnet` library with
    the tiny models; the library's session logs land in tmp_path/"tmp"."""

    def _run(*args, cwd=None, env_extra=None, timeout=120):
        env = real_env(real_models, tmp_path, env_extra)
        return run_launcher("birdnet3_analyze", args, cwd or tmp_path, env, timeout)

    return _run
