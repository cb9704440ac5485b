"""The crash loop (tests/crash_loop.py) in its short form, and the table
check it relies on."""
from __future__ import annotations

import pytest

import crash_loop

GOOD = ("Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n"
        '0.0,3.0,Emberiza citrinella,"Yellowhammer, Yellow Bunting",0.9100,a.wav,birdnet_v3.0\r\n'
        "3.0,6.0,Parus major,Great Tit,0.5000,a.wav,birdnet_v3.0\r\n").encode()


@pytest.mark.parametrize(
    "data, problem",
    [
        (GOOD, None),
        (GOOD.split(b"\r\n", 1)[0] + b"\r\n", None),  # header only
        (GOOD[:-1], "does not end with CR LF"),
        (GOOD[:-20], "does not end with CR LF"),  # cut inside a record
        (GOOD.replace(b"\r\n", b"\n"), "does not end with CR LF"),
        (GOOD.replace(b"\r\n", b"\n", 1), "record ends"),
        (GOOD.split(b"\r\n", 1)[1], "header"),
        (b"", "does not end with CR LF"),
        (GOOD + b"1.0,2.0,x,y,0.1000,a.wav\r\n", "record 4 has 6 fields"),
        (GOOD[:-2] + b',"cut\r\n', "record"),  # an open quote swallows the end
    ],
    ids=["good", "header-only", "no-final-crlf", "truncated", "lf-ends", "mixed-ends", "no-header", "empty",
         "short-record", "open-quote"],
)
def test_table_check(tmp_path, data, problem):
    p = tmp_path / "t.BirdNET.results.csv"
    p.write_bytes(data)
    got = crash_loop.table_problem(p)
    if problem is None:
        assert got is None
    else:
        assert got is not None and problem in got


@pytest.mark.parametrize(
    "size",
    [["--recordings", "80"], ["--recordings", "40", "--rows", "10000"], ["--recordings", "30", "--names", "world", "--rounds", "3"]],
    ids=["audio", "large-tables", "world-names"],  # large tables: kills land mid-write
)
def test_crash_loop_short_form(tmp_path, capsys, size):
    status = crash_loop.main(["--rounds", "6", "--seed", "3", "--work", str(tmp_path), *size])
    out = capsys.readouterr().out
    assert status == 0, out
    assert "crash loop passed: " in out
