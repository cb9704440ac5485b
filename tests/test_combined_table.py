"""--combined_table end to end over the real `birdnet` library (tiny test
model): one table of the whole season, rebuilt from every listed recording's
table when the analysis ends, whether it completed, was resumed or failed."""
from __future__ import annotations

import csv
import io
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES
from conftest import TESTS
from test_interrupt import Runner, hang_engine, recordings
from test_real_engine import HEADER, finished_lines, read_table, season, table_of

COMBINED_HEADER = HEADER + ["Path", "Begin date-time", "Time source"]
# A combined table of an earlier run (in the form before the time columns).
PREVIOUS = (",".join(HEADER + ["Path"]) + "\r\n0.0,3.0,Parus major,Great Tit,0.5000,old.wav,birdnet_v3.0,old.wav\r\n").encode()


def walk_order(rels):
    """The runner's order of a folder's recordings: by path parts, lower-cased."""
    return sorted(rels, key=lambda r: [c.lower() for c in Path(r).parts])


def expected_combined(parts) -> bytes:
    """parts: (path as listed, that recording's table text) in list order."""
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\r\n")
    w.writerow(COMBINED_HEADER)
    for rel, table in parts:
        rows = list(csv.reader(io.StringIO(table, newline="")))
        assert rows[0] == HEADER
        w.writerows(row + [rel, "", ""] for row in rows[1:])
    return buf.getvalue().encode("utf-8")


def row_count(parts) -> int:
    return sum(len(list(csv.reader(io.StringIO(t, newline="")))) - 1 for _, t in parts)


def no_leftovers(folder: Path):
    return sorted(p.name for p in folder.iterdir() if p.suffix == ".tmp")


def test_season_in_nested_folders_with_an_unreadable_recording(bn3_real, tmp_path):
    recs = season(tmp_path)
    (tmp_path / "rec" / "ñandú" / "kaputt.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk-not-audio")
    target = "Auswertung/Saison 2026 – alle.csv"
    run = bn3_real("rec", "-o", "out", "-t", 2, "--combined_table", target)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Could not read rec/ñandú/kaputt.wav\n" in run.stdout
    out = tmp_path / "out"
    by_rel = {r.rel: r for r in recs}
    order = walk_order(by_rel)
    # Every table is the model's exact answer, and the combined table holds
    # exactly their rows, recording by recording in list order, each with the
    # path its "Finished" line names.
    assert all(read_table(out, r.stem) == r.table for r in recs)
    parts = [(rel, by_rel[rel].table) for rel in order]
    assert (tmp_path / target).read_bytes() == expected_combined(parts)
    rows = list(csv.reader(io.StringIO((tmp_path / target).read_text("utf-8"), newline="")))
    assert {row[7] for row in rows[1:]} <= set(finished_lines(run.stdout))
    assert all(row[5] == Path(row[7]).name for row in rows[1:])
    lines = run.stdout.splitlines()
    assert lines[-2] == f"Combined {len(recs)} tables ({row_count(parts)} rows) into {target}"
    assert re.fullmatch(rf"Done: {len(recs)} tables, 1 unreadable; \d+ s of audio in .+ \(.+x real time\)", lines[-1])
    assert not any(line.startswith("Not combined") for line in lines), run.stdout
    assert no_leftovers(tmp_path / "Auswertung") == []
    assert run.stderr == "", run.stderr


