"""The native benchmark programs (bench/native), built in Release with the
core alone under build/bench when no ready binary is given."""
from __future__ import annotations

import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def native_binary(target: str, given: str | None = None) -> str:
    """Path of the benchmark program `target`: `given` when set, else built."""
    if given:
        return given
    build = REPO / "build" / "bench"
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARNVALE_BUILD_PYTHON=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", target], check=True, stdout=subprocess.DEVNULL)
    return str(build / target)
