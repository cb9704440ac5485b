"""Which files a run may replace, end to end over the real `birdnet` library
with the tiny models: every file the runner or its tools write is written as
what it is. A regular file is replaced in one step; a link is followed and
its target takes the content, the link kept; a device node or FIFO is written
into and stays what it was; a recording is never replaced by a list.

Device nodes are made by the test with mknod in its own folder (never under
/dev), which needs root."""
from __future__ import annotations

import os
import stat
import threading
from pathlib import Path

import pytest

from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES, GEO_CLASSES

PLACE = ["--lat", "52.37", "--lon", "4.89"]
HZ = [c[1] for c in ACOUSTIC_CLASSES]
ROOT = os.geteuid() == 0


def species_lines() -> list[str]:
    return sorted(label for label, score in GEO_CLASSES if score >= 0.03)


def tool_args(tool: str, target: str) -> list[str]:
    return ["--species_list", target, *PLACE] if tool == "species_list" else ["--taxonomy", target]


class Reader(threading.Thread):
    """Reads a FIFO to its end (the writer's close)."""

    def __init__(self, path: Path):
        super().__init__(daemon=True)
        self.path, self.data = path, b""
        self.start()

    def run(self):
        with open(self.path, "rb") as f:
            self.data = f.read()


@pytest.mark.parametrize("tool", ["species_list", "taxonomy"])
class TestToolOutputs:
    def test_a_linked_file_keeps_its_link_and_the_target_takes_the_list(self, bn3_real, tmp_path, tool):
        (tmp_path / "shared").mkdir()
        (tmp_path / "shared" / "list.txt").write_text("stale\n", encoding="utf-8")
        (tmp_path / "out.txt").symlink_to("shared/list.txt")
        run = bn3_real(*tool_args(tool, "out.txt"))
        assert run.returncode == 0, run.stderr
        assert (tmp_path / "out.txt").is_symlink()
        got = (tmp_path / "shared" / "list.txt").read_text(encoding="utf-8").splitlines()
        assert got and got != ["stale"]
        if tool == "species_list":
            assert sorted(got) == species_lines()
        assert sorted(os.listdir(tmp_path / "shared")) == ["list.txt"]

    def test_a_fifo_is_written_into(self, bn3_real, tmp_path, tool):
        fifo = tmp_path / "pipe"
        os.mkfifo(fifo)
        reader = Reader(fifo)
        run = bn3_real(*tool_args(tool, "pipe"))
        reader.join(30)
        assert run.returncode == 0, run.stderr
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
        lines = reader.data.decode("utf-8").splitlines()
        assert lines and (tool != "species_list" or sorted(lines) == species_lines())

    @pytest.mark.skipif(not ROOT, reason="mknod needs root")
    def test_a_device_node_stays_a_device_node(self, bn3_real, tmp_path, tool):
        node = tmp_path / "null"
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # the null device, made here
        run = bn3_real(*tool_args(tool, "null"))
        assert run.returncode == 0, run.stderr
        st = os.lstat(node)
        assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
        assert sorted(os.listdir(tmp_path)) == ["null", "tmp"]

    def test_a_recording_is_never_replaced(self, bn3_real, tmp_path, tool):
        rec = write_wav(tmp_path / "rec" / "dawn.wav", [("tone", 3, HZ[2])])
        before = rec.read_bytes()
        run = bn3_real(*tool_args(tool, "rec/dawn.wav"))
        assert run.returncode == 1
        assert run.stdout == ""
        assert run.stderr.count("\n") == 1 and "is a recording, not replaced: rec/dawn.wav" in run.stderr
        assert rec.read_bytes() == before
        assert "Traceback" not in run.stderr


