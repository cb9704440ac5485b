"""birdnet3_analyze over the real `birdnet` library (tiny generated model)
when one recording is in trouble: its table cannot be written or replaced,
it changes while it is analysed, or the input itself is wrong (a missing
INPUT, file lists from Windows tools). One recording's trouble costs that
recording alone, and the exit status says so.
"""
from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES
from test_real_engine import HEADER, Recording, finished_lines, read_table, season, table_of, tables

TESTS = Path(__file__).resolve().parent


def no_engine_failure(out: str):
    assert "stopped" not in out and "Retrying" not in out and "--- from the BirdNET" not in out, out


class TestTableCannotBeWritten:
    def test_name_the_file_system_refuses_among_good_recordings(self, bn3_real, tmp_path):
        recs = season(tmp_path, 4)
        # 240 bytes of stem: the recording fits, its table name (260) does not.
        long = write_wav(tmp_path / "rec" / ("zz" + "x" * 238 + ".wav"), [("tone", 3, ACOUSTIC_CLASSES[1][1])])
        out = tmp_path / "out"
        run = bn3_real("rec", "-o", "out", "-t", 2)
        assert run.returncode == 1, run.stdout + run.stderr
        no_engine_failure(run.stdout)
        line = f"Could not write out/{long.stem}.BirdNET.results.csv for rec/{long.name}: File name too long"
        assert run.stdout.splitlines().count(line) == 1, run.stdout
        assert sorted(finished_lines(run.stdout)) == sorted(r.rel for r in recs)
        assert all(read_table(out, r.stem) == r.table for r in recs)
        # Nothing else in the folder: no table claimed, no temporary left.
        assert tables(out) == sorted(table_of(out, r.stem).name for r in recs)
        assert run.stderr == ""

        # A rerun that skips the finished ones meets only that recording again.
        again = bn3_real("rec", "-o", "out", "-t", 2, "--skip_existing_results")
        assert again.returncode == 1, again.stdout + again.stderr
        assert "Skipping 4 already analysed" in again.stdout.splitlines()
        assert again.stdout.splitlines()[-2] == line
        assert again.stdout.splitlines()[-1].startswith("Done: 0 tables, 4 skipped, 1 not written; ")
        assert tables(out) == sorted(table_of(out, r.stem).name for r in recs)

    def test_reanalysis_with_one_table_that_cannot_be_replaced(self, bn3_real, tmp_path):
        recs = season(tmp_path, 6)
        out = tmp_path / "out"
        first = bn3_real("rec", "-o", "out", "-t", 2)
        assert first.returncode == 0, first.stdout + first.stderr
        # The tables the new options give, made in a folder of their own.
        options = ("--min_conf", "0.5", "--overlap", "1.5", "-t", "2")
        ref = bn3_real("rec", "-o", "ref", *options)
        assert ref.returncode == 0, ref.stdout + ref.stderr
        held = recs[1]
        before = {r.stem: read_table(out, r.stem) for r in recs}
        old = before[held.stem]
        assert old != read_table(tmp_path / "ref", held.stem)
        subprocess.run(["chattr", "+i", table_of(out, held.stem)], check=True)
        try:
            run = bn3_real("rec", "-o", "out", *options)
            assert read_table(out, held.stem) == old
        finally:
            subprocess.run(["chattr", "-i", table_of(out, held.stem)], check=True)
        assert run.returncode == 1, run.stdout + run.stderr
        no_engine_failure(run.stdout)
        line = f"Could not write out/{held.stem}.BirdNET.results.csv for {held.rel}: Operation not permitted"
        assert line in run.stdout.splitlines(), run.stdout
        others = [r for r in recs if r is not held]
        assert sorted(finished_lines(run.stdout)) == sorted(r.rel for r in others)
        for r in others:
            assert read_table(out, r.stem) == read_table(tmp_path / "ref", r.stem), r.rel
        assert sum(read_table(out, r.stem) != before[r.stem] for r in others) >= 3

    def test_full_disk_costs_the_tables_that_do_not_fit(self, bn3_real, tmp_path, small_disk):
        """The output folder fills up mid-season (three pages of room): every
        table that fits is complete, every other recording says why it has
        none, nothing is retried, no temporary is left; once there is room a
        rerun completes exactly the rest."""
        recs = season(tmp_path, 6)
        disk, grow = small_disk
        run = bn3_real("rec", "-o", disk, "-t", 2)
        assert run.returncode == 1, run.stdout + run.stderr
        no_engine_failure(run.stdout)
        written = finished_lines(run.stdout)
        refused = [r for r in recs if r.rel not in written]
        assert written and refused, run.stdout
        for r in refused:
            line = f"Could not write {table_of(disk, r.stem)} for {r.rel}: No space left on device"
            assert line in run.stdout.splitlines(), run.stdout
        assert tables(disk) == sorted(table_of(disk, Path(rel).stem).name for rel in written)
        assert all(read_table(disk, r.stem) == r.table for r in recs if r.rel in written)
        assert run.stderr == ""

        grow()
        again = bn3_real("rec", "-o", disk, "-t", 2, "--skip_existing_results")
        assert again.returncode == 0, again.stdout + again.stderr
        assert f"Skipping {len(written)} already analysed" in again.stdout.splitlines()
        assert sorted(finished_lines(again.stdout)) == sorted(r.rel for r in refused)
        assert all(read_table(disk, r.stem) == r.table for r in recs)
        assert tables(disk) == sorted(table_of(disk, r.stem).name for r in recs)