def test_resumed_run_combines_skipped_and_new_recordings(bn3_real, tmp_path):
    recs = season(tmp_path)
    # A list order of its own (not the folders' order), kept in the table.
    listed = [recs[i] for i in (5, 0, 3, 7, 1, 6, 2, 4)]
    (tmp_path / "part.txt").write_text("".join(r.rel + "\n" for r in listed[:4]), encoding="utf-8")
    (tmp_path / "all.txt").write_text("".join(r.rel + "\n" for r in listed), encoding="utf-8")
    first = bn3_real("-o", "out", "--file_list", "part.txt", "-t", 2)
    assert first.returncode == 0, first.stdout + first.stderr

    resumed = bn3_real("-o", "out", "--file_list", "all.txt", "-t", 2, "--skip_existing_results",
                       "--combined_table", "season.csv")
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert "Skipping 4 already analysed\n" in resumed.stdout
    assert sorted(finished_lines(resumed.stdout)) == sorted(r.rel for r in listed[4:])
    parts = [(r.rel, r.table) for r in listed]
    assert (tmp_path / "season.csv").read_bytes() == expected_combined(parts)
    assert resumed.stdout.splitlines()[-2] == f"Combined 8 tables ({row_count(parts)} rows) into season.csv"
    assert resumed.stdout.splitlines()[-1].startswith("Done: 4 tables, 4 skipped; ")

    # A table saved again by another program (LF line ends) is not a complete
    # result table: its recording is analysed again, and the rebuilt table
    # holds the new rows in its place in the list.
    edited = table_of(tmp_path / "out", listed[1].stem)
    edited.write_bytes(edited.read_bytes().replace(b"\r\n", b"\n"))
    again = bn3_real("-o", "out", "--file_list", "all.txt", "--skip_existing_results",
                     "--combined_table", "season.csv")
    assert again.returncode == 0, again.stdout + again.stderr
    lines = again.stdout.splitlines()
    assert lines[:2] == ["Found 8 files to analyze", "Skipping 7 already analysed"]
    assert finished_lines(again.stdout) == [listed[1].rel]
    assert lines[-2] == f"Combined 8 tables ({row_count(parts)} rows) into season.csv"
    assert lines[-1].startswith("Done: 1 table, 7 skipped; ")
    assert (tmp_path / "season.csv").read_bytes() == expected_combined(parts)


def test_failed_run_still_combines_the_tables_it_wrote(bn3, tmp_path):
    """The engine fails after two recordings and its one-worker retry fails
    too: status 1, and the combined table holds the rows of the recordings
    that got their table, while an earlier run's table of a recording this
    run never finished is left out."""
    names = recordings(tmp_path, 4)
    (tmp_path / "out").mkdir()
    head = ",".join(HEADER) + "\r\n"
    stale = head + "0.0,3.0,Parus major,Great Tit,0.9000,rec03.wav,birdnet_v3.0\r\n"
    (tmp_path / "out" / "rec03.BirdNET.results.csv").write_text(stale, "utf-8", newline="")
    run = bn3("rec", "-o", "out", "-t", 4, "--combined_table", "out/all.csv",
              engine={"prebuilt": True, "fail_after": 2, "fail_on_retry": 1})
    assert run.returncode == 1, run.stdout + run.stderr
    assert re.search(r"^Retrying 2 file\(s\) with 1 worker$", run.stdout, flags=re.M)
    done = finished_lines(run.stdout)
    assert len(done) == 3 and f"rec/{names[3]}" not in done
    parts = [(rel, (tmp_path / "out" / (Path(rel).stem + ".BirdNET.results.csv")).read_text("utf-8"))
             for rel in [f"rec/{n}" for n in names] if rel in done]
    assert (tmp_path / "out" / "all.csv").read_bytes() == expected_combined(parts)
    assert run.stdout.splitlines()[-2] == f"Combined 3 tables ({row_count(parts)} rows) into out/all.csv"
    assert run.stdout.splitlines()[-1].startswith("Done: 3 tables, 1 not analysed")
    assert "rec/rec03.wav" not in (tmp_path / "out" / "all.csv").read_text("utf-8")


