"""Result tables that a season must not lose, end to end through
birdnet3_analyze over the stand-in engine: damaged tables are analysed
again, recordings that share a table name are reported before the model
loads, and --keep_folders gives every recording a table of its own.
"""
from __future__ import annotations

import pytest

from test_analysis import HEADER_ONLY, LOADING, OLD_TABLE, SUFFIX, analyse, prebuilt_rows, table_text, touch  # noqa: F401

SITES = ["siteA", "siteB", "Zaunkönig-Süd"]
NAMES = ["20240501_050000.WAV", "20240501_053000.WAV"]


def season(tmp_path):
    """Three sites of a recorder that names its files by the time alone."""
    return touch(tmp_path, *(f"season/{s}/{n}" for s in SITES for n in NAMES))


DAMAGE = {
    "empty": b"",
    "cut-mid-row": (HEADER_ONLY + "0.0,3.0,Parus major,Great Tit,0.91").encode(),
    "cut-in-header": HEADER_ONLY[:25].encode(),
    "zeros": b"\0" * len(OLD_TABLE.encode()),
    "zeros-at-end": HEADER_ONLY.encode() + b"\0" * 60,
    "no-crlf-at-end": OLD_TABLE.encode()[:-2],
}


class TestDamagedTables:
    @pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
    def test_skip_analyses_a_damaged_table_again(self, analyse, tmp_path, damage):
        touch(tmp_path, "rec/r00.wav", "rec/r01.wav", "rec/r02.wav")
        out = tmp_path / "out"
        out.mkdir()
        (out / f"r00{SUFFIX}").write_bytes(OLD_TABLE.encode())
        (out / f"r01{SUFFIX}").write_bytes(damage)
        run = analyse("rec", "--skip_existing_results")
        assert run.rc == 0, run.err
        assert run.lines[:2] == ["Found 3 files to analyze", "Skipping 1 already analysed"]
        assert [c["args"][0] for c in run.predicts] == [["rec/r01.wav", "rec/r02.wav"]]
        assert [r for r, _ in run.finished()] == ["rec/r01.wav", "rec/r02.wav"]
        assert run.table("r00") == OLD_TABLE
        assert run.table("r01") == table_text(prebuilt_rows(0, "r01.wav"))
        # The next run finds every table complete.
        again = analyse("rec", "--skip_existing_results")
        assert (again.rc, again.lines, again.calls) == (0, ["Found 3 files to analyze", "Skipping 3 already analysed"], [])

    @pytest.mark.parametrize("damage", [DAMAGE["empty"], DAMAGE["zeros"]], ids=["empty", "zeros"])
    def test_closing_pass_replaces_a_damaged_table(self, analyse, tmp_path, damage):
        # The engine never reports r01 (an empty result it does not explain):
        # the closing pass gives it a header-only table instead of keeping
        # the damaged one, while a complete one is left alone.
        touch(tmp_path, "rec/r00.wav", "rec/r01.wav", "rec/r02.wav")
        out = tmp_path / "out"
        out.mkdir()
        (out / f"r01{SUFFIX}").write_bytes(damage)
        (out / f"r02{SUFFIX}").write_bytes(OLD_TABLE.encode())
        run = analyse("rec", engine={"prebuilt": True, "unprocessed": ["r01.wav", "r02.wav"],
                                     "no_unprocessed_method": True})
        assert run.rc == 0, run.err
        assert run.after_loading()[1:] == ["Finished rec/r01.wav in 0.00 seconds"]
        assert run.table("r01") == HEADER_ONLY
        assert run.table("r02") == OLD_TABLE


def shared_line(n, table, recordings, hint=True):
    tail = "; --keep_folders keeps them apart" if hint else ""
    return (f"{n} recordings share the result table {table} (the last one written replaces the others{tail}): "
            + " | ".join(recordings))