@pytest.fixture
def small_disk(tmp_path):
    """A memory file system with room for three small files, and a call that
    gives it room for many more."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")

    def grow():
        subprocess.run(["mount", "-o", "remount,size=1m", str(disk)], check=True)

    try:
        yield disk, grow
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


class TestKeepFoldersOverTheLibrary:
    SITES = ["Hochmoor-Süd", "湿地 北", "Έλος"]

    def test_sites_of_identical_timestamp_names_each_keep_their_table(self, bn3_real, tmp_path):
        hz = [c[1] for c in ACOUSTIC_CLASSES]
        recs = [Recording(tmp_path, f"season/{site}/20240501_050000.WAV", [("tone", 3 * (i + 1), hz[i])])
                for i, site in enumerate(self.SITES)]
        out = tmp_path / "out"
        run = bn3_real("season", "-o", "out", "-t", 2, "--keep_folders")
        assert run.returncode == 0, run.stdout + run.stderr
        assert "share the result table" not in run.stdout
        assert sorted(finished_lines(run.stdout)) == sorted(r.rel for r in recs)
        for site, r in zip(self.SITES, recs):
            assert read_table(out / site, r.stem) == r.table, site
        assert tables(out) == sorted(self.SITES)

        again = bn3_real("season", "-o", "out", "--keep_folders", "--skip_existing_results")
        assert again.returncode == 0, again.stdout + again.stderr
        assert again.stdout.splitlines() == ["Found 3 files to analyze", "Skipping 3 already analysed"]

        # Without the flag the three share one table, and the run says so first.
        shared = bn3_real("season", "-o", "flat", "-t", 2)
        assert shared.returncode == 0, shared.stdout + shared.stderr
        lines = shared.stdout.splitlines()
        assert "share the result table" in lines[1] and all(r.rel in lines[1] for r in recs), lines[1]


@pytest.fixture
def changing_view(tmp_path):
    """Mounts a read-only view of tmp_path/"src" at tmp_path/"view" in which
    each recording named "growing..." shows a later modification time once
    the engine has read it, as a recording still being copied in does."""
    src, view = tmp_path / "src", tmp_path / "view"
    src.mkdir()
    view.mkdir()
    fs = subprocess.Popen([sys.executable, str(TESTS / "changing_fs.py"), str(src), str(view)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not os.path.ismount(view):
        assert fs.poll() is None and time.monotonic() < deadline, fs.stderr.read()
        time.sleep(0.05)
    try:
        yield src, view
    finally:
        subprocess.run(["fusermount3", "-u", str(view)], check=False)
        try:
            fs.wait(10)
        except subprocess.TimeoutExpired:
            fs.kill()
            fs.wait()


def test_recording_that_changes_during_the_analysis(bn3_real, tmp_path, changing_view):
    src, view = changing_view
    recs = season(src, 3)
    growing = Recording(src, "rec/Wald/growing.wav", [("tone", 4, ACOUSTIC_CLASSES[3][1])])
    out = tmp_path / "out"
    run = bn3_real(view / "rec", "-o", out, "-t", 2)
    assert run.returncode == 1, run.stdout + run.stderr
    no_engine_failure(run.stdout)
    assert f"Changed during the analysis, no table written: {view / growing.rel}" in run.stdout.splitlines()
    assert sorted(finished_lines(run.stdout)) == sorted(str(view / r.rel) for r in recs)
    assert tables(out) == sorted(table_of(out, r.stem).name for r in recs)
    # Unchanged since: the rerun analyses it.
    again = bn3_real(view / "rec", "-o", out, "-t", 2, "--skip_existing_results")
    assert again.returncode == 0, again.stdout + again.stderr
    assert finished_lines(again.stdout) == [str(view / growing.rel)]
    assert read_table(out, growing.stem) == growing.table


def test_missing_input_is_a_usage_error(bn3_real, tmp_path):
    season(tmp_path, 1)
    run = bn3_real("seasn", "-o", "out")
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.splitlines() == ["birdnet3_analyze: error: INPUT does not exist: seasn"]
    assert not (tmp_path / "out").exists()


class TestFileLists:
    @pytest.mark.parametrize("encoding, bom", [
        pytest.param("utf-16-le", b"\xff\xfe", id="UTF-16 LE"),
        pytest.param("utf-16-be", b"\xfe\xff", id="UTF-16 BE"),
    ])
    def test_unicode_lists_from_windows_tools(self, bn3_real, tmp_path, encoding, bom):
        recs = season(tmp_path, 6)
        text = "\r\n".join(r.rel for r in recs) + "\r\nrec/missing 鳥.wav\r\n"
        (tmp_path / "list.txt").write_bytes(bom + text.encode(encoding))
        run = bn3_real("-o", "out", "--file_list", "list.txt", "-t", 2)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "Not found, skipped: rec/missing 鳥.wav" in run.stdout.splitlines()
        assert sorted(finished_lines(run.stdout)) == sorted(r.rel for r in recs)
        assert all(read_table(tmp_path / "out", r.stem) == r.table for r in recs)

    @pytest.mark.parametrize("encoding, line, reason", [
        # the second line holds "ñ", "ú", "Ñ", "é"
        pytest.param("cp1252", 2, "", id="legacy code page"),
        # no path holds a NUL: UTF-16 saved without its byte-order mark
        pytest.param("utf-16-le", 1, " holds a NUL byte", id="UTF-16 without mark"),
    ])
    def test_list_that_is_not_text_is_refused(self, bn3_real, tmp_path, encoding, line, reason):
        recs = season(tmp_path, 5)
        lines = [recs[0].rel, recs[4].rel, recs[1].rel]
        (tmp_path / "todo.txt").write_bytes("\r\n".join(lines).encode(encoding))
        run = bn3_real("-o", "out", "--file_list", "todo.txt")
        assert (run.returncode, run.stdout) == (2, ""), run.stdout + run.stderr
        advice = "save it as UTF-8, or as UTF-16 with its byte-order mark" if reason else "save it as UTF-8 or UTF-16"
        assert run.stderr.splitlines() == [
            f"birdnet3_analyze: error: the file list todo.txt is not UTF-8 text (line {line}{reason}); {advice}"]
        assert "\0" not in run.stderr
        assert tables(tmp_path / "out") == []

    def test_utf16_list_without_mark_names_the_line_of_its_nul(self, bn3_real, tmp_path):
        # Gurmukhi letters (U+0A2A, U+0A70, ...) hold the byte 0A in UTF-16,
        # which ends no line there: the first NUL is the first line's.
        Recording(tmp_path, "ਪੰਛੀ/ਮੋਰ.wav", [("tone", 3, ACOUSTIC_CLASSES[0][1])])
        (tmp_path / "todo.txt").write_bytes("ਪੰਛੀ/ਮੋਰ.wav\r\n".encode("utf-16-le"))
        run = bn3_real("-o", "out", "--file_list", "todo.txt")
        assert (run.returncode, run.stdout) == (2, ""), run.stdout + run.stderr
        assert run.stderr.splitlines() == [
            "birdnet3_analyze: error: the file list todo.txt is not UTF-8 text (line 1 holds a NUL byte); "
            "save it as UTF-8, or as UTF-16 with its byte-order mark"]

    def test_quoted_lines_as_copy_as_path_writes_them(self, bn3_real, tmp_path):
        recs = season(tmp_path, 4)
        # A POSIX name may hold quotes itself: such a file is taken as named.
        literal = Recording(tmp_path, 'rec/"quoted".wav', [("tone", 3, ACOUSTIC_CLASSES[0][1])])
        lines = [f'"{recs[0].rel}"', f'  "{tmp_path / recs[1].rel}"\t', recs[2].rel, f'"{recs[3].rel}',
                 literal.rel, '"rec/none.wav"']
        (tmp_path / "list.txt").write_text("\n".join(lines), encoding="utf-8")
        run = bn3_real("-o", "out", "--file_list", "list.txt", "-t", 2)
        assert run.returncode == 0, run.stdout + run.stderr
        assert [ln for ln in run.stdout.splitlines() if ln.startswith("Not found")] == [
            f'Not found, skipped: "{recs[3].rel}', 'Not found, skipped: "rec/none.wav"']
        assert sorted(finished_lines(run.stdout)) == sorted(
            [recs[0].rel, str(tmp_path / recs[1].rel), recs[2].rel, literal.rel])
        for r in (*recs[:3], literal):
            assert read_table(tmp_path / "out", r.stem) == r.table