def test_tables_left_out_are_named_and_the_rest_combined(bn3, tmp_path):
    """Tables that pass the skip check (header first, CR LF last) but are not
    whole result tables are named and left out; the others are combined."""
    (tmp_path / "rec").mkdir()
    (tmp_path / "out").mkdir()
    row = "0.0,3.0,Parus major,Great Tit,0.5000,{},birdnet_v3.0\r\n"
    head = ",".join(HEADER) + "\r\n"
    for name in ("a.wav", "b.wav", "c.wav", "d.wav"):
        (tmp_path / "rec" / name).write_bytes(b"")
    out = tmp_path / "out"
    (out / "a.BirdNET.results.csv").write_text(head + row.format("a.wav"), "utf-8", newline="")
    (out / "b.BirdNET.results.csv").write_text(head + "0.0,3.0,Parus major\r\n", "utf-8", newline="")
    (out / "c.BirdNET.results.csv").write_bytes((head + row.format("c.wav")).encode().replace(b"Great", b"Gr\xe9at"))
    (out / "d.BirdNET.results.csv").write_text(head + row.format("d.wav") * 2, "utf-8", newline="")
    run = bn3("rec", "-o", "out", "--skip_existing_results", "--combined_table", "season.csv")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines() == [
        "Found 4 files to analyze",
        "Skipping 4 already analysed",
        "Not combined, not a complete result table: out/b.BirdNET.results.csv",
        "Not combined, not a complete result table: out/c.BirdNET.results.csv",
        "Combined 2 tables (3 rows) into season.csv",
    ]
    assert (tmp_path / "season.csv").read_bytes() == expected_combined(
        [("rec/a.wav", head + row.format("a.wav")), ("rec/d.wav", head + row.format("d.wav") * 2)])


@pytest.fixture
def small_disk(tmp_path):
    """A memory file system of 256 KiB of its own."""
    disk = tmp_path / "small"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=True)


