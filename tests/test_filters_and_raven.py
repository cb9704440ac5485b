"""birdnet3_analyze's species filter (--slist, --filter_by_location),
--sensitivity and Raven selection tables (--raven_tables), end to end over
the real `birdnet` library with the tiny models of tests/realengine.

The geographic test model gives every species a fixed score, so the list
`--species_list` writes for a place and week is known; the acoustic model
detects tones, so the tables of a season follow from its recordings.
"""
from __future__ import annotations

import csv
import io
import json
import math
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import real_env
from realengine.audio import write_wav
from realengine.model import ACOUSTIC_CLASSES
from test_real_engine import HEADER, Recording, finished_lines, live, read_table, season, table_of, tables  # noqa: F401

PLACE = ["--lat", "52.37", "--lon", "4.89"]
RAVEN_HEADER = ["Selection", "View", "Channel", "Begin Time (s)", "End Time (s)", "Low Freq (Hz)",
                "High Freq (Hz)", "Common Name", "Species Code", "Confidence", "Begin Path", "File Offset (s)"]
LABELS = [label for label, _, _ in ACOUSTIC_CLASSES]


def rows_of(table: str) -> list[list[str]]:
    rows = list(csv.reader(io.StringIO(table, newline="")))
    assert rows[0] == HEADER
    return rows[1:]


def kept(table: str, labels) -> str:
    """The table with only the rows of the given species labels."""
    keep = {label.split("_", 1)[0] for label in labels}
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\r\n")
    w.writerow(HEADER)
    w.writerows(r for r in rows_of(table) if r[2] in keep)
    return buf.getvalue()


def species_list(bn3_real, tmp_path: Path, extra) -> list[str]:
    run = bn3_real("--species_list", "species.txt", *PLACE, *extra)
    assert run.returncode == 0, run.stdout + run.stderr
    return (tmp_path / "species.txt").read_text(encoding="utf-8").splitlines()


def assert_usage_error(run, message: str):
    assert run.returncode == 2, run.stdout + run.stderr
    assert run.stderr.splitlines()[-1] == f"birdnet3_analyze: error: {message}", run.stderr
    assert "Traceback" not in run.stderr


