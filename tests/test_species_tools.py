"""The location species list and the taxonomy export, through
birdnet3_analyze over the stand-in engine; the slips of both tools (a file
they cannot write, a place the geographic model does not take) over the
real `birdnet` library."""
from __future__ import annotations

import contextlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import real_env

# The runner started by a host program of its own that registered an exit
# handler: the handler leaves a mark when the host's exit runs it.
HOST_WITH_EXIT_HANDLER = """
import atexit, sys
atexit.register(lambda: open("exit handler ran", "w").close())
sys.argv[0] = "birdnet3_analyze"
from tarnvale_core.bn3 import run
run()
"""

NL = os.linesep


def records(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


GEO = [["Parus major_Great Tit", 0.91], ["Luscinia megarhynchos_Rossignol philomèle", 0.40],
       ["Corvus corax_Common Raven", 0.02]]


class TestSpeciesList:
    @pytest.mark.parametrize(
        "week_args, week",
        [([], None), (["--week", "-1"], None), (["--week=1"], 1), (["--week", "48"], 48)],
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
        assert res.stdout == ""
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["standin.json"] + (["folder"] * (where == "folder")))
        if where == "engine":
            assert "Traceback" in res.stderr
        else:  # one line naming the file asked for, not a temporary one
            assert "Traceback" not in res.stderr and ".tmp" not in res.stderr
            assert res.stderr.startswith(f"birdnet3_analyze: error: --species_list cannot be written: {target} (")
            assert res.stderr.count("\n") == 1, res.stderr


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
        assert res.stdout == ""
        assert ".tmp" not in res.stderr
        if case in ("missing-folder", "target-is-folder"):
            # One line naming the file asked for; no temporary file is left.
            assert res.stderr.startswith(f"birdnet3_analyze: error: --taxonomy cannot be written: {target} (")
            assert res.stderr.count("\n") == 1 and "Traceback" not in res.stderr, res.stderr
            assert not (tmp_path / "out").exists()
            assert not list(tmp_path.glob("*.tmp"))
        else:
            assert "Traceback" in res.stderr
            assert (tmp_path / "t.txt").read_text(encoding="utf-8") == "previous\n"
            assert not list(tmp_path.glob("t.txt.*"))


@contextlib.contextmanager
def read_only_folder(path: Path, content: dict[str, str]):
    """A folder on a small tmpfs of the test's own holding `content`, then
    remounted read-only: no one, root included, can create or replace a file
    there."""
    path.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(path)], check=True)
    try:
        for name, text in content.items():
            (path / name).write_text(text, encoding="utf-8")
        subprocess.run(["mount", "-o", "remount,ro", str(path)], check=True)
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


# The geographic model's ranges as the library states them.
LAT, LON, WEEKS, THRESH = "[-90, 90]", "[-180, 180]", "[1, 48]", "[0.0, 1.0)"
WEEK_NOTE = " (48 weeks, four per month; -1 = all year)"


