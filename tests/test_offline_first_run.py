"""A first run without a network: the real `birdnet` library, no model in its
folder yet, in a network namespace with no route. The runner ends in one line
on standard error naming the folder where the library keeps its models,
status 1, no traceback, and without the library's minutes of waits between
download tries (a hang guard of 60 s stands for those)."""
from __future__ import annotations

import os
import shutil
import subprocess
import wave

import pytest

from conftest import launcher_env

pytestmark = [
    pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0,
                       reason="needs unshare and root (a network namespace)"),
]


def _recording(path):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"\0\0" * 48000 * 3)


@pytest.mark.parametrize("args", [
    pytest.param(["season", "-o", "out"], id="analysis"),
    pytest.param(["--species_list", "species.txt", "--lat", "52.4", "--lon", "4.9", "--week", "20"], id="species-list"),
    pytest.param(["--taxonomy", "taxonomy.csv"], id="taxonomy"),
])
def test_offline_first_run_is_one_line(tmp_path, args):
    pytest.importorskip("birdnet")
    (tmp_path / "season").mkdir()
    _recording(tmp_path / "season" / "dawn.wav")
    models = tmp_path / "birdnet data"
    models.mkdir()
    env = launcher_env(engines=False, extra={"BIRDNET_APP_DATA": str(models)})
    proc = subprocess.run(["unshare", "--net", "--", "birdnet3_analyze", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    err = proc.stderr.splitlines()
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert len(err) == 1, proc.stderr
    assert err[0].startswith("birdnet3_analyze: error: cannot download the BirdNET V3.0 models: no network")
    assert f"the library keeps its models in {models}:" in err[0]
    assert "Traceback" not in proc.stdout + proc.stderr
    assert not [p for p in models.rglob("*") if p.is_file() and p.stat().st_size > 0 and "lock" not in p.name]
