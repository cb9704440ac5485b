"""Recordings in, result tables out: discovery, file lists, table names and
the atomic table writer, through the bn3 module's functions."""
from __future__ import annotations

import os
import random
import time
from pathlib import Path

import pytest

AUDIO_EXT = {".aif", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".wav"}


def touch(root: Path, *names: str) -> None:
    for n in names:
        p = root / n
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"")


class TestCollectAudio:
    def test_filter_and_component_order(self, bn3_module, tmp_path):
        touch(tmp_path, "A.WAV", "b.mp3", "._c.wav", "d.txt", ".wav", "x._d.Opus", "sub/f.Flac",
              "a-b/y.wav", "a/x.wav", "._dir/z.aiff", "noext", "trail.")
        got = [os.path.relpath(p, tmp_path) for p in bn3_module.collect_audio(str(tmp_path))]
        assert got == ["._dir/z.aiff", "a/x.wav", "a-b/y.wav", "A.WAV", "b.mp3", "sub/f.Flac", "x._d.Opus"]

    def test_folders_named_beyond_ascii(self, bn3_module, tmp_path):
        touch(tmp_path, "Zebra.wav", "日本/録音/朝.wav", "Ñandú/b.wav", "ñandú/A.wav", "émile/x.wav")
        got = [os.path.relpath(p, tmp_path) for p in bn3_module.collect_audio(str(tmp_path))]
        assert got == ["Zebra.wav", "émile/x.wav", "ñandú/A.wav", "Ñandú/b.wav", "日本/録音/朝.wav"]

    def test_paths_keep_the_form_given(self, bn3_module, tmp_path, monkeypatch):
        touch(tmp_path, "rec/a.wav")
        monkeypatch.chdir(tmp_path)
        assert bn3_module.collect_audio("rec") == ["rec/a.wav"]
        assert bn3_module.collect_audio(Path("./rec/")) == ["rec/a.wav"]

    @pytest.mark.parametrize("target", ["notes.txt", "._x.wav"])
    def test_single_file_is_taken_whatever_its_name(self, bn3_module, tmp_path, target):
        touch(tmp_path, target)
        assert bn3_module.collect_audio(str(tmp_path / target)) == [str(tmp_path / target)]

    def test_missing_input_gives_nothing(self, bn3_module, tmp_path):
        assert bn3_module.collect_audio(str(tmp_path / "nope")) == []
        # A name the system cannot take is not there either.
        assert bn3_module.collect_audio(str(tmp_path / ("n" * 300))) == []
        assert bn3_module.collect_audio(str(tmp_path / ("n" * 300) / "a.wav")) == []

    def test_link_cycle_ends_and_linked_folders_list_each_path(self, bn3_module, tmp_path):
        touch(tmp_path, "site/a.wav")
        (tmp_path / "site" / "loop").symlink_to(tmp_path, target_is_directory=True)
        (tmp_path / "alias").symlink_to(tmp_path / "site", target_is_directory=True)
        got = [os.path.relpath(p, tmp_path) for p in bn3_module.collect_audio(str(tmp_path))]
        # site/loop leads back to an ancestor and is not entered; the link
        # "alias" is a second, non-cyclic path to site.
        assert got == ["alias/a.wav", "site/a.wav"]

    def test_large_mixed_tree_in_the_sequential_order(self, bn3_module, tmp_path):
        # Folders named alike but for case (their contents interleave), names
        # that only str.lower orders (final sigma, dotted capital I), links
        # back to ancestors and sideways, and a few hundred random folders:
        # the walk's pool of listing threads must give exactly the order of
        # a one-thread walk sorted by lower-cased components.
        touch(tmp_path, "Site/b.wav", "site/a.wav", "SITE/C.wav", "site/e/x.wav", "Site/E/y.wav", "x.wav",
              "X.wav/in.wav", "Été/b.wav", "été/a.wav", "ΣΑΣ.wav", "σας.Flac", "İz.wav", "iz.wav", "ß.mp3",
              "SS.mp3")
        (tmp_path / "Site" / "up").symlink_to(tmp_path, target_is_directory=True)
        (tmp_path / "site" / "e" / "side").symlink_to(tmp_path / "Été", target_is_directory=True)
        rnd = random.Random(14)
        names = ["a", "A", "b", "ab", "Ab", "a-b", "a.b", "é", "É", "Ω"]
        folders = [tmp_path]
        for _ in range(300):
            parent = rnd.choice(folders)
            if len(parent.relative_to(tmp_path).parts) < 4:
                folders.append(parent / f"{rnd.choice(names)}{rnd.randrange(3)}")
                folders[-1].mkdir(exist_ok=True)
                for _ in range(rnd.randrange(5)):
                    (folders[-1] / f"{rnd.choice(names)}{rnd.choice(['.wav', '.WAV', '.txt'])}").touch()

        def sequential(top, ancestors, out):
            entries = list(os.scandir(top))
            for e in entries:
                dot = e.name.rfind(".")
                suffix = e.name[dot:] if 0 < dot < len(e.name) - 1 else ""
                if not e.is_dir() and suffix.lower() in AUDIO_EXT and not e.name.startswith("._"):
                    out.append(e.path)
            for e in entries:
                if e.is_dir():
                    st = os.stat(e.path)
                    if (st.st_dev, st.st_ino) not in ancestors:
                        sequential(e.path, ancestors | {(st.st_dev, st.st_ino)}, out)
            return out

        st = os.stat(tmp_path)
        want = sorted(sequential(str(tmp_path), {(st.st_dev, st.st_ino)}, []),
                      key=lambda p: [c.lower() for c in Path(p).parts])
        assert len(want) > 200
        assert bn3_module.collect_audio(str(tmp_path)) == want


