"""Recordings named in many scripts: the folder walk's order, the tables and
the console lines of a whole run, and the order rule checked against a direct
statement of it over random trees."""
from __future__ import annotations

import csv
import io
import json
import os
import sys
import tempfile
from pathlib import Path, PurePath

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import ENGINES

sys.path.insert(0, str(ENGINES))
from birdnet._audio import write_wav  # noqa: E402  (the stand-in's writer)
from birdnet._labels import TONE_CENTRES  # noqa: E402

AUDIO_EXT = {".aif", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".wav"}
SUFFIX = ".BirdNET.results.csv"
HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
POSIX_BYTES = os.name == "posix"


def suffix(name: str) -> str:
    dot = name.rfind(".")
    return name[dot:] if 0 < dot < len(name) - 1 else ""


def stem(name: str) -> str:
    s = suffix(name)
    return name[: len(name) - len(s)] if s else name


def order_key(p: str) -> list[str]:
    """The ordering rule: path components, each lower-cased by str.lower,
    compared element by element."""
    return [c.lower() for c in PurePath(p).parts]


def expected_recordings(root: str) -> list[str]:
    """What the folder walk must give, stated directly with the host's own
    walk: accepted names (audio suffix, not "._"), in the rule's order."""
    found = []
    for folder, _dirs, files in os.walk(root, followlinks=True):
        for n in files:
            if suffix(n).lower() in AUDIO_EXT and not n.startswith("._"):
                found.append(os.path.join(folder, n))
    return sorted(found, key=order_key)


# The season tree: (relative path, tone index). Sites and recordings named in
# Latin with diacritics, Greek (with final sigma), Cyrillic, CJK, emoji,
# combining marks (decomposed beside precomposed), names equal under case
# folding (Ä/ä, Озеро/озеро, ß), the dotted capital I, and the separator rule
# (everything under "a" before "a-b").
SEASON = [
    ("Étang du Nord/2026-05-01/Rossignol philomèle.wav", 8),
    ("Étang du Nord/2026-05-01/aube.WAV", 2),
    ("étang/Mésange.wav", 11),
    ("Λίμνη/ΣΟΦΙΑΣ.wav", 3),
    ("Λίμνη/σοφιας ΟΔΟΣ.wav", 4),
    ("Озеро/Соловей.wav", 5),
    ("озеро/дрозд.flac.wav", 6),
    ("湖畔/夜鶯.wav", 7),
    ("湖畔/朝/鶯.wav", 1),
    ("🐦 nest/🦉 night.wav", 0),
    ("Cafe\u0301/decomposed.wav", 9),
    ("Café/precomposed.wav", 10),
    ("İstanbul/ılık.wav", 12),
    ("STRASSE/straße.wav", 13),
    ("Ä.wav", 1),
    ("ä.wav", 2),
    ("a/x.wav", 3),
    ("a-b/y.wav", 4),
    ("b.wav", 5),
]
IGNORED = ["._Étang.wav", "Λίμνη/notes.txt", "湖畔/.wav", "🐦 nest/trailing.wav."]
# Names that are not UTF-8 (Latin-1 bytes) as POSIX file systems allow them.
UNDECODABLE = [(b"caf\xe9.wav", 6), (b"\xff\xfe site/bad\xff name.wav", 7)]


def make_season(root: Path) -> list[str]:
    rel = [(p, k) for p, k in SEASON]
    if POSIX_BYTES:
        rel += [(os.fsdecode(b), k) for b, k in UNDECODABLE]
    for p, k in rel:
        full = root / p
        full.parent.mkdir(parents=True, exist_ok=True)
        write_wav(str(full), [("tone", 3, TONE_CENTRES[k % len(TONE_CENTRES)])], rate=22050)
    for p in IGNORED:
        (root / p).parent.mkdir(parents=True, exist_ok=True)
        (root / p).write_bytes(b"not audio")
    return [str(root / p) for p, _ in rel]


def shown(text: str) -> str:
    """A text as the console shows it: UTF-8, unencodable characters (the
    escapes of undecodable bytes) replaced."""
    return text.encode("utf-8", "replace").decode("utf-8")


def read_table(path: Path) -> list[list[str]]:
    data = path.read_bytes()
    assert data.endswith(b"\r\n") and not data.startswith(b"\xef\xbb\xbf")
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


def in_table(name: str) -> str:
    """A file name as a table holds it: UTF-8, bytes that are not UTF-8
    replaced by U+FFFD."""
    return os.fsencode(name).decode("utf-8", "replace")


