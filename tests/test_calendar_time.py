"""Detections in calendar time, end to end over the real `birdnet` library
(tiny test models): each recording's start read from its GUANO chunk, its
AudioMoth comment, its bext chunk or its name; the combined table's
"Begin date-time" and "Time source"; --list_times; and --week_by_date, each
recording filtered to the species of its own week.

The expected times are worked out here with Python's datetime, from the
values the recordings were given, not from the runner's reading of them.
"""
from __future__ import annotations

import csv
import io
import struct
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from realengine.model import ACOUSTIC_CLASSES
from test_real_engine import HEADER, Recording, read_table

PLACE = ["--lat", "52.37", "--lon", "4.89"]
HZ = {label: hz for label, hz, _ in ACOUSTIC_CLASSES}
BLACKBIRD = HZ["Turdus merula_Eurasian Blackbird"]
CRICKET = HZ["Tettigonia viridissima_Great Green Bush-Cricket"]  # listed in weeks 1-20 at the threshold below
FROG = HZ["Pelophylax ridibundus_Marsh Frog"]  # never listed by the geographic model
# The test model scores the cricket 0.2 - 0.001 * week.
SF_THRESH = "0.1795"


def chunk(cid: bytes, body: bytes) -> bytes:
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def guano(timestamp: str) -> bytes:
    return chunk(b"guan", f"GUANO|Version: 1.0\nMake: Test\nTimestamp: {timestamp}\nLength: 7\n".encode())


def audiomoth(comment: str) -> bytes:
    return chunk(b"LIST", b"INFO" + chunk(b"ICMT", comment.encode() + b"\0"))


def bext(date: str, time: str) -> bytes:
    body = bytearray(602)
    body[0:11] = b"Dawn survey"
    body[320:330] = date.encode()
    body[330:338] = time.encode()
    return chunk(b"bext", bytes(body))


def add_chunks(path: Path, before: bytes = b"", after: bytes = b"") -> None:
    """Puts chunks before the data chunk and after it (the RIFF size kept true)."""
    data = path.read_bytes()
    at = data.index(b"data", 12)
    body = data[12:at] + before + data[at:] + after
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body) + 4) + b"WAVE" + body)


UTC = timezone.utc


def zone(hours: int, minutes: int = 0) -> timezone:
    sign = -1 if hours < 0 else 1
    return timezone(sign * timedelta(hours=abs(hours), minutes=minutes))


# (path, chunks before the audio, after it, its start, its source)
SOURCES = [
    ("rec/guano/bat pass.wav", b"", guano("2024-05-03T21:15:00+02:00"), datetime(2024, 5, 3, 21, 15, tzinfo=zone(2)),
     "GUANO"),
    # The comment wins over the name; the windows cross midnight and the month.
    ("rec/moth/20240101_000000.WAV", audiomoth("Recorded at 23:59:58 30/04/2024 (UTC-5:30) by AudioMoth 24F3190361DA5FE2"),
     b"", datetime(2024, 4, 30, 23, 59, 58, tzinfo=zone(-5, 30)), "AudioMoth"),
    ("rec/bext/Aufnahme Süd.wav", bext("2024-06-10", "04:30:00"), b"", datetime(2024, 6, 10, 4, 30), "bext"),
    ("rec/sm4/SMU01234_20240612_051500_000.wav", b"", b"", datetime(2024, 6, 12, 5, 15), "file name"),
    ("rec/bar/20240613T052000+1000_REC.wav", b"", b"", datetime(2024, 6, 13, 5, 20, tzinfo=zone(10)), "file name"),
    ("rec/ελληνικά/2024-06-14 05-25-00.wav", b"", b"", datetime(2024, 6, 14, 5, 25), "file name"),
    ("rec/日本/5E8A1C40.WAV", b"", b"", datetime(2020, 4, 5, 17, 58, 24, tzinfo=UTC), "file name"),
    ("rec/none/dawn chorus.wav", b"", b"", None, ""),
    ("rec/none/12345678.wav", b"", b"", None, ""),  # eight digits, no date
    ("rec/none/20241301_050000.wav", b"", b"", None, ""),  # month 13
]


def sources_season(root: Path) -> dict[str, tuple[datetime | None, str]]:
    starts = {}
    for rel, before, after, start, source in SOURCES:
        Recording(root, rel, [("tone", 7, BLACKBIRD)])
        add_chunks(root / rel, before, after)
        starts[rel] = (start, source)
    return starts


def begin(start: datetime | None, offset: str) -> str:
    if start is None:
        return ""
    return (start + timedelta(seconds=int(float(offset)))).isoformat()


