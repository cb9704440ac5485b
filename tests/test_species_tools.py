"""The location species list and the taxonomy export, through
birdnet3_analyze over the stand-in engine."""
from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

NL = os.linesep


def records(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


GEO = [["Parus major_Great Tit", 0.91], ["Luscinia megarhynchos_Rossignol philomèle", 0.40],
       ["Corvus corax_Common Raven", 0.02]]


class TestSpeciesList:
    @pytest.mark.parametrize(
        "week_args, week",
        [([], None), (["--week", "-1"], None), (["--week=0"], 0), (["--week", "60"], 60)],
    )
    def test_writes_model_order_and_passes_place_and_week(self, bn3, tmp_path, week_args, week):
        rec = tmp_path / "calls.jsonl"
        res = bn3("--species_list", "s.txt", "--lat", "-33.9", "--lon=0", *week_args,
                  engine={"geo_results": GEO, "record": str(rec)})
        assert res.returncode == 0, res.stderr
        assert res.stdout == "2 species\n"
        out = (tmp_path / "s.txt").read_bytes()
        assert out == f"Parus major_Great Tit{NL}Luscinia megarhynchos_Rossignol philomèle{NL}".encode("utf-8")
        load, predict = records(rec)
        assert load["args"] == ["geo", "3.0", "onnx"]
        assert predict["model"] == "geo" and predict["args"] == [-33.9, 0.0]
        assert predict["kwargs"] == {"week": week, "min_confidence": 0.03}

    def test_empty_result_replaces_an_existing_file(self, bn3, tmp_path):
        (tmp_path / "s.txt").write_text("old list\n", encoding="utf-8")
        res = bn3("--species_list", "s.txt", "--lat", "1", "--lon", "2", "--sf_thresh", "0.5",
                  engine={"geo_results": [["Corvus corax_Common Raven", 0.2]]})
        assert res.returncode == 0, res.stderr
        assert res.stdout == "0 species\n"
        assert (tmp_path / "s.txt").read_bytes() == b""
        assert sorted(p.name for p in tmp_path.iterdir()) == ["s.txt", "standin.json"]

    def test_names_are_utf8_whatever_the_console(self, bn3, tmp_path):
        res = bn3("--species_list", "s.txt", "--lat", "1", "--lon", "2", engine={"geo_results": GEO},
                  env_extra={"PYTHONIOENCODING": "ascii"})
        assert res.returncode == 0, res.stderr
        assert "philomèle" in (tmp_path / "s.txt").read_text(encoding="utf-8")

    @pytest.mark.parametrize("where", ["missing/s.txt", "folder", "engine"])
    def test_failures_report_status_1_and_write_nothing(self, bn3, tmp_path, where):
        engine = {"geo_results": GEO}
        target = where
        if where == "engine":
            engine["load_error"] = {"geo": "model download failed"}
            target = "s.txt"
        if where == "folder":
            (tmp_path / "folder").mkdir()
        res = bn3("--species_list", target, "--lat", "1", "--lon", "2", engine=engine)
        assert res.returncode == 1
        assert "Traceback" in res.stderr
        assert res.stdout == ""
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["standin.json"] + (["folder"] * (where == "folder")))
        if where != "engine":  # the error names the file asked for, not a temporary one
            assert res.stderr.rstrip().splitlines()[-1].endswith(f": '{target}'"), res.stderr
            assert ".tmp" not in res.stderr


def labels_fixture(root: Path, text: str | None, bom: bool = True) -> str:
    """A model folder laid out as the engine ships it; returns model_path."""
    model = root / "m" / "acoustic" / "model.onnx"
    model.parent.mkdir(parents=True)
    model.write_bytes(b"")
    if text is not None:
        (root / "m" / "labels_raw-test.csv").write_bytes(("\ufeff" if bom else "").encode() + text.encode("utf-8"))
    return str(model)


class TestTaxonomy:
    def test_shipped_model(self, bn3, tmp_path):
        res = bn3("--taxonomy", "t.txt", "--species_list", "s.txt", "--lat", "1", "--lon", "2",
                  "--overlap", "9", engine={})
        assert res.returncode == 0, res.stderr
        assert res.stdout == ""
        assert not (tmp_path / "s.txt").exists()
        lines = (tmp_path / "t.txt").read_text(encoding="utf-8").split(NL)
        assert lines[-1] == ""
        assert "Turdus merula~Eurasian Blackbird~Aves~1" in lines
        assert "Pelophylax ridibundus~Marsh Frog~Amphibia~0" in lines
        assert "Emberiza citrinella~Yellowhammer, Yellow Bunting~Aves~0" in lines
        assert "Regulus regulus~Goldcrest~~1" in lines
        assert len(lines) - 1 == 14

    @pytest.mark.parametrize(
        "raw, bom, classes",
        [
            (None, True, ["", "", ""]),
            ("sci_name;class\nA a;Aves\nB b;Insecta\nA a;Reptilia\n", True, ["Reptilia", "Insecta", ""]),
            ("sci_name;class\r\nA a;Aves\r\n\r\nB b;Insecta\r\n", False, ["Aves", "Insecta", ""]),
            ("order;sci_name\nX;A a\n", True, ["", "", ""]),
            ('sci_name;class\n"A a";"Av;es\nx"\nB b\n', True, ["Av;es\nx", "", ""]),
        ],
        ids=["no-labels-file", "later-row-wins", "crlf-blank-lines", "no-class-column", "quoted-and-short-row"],
    )
    def test_classes_from_raw_labels(self, bn3, tmp_path, raw, bom, classes):
        model_path = labels_fixture(tmp_path, raw, bom)
        species = ["A a_Alpha", "B b_Beta", "Cee"]
        res = bn3("--taxonomy", "t.txt",
                  engine={"model_path": model_path, "species": species, "geo_species": ["B b_Beta"]})
        assert res.returncode == 0, res.stderr
        got = (tmp_path / "t.txt").read_bytes().decode("utf-8")
        assert got == (f"A a~Alpha~{classes[0]}~0{NL}B b~Beta~{classes[1]}~1{NL}Cee~Cee~{classes[2]}~0{NL}")

    @pytest.mark.parametrize("case", ["no-sci-name", "missing-folder", "not-utf8", "target-is-folder"])
    def test_failures_keep_the_target(self, bn3, tmp_path, case):
        raw = {"no-sci-name": "name;class\nA a;Aves\n"}.get(case, "sci_name\n")
        model_path = labels_fixture(tmp_path, raw)
        if case == "not-utf8":
            (tmp_path / "m" / "labels_raw-test.csv").write_bytes(b"sci_name;class\nA a;Av\xffes\n")
        target = {"missing-folder": "out/t.txt", "target-is-folder": "tdir"}.get(case, "t.txt")
        if case == "target-is-folder":
            (tmp_path / "tdir").mkdir()
        elif case != "missing-folder":
            (tmp_path / "t.txt").write_text("previous\n", encoding="utf-8")
        res = bn3("--taxonomy", target, engine={"model_path": model_path, "species": ["A a_Alpha"]})
        assert res.returncode == 1
        assert "Traceback" in res.stderr and res.stdout == ""
        assert ".tmp" not in res.stderr
        if case in ("missing-folder", "target-is-folder"):
            # The error names the file asked for; no temporary file is left.
            assert res.stderr.rstrip().splitlines()[-1].endswith(f": '{target}'"), res.stderr
            assert not (tmp_path / "out").exists()
            assert not list(tmp_path.glob("*.tmp"))
        else:
            assert (tmp_path / "t.txt").read_text(encoding="utf-8") == "previous\n"
            assert not list(tmp_path.glob("t.txt.*"))