def test_a_linked_combined_table_keeps_its_link(bn3_real, tmp_path):
    write_wav(tmp_path / "rec" / "dawn.wav", [("tone", 3, HZ[2])])
    (tmp_path / "shared").mkdir()
    (tmp_path / "season.csv").symlink_to("shared/season.csv")
    run = bn3_real("rec", "-o", "out", "--combined_table", "season.csv")
    assert run.returncode == 0, run.stdout + run.stderr
    assert (tmp_path / "season.csv").is_symlink()
    lines = (tmp_path / "shared" / "season.csv").read_text(encoding="utf-8").splitlines()
    assert lines[0].startswith("Start (s),") and ",Path," in lines[0] and len(lines) == 2 and ",rec/dawn.wav," in lines[1]
    # Run again: the link stays, the target is rebuilt.
    again = bn3_real("rec", "-o", "out", "--combined_table", "season.csv", "--skip_existing_results")
    assert again.returncode == 0, again.stdout + again.stderr
    assert (tmp_path / "season.csv").is_symlink()
    assert (tmp_path / "shared" / "season.csv").read_text(encoding="utf-8").splitlines() == lines


# ---- the combined table never replaces a result table ------------------------

TABLE = "dawn.BirdNET.results.csv"


@pytest.mark.parametrize("first_run", [True, False], ids=["first-run", "rerun"])
def test_a_combined_table_through_a_linked_output_folder_is_refused(bn3_real, tmp_path, first_run):
    write_wav(tmp_path / "rec" / "a" / "dawn.wav", [("tone", 3, HZ[2])])
    write_wav(tmp_path / "rec" / "b" / "dusk.wav", [("tone", 3, HZ[1])])
    (tmp_path / "olink").symlink_to("out")
    table = tmp_path / "out" / "a" / TABLE
    if not first_run:
        assert bn3_real("rec", "-o", "out", "--keep_folders").returncode == 0
    before = table.read_bytes() if not first_run else None
    run = bn3_real("rec", "-o", "out", "--keep_folders", "--combined_table", f"olink/a/{TABLE}")
    assert run.returncode == 2, run.stdout + run.stderr
    assert run.stdout == ""
    assert f"--combined_table is the result table of rec/a/dawn.wav: olink/a/{TABLE}" in run.stderr
    assert (table.read_bytes() if not first_run else table.exists()) == (before if not first_run else False)


class CaseFoldDisk:
    """A case-folding view (tests/casefold_fs.py) of BACKING at `mount`."""

    FS = Path(__file__).resolve().parent / "casefold_fs.py"
    ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def __init__(self, root: Path):
        import subprocess
        import sys
        import time

        self.backing, self.mount = root / "disk", root / "mnt"
        self.backing.mkdir()
        self.mount.mkdir()
        self.proc = subprocess.Popen([sys.executable, str(self.FS), str(self.backing), str(self.mount)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.ENV)
        deadline = time.monotonic() + 15
        while not os.path.ismount(self.mount):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.skip("no FUSE here")
            time.sleep(0.02)

    def stop(self):
        import subprocess

        if self.proc.poll() is None:
            self.proc.terminate()
        subprocess.run(["umount", "-l", str(self.mount)], stderr=subprocess.DEVNULL, check=False, env=self.ENV)
        self.proc.wait()
        self.proc.stderr.close()


@pytest.fixture
def casefold(tmp_path):
    pytest.importorskip("mfusepy")
    d = CaseFoldDisk(tmp_path)
    yield d
    d.stop()


def test_a_combined_table_spelled_in_other_letters_is_refused_where_names_fold(bn3_real, casefold):
    mnt = casefold.mount
    write_wav(mnt / "rec" / "siteA" / "dawn.wav", [("tone", 3, HZ[2])])
    assert (mnt / "REC" / "SITEA" / "DAWN.WAV").is_file()  # the view folds case
    upper = "out/siteA/DAWN.BirdNET.results.csv"
    run = bn3_real("rec", "-o", "out", "--keep_folders", "--combined_table", upper, cwd=mnt)
    assert run.returncode == 2, run.stdout + run.stderr
    assert f"--combined_table is the result table of rec/siteA/dawn.wav: {upper}" in run.stderr
    assert not (mnt / "out").exists()
    # After a run, the table stays what the run wrote.
    assert bn3_real("rec", "-o", "out", "--keep_folders", cwd=mnt).returncode == 0
    table = mnt / "out" / "siteA" / TABLE
    before = table.read_bytes()
    again = bn3_real("rec", "-o", "out", "--keep_folders", "--combined_table", upper, cwd=mnt)
    assert again.returncode == 2, again.stdout + again.stderr
    assert table.read_bytes() == before