class TestSpeciesFilter:
    @pytest.mark.parametrize("extra, where", [
        ([], "all year"),
        (["--week", "20", "--sf_thresh", "0.19"], "in week 20"),
        (["--week", "-1", "--sf_thresh", "0.6"], "all year"),
        (["--week", "5", "--sf_thresh", "0.01"], "in week 5"),
    ])
    def test_location_keeps_exactly_the_species_of_the_list(self, bn3_real, tmp_path, extra, where):
        listed = species_list(bn3_real, tmp_path, extra)
        known = [s for s in listed if s in LABELS]
        assert 0 < len(known) < len(LABELS)  # the filter has something to keep and to drop
        recs = season(tmp_path)
        run = bn3_real("rec", "-o", "out", "-t", 2, "--filter_by_location", *PLACE, *extra)
        assert run.returncode == 0, run.stdout + run.stderr
        lines = run.stdout.splitlines()
        assert lines.count(f"Filtering to {len(known)} species expected at 52.37, 4.89 {where}") == 1, lines
        unknown = [s for s in listed if s not in LABELS]
        if unknown:  # the geographic model lists a species the acoustic model lacks
            assert f"{len(unknown)} species expected at 52.37, 4.89 {where} not in the model, left out: " \
                   f"{' | '.join(unknown)}" in lines
        assert sorted(finished_lines(run.stdout)) == sorted(r.rel for r in recs)
        for r in recs:
            assert read_table(tmp_path / "out", r.stem) == kept(r.table, known), r.rel
        assert "Traceback" not in run.stderr

    @pytest.mark.parametrize("extra, said", [
        ([*PLACE, "--week", "20"], "--lat, --lon and --week filter"),
        ([*PLACE], "--lat and --lon filter"),
        (["--sf_thresh", "0.5"], "--sf_thresh filters"),
        (["--week", "7", "--sf_thresh", "0.2"], "--week and --sf_thresh filter"),
    ])
    def test_place_values_without_the_flag_filter_nothing_and_say_so(self, bn3_real, tmp_path, extra, said):
        recs = season(tmp_path, 4)
        run = bn3_real("rec", "-o", "out", "-t", 2, *extra)
        assert run.returncode == 0, run.stdout + run.stderr
        lines = run.stdout.splitlines()
        line = f"{said} only with --filter_by_location: nothing is filtered by place"
        assert lines.count(line) == 1, lines
        assert lines.index(line) < lines.index("Loading BirdNET V3.0 (downloads ~570 MB on first use)")
        assert "Filtering" not in run.stdout and run.stderr == ""
        assert all(read_table(tmp_path / "out", r.stem) == r.table for r in recs)

    def test_no_place_line_with_the_flag_or_without_place_values(self, bn3_real, tmp_path):
        season(tmp_path, 2)
        for extra in ([], ["--filter_by_location", *PLACE, "--week", "20"], ["--week", "-1", "--sf_thresh", "0.03"]):
            run = bn3_real("rec", "-o", "out", *extra)
            assert run.returncode == 0, run.stdout + run.stderr
            assert "only with --filter_by_location" not in run.stdout, extra

    def test_species_list_file_of_another_editor(self, bn3_real, tmp_path):
        # Windows line ends, a byte-order mark, padding, blank lines and a
        # repeat: the names are what counts. A place given too is not used.
        names = [LABELS[3], LABELS[1]]
        (tmp_path / "meine Arten.txt").write_bytes(
            ("\ufeff" + f"  {names[0]}\r\n\r\n{names[1]}\r\n{names[0]}\r\n").encode("utf-8"))
        recs = season(tmp_path)
        run = bn3_real("rec", "-o", "out", "-t", 2, "--slist", "meine Arten.txt", "--filter_by_location", *PLACE)
        assert run.returncode == 0, run.stdout + run.stderr
        lines = run.stdout.splitlines()
        assert "Filtering to 2 species of meine Arten.txt" in lines
        assert "--slist meine Arten.txt is used, not --filter_by_location" in lines
        assert not any("not in the model" in line for line in lines)
        for r in recs:
            assert read_table(tmp_path / "out", r.stem) == kept(r.table, names), r.rel

    def test_unknown_name_is_reported_by_name(self, bn3_real, tmp_path):
        (tmp_path / "list.txt").write_text(f"Strix aluco_Tawny Owl\n{LABELS[2]}\nturdus merula_eurasian blackbird\n",
                                           encoding="utf-8")
        recs = season(tmp_path, 4)
        run = bn3_real("rec", "-o", "out", "-t", 2, "--slist", "list.txt")
        assert run.returncode == 0, run.stdout + run.stderr
        lines = run.stdout.splitlines()
        assert "Filtering to 1 species of list.txt" in lines
        assert ("2 species of --slist list.txt not in the model, left out: "
                "Strix aluco_Tawny Owl | turdus merula_eurasian blackbird") in lines
        assert "Traceback" not in run.stderr and run.stderr == ""
        for r in recs:
            assert read_table(tmp_path / "out", r.stem) == kept(r.table, [LABELS[2]]), r.rel

    @pytest.mark.parametrize("extra", [[], ["--keep_folders"]])
    def test_no_known_species_is_a_usage_error_before_any_folder(self, bn3_real, tmp_path, extra):
        (tmp_path / "list.txt").write_text("Strix aluco_Tawny Owl\nCorvus corax_Common Raven\n", encoding="utf-8")
        season(tmp_path, 3)
        run = bn3_real("rec", "-o", "results/2026/out", "--slist", "list.txt", *extra)
        assert_usage_error(run, "none of the 2 species of --slist list.txt is in the model")
        assert not finished_lines(run.stdout)
        assert not (tmp_path / "results").exists()  # neither the folder nor its missing parents
        # A list the model takes makes them as before.
        (tmp_path / "list.txt").write_text(f"{LABELS[2]}\n", encoding="utf-8")
        run = bn3_real("rec", "-o", "results/2026/out", "--slist", "list.txt", *extra)
        assert run.returncode == 0, run.stdout + run.stderr
        assert len(list((tmp_path / "results/2026/out").rglob("*.BirdNET.results.csv"))) == 3

    @pytest.mark.parametrize("content, message", [
        pytest.param(None, "--slist list.txt: No such file or directory", id="missing"),
        pytest.param(b"\n  \r\n", "--slist list.txt names no species (one a line, as --species_list writes them)",
                     id="blank"),
        pytest.param(b"Bubo bubo_Eurasian Eagle-Owl\n\xff\xfe\xfd\n",
                     "--slist list.txt is not UTF-8 text (line 2); save it as UTF-8 or UTF-16", id="not text"),
        # UTF-16 saved without its byte-order mark; Gurmukhi letters hold the
        # byte 0A there, which ends no line
        pytest.param(f"{LABELS[2]}\r\n{LABELS[1]}\r\n".encode("utf-16-le"),
                     "--slist list.txt is not UTF-8 text (line 1 holds a NUL byte); "
                     "save it as UTF-8, or as UTF-16 with its byte-order mark", id="UTF-16 LE without mark"),
        pytest.param("ਮੋਰ_Peacock\nਕਾਂ_Crow\n".encode("utf-16-be"),
                     "--slist list.txt is not UTF-8 text (line 1 holds a NUL byte); "
                     "save it as UTF-8, or as UTF-16 with its byte-order mark", id="UTF-16 BE without mark"),
    ])
    def test_unusable_list_stops_before_anything_runs(self, bn3_real, tmp_path, content, message):
        if content is not None:
            (tmp_path / "list.txt").write_bytes(content)
        season(tmp_path, 2)
        run = bn3_real("rec", "-o", "out", "--slist", "list.txt")
        assert_usage_error(run, message)
        assert run.stdout == "" and not (tmp_path / "out").exists()

    def test_place_where_no_species_is_expected(self, bn3_real, tmp_path):
        season(tmp_path, 2)
        assert species_list(bn3_real, tmp_path, ["--sf_thresh", "0.95", "--week", "20"]) == []
        run = bn3_real("rec", "-o", "out", "--filter_by_location", *PLACE, "--sf_thresh", "0.95", "--week", "20")
        assert_usage_error(run, "no species expected at 52.37, 4.89 in week 20 (--sf_thresh 0.95)")
        assert not finished_lines(run.stdout) and "Loading" not in run.stdout
        assert tables(tmp_path / "out") == []

    @pytest.mark.parametrize("args, message", [
        (["--filter_by_location"], "--filter_by_location needs --lat and --lon"),
        (["--filter_by_location", "--lat", "52.1"], "--filter_by_location needs --lat and --lon"),
        (["--week_by_date", "--lat", "52.1", "--lon", "4.9"], "--week_by_date needs --filter_by_location"),
        (["--sensitivity", "1.6"], "--sensitivity must be 0.5-1.5"),
        (["--sensitivity", "0.49"], "--sensitivity must be 0.5-1.5"),
        (["--sensitivity", "nan"], "--sensitivity must be 0.5-1.5"),
    ])
    def test_usage_errors(self, bn3, tmp_path, args, message):
        (tmp_path / "rec").mkdir()
        run = bn3("rec", "-o", "out", *args)
        assert run.returncode == 2, run.stdout + run.stderr
        assert run.stderr.startswith("usage: birdnet3_analyze")
        assert run.stderr.splitlines()[-1] == f"birdnet3_analyze: error: {message}"
        assert run.stdout == "" and not (tmp_path / "out").exists()


