"""A person's work is kept, end to end over the real `birdnet` library with
the tiny models: a selection table a reviewer saved is never replaced
without a word, and no result table stands beside a selection table of
another analysis."""
from __future__ import annotations

from pathlib import Path

import pytest

from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES

HZ = [c[1] for c in ACOUSTIC_CLASSES]
SEL = ".BirdNET.selection.table.txt"
RES = ".BirdNET.results.csv"


def review_added_column(data: bytes) -> bytes:
    lines = data.split(b"\r\n")
    return b"\r\n".join([lines[0] + b"\tVerified"] + [l + b"\tyes" if l else l for l in lines[1:]])


def review_lf(data: bytes) -> bytes:
    return data.replace(b"\r\n", b"\n")


REVIEWS = [pytest.param(review_added_column, id="added-column"), pytest.param(review_lf, id="LF-ends")]


def first_season(bn3_real, tmp_path: Path) -> Path:
    write_wav(tmp_path / "rec" / "dawn.wav", [("tone", 3, HZ[2])])
    run = bn3_real("rec", "-o", "out", "--raven_tables")
    assert run.returncode == 0, run.stdout + run.stderr
    return tmp_path / "out"


def review(out: Path, how) -> bytes:
    sel = out / ("dawn" + SEL)
    sel.write_bytes(how(sel.read_bytes()))
    return sel.read_bytes()


@pytest.mark.parametrize("how", REVIEWS)
def test_a_reviewed_selection_table_is_kept_on_resume(bn3_real, tmp_path, how):
    out = first_season(bn3_real, tmp_path)
    reviewed = review(out, how)
    write_wav(tmp_path / "rec" / "dusk.wav", [("tone", 3, HZ[1])])
    run = bn3_real("rec", "-o", "out", "--raven_tables", "--skip_existing_results")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Skipping 1 already analysed" in run.stdout
    assert (out / ("dawn" + SEL)).read_bytes() == reviewed
    assert (out / ("dusk" + SEL)).is_file() and (out / ("dusk" + RES)).is_file()


@pytest.mark.parametrize("how", REVIEWS)
def test_a_reviewed_selection_table_is_set_aside_when_analysed_again(bn3_real, tmp_path, how):
    out = first_season(bn3_real, tmp_path)
    fresh = (out / ("dawn" + SEL)).read_bytes()
    reviewed = review(out, how)
    run = bn3_real("rec", "-o", "out", "--raven_tables")
    assert run.returncode == 0, run.stdout + run.stderr
    aside = out / "dawn.BirdNET.selection.table.reviewed.txt"
    assert aside.read_bytes() == reviewed
    assert (out / ("dawn" + SEL)).read_bytes() == fresh
    assert run.stdout.count(f"Kept the reviewed selection table as {Path('out') / aside.name}\n") == 1
    # Again: the first one kept stays, the second gets a name of its own.
    review(out, how)
    bn3_real("rec", "-o", "out", "--raven_tables")
    assert aside.read_bytes() == reviewed
    assert (out / "dawn.BirdNET.selection.table.reviewed-2.txt").read_bytes() == reviewed


def test_no_pair_contradicts_itself(bn3_real, tmp_path):
    out = first_season(bn3_real, tmp_path)
    old_selections = (out / ("dawn" + SEL)).read_bytes()
    # Another analysis without selection tables replaces the result table.
    run = bn3_real("rec", "-o", "out", "--min_conf", "0.99")
    assert run.returncode == 0, run.stdout + run.stderr
    assert not (out / ("dawn" + SEL)).exists()
    earlier = out / "dawn.BirdNET.selection.table.earlier.txt"
    assert earlier.read_bytes() == old_selections
    assert run.stdout.count("Selection table of an earlier analysis moved aside: ") == 1
    # So a resume with selection tables does not take the pair as one analysis.
    again = bn3_real("rec", "-o", "out", "--raven_tables", "--skip_existing_results")
    assert again.returncode == 0, again.stdout + again.stderr
    assert "Skipping" not in again.stdout
    assert (out / ("dawn" + SEL)).read_bytes() == old_selections
    assert earlier.read_bytes() == old_selections


def test_a_blocked_keep_folders_sub_folder_costs_only_its_recordings(bn3_real, tmp_path):
    write_wav(tmp_path / "s" / "a" / "dawn.wav", [("tone", 3, HZ[2])])
    write_wav(tmp_path / "s" / "a" / "quiet.wav", [("silence", 3)])
    write_wav(tmp_path / "s" / "b" / "dusk.wav", [("tone", 3, HZ[1])])
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a").write_bytes(b"x\n")  # a file where the sub-folder must go
    run = bn3_real("s", "-o", "out", "--keep_folders")
    assert run.returncode == 1, run.stdout + run.stderr
    assert "Traceback" not in run.stderr
    lines = run.stdout.splitlines()
    for stem, rec in (("dawn", "s/a/dawn.wav"), ("quiet", "s/a/quiet.wav")):
        assert f"Could not write out/a/{stem}.BirdNET.results.csv for {rec}: Not a directory" in lines
    assert "Finished s/b/dusk.wav" in run.stdout
    assert (tmp_path / "out" / "b" / ("dusk" + RES)).is_file()
    assert (tmp_path / "out" / "a").read_bytes() == b"x\n"