def test_full_disk_fails_the_run_and_keeps_the_previous_combined_table(bn3, tmp_path, small_disk):
    (tmp_path / "rec").mkdir()
    (tmp_path / "out").mkdir()
    for i in range(40):
        (tmp_path / "rec" / f"r{i:02d}.wav").write_bytes(b"")
        with open(tmp_path / "out" / f"r{i:02d}.BirdNET.results.csv", "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, lineterminator="\r\n")
            w.writerow(HEADER)
            w.writerows([f"{t * 3:.1f}", f"{t * 3 + 3:.1f}", "Parus major", "Great Tit", "0.5000",
                         f"r{i:02d}.wav", "birdnet_v3.0"] for t in range(400))
    target = small_disk / "season.csv"
    target.write_bytes(PREVIOUS)
    run = bn3("rec", "-o", "out", "--skip_existing_results", "--combined_table", str(target))
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stdout == "Found 40 files to analyze\nSkipping 40 already analysed\n"
    assert "No space left on device" in run.stderr and str(target) in run.stderr, run.stderr
    assert sorted(p.name for p in small_disk.iterdir()) == ["season.csv"]
    assert target.read_bytes() == PREVIOUS


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_cancelled_run_writes_no_combined_table(tmp_path, sig):
    names = recordings(tmp_path, 2)
    r = Runner(tmp_path, hang_engine(tmp_path, names),
               ["rec", "-o", "out", "-t", 2, "--combined_table", "season.csv"])
    r.wait_for("the hanging process tree", (tmp_path / "pids.txt").exists)
    r.signal(sig).assert_cancelled()
    assert not (tmp_path / "season.csv").exists()
    assert not any(p.suffix == ".tmp" for p in tmp_path.iterdir())


@pytest.fixture
def slow_tables(tmp_path):
    """tmp_path/"out" is a read-only view of the folder returned, where
    opening a file takes 0.2 s, as on a slow share."""
    src = tmp_path / "tables"
    src.mkdir()
    mnt = tmp_path / "out"
    mnt.mkdir()
    fs = subprocess.Popen([sys.executable, str(TESTS / "slowfs.py"), str(src), str(mnt), "0.2"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not mnt.is_mount() and fs.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    if not mnt.is_mount():
        fs.kill()
        pytest.skip(f"cannot mount a FUSE file system here: {fs.communicate()[1]!r}")
    yield src
    subprocess.run(["umount", "-l", str(mnt)], check=True)
    fs.wait(10)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_cancel_while_combining_leaves_no_combined_table(tmp_path, slow_tables, sig):
    (tmp_path / "rec").mkdir()
    for i in range(40):
        (tmp_path / "rec" / f"r{i:02d}.wav").write_bytes(b"")
        (slow_tables / f"r{i:02d}.BirdNET.results.csv").write_bytes(
            (",".join(HEADER) + "\r\n0.0,3.0,Parus major,Great Tit,0.5000,r.wav,birdnet_v3.0\r\n").encode())
    (tmp_path / "season.csv").write_bytes(PREVIOUS)
    r = Runner(tmp_path, {}, ["rec", "-o", "out", "--skip_existing_results", "--combined_table", "season.csv"])
    r.wait_for("the skipping line", lambda: r.printed("Skipping 40 already analysed"))
    deadline = time.monotonic() + 10
    while not any(p.suffix == ".tmp" for p in tmp_path.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.3)
    r.signal(sig).assert_cancelled()
    assert "Combined" not in r.out
    # The combined table being written is gone; the previous one is kept.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("season")) == ["season.csv"]
    assert (tmp_path / "season.csv").read_bytes() == PREVIOUS


def full_disk(path: Path) -> bool:
    """Mounts a tmpfs of 64 KiB at `path` and fills it up."""
    path.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(path)],
                      capture_output=True).returncode != 0:
        return False
    try:
        with open(path / "filler", "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
    except OSError:
        pass
    return True


def read_only(path: Path) -> bool:
    path.mkdir()
    (path / "season.csv").write_bytes(PREVIOUS)
    return subprocess.run(["mount", "--bind", "-o", "ro", str(path), str(path)],
                          capture_output=True).returncode == 0


SLIPS = [
    # (id, --combined_table, message start, what to set up)
    ("a-recording", "rec/日本/録音/朝.wav", "is a listed recording", None),
    ("a-recording-spelled-otherwise", "rec/Wald/../Wald/./Nacht/stille.wav", "is a listed recording", None),
    ("the-file-list", "liste über.txt", "is the file list", None),
    ("an-existing-result-table", "out/dawn.BirdNET.results.csv", "is the result table of rec/dawn.wav", "table"),
    ("a-result-table-to-come", "out/Kauz 01.BirdNET.results.csv", "is the result table of rec/Wald/Nacht/Kauz 01.wav", None),
    ("a-selection-table-to-come", "out/朝.BirdNET.selection.table.txt", "is the selection table of rec/日本/録音/朝.wav", "raven"),
    ("a-folder", "rec/Wald", "is a folder", None),
    ("an-unrelated-file", "Notizen.csv", "is a file that is not a combined table", "notes"),
    ("under-a-regular-file", "rec/dawn.wav/season.csv", "cannot be written", None),
    ("a-read-only-file-system", "ro/season.csv", "cannot be written", "ro"),
    ("a-full-file-system", "full/season.csv", "cannot be written", "full"),
]


@pytest.mark.parametrize("target, message, setup", [pytest.param(*s[1:], id=s[0]) for s in SLIPS])
def test_a_slip_in_the_combined_tables_path_is_refused_before_anything_runs(bn3_real, tmp_path, target, message,
                                                                            setup):
    """Status 2 with one line on standard error before the output folder is
    made or the model loaded: the file there (a recording, the file list, a
    result table, another file) is left as it was and nothing is analysed."""
    recs = season(tmp_path)
    (tmp_path / "liste über.txt").write_text("".join(r.rel + "\n" for r in recs), encoding="utf-8")
    if setup == "table":
        (tmp_path / "out").mkdir()
        (tmp_path / "out" / "dawn.BirdNET.results.csv").write_text(",".join(HEADER) + "\r\n", "utf-8", newline="")
    elif setup == "notes":
        (tmp_path / "Notizen.csv").write_text("Datum,Ort\r\n2026-05-01,Teich\r\n", "utf-8", newline="")
    elif setup == "ro" and not read_only(tmp_path / "ro"):
        pytest.skip("cannot mount here")
    elif setup == "full" and not full_disk(tmp_path / "full"):
        pytest.skip("cannot mount a tmpfs here")
    try:
        before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
        raven = ["--raven_tables"] if setup == "raven" else []
        run = bn3_real("--file_list", "liste über.txt", "-o", "out", "-t", 2, *raven, "--combined_table", target)
        after = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    finally:
        if setup in ("ro", "full"):
            subprocess.run(["umount", "-l", str(tmp_path / setup)], check=True)
    assert run.returncode == 2, run.stdout + run.stderr
    assert run.stderr.startswith(f"birdnet3_analyze: error: --combined_table {message}"), run.stderr
    assert run.stderr.count("\n") == 1 and target in run.stderr, run.stderr
    assert run.stdout == ""
    assert after == before
    assert (tmp_path / "out").exists() == (setup == "table")


@pytest.mark.parametrize("output, extra, target, message", [
    ("out", [], "out", "is the output folder"),
    ("out", [], "./out/", "is the output folder"),
    ("Ergebnisse/2026", [], "Ergebnisse", "is a folder the result tables go into"),
    ("out", ["--keep_folders"], "out/Wald/Nacht", "is a folder the result tables go into"),
], ids=["the-output-folder", "the-output-folder-spelled-otherwise", "above-the-output-folder", "a-kept-folder"])
def test_a_folder_the_first_run_makes_is_refused_before_anything_runs(bn3_real, tmp_path, output, extra, target,
                                                                       message):
    """The output folder (or a folder of its tables) does not exist before a
    season's first run: named as the combined table it is refused at once,
    not after the season when the table cannot replace the folder."""
    season(tmp_path, 3)
    (tmp_path / "tmp").mkdir()  # the library's temporary folder
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    run = bn3_real("rec", "-o", output, "-t", 2, *extra, "--combined_table", target)
    assert run.returncode == 2, run.stdout + run.stderr
    assert run.stderr == f"birdnet3_analyze: error: --combined_table {message}: {target}\n", run.stderr
    assert run.stdout == ""
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("listing", ["empty-folder", "list-of-blank-lines"])
def test_a_run_that_lists_no_recording_keeps_the_combined_table(bn3_real, tmp_path, listing):
    """The season's drive not mounted at its (empty) mount point: nothing to
    analyse, and the season's combined table stays as it was."""
    (tmp_path / "card").mkdir()
    (tmp_path / "blank.txt").write_text("\n  \n\n", encoding="utf-8")
    (tmp_path / "season.csv").write_bytes(PREVIOUS)
    source = ["card"] if listing == "empty-folder" else ["--file_list", "blank.txt"]
    run = bn3_real(*source, "-o", "out", "--combined_table", "season.csv")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "Found 0 files to analyze\n"
    assert (tmp_path / "season.csv").read_bytes() == PREVIOUS


def test_a_combined_table_the_disk_will_not_take_after_the_season(bn3_real, tmp_path, small_disk):
    """The place passed the probe, the table outgrew the disk: one line on
    standard error, no trace, the closing line still last, status 1, and the
    previous combined table kept."""
    out = tmp_path / "out"
    out.mkdir()
    for i in range(40):
        # Recordings analysed before, with long tables.
        write_wav(tmp_path / "rec" / f"r{i:02d}.wav", [("silence", 0.1)])
        with open(out / f"r{i:02d}.BirdNET.results.csv", "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, lineterminator="\r\n")
            w.writerow(HEADER)
            w.writerows([f"{t * 3:.1f}", f"{t * 3 + 3:.1f}", "Parus major", "Great Tit", "0.5000",
                         f"r{i:02d}.wav", "birdnet_v3.0"] for t in range(400))
    new = write_wav(tmp_path / "rec" / "neu.wav", [("tone", 3, ACOUSTIC_CLASSES[2][1])])
    target = small_disk / "season.csv"
    target.write_bytes(PREVIOUS)
    run = bn3_real("rec", "-o", "out", "--skip_existing_results", "--combined_table", str(target))
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr == (f"birdnet3_analyze: error: --combined_table could not be written: {target} "
                          "(No space left on device)\n"), run.stderr
    lines = run.stdout.splitlines()
    assert finished_lines(run.stdout) == ["rec/neu.wav"]
    assert re.fullmatch(r"Done: 1 table, 40 skipped; 3 s of audio in .+", lines[-1]), lines
    assert table_of(out, new.stem).exists()
    assert sorted(p.name for p in small_disk.iterdir()) == ["season.csv"]
    assert target.read_bytes() == PREVIOUS