def test_combined_table_gives_every_window_in_calendar_time(bn3_real, tmp_path):
    starts = sources_season(tmp_path)
    run = bn3_real("rec", "-o", "out", "-t", 2, "--combined_table", "season.csv")
    assert run.returncode == 0, run.stdout + run.stderr
    text = (tmp_path / "season.csv").read_text(encoding="utf-8")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows[0] == HEADER + ["Path", "Begin date-time", "Time source"]
    assert {r[7] for r in rows[1:]} == set(starts)
    assert len(rows) - 1 == 3 * len(starts)  # three windows of the tone each
    for r in rows[1:]:
        start, source = starts[r[7]]
        assert (r[8], r[9]) == (begin(start, r[0]), source), r
    # The comment's offset, past midnight into May.
    assert ["6.0", "2024-05-01T00:00:04-05:30"] == [
        [r[0], r[8]] for r in rows[1:] if r[7] == "rec/moth/20240101_000000.WAV"][2]

    import pandas as pd

    df = pd.read_csv(tmp_path / "season.csv", keep_default_na=False)
    timed = df["Time source"] != ""
    parsed = pd.to_datetime(df["Begin date-time"].where(timed), format="ISO8601", utc=True)
    assert parsed[timed].notna().all() and parsed[~timed].isna().all()
    # The documented count of detections per hour of the recorders' clocks.
    per_hour = df[timed].groupby(df["Begin date-time"].str[11:13]).size()
    assert per_hour.to_dict() == {"04": 3, "05": 9, "17": 3, "21": 3, "23": 1, "00": 2}


def test_list_times_names_each_recordings_start_and_writes_nothing(bn3_real, tmp_path):
    starts = sources_season(tmp_path)
    run = bn3_real("rec", "--list_times")
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    got = dict((line.split("\t")[0], line.split("\t")[1:]) for line in lines[:-1])
    assert got == {rel: [begin(start, "0"), source] for rel, (start, source) in starts.items()}
    assert lines[-1] == f"3 of {len(starts)} recordings have no start time"
    # Nothing written (tmp is the library's log folder of the test's own, left empty).
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "tmp") == ["rec"]
    assert not (tmp_path / "tmp").exists() or not any((tmp_path / "tmp").iterdir())
    # The same over a file list, in its order.
    (tmp_path / "list.txt").write_text("rec/日本/5E8A1C40.WAV\nrec/none/12345678.wav\n", encoding="utf-8")
    run = bn3_real("--file_list", "list.txt", "--list_times")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines() == ["rec/日本/5E8A1C40.WAV\t2020-04-05T17:58:24+00:00\tfile name",
                                       "rec/none/12345678.wav\t\t", "1 of 2 recordings have no start time"]


def model_week(d: datetime) -> int:
    """The geographic model's week: four a month, each a quarter of its days."""
    days = ((d.replace(day=28) + timedelta(days=4)).replace(day=1) - timedelta(days=1)).day
    return (d.month - 1) * 4 + 1 + (d.day - 1) * 4 // days


def test_week_by_date_keeps_each_recording_to_its_own_weeks_species(bn3_real, tmp_path):
    names = ["20240405_050000.wav", "20240518_050000.wav", "site 2/20240620_050000.wav",
             "site 2/20240628_050000.wav", "site 2/ohne Zeit.wav"]
    for rel in names:
        Recording(tmp_path / "rec", rel, [("tone", 3, CRICKET), ("tone", 3, BLACKBIRD), ("tone", 3, FROG)])
    weeks = {rel: model_week(datetime.strptime(Path(rel).stem[:8], "%Y%m%d")) for rel in names if "Zeit" not in rel}
    assert sorted(weeks.values()) == [13, 19, 23, 24]
    run = bn3_real("rec", "-o", "out", "-t", 2, "--filter_by_location", *PLACE, "--sf_thresh", SF_THRESH,
                   "--week_by_date", "--week", "22")
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert "Each recording in its own week: week 13 (1 recording), week 19 (1 recording), week 23 (1 recording), " \
           "week 24 (1 recording)" in lines
    assert "1 recording with no start time: filtered to week 22" in lines
    # Each table is row for row that of the recording analysed alone in its week.
    kept_cricket = set()
    for n, rel in enumerate(names):
        alone = f"alone {n}"
        week = weeks.get(rel, 22)
        solo = bn3_real(f"rec/{rel}", "-o", alone, "--filter_by_location", *PLACE, "--sf_thresh", SF_THRESH,
                        "--week", str(week))
        assert solo.returncode == 0, solo.stdout + solo.stderr
        table = read_table(tmp_path / "out", Path(rel).stem)
        assert table == read_table(tmp_path / alone, Path(rel).stem), rel
        assert "Pelophylax" not in table and "Turdus merula" in table
        if "Tettigonia" in table:
            kept_cricket.add(week)
    assert kept_cricket == {13, 19}  # the weeks differ in what they keep


def test_an_older_combined_table_is_rebuilt_in_the_new_form(bn3_real, tmp_path):
    Recording(tmp_path, "rec/20240501_050000.wav", [("tone", 4, BLACKBIRD)])
    old = ",".join(HEADER + ["Path"]) + "\r\n0.0,3.0,Parus major,Great Tit,0.5000,x.wav,birdnet_v3.0,x.wav\r\n"
    (tmp_path / "season.csv").write_bytes(old.encode())
    run = bn3_real("rec", "-o", "out", "--combined_table", "season.csv")
    assert run.returncode == 0, run.stdout + run.stderr
    assert (tmp_path / "season.csv").read_bytes() == (
        ",".join(HEADER + ["Path", "Begin date-time", "Time source"]) + "\r\n"
        "0.0,3.0,Turdus merula,Eurasian Blackbird,0.9615,20240501_050000.wav,birdnet_v3.0,"
        "rec/20240501_050000.wav,2024-05-01T05:00:00,file name\r\n"
        "3.0,4.0,Turdus merula,Eurasian Blackbird,0.9615,20240501_050000.wav,birdnet_v3.0,"
        "rec/20240501_050000.wav,2024-05-01T05:00:03,file name\r\n").encode()