class TestSlipsOverTheRealLibrary:
    """Each slip ends with one line on standard error naming the file or the
    option (and for a value, the model's range), status 1, no traceback, and
    the file already in place kept as it was."""

    @pytest.mark.parametrize(
        "place, message",
        [
            (["--lat", "91", "--lon", "4"], f"--lat 91.0 is outside the geographic model's range {LAT}"),
            (["--lat", "-90.5", "--lon", "4"], f"--lat -90.5 is outside the geographic model's range {LAT}"),
            (["--lat", "52", "--lon", "nan"], f"--lon nan is outside the geographic model's range {LON}"),
            (["--lat", "52", "--lon", "180.01"], f"--lon 180.01 is outside the geographic model's range {LON}"),
            (["--lat", "52", "--lon", "4", "--week", "0"],
             f"--week 0 is outside the geographic model's weeks {WEEKS}{WEEK_NOTE}"),
            (["--lat", "52", "--lon", "4", "--week", "49"],
             f"--week 49 is outside the geographic model's weeks {WEEKS}{WEEK_NOTE}"),
            (["--lat", "52", "--lon", "4", "--week", "53"],
             f"--week 53 is outside the geographic model's weeks {WEEKS}{WEEK_NOTE}"),
            (["--lat", "52", "--lon", "4", "--sf_thresh", "1"],
             f"--sf_thresh 1.0 is outside the geographic model's range {THRESH}"),
            (["--lat", "52", "--lon", "4", "--sf_thresh", "-0.1"],
             f"--sf_thresh -0.1 is outside the geographic model's range {THRESH}"),
        ],
    )
    def test_place_outside_the_model(self, bn3_real, tmp_path, place, message):
        (tmp_path / "species.txt").write_text("previous\n", encoding="utf-8")
        run = bn3_real("--species_list", "species.txt", *place)
        assert (run.returncode, run.stdout) == (1, ""), run.stderr
        assert run.stderr == f"birdnet3_analyze: error: {message}\n"
        assert (tmp_path / "species.txt").read_text(encoding="utf-8") == "previous\n"

    @pytest.mark.parametrize("edge", [["--week", "1"], ["--week", "48"], ["--lat", "-90", "--lon", "180"]])
    def test_the_model_edges_are_taken(self, bn3_real, tmp_path, edge):
        args = {"--lat": "52", "--lon": "4"}
        args.update(zip(edge[::2], edge[1::2]))
        run = bn3_real("--species_list", "species.txt", *[x for kv in args.items() for x in kv])
        assert run.returncode == 0, run.stderr
        assert run.stdout.endswith(" species\n")

    @pytest.mark.parametrize("tool", ["--species_list", "--taxonomy"])
    @pytest.mark.parametrize("where", ["folder", "missing folder", "read-only", "read-only new"])
    def test_file_the_tool_cannot_write(self, bn3_real, tmp_path, tool, where):
        place = ["--lat", "52", "--lon", "4"] if tool == "--species_list" else []
        with contextlib.ExitStack() as stack:
            if where == "folder":
                (tmp_path / "out.txt").mkdir()
                target, reason = "out.txt", "a folder"
            elif where == "missing folder":
                target, reason = "no such/out.txt", "the folder no such does not exist"
            else:
                stack.enter_context(read_only_folder(tmp_path / "ro", {"out.txt": "previous\n"}))
                target = "ro/out.txt" if where == "read-only" else "ro/new.txt"
                reason = "Read-only file system"
            run_tmp = tmp_path / "tmp"  # the library's own temporary files (session logs)
            before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*") if run_tmp not in (p, *p.parents))
            run = bn3_real(tool, target, *place)
            assert (run.returncode, run.stdout) == (1, ""), run.stderr
            assert run.stderr == f"birdnet3_analyze: error: {tool} cannot be written: {target} ({reason})\n"
            after = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*") if run_tmp not in (p, *p.parents))
            assert after == before
            if where.startswith("read-only"):
                assert (tmp_path / "ro" / "out.txt").read_text(encoding="utf-8") == "previous\n"

    @pytest.mark.parametrize("place, message", [
        (["--lat", "52", "--lon", "4", "--week", "49"],
         f"--week 49 is outside the geographic model's weeks {WEEKS}{WEEK_NOTE}"),
        (["--lat", "-91", "--lon", "4"], f"--lat -91.0 is outside the geographic model's range {LAT}"),
    ])
    def test_place_of_the_analysis_filter(self, bn3_real, tmp_path, place, message):
        """The analysis's --filter_by_location takes the same check: a usage
        error of one line before anything is read or written."""
        (tmp_path / "rec").mkdir()
        run = bn3_real("rec", "-o", "out", "--filter_by_location", *place)
        assert (run.returncode, run.stdout) == (2, ""), run.stderr
        assert run.stderr.splitlines()[-1] == f"birdnet3_analyze: error: {message}"
        assert not (tmp_path / "out").exists()

    @pytest.mark.parametrize("args, message", [
        (["--taxonomy", "missing/t.txt"], "--taxonomy cannot be written: missing/t.txt (the folder missing does not exist)"),
        (["--species_list", "missing/s.txt", "--lat", "52", "--lon", "4"],
         "--species_list cannot be written: missing/s.txt (the folder missing does not exist)"),
        (["--species_list", "s.txt", "--lat", "-91", "--lon", "4"],
         f"--lat -91.0 is outside the geographic model's range {LAT}"),
        (["rec", "-o", "out"], "INPUT does not exist: rec"),  # an analysis's slip, for comparison
    ], ids=["taxonomy", "species list", "place", "analysis"])
    def test_a_slip_leaves_through_the_hosts_exit(self, real_models, tmp_path, args, message):
        run = subprocess.run([sys.executable, "-c", HOST_WITH_EXIT_HANDLER, *args], cwd=tmp_path,
                             env=real_env(real_models, tmp_path), capture_output=True, text=True, timeout=120)
        assert run.returncode == (2 if args[0] == "rec" else 1), run.stderr
        assert run.stderr.splitlines()[-1] == f"birdnet3_analyze: error: {message}"
        assert (tmp_path / "exit handler ran").exists()