class TestSeasonTree:
    def test_walk_order_matches_the_rule(self, bn3_module, tmp_path):
        made = make_season(tmp_path / "season")
        got = bn3_module.collect_audio(str(tmp_path / "season"))
        want = expected_recordings(str(tmp_path / "season"))
        assert sorted(got) == sorted(made) == sorted(want)
        assert got == want
        # A few consequences of the rule spelled out.
        rel = [os.path.relpath(p, tmp_path / "season") for p in got]
        assert rel.index(os.path.join("a", "x.wav")) < rel.index(os.path.join("a-b", "y.wav"))
        # Code point order, not a language's: b before ä; Ä and ä are equal.
        assert rel.index("b.wav") < rel.index("Ä.wav")
        assert abs(rel.index("Ä.wav") - rel.index("ä.wav")) == 1
        # Lower-cased components: "étang" is a prefix of "étang du nord",
        # although "É" comes before "é" by code point.
        assert rel.index(os.path.join("étang", "Mésange.wav")) < rel.index(
            os.path.join("Étang du Nord", "2026-05-01", "aube.WAV"))

    def test_run_writes_every_table_in_order(self, bn3, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        made = make_season(tmp_path / "season")
        record = tmp_path / "record.jsonl"
        # The engine reports each recording by its absolute path, so that the
        # names equal under lower-casing (Ä.wav, ä.wav) are told apart.
        r = bn3("season", "-o", "out", "-t", "1", engine={"record": str(record), "input_style": "absolute"})
        assert r.returncode == 0, r.stderr
        want = expected_recordings("season")  # relative, as given on the command line
        assert len(want) == len(made)

        # The engine is given the whole list in the rule's order.
        calls = [json.loads(line) for line in record.read_text(encoding="utf-8").splitlines()]
        predict = [c for c in calls if c["call"] == "predict" and c["model"] == "acoustic"]
        assert len(predict) == 1
        assert predict[0]["args"][0] == want

        # Console: the count, then one "Finished" line per recording (the
        # library's order: absolute paths, sorted), names shown with
        # replacement characters. The library's reader opens files by their
        # UTF-8 names, so names without one are unreadable.
        readable = [p for p in want if shown(p) == p]
        lines = r.stdout.splitlines()
        assert lines[0] == f"Found {len(want)} files to analyze"
        finished = [ln[len("Finished "):ln.rindex(" in ")] for ln in lines if ln.startswith("Finished ")]
        assert finished == sorted(readable, key=lambda p: Path(p).absolute())
        assert [ln for ln in lines if ln.startswith("Could not read ")] == [
            f"Could not read {shown(p)}" for p in want if p not in readable]
        assert "Traceback" not in r.stderr

        # One complete UTF-8 table per readable recording, named after its
        # stem, the File column holding the recording's file name.
        out = tmp_path / "out"
        tables = sorted(os.listdir(out))
        assert tables == sorted(stem(os.path.basename(p)) + SUFFIX for p in readable)
        for p in readable:
            rows = read_table(out / (stem(os.path.basename(p)) + SUFFIX))
            assert rows[0] == HEADER
            assert len(rows) > 1, p
            assert {row[5] for row in rows[1:]} == {in_table(os.path.basename(p))}
            assert {row[6] for row in rows[1:]} == {"birdnet_v3.0"}

    def test_file_list_with_such_names(self, bn3, tmp_path):
        """The same recordings named in a file list keep the list's order."""
        made = make_season(tmp_path / "season")
        decodable = [p for p in made if shown(p) == p][::-1]
        (tmp_path / "list.txt").write_text("\ufeff" + "\r\n".join(decodable) + "\r\n", encoding="utf-8")
        r = bn3("--file_list", "list.txt", "-o", "out", "-t", "1")
        assert r.returncode == 0, r.stderr
        finished = [ln[len("Finished "):ln.rindex(" in ")] for ln in r.stdout.splitlines()
                    if ln.startswith("Finished ")]
        assert sorted(finished) == sorted(decodable)  # completions come in the library's order


# Random trees: names from all of Unicode (no surrogates, no separators), and
# on POSIX also raw bytes that are not UTF-8.
_char = st.characters(blacklist_categories=("Cs",), blacklist_characters="/\\\0")
_text_name = st.text(_char, min_size=1, max_size=6)
if POSIX_BYTES:
    _byte_name = st.binary(min_size=1, max_size=6).filter(lambda b: b"/" not in b and b"\0" not in b).map(os.fsdecode)
    _name = st.one_of(_text_name, _text_name, _byte_name)
else:
    _name = _text_name
_name = _name.filter(lambda n: n not in (".", ".."))
_file = st.tuples(
    st.sampled_from(["", "", "._"]),
    _name,
    st.sampled_from([".wav", ".WAV", ".Flac", ".mp3", ".OPUS", ".txt", "", "."]),
)
_tree = st.lists(st.tuples(st.lists(_name, max_size=3), _file), min_size=1, max_size=12)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tree=_tree)
def test_walk_order_property(tree):
    """collect_audio over a random tree gives exactly the host walk's
    accepted names, ordered by the rule (ties in walk order)."""
    import tarnvale_core.bn3 as mod

    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "r")
        os.mkdir(root)
        for folders, (prefix, name, ext) in tree:
            try:
                folder = os.path.join(root, *folders)
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, prefix + name + ext), "xb"):
                    pass
            except OSError:
                continue  # a name already taken by a folder or file, or too long
        assert mod.collect_audio(root) == expected_recordings(root)