class TestFileList:
    def test_bom_line_ends_trimming_and_duplicates(self, bn3_module, tmp_path, monkeypatch, capsys):
        touch(tmp_path, "a.wav", "b c.flac", "._x.wav", "notes.txt")
        (tmp_path / "folder").mkdir()
        monkeypatch.chdir(tmp_path)
        raw = "\ufeff  a.wav\t\r\n\r\n\u00a0b c.flac\rfolder\nmissing.wav\n._x.wav\nnotes.txt\na.wav"
        (tmp_path / "l.txt").write_bytes(raw.encode("utf-8"))
        assert bn3_module.read_file_list("l.txt") == ["a.wav", "b c.flac", "._x.wav", "notes.txt", "a.wav"]
        assert capsys.readouterr().out == "Not found, skipped: folder\nNot found, skipped: missing.wav\n"

    def test_invalid_utf8_fails_whole_and_names_the_file(self, bn3_module, tmp_path, capsys):
        lst = tmp_path / "l.txt"
        lst.write_bytes(b"missing.wav\nbad\xff.wav\n")
        with pytest.raises(UnicodeDecodeError) as info:
            bn3_module.read_file_list(str(lst))
        assert info.value.start == 15
        assert str(lst) in "".join(getattr(info.value, "__notes__", []))
        assert capsys.readouterr().out == ""

    def test_malformed_entries_are_skipped_and_the_run_goes_on(self, bn3, tmp_path):
        """Names and paths longer than the system takes are not found; the
        entries after them are still read and analysed."""
        touch(tmp_path, "rec.wav")
        too_long = ["n" * 300 + ".wav", "/".join(["d" * 200] * 30) + "/x.wav", "a/" + "é" * 200 + ".wav"]
        (tmp_path / "l.txt").write_text("\n".join([*too_long, "rec.wav"]), encoding="utf-8")
        r = bn3("--file_list", "l.txt", "-o", "out", engine={"results": {"rec.wav": "empty_with_inputs"}})
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        assert lines[:4] == [f"Not found, skipped: {p}" for p in too_long] + ["Found 1 files to analyze"]
        assert lines[-2].startswith("Finished rec.wav in ")
        assert lines[-1].startswith("Done: 1 table")
        assert (tmp_path / "out" / "rec.BirdNET.results.csv").is_file()

    @pytest.mark.parametrize("listed, reason", [("none.txt", "No such file or directory"),
                                                 ("lists", "Is a directory"),
                                                 ("lists/none/l.txt", "No such file or directory"),
                                                 ("rec.wav/l.txt", "Not a directory")])
    def test_a_list_that_cannot_be_read_is_one_line(self, bn3_real, tmp_path, listed, reason):
        """A missing list, a folder or a path through a file as the list:
        one line naming it and the system's reason, status 1, no traceback,
        nothing written."""
        (tmp_path / "lists").mkdir()
        touch(tmp_path, "rec.wav")
        r = bn3_real("--file_list", listed, "-o", "out", "--combined_table", "all.csv")
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr.splitlines() == [f"birdnet3_analyze: error: cannot read the file list {listed}: {reason}"]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["lists", "rec.wav", "tmp"]

    def test_missing_list_is_an_os_error_naming_it(self, bn3_module, tmp_path):
        with pytest.raises(FileNotFoundError) as info:
            bn3_module.read_file_list(str(tmp_path / "none.txt"))
        assert info.value.filename == str(tmp_path / "none.txt")


