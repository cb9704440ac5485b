"""The season's combined table, end to end over the real `birdnet` library
with the tiny models: a table a spreadsheet saved is still the season's
table, and the table keeps the rows of every listed recording whose result
table is there, whether or not the recording still is."""
from __future__ import annotations

import csv
import io
import shutil
from pathlib import Path

import pytest

from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES
from test_combined_table import COMBINED_HEADER

HZ = [c[1] for c in ACOUSTIC_CLASSES]
PLAIN = ",".join(COMBINED_HEADER)
PATH = COMBINED_HEADER.index("Path")
QUOTED = ",".join(f'"{f}"' for f in COMBINED_HEADER)
OLD_ROW = "0.0,3.0,Parus major,Great Tit,0.5000,old.wav,birdnet_v3.0,old.wav"


def rows(path: Path) -> list[list[str]]:
    return list(csv.reader(io.StringIO(path.read_bytes().decode("utf-8"), newline="")))


@pytest.mark.parametrize(
    "saved",
    [
        pytest.param(("\ufeff" + PLAIN + "\r\n" + OLD_ROW + "\r\n").encode(), id="byte-order-mark"),
        pytest.param(("\ufeff" + QUOTED + "\n" + OLD_ROW + "\n").encode(), id="quoted-LF"),
        pytest.param((QUOTED + "\r\n" + OLD_ROW + "\r\n").encode(), id="quoted"),
        pytest.param(b"", id="empty"),
    ],
)
def test_a_table_a_spreadsheet_saved_is_rebuilt(bn3_real, tmp_path, saved):
    write_wav(tmp_path / "rec" / "dawn.wav", [("tone", 3, HZ[2])])
    (tmp_path / "season.csv").write_bytes(saved)
    run = bn3_real("rec", "-o", "out", "--combined_table", "season.csv")
    assert run.returncode == 0, run.stdout + run.stderr
    got = rows(tmp_path / "season.csv")
    assert got[0] == COMBINED_HEADER and len(got) == 2 and got[1][PATH] == str(Path("rec") / "dawn.wav")
    assert (tmp_path / "season.csv").read_bytes().startswith(PLAIN.encode() + b"\r\n")


def two_sites(tmp_path: Path) -> list[str]:
    entries = ["rec/siteA/dawn.wav", "rec/siteA/noon.wav", "rec/siteB/dusk.wav"]
    for i, e in enumerate(entries):
        write_wav(tmp_path / e, [("tone", 3, HZ[i])])
    (tmp_path / "list.txt").write_text("\n".join(entries) + "\n", encoding="utf-8")
    return entries


def archive_site_a(tmp_path: Path):
    (tmp_path / "archive").mkdir()
    shutil.move(tmp_path / "rec" / "siteA", tmp_path / "archive" / "siteA")


def test_a_site_moved_away_keeps_its_rows(bn3_real, tmp_path):
    entries = two_sites(tmp_path)
    args = ["--file_list", "list.txt", "-o", "out", "--keep_folders", "--combined_table", "season.csv"]
    first = bn3_real(*args)
    assert first.returncode == 0, first.stdout + first.stderr
    season = rows(tmp_path / "season.csv")
    assert sorted({r[PATH] for r in season[1:]}) == entries
    archive_site_a(tmp_path)
    again = bn3_real(*args, "--skip_existing_results")
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.count("Not found, skipped: ") == 2
    assert sorted(rows(tmp_path / "season.csv")[1:]) == sorted(season[1:])
    assert "Combined 3 tables" in again.stdout
    assert "have no result table" not in again.stdout
    # A listed recording moved away before it had a table is counted.
    (tmp_path / "out" / "rec" / "siteA" / "noon.BirdNET.results.csv").unlink()
    third = bn3_real(*args, "--skip_existing_results")
    assert "Combined 2 tables" in third.stdout
    assert "1 of 3 listed recordings have no result table yet and add no rows\n" in third.stdout
    assert {r[PATH] for r in rows(tmp_path / "season.csv")[1:]} == {entries[0], entries[2]}


def test_update_combined_ends_with_status_1_while_a_recording_has_no_table(bn3_real, tmp_path):
    entries = two_sites(tmp_path)
    analyse = bn3_real("--file_list", "list.txt", "-o", "out", "--keep_folders")
    assert analyse.returncode == 0, analyse.stdout + analyse.stderr
    update = ["--file_list", "list.txt", "-o", "out", "--keep_folders", "--update_combined", "--combined_table",
              "season.csv"]
    archive_site_a(tmp_path)
    done = bn3_real(*update)
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted({r[PATH] for r in rows(tmp_path / "season.csv")[1:]}) == entries
    # A new recording listed, not analysed yet: the season is not complete.
    write_wav(tmp_path / "rec" / "siteB" / "late.wav", [("tone", 3, HZ[4])])
    with open(tmp_path / "list.txt", "a", encoding="utf-8") as f:
        f.write("rec/siteB/late.wav\n")
    late = bn3_real(*update)
    assert late.returncode == 1, late.stdout + late.stderr
    assert "1 of 4 listed recordings have no result table yet and add no rows\n" in late.stdout
    assert sorted({r[PATH] for r in rows(tmp_path / "season.csv")[1:]}) == entries