def sigmoid_shift(p: float, s: float) -> float:
    """The library's sensitivity on a score: the logit shifted by (s - 1) * 10, clipped to +-15."""
    logit = math.log(p / (1.0 - p))
    return 1.0 / (1.0 + math.exp(-max(-15.0, min(15.0, logit + (s - 1.0) * 10.0))))


class TestSensitivity:
    def test_confidences_move_as_the_library_moves_them(self, bn3_real, tmp_path):
        hz = [c[1] for c in ACOUSTIC_CLASSES]
        # Tones of amplitude 0.5, 0.1 and 0.05 score about 0.96, 0.5 and 0.2.
        recs = [Recording(tmp_path, "rec/laut.wav", [("tone", 6, hz[0])]),
                Recording(tmp_path, "rec/mittel.wav", [("tone", 3, hz[2], 0.1), ("tone", 3, hz[3], 0.05)])]
        plain = bn3_real("rec", "-o", "plain", "--min_conf", "0.05")
        assert plain.returncode == 0, plain.stdout + plain.stderr
        same = bn3_real("rec", "-o", "same", "--min_conf", "0.05", "--sensitivity", "1.0")
        assert same.returncode == 0, same.stdout + same.stderr
        base = {}
        for r in recs:
            assert read_table(tmp_path / "same", r.stem) == read_table(tmp_path / "plain", r.stem)
            base[r.stem] = rows_of(read_table(tmp_path / "plain", r.stem))
        confidences = sorted({float(row[4]) for rows in base.values() for row in rows})
        assert len(confidences) == 3 and confidences[0] < 0.3 < 0.9 < confidences[-1], confidences
        for s in (0.5, 0.75, 1.3, 1.5):
            out = f"s{s}"
            run = bn3_real("rec", "-o", out, "--min_conf", "0.05", "--sensitivity", s)
            assert run.returncode == 0, run.stdout + run.stderr
            for r in recs:
                moved = rows_of(read_table(tmp_path / out, r.stem))
                want = [(row[:4], sigmoid_shift(float(row[4]), s)) for row in base[r.stem]]
                want = [(k, p) for k, p in want if p >= 0.05]
                assert [row[:4] for row in moved] == [k for k, _ in want], (s, r.rel)
                for row, (_, p) in zip(moved, want):
                    assert abs(float(row[4]) - p) < 3e-4, (s, r.rel, row, p)
                    assert (float(row[4]) > 0.5) == (p > 0.5)