class TestTables:
    @pytest.mark.parametrize(
        "audio, name",
        [("rec/dawn.WAV", "dawn"), ("dawn.chorus.flac", "dawn.chorus"), ("noext", "noext"), (".wav", ".wav"),
         ("trail.", "trail.")],
    )
    def test_result_name(self, bn3_module, audio, name):
        assert bn3_module.result_name("out", audio) == f"out/{name}.BirdNET.results.csv"

    @pytest.mark.parametrize(
        "label, pair",
        [("Parus major_Great Tit", ("Parus major", "Great Tit")), ("A b_C_d", ("A b", "C_d")),
         ("NoUnderscore", ("NoUnderscore", "NoUnderscore")), ("Tail_", ("Tail", "Tail")), ("_Lead", ("", "Lead"))],
    )
    def test_split_label(self, bn3_module, label, pair):
        assert tuple(bn3_module.split_label(label)) == pair

    def test_exact_bytes_and_quoting(self, bn3_module, tmp_path):
        target = tmp_path / "t.BirdNET.results.csv"
        rows = [["1.0", "4.0", "Parus major", "Tit, great", "0.5000", 'say "hi".wav', "birdnet_v3.0"],
                ["3.0", "6.0", "Émberiza", "line\nbreak", "1.0000", "x.wav", "birdnet_v3.0"]]
        bn3_module.write_rows(str(target), rows)
        assert target.read_bytes() == (
            "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n"
            '1.0,4.0,Parus major,"Tit, great",0.5000,"say ""hi"".wav",birdnet_v3.0\r\n'
            '3.0,6.0,Émberiza,"line\nbreak",1.0000,x.wav,birdnet_v3.0\r\n'
        ).encode("utf-8")
        assert not (tmp_path / "t.BirdNET.results.tmp").exists()

    def test_empty_table_is_the_header_alone(self, bn3_module, tmp_path):
        target = tmp_path / "e.BirdNET.results.csv"
        bn3_module.write_rows(target, [])
        assert target.read_bytes() == b"Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n"

    def test_failed_write_keeps_previous_table_and_leaves_no_temporary(self, bn3_module, tmp_path):
        target = tmp_path / "k.BirdNET.results.csv"
        target.write_bytes(b"previous")
        rows = [["1.0", "2.0", "a", "b", "0.1000", "k.wav", "birdnet_v3.0"], ["bad", object.__new__(Boom)]]
        with pytest.raises(RuntimeError):
            bn3_module.write_rows(str(target), rows)
        assert target.read_bytes() == b"previous"
        assert [p.name for p in tmp_path.iterdir()] == [target.name]

    def test_two_writers_of_one_table_never_mix(self, bn3_module, tmp_path):
        """A second writer of the same table starts and finishes while the
        first is half-way (another runner on a shared folder): both succeed,
        and the table is the whole of the one that finished last."""
        target = tmp_path / "r.BirdNET.results.csv"

        def row(k, who):
            return [f"{k}.0", f"{k + 3}.0", "Parus major", "Great Tit", "0.5000", who, "birdnet_v3.0"]

        def first_rows():
            for k in range(3000):
                if k == 1500:  # about 90 kB of the first table are on disk by now
                    bn3_module.write_rows(str(target), [row(j, "second.wav") for j in range(2000)])
                    assert target.read_text(encoding="utf-8").count("second.wav") == 2000
                yield row(k, "first.wav")

        bn3_module.write_rows(str(target), first_rows())
        lines = target.read_bytes().decode("utf-8").split("\r\n")
        assert len(lines) == 3002 and lines[-1] == ""
        assert all(ln.endswith(",first.wav,birdnet_v3.0") for ln in lines[1:-1])
        assert [p.name for p in tmp_path.iterdir()] == [target.name]

    def test_stale_temporaries_of_killed_runs_are_removed(self, bn3_module, tmp_path):
        """The first table written into a folder removes the result-table
        temporaries nobody has written to for an hour; younger ones may be
        another runner's, and other files are not the writer's business."""
        stale = ["r.BirdNET.results.tmp", "s.x1y2z3a4.BirdNET.results.tmp"]
        kept = ["t.q9w8e7r6.BirdNET.results.tmp", "notes.tmp", "u.BirdNET.results.csv"]
        for n in stale + kept:
            (tmp_path / n).write_bytes(b"x" * 1000)
        for n in stale + kept[1:]:
            old = time.time() - 2 * 3600
            os.utime(tmp_path / n, (old, old))
        bn3_module.write_rows(str(tmp_path / "r.BirdNET.results.csv"), [])
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(kept + ["r.BirdNET.results.csv"])

    def test_missing_folder_raises_naming_the_table_and_writes_nothing(self, bn3_module, tmp_path):
        target = tmp_path / "no" / "t.BirdNET.results.csv"
        with pytest.raises(FileNotFoundError) as info:
            bn3_module.write_rows(str(target), [])
        assert info.value.filename == str(target)
        assert not (tmp_path / "no").exists()


class Boom:
    def __str__(self):
        raise RuntimeError("cannot render")