class TestSharedNames:
    def test_each_group_is_named_before_the_model_loads(self, analyse, tmp_path):
        season(tmp_path)
        touch(tmp_path, "season/siteB/20240501_050000.flac", "season/siteA/only.wav")
        run = analyse("season")
        assert run.rc == 0, run.err
        first = [f"season/{s}/{NAMES[0]}" for s in SITES]
        first.insert(1, "season/siteB/20240501_050000.flac")
        second = [f"season/{s}/{NAMES[1]}" for s in SITES]
        assert run.lines[1:3] == [shared_line(4, "out/20240501_050000" + SUFFIX, first),
                                  shared_line(3, "out/20240501_053000" + SUFFIX, second)]
        assert run.lines.index(LOADING) > 2
        # The default naming is unchanged: one table per name.
        assert run.files() == ["20240501_050000" + SUFFIX, "20240501_053000" + SUFFIX, "only" + SUFFIX]

    def test_shown_when_all_are_skipped_and_not_for_one_recording_listed_twice(self, analyse, tmp_path):
        touch(tmp_path, "a/x.wav", "b/x.wav", "a/y.wav")
        (tmp_path / "list.txt").write_text("a/x.wav\n./a/x.wav\na/y.wav\na/y.wav\n", encoding="utf-8")
        run = analyse("--file_list", "list.txt")
        assert run.rc == 0 and not [ln for ln in run.lines if "share the result table" in ln]
        (tmp_path / "list.txt").write_text("a/x.wav\nb/x.wav\n", encoding="utf-8")
        run = analyse("--file_list", "list.txt", "--skip_existing_results")
        assert run.lines == ["Found 2 files to analyze", shared_line(2, "out/x" + SUFFIX, ["a/x.wav", "b/x.wav"]),
                             "Skipping 2 already analysed"]

    def test_same_folder_names_still_shared_with_keep_folders(self, analyse, tmp_path):
        touch(tmp_path, "rec/site/dawn.wav", "rec/site/dawn.flac", "rec/other/dawn.wav")
        run = analyse("rec", "--keep_folders")
        assert run.lines[1] == shared_line(2, "out/site/dawn" + SUFFIX, ["rec/site/dawn.flac", "rec/site/dawn.wav"],
                                           hint=False)
        assert len([ln for ln in run.lines if "share the result table" in ln]) == 1


class TestKeepFolders:
    def test_three_sites_of_identical_names_and_the_rerun(self, analyse, tmp_path):
        recs = season(tmp_path)
        run = analyse("season", "--keep_folders")
        assert run.rc == 0, run.err
        assert not [ln for ln in run.lines if "share the result table" in ln]
        order = [r for r, _ in run.finished()]  # the engine's order, which its rows follow
        assert sorted(order) == sorted(recs)
        for i, rec in enumerate(order):
            site, name = rec.split("/")[1:]
            table = run.out / site / (name[:-4] + SUFFIX)
            assert table.read_bytes().decode() == table_text(prebuilt_rows(i, name)), rec
        assert sorted(p.relative_to(run.out).as_posix() for p in run.out.rglob("*") if p.is_file()) == sorted(
            f"{s}/{n[:-4]}{SUFFIX}" for s in SITES for n in NAMES)
        # A damaged table in one site is analysed again, the rest skipped.
        (run.out / "siteB" / ("20240501_053000" + SUFFIX)).write_bytes(b"")
        again = analyse("season", "--keep_folders", "--skip_existing_results")
        assert again.lines[:2] == ["Found 6 files to analyze", "Skipping 5 already analysed"]
        assert [c["args"][0] for c in again.predicts] == [["season/siteB/20240501_053000.WAV"]]
        assert (run.out / "siteB" / ("20240501_053000" + SUFFIX)).read_bytes().decode() == table_text(
            prebuilt_rows(0, "20240501_053000.WAV"))
        third = analyse("season", "--keep_folders", "--skip_existing_results")
        assert (third.lines, third.calls) == (["Found 6 files to analyze", "Skipping 6 already analysed"], [])

    def test_file_list_names_tables_by_the_listed_path(self, analyse, tmp_path):
        season(tmp_path)
        absolute = tmp_path / "season" / "siteA" / NAMES[0]
        (tmp_path / "list.txt").write_text(
            f"season/siteB/{NAMES[0]}\n{absolute}\nseason/Zaunkönig-Süd/../siteB/{NAMES[1]}\n", encoding="utf-8")
        run = analyse("--file_list", "list.txt", "--keep_folders")
        assert run.rc == 0, run.err
        stem = NAMES[0][:-4]
        expect = {
            f"season/siteB/{stem}{SUFFIX}",
            "/".join([*absolute.parent.parts[1:], stem + SUFFIX]),
            f"season/siteB/{NAMES[1][:-4]}{SUFFIX}",
        }
        assert {p.relative_to(run.out).as_posix() for p in run.out.rglob("*") if p.is_file()} == expect
        again = analyse("--file_list", "list.txt", "--keep_folders", "--skip_existing_results")
        assert again.lines == ["Found 3 files to analyze", "Skipping 3 already analysed"]

    def test_single_recording_input(self, analyse, tmp_path):
        touch(tmp_path, "season/siteA/x.wav")
        run = analyse("season/siteA/x.wav", "--keep_folders")
        assert run.rc == 0 and run.files() == ["x" + SUFFIX]