def selection_tables(out: Path) -> dict[str, Path]:
    return {p.name[: -len(".BirdNET.selection.table.txt")]: p for p in out.rglob("*.BirdNET.selection.table.txt")}


def read_selections(path: Path) -> list[dict]:
    raw = path.read_bytes()
    assert not raw.startswith(b"\xef\xbb\xbf") and raw.endswith(b"\r\n")
    text = raw.decode("utf-8")
    assert text.count("\r\n") == text.count("\n")
    reader = csv.DictReader(io.StringIO(text, newline=""), delimiter="\t", quoting=csv.QUOTE_NONE)
    assert reader.fieldnames == RAVEN_HEADER
    rows = list(reader)
    assert all(None not in row and len(row) == len(RAVEN_HEADER) for row in rows)
    return rows


LIBRARY_TIMES = """
import json, sys
import birdnet
model = birdnet.load("acoustic", "3.0", "onnx")
res = model.predict([sys.argv[1]], top_k=None, n_workers=1, overlap_duration_s=float(sys.argv[2]),
                    speed=float(sys.argv[3]))
a = res.to_structured_array()
print(json.dumps(sorted([float(s), float(e)] for s, e in zip(a["start_time"], a["end_time"]))))
"""


def library_times(models, tmp_path: Path, path: Path, overlap: float, speed: float) -> list[list[float]]:
    """(start, end) of every detection as the library itself gives them, in order."""
    run = subprocess.run([sys.executable, "-c", LIBRARY_TIMES, str(path), str(overlap), str(speed)],
                         env=real_env(models, tmp_path), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


class TestRavenTables:
    def test_a_season_in_several_scripts(self, live, tmp_path):
        recs = season(tmp_path)
        out = tmp_path / "out"
        by_rel = {r.rel: r for r in recs}
        missing = []

        def pair_in_place(line):
            # The moment a result table is there, its selection table is too.
            m = re.match(r"Finished (.+) in \d+\.\d\d seconds$", line.rstrip("\n"))
            if m:
                r = by_rel[m.group(1)]
                csv_path = out / Path(r.rel).parent.relative_to("rec") / f"{r.stem}.BirdNET.results.csv"
                raven = csv_path.with_name(f"{r.stem}.BirdNET.selection.table.txt")
                if not (csv_path.is_file() and raven.is_file()):
                    missing.append(r.rel)

        run = live("rec", "-o", "out", "-t", 2, "--keep_folders", "--raven_tables",
                   "--fmin", "200", "--fmax", "12000", on_line=pair_in_place).finish()
        assert run.proc.returncode == 0, run.out + run.err
        assert missing == []
        assert sorted(finished_lines(run.out)) == sorted(by_rel)
        assert sorted(selection_tables(out)) == sorted(r.stem for r in recs)
        for r in recs:
            folder = out / Path(r.rel).parent.relative_to("rec")
            csv_rows = rows_of((folder / f"{r.stem}.BirdNET.results.csv").read_text(encoding="utf-8"))
            selections = read_selections(folder / f"{r.stem}.BirdNET.selection.table.txt")
            assert len(selections) == len(csv_rows), r.rel
            for n, (sel, row) in enumerate(zip(selections, csv_rows), start=1):
                assert sel == {
                    "Selection": str(n), "View": "Spectrogram 1", "Channel": "1",
                    "Begin Time (s)": f"{float(row[0]):.3f}", "End Time (s)": sel["End Time (s)"],
                    "Low Freq (Hz)": "200", "High Freq (Hz)": "12000",
                    "Common Name": row[3], "Species Code": row[2], "Confidence": row[4],
                    "Begin Path": str(tmp_path / r.rel), "File Offset (s)": f"{float(row[0]):.3f}",
                }, r.rel
                assert f"{float(sel['End Time (s)']):.1f}" == row[1]
        # A recording of silence has a selection table of its header alone.
        silent = selection_tables(out)["stille"]
        assert silent.read_bytes() == ("\t".join(RAVEN_HEADER) + "\r\n").encode()

        import pandas
        frame = pandas.read_csv(selection_tables(out)["Kauz 01"], sep="\t")
        assert list(frame.columns) == RAVEN_HEADER and len(frame) == 2
        assert list(frame["Begin Time (s)"]) == [0.0, 6.0] and list(frame["Selection"]) == [1, 2]

    @pytest.mark.parametrize("rate, seconds, options, rows", [
        (32_000, 20, ["--overlap", "0.25"], 8),            # hop 2.75 s
        (192_000, 3, ["--audio_speed", "0.08"], 13),       # a bat recording: 0.24 s windows
        (32_000, 20, ["--overlap", "2.95"], 400),          # hop 0.05 s
    ], ids=["overlap 0.25", "speed 0.08", "overlap 2.95"])
    def test_times_are_the_librarys_own(self, bn3_real, real_models, tmp_path, rate, seconds, options, rows):
        # A tone through the whole recording: every window is a detection,
        # and Raven must draw each box where the library put its window.
        speed = float(options[1]) if options[0] == "--audio_speed" else 1.0
        overlap = float(options[1]) if options[0] == "--overlap" else 0.0
        path = write_wav(tmp_path / "rec" / "Fledermaus №1.wav", [("tone", seconds, ACOUSTIC_CLASSES[2][1] / speed)],
                         rate)
        run = bn3_real("rec", "-o", "out", "-t", 1, "--raven_tables", *options)
        assert run.returncode == 0, run.stdout + run.stderr
        selections = read_selections(tmp_path / "out" / f"{path.stem}.BirdNET.selection.table.txt")
        library = library_times(real_models, tmp_path, path, overlap, speed)
        assert len(selections) == len(library) == rows
        texts = sorted((float(s["Begin Time (s)"]), s["Begin Time (s)"], s["End Time (s)"], s["File Offset (s)"])
                       for s in selections)
        for (_, begin, end, offset), (start, stop) in zip(texts, library):
            # Three decimals, none of the noise of single precision (0.24 * 5
            # is 1.1999999 there) and nothing rounded away.
            assert (begin, end, offset) == (f"{start:.3f}", f"{stop:.3f}", f"{start:.3f}")
        assert len({b for _, b, _, _ in texts}) == rows  # every box in a place of its own
        import pandas
        frame = pandas.read_csv(tmp_path / "out" / f"{path.stem}.BirdNET.selection.table.txt", sep="\t")
        frame = frame.sort_values("Begin Time (s)")
        assert (frame["Begin Time (s)"] - [s for s, _ in library]).abs().max() < 1e-6
        assert (frame["End Time (s)"] - [e for _, e in library]).abs().max() < 1e-6
        assert list(frame["File Offset (s)"]) == list(frame["Begin Time (s)"])
        # The result table keeps its one decimal.
        assert {r[0] for r in rows_of(read_table(tmp_path / "out", path.stem))} <= {f"{s:.1f}" for s, _ in library}

    @pytest.mark.parametrize("rate, options, high", [
        (22_050, [], "11025"),
        (32_000, ["--audio_speed", "0.5"], "16000"),
        (192_000, ["--audio_speed", "0.08"], "96000"),
        (44_100, ["--fmax", "12000"], "12000"),
    ])
    def test_high_freq_is_what_the_recording_holds(self, bn3_real, tmp_path, rate, options, high):
        speed = float(options[1]) if options[:1] == ["--audio_speed"] else 1.0
        write_wav(tmp_path / "rec" / "a.wav", [("tone", 3, ACOUSTIC_CLASSES[2][1] / speed)], rate)
        run = bn3_real("rec", "-o", "out", "-t", 1, "--raven_tables", *options)
        assert run.returncode == 0, run.stdout + run.stderr
        selections = read_selections(tmp_path / "out" / "a.BirdNET.selection.table.txt")
        assert selections and {(s["Low Freq (Hz)"], s["High Freq (Hz)"]) for s in selections} == {("0", high)}

    def test_band_follows_the_speed(self, bn3_real, tmp_path):
        rec = Recording(tmp_path, "rec/dawn.wav", [("tone", 6, ACOUSTIC_CLASSES[2][1])])
        run = bn3_real("rec", "-o", "out", "--raven_tables", "--audio_speed", "2", "--fmin", "300", "--fmax", "9001")
        assert run.returncode == 0, run.stdout + run.stderr
        selections = read_selections(tmp_path / "out" / "dawn.BirdNET.selection.table.txt")
        csv_rows = rows_of(read_table(tmp_path / "out", rec.stem))
        assert selections and len(selections) == len(csv_rows)
        assert {(s["Low Freq (Hz)"], s["High Freq (Hz)"]) for s in selections} == {("150", "4500")}

    @pytest.mark.parametrize("limit", [["--fmin", "99999999999999999999999"], ["--fmax", "-99999999999999999999"]],
                             ids=["fmin", "fmax"])
    def test_a_band_limit_beyond_any_number_is_answered_as_without_the_flag(self, bn3_real, tmp_path, limit):
        # The engine answers a limit outside its band; the selection tables
        # change nothing about that.
        Recording(tmp_path, "rec/dawn.wav", [("tone", 3, ACOUSTIC_CLASSES[2][1])])
        plain = bn3_real("rec", "-o", "out", "-t", 2, *limit)
        raven = bn3_real("rec", "-o", "out", "-t", 2, *limit, "--raven_tables")
        assert "Traceback" not in raven.stderr, raven.stderr
        assert (raven.returncode, raven.stderr) == (plain.returncode, plain.stderr) == (1, "")
        def steady(text):  # the lines without the figures of the moment
            return re.sub(r"\d+(\.\d+)? (s|GB)", "N", text)

        assert steady(raven.stdout) == steady(plain.stdout)
        assert "bandpass frequencies must be in the range" in raven.stdout, raven.stdout
        assert tables(tmp_path / "out") == []

    def test_rerun_completes_what_lacks_its_selection_table(self, bn3_real, tmp_path):
        recs = season(tmp_path, 4)
        out = tmp_path / "out"
        first = bn3_real("rec", "-o", "out", "-t", 2)
        assert first.returncode == 0, first.stdout + first.stderr
        assert selection_tables(out) == {}

        # Tables without selection tables are not analysed for --raven_tables.
        again = bn3_real("rec", "-o", "out", "-t", 2, "--raven_tables", "--skip_existing_results")
        assert again.returncode == 0, again.stdout + again.stderr
        assert "Skipping" not in again.stdout
        assert sorted(finished_lines(again.stdout)) == sorted(r.rel for r in recs)
        assert sorted(selection_tables(out)) == sorted(r.stem for r in recs)

        # A selection table lost, a result table lost, and one selection
        # table edited by a person (its last byte gone): that one is theirs,
        # kept as it is, and its recording is not analysed again.
        gone, edited, lost = recs[0], recs[1], recs[3]
        selection_tables(out)[gone.stem].unlink()
        path = selection_tables(out)[edited.stem]
        path.write_bytes(path.read_bytes()[:-1])
        kept = path.read_bytes()
        table_of(out, lost.stem).unlink()
        third = bn3_real("rec", "-o", "out", "-t", 2, "--raven_tables", "--skip_existing_results")
        assert third.returncode == 0, third.stdout + third.stderr
        assert "Skipping 2 already analysed" in third.stdout.splitlines()
        assert sorted(finished_lines(third.stdout)) == sorted(r.rel for r in (gone, lost))
        assert path.read_bytes() == kept
        for r in recs:
            assert read_table(out, r.stem) == r.table
            if r is not edited:
                assert len(read_selections(selection_tables(out)[r.stem])) == len(rows_of(r.table))

        # Without the flag a missing selection table does not count.
        selection_tables(out)[gone.stem].unlink()
        plain = bn3_real("rec", "-o", "out", "--skip_existing_results")
        assert plain.stdout.splitlines() == ["Found 4 files to analyze", "Skipping 4 already analysed"]

    @pytest.mark.parametrize("blocked", ["result", "selection"])
    def test_a_pair_that_cannot_be_placed_is_not_left_half(self, bn3_real, tmp_path, blocked):
        # A folder where one of the two tables should go: the file system
        # refuses that name. Neither table of the recording is left in place,
        # the other recordings get both, and the status says the season is
        # not complete.
        recs = season(tmp_path, 3)
        out = tmp_path / "out"
        victim = recs[0]
        csv_path = table_of(out, victim.stem)
        sel_path = out / f"{victim.stem}.BirdNET.selection.table.txt"
        (csv_path if blocked == "result" else sel_path).mkdir(parents=True)
        run = bn3_real("rec", "-o", "out", "-t", 2, "--raven_tables")
        assert run.returncode == 1, run.stdout + run.stderr
        refused = csv_path if blocked == "result" else sel_path
        assert any(line.startswith(f"Could not write {Path('out') / refused.name} for {victim.rel}: ")
                   for line in run.stdout.splitlines()), run.stdout
        assert victim.rel not in finished_lines(run.stdout)
        other = sel_path if blocked == "result" else csv_path
        assert not other.exists()
        for r in recs[1:]:
            assert read_table(out, r.stem) == r.table
            assert len(read_selections(selection_tables(out)[r.stem])) == len(rows_of(r.table))
