"""End-to-end tests of the BirdNET 2.4 runner (`birdnet24_analyze`).

Every test starts the installed console script (or a short interpreter
snippet) as a real process, with the analyzer stand-in of tests/engines on
PYTHONPATH. A development build is picked up from TARNVALE_DEV_PKG (the
folder that holds the built `tarnvale_core` package).
"""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from contextlib import nullcontext
from pathlib import Path

import pytest
from conftest import windows_console_launcher

ENGINES = Path(__file__).resolve().parent / "engines"
SCRIPT = shutil.which("birdnet24_analyze", path=sysconfig.get_path("scripts")) or shutil.which(
    "birdnet24_analyze"
)
NEEDS = "birdnet24_analyze needs --file_list"
NEEDS_FILE = "--file_list needs a file"


def _env(with_analyzer=True, **extra):
    parts = [os.environ.get("TARNVALE_DEV_PKG", "")]
    if with_analyzer:
        parts.append(str(ENGINES))
    # Unbuffered output would hide a missing flush.
    drop = ("BIRDNET_ANALYZER_", "PYTHONUNBUFFERED")
    env = {k: v for k, v in os.environ.items() if not k.startswith(drop)}
    env.update(PYTHONPATH=os.pathsep.join(p for p in parts if p), **extra)
    return env


def _p(posix):
    """A relative path written with '/' in the host's own form."""
    return posix.replace("/", os.sep)


class Run:
    def __init__(self, proc, record_file, out_file=None):
        self.rc = proc.returncode
        self.out = out_file.read_text("utf-8") if out_file else proc.stdout
        self.err = proc.stderr
        self.record = json.loads(record_file.read_text("utf-8")) if record_file.exists() else None


@pytest.fixture
def work(tmp_path):
    """A working folder with recordings rec/a.wav, rec/b.wav, rec/sub/c.wav."""
    for rel in ("rec/a.wav", "rec/b.wav", "rec/sub/c.wav"):
        f = tmp_path / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_bytes(b"RIFF")
    return tmp_path


@pytest.fixture
def bn24(work):
    """Runs birdnet24_analyze in `work`; `lists` maps list file names to content."""
    assert SCRIPT, "console script birdnet24_analyze is not installed"
    record = work / "record.json"

    def run(args, lists=None, with_analyzer=True, stdout_file=None, launcher=(SCRIPT,), **env):
        """stdout_file: name of a file in `work` that receives standard output;
        launcher: the command that starts the console script."""
        for name, content in (lists or {}).items():
            data = content if isinstance(content, bytes) else content.encode("utf-8")
            (work / name).write_bytes(data)
        record.unlink(missing_ok=True)
        out_file = work / stdout_file if stdout_file else None
        with open(out_file, "wb") if out_file else nullcontext(subprocess.PIPE) as out:
            proc = subprocess.run(
                [*launcher, *args],
                cwd=work,
                env=_env(with_analyzer, BIRDNET_ANALYZER_RECORD=str(record), **env),
                stdout=out,
                stderr=subprocess.PIPE,
                text=True,
                encoding="utf-8",
            )
        return Run(proc, record, out_file)

    return run


def _snippet(work, code, **env):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=work,
        env=_env(**env),
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# --- command line -----------------------------------------------------------


@pytest.mark.parametrize(
    "args, seen",
    [
        (["rec", "--file_list", "L.txt", "-o", "out"], ["rec", "-o", "out"]),
        (["--file_list", "L.txt", "rec"], ["rec"]),
        (["rec", "-o", "out", "--file_list", "L.txt"], ["rec", "-o", "out"]),
    ],
)
def test_list_option_and_its_value_are_taken_out(bn24, args, seen):
    r = bn24(args, lists={"L.txt": "rec/b.wav\n"})
    assert (r.rc, r.err, r.out) == (0, "", "")
    assert os.path.basename(r.record["argv"][0]).startswith("birdnet24_analyze")
    assert r.record["argv"][1:] == seen
    assert r.record["recordings"] == [_p("rec/b.wav")]


def test_second_list_option_reaches_the_analyzer(bn24):
    r = bn24(
        ["rec", "--file_list", "L1.txt", "--file_list", "L2.txt"],
        lists={"L1.txt": "first.wav\n", "L2.txt": "second.wav\n"},
    )
    # Only the first list is read; the analyzer rejects the second option itself.
    assert r.out == "Not found, skipped: first.wav\n"
    assert r.record["argv"][1:] == ["rec", "--file_list", "L2.txt"]
    assert r.rc == 2 and "unrecognized arguments: --file_list L2.txt" in r.err


@pytest.mark.parametrize("result, rc", [(None, 0), ("3", 3)], ids=["none", "int"])
def test_status_is_the_analyzers_result(bn24, result, rc):
    # The real analyzer's main returns None; the launcher makes that status 0.
    env = {} if result is None else {"BIRDNET_ANALYZER_RESULT": result}
    r = bn24(["rec", "--file_list", "L.txt"], lists={"L.txt": ""}, **env)
    assert r.rc == rc
    assert r.record["recordings"] == []


@pytest.mark.parametrize(
    "args, message",
    [
        ([], NEEDS),
        (["rec", "-o", "out"], NEEDS),
        (["rec", "--file_list=L.txt"], NEEDS),
        (["rec", "--FILE_LIST", "L.txt"], NEEDS),
        (["rec", "--file_list"], NEEDS_FILE),
    ],
)
def test_usage_errors(bn24, args, message):
    r = bn24(args, lists={"L.txt": "rec/a.wav\n"})
    assert (r.rc, r.out, r.err) == (1, "", message + "\n")
    assert r.record is None  # the analyzer never started


def _not_a_folder(text):
    return f"--file_list needs INPUT to be an existing folder, not: {text}\n"


@pytest.mark.parametrize(
    "args, input_text",
    [
        (["rec/a.wav", "--file_list", "L.txt"], "rec/a.wav"),  # a recording
        (["--file_list", "L.txt", "-o", "out", "gone"], "gone"),  # a missing path
        (["-t", "2", "--file_list", "L.txt", "--rtype", "csv", "--", "-x"], "-x"),
        (["", "--file_list", "L.txt"], ""),
        (["linked-file", "--file_list", "L.txt"], "linked-file"),
    ],
    ids=["file", "missing", "after-options", "empty", "link-to-file"],
)
def test_input_that_is_not_a_folder_stops_before_the_analyzer(bn24, work, args, input_text):
    # The analyzer would analyse INPUT itself and silently ignore the list.
    (work / "linked-file").symlink_to(work / "rec/a.wav")
    r = bn24(args, lists={"L.txt": "rec/b.wav\nnope.wav\n"})
    assert (r.rc, r.out, r.err) == (1, "", _not_a_folder(input_text))
    assert r.record is None


@pytest.mark.parametrize("spelled", ["rec", "rec/", "./rec/sub/..", "linked-dir", "{abs}"])
def test_any_spelling_of_a_folder_input_is_accepted(bn24, work, spelled):
    (work / "linked-dir").symlink_to(work / "rec", target_is_directory=True)
    spelled = spelled.format(abs=work / "rec")
    r = bn24([spelled, "--file_list", "L.txt", "-o", "out"], lists={"L.txt": "rec/b.wav\n"})
    assert (r.rc, r.out, r.err) == (0, "", "")
    assert r.record["collected"] is True
    assert r.record["recordings"] == [_p("rec/b.wav")]


@pytest.mark.parametrize(
    "args, rc, in_out, in_err",
    [
        (["--file_list", "L.txt"], 2, "", "the following arguments are required: INPUT"),
        (["rec", "--file_list", "L.txt", "--rtype", "nope"], 2, "", "invalid choice: 'nope'"),
        (["gone", "--file_list", "L.txt", "-h"], 0, "usage:", ""),
    ],
    ids=["no-input", "bad-option", "help"],
)
def test_analyzer_reports_its_own_command_line_errors(bn24, args, rc, in_out, in_err):
    # INPUT cannot be read: the analyzer's own answer, printed once.
    r = bn24(args, lists={"L.txt": "nope.wav\n"})
    assert r.rc == rc
    assert r.out.startswith("Not found, skipped: nope.wav\n")
    assert in_out in r.out and in_err in r.err
    assert (r.out + r.err).count("usage:") == 1
    assert r.record["argv"][1:] == [a for a in args if a not in ("--file_list", "L.txt")]


def test_usage_error_leaves_argv_alone(work):
    _snippet(
        work,
        """
        import sys
        from tarnvale_core import bn24
        for argv, msg in ((["p", "a"], "birdnet24_analyze needs --file_list"),
                          (["p", "a", "--file_list"], "--file_list needs a file")):
            sys.argv = list(argv)
            before = sys.argv
            try:
                bn24.main()
            except SystemExit as e:
                assert e.code == msg, e.code
            else:
                raise AssertionError("no SystemExit")
            assert sys.argv is before and sys.argv == argv
        """,
    )


# --- the list ---------------------------------------------------------------


@pytest.mark.parametrize(
    "line, expected",
    [
        ("  rec//a/./b.wav  ", "rec/a/b.wav"),
        ("\trec/x/../a/b.wav\u00a0", "rec/a/b.wav"),
        ("./rec/a//b.wav", "rec/a/b.wav"),
        ("rec/a/b.wav/.", "rec/a/b.wav"),
        ("../{name}/rec/a/b.wav", "../{name}/rec/a/b.wav"),
        ("{tmp}//rec/./a/b.wav", "{tmp}/rec/a/b.wav"),
    ],
)
def test_entries_are_trimmed_and_normalised(bn24, work, line, expected):
    (work / "rec/a").mkdir()
    (work / "rec/a/b.wav").write_bytes(b"RIFF")
    fill = {"name": work.name, "tmp": work.as_posix()}
    r = bn24(["rec", "--file_list", "L.txt"], lists={"L.txt": line.format(**fill) + "\n"})
    want = expected.format(**fill)
    want = str(Path(want)) if "{tmp}" in expected else _p(want)
    assert (r.rc, r.out) == (0, "")
    assert r.record["recordings"] == [want]


@pytest.mark.parametrize(
    "lines, recordings, skipped",
    [
        (
            ["rec", "rec/a.wav", "nope.wav", "rec/sub/", " rec//./gone.wav", "rec/a.wav",
             "rec/sub/c.wav"],
            ["rec/a.wav", "rec/a.wav", "rec/sub/c.wav"],
            ["rec", "nope.wav", "rec/sub", "rec/gone.wav"],
        ),
        (["", "  ", "\t"], [], []),
        (["gone/x.wav", "rec/a.wav/x"], [], ["gone/x.wav", "rec/a.wav/x"]),
    ],
    ids=["mixed", "blank", "none-exist"],
)
def test_missing_entries_are_reported_and_skipped(bn24, lines, recordings, skipped):
    r = bn24(["rec", "--file_list", "L.txt"], lists={"L.txt": "\n".join(lines)})
    assert r.rc == 0
    assert r.out.splitlines() == [f"Not found, skipped: {_p(s)}" for s in skipped]
    assert r.record["recordings"] == [_p(x) for x in recordings]


def test_not_found_lines_are_out_before_the_analyzer_starts(bn24):
    r = bn24(
        ["rec", "--file_list", "L.txt"],
        lists={"L.txt": "x.wav\nrec/a.wav\ny.wav\n"},
        stdout_file="stdout.txt",
    )
    assert r.out == "Not found, skipped: x.wav\nNot found, skipped: y.wav\n"
    # Written and flushed before the analyzer's main was entered.
    assert r.record["stdout_size"] == len(r.out.encode())


_PLAIN = "rec/a.wav\nrec/sub/c.wav\nrec/a.wav\n"


@pytest.mark.parametrize(
    "content",
    [
        _PLAIN.encode(),
        b"\xef\xbb\xbfrec/a.wav\r\nrec/sub/c.wav\r\n\r\nrec/a.wav\r\n",
        b"\xef\xbb\xbf  rec/a.wav\rrec/sub/c.wav\n\r\nrec/a.wav",
    ],
    ids=["plain", "bom-crlf", "bom-mixed"],
)
def test_bom_and_line_ends(bn24, content):
    r = bn24(["rec", "--file_list", "L.txt"], lists={"L.txt": content})
    assert (r.rc, r.out) == (0, "")
    assert r.record["recordings"] == [_p(x) for x in _PLAIN.split()]


_LIST_SLIPS = {
    "missing": ("absent.txt", None, "birdnet24_analyze: cannot read the file list absent.txt: No such file or directory"),
    "option-text": ("-o", None, "birdnet24_analyze: cannot read the file list -o: No such file or directory"),
    "folder": ("rec", None, "birdnet24_analyze: cannot read the file list rec: Is a directory"),
    "not-utf8": ("L.txt", b"nope.wav\nrec/a.wav\n\xff\n",
                 "birdnet24_analyze: the file list L.txt is not UTF-8 text (line 3); save it as UTF-8 or UTF-16"),
    "utf16-without-mark": ("L.txt", "nope.wav\nrec/a.wav\n".encode("utf-16-le"),
                           "birdnet24_analyze: the file list L.txt is not UTF-8 text (line 1 holds a NUL byte); "
                           "save it as UTF-8, or as UTF-16 with its byte-order mark"),
    "utf16-be-without-mark": ("L.txt", "rec/ä.wav\r\nrec/Озеро.wav\r\n".encode("utf-16-be"),
                              "birdnet24_analyze: the file list L.txt is not UTF-8 text (line 1 holds a NUL byte); "
                              "save it as UTF-8, or as UTF-16 with its byte-order mark"),
}


@pytest.mark.parametrize("case", list(_LIST_SLIPS))
def test_list_that_cannot_be_read_is_one_line(bn24, work, case):
    """A list that is missing, a folder or not text ends the run with one
    line and status 1: no traceback, no "Not found" line, nothing created,
    the analyzer never started."""
    list_arg, content, line = _LIST_SLIPS[case]
    if content:
        (work / "L.txt").write_bytes(content)
    before = sorted(work.rglob("*"))
    r = bn24(["rec", "--file_list", list_arg, "-o", "out"])
    assert (r.rc, r.out, r.err) == (1, "", line + "\n")
    assert r.record is None
    assert not (work / "out").exists()
    assert sorted(work.rglob("*")) == before


# --- result names -----------------------------------------------------------

_SUFFIX = {
    "table": ".BirdNET.selection.table.txt",
    "audacity": ".BirdNET.results.txt",
    "kaleidoscope": ".BirdNET.results.kaleidoscope.csv",
    "csv": ".BirdNET.results.csv",
}
_ALL = ["table", "audacity", "kaleidoscope", "csv"]


@pytest.mark.parametrize(
    "rtype, out, rec, stem, kinds",
    [
        (["csv"], "out", "rec/a.wav", "a", ["csv"]),
        (["csv", "kaleidoscope", "audacity", "table"], "out", "rec/sub/c.wav", "c", _ALL),
        (["table"], "out/", "rec/x.y.wav", "x.y", ["table"]),
        (["csv"], "", "rec/noext", "noext", ["csv"]),
        (["csv", "audacity"], "out", "rec/.hidden", "", ["audacity", "csv"]),
    ],
)
def test_result_names_come_from_the_file_name(bn24, work, rtype, out, rec, stem, kinds):
    (work / rec).write_bytes(b"RIFF")
    r = bn24(["rec", "--file_list", "L.txt", "-o", out, "--rtype", *rtype], lists={"L.txt": rec})
    assert r.rc == 0, r.err
    [[seen, names]] = r.record["results"]
    assert seen == _p(rec)
    # An empty output folder means INPUT's folder to the analyzer.
    expected = {k: os.path.join(_p(out or "rec"), stem + _SUFFIX[k]) for k in kinds}
    assert list(names.items()) == list(expected.items())  # fixed kind order
    for kind, path in expected.items():
        assert (work / path).read_text("utf-8").split("\t")[:2] == [kind, _p(rec)]


def test_same_stem_in_two_folders_shares_result_files(bn24, work):
    (work / "rec/sub/a.flac").write_bytes(b"fLaC")
    # One thread: with a pool, whichever recording finishes last would win.
    r = bn24(
        ["rec", "--file_list", "L.txt", "-o", "out", "--rtype", "csv", "table", "-t", "1"],
        lists={"L.txt": "rec/a.wav\nrec/sub/a.flac\n"},
    )
    assert r.rc == 0, r.err
    first, second = (names for _, names in r.record["results"])
    assert first == second == {
        "table": os.path.join("out", "a" + _SUFFIX["table"]),
        "csv": os.path.join("out", "a" + _SUFFIX["csv"]),
    }
    # The later recording's results are the ones left.
    left = (work / "out" / ("a" + _SUFFIX["csv"])).read_text("utf-8")
    assert left.split("\t")[1] == _p("rec/sub/a.flac")


@pytest.fixture(params=["script", "windows-launcher"])
def launcher(request, tmp_path_factory):
    """The console script as run on POSIX, or as the Windows launcher runs it."""
    assert SCRIPT, "console script birdnet24_analyze is not installed"
    if request.param == "script":
        return [SCRIPT]
    assert "from tarnvale_core.bn24 import run" in Path(SCRIPT).read_text("utf-8")
    exe = windows_console_launcher(SCRIPT, tmp_path_factory.mktemp("launcher"))
    return [sys.executable, str(exe)]


@pytest.mark.parametrize("threads", [1, 3])
def test_result_names_hold_in_spawned_workers(bn24, work, launcher, threads):
    (work / "elsewhere").mkdir()
    (work / "elsewhere/d.flac").write_bytes(b"fLaC")
    listed = ["rec/sub/c.wav", "elsewhere/d.flac", "rec/a.wav", "rec/b.wav"]
    stems = ["c", "d", "a", "b"]
    r = bn24(
        ["rec", "--file_list", "L.txt", "-o", "out", "-t", str(threads), "--rtype", "csv", "table"],
        lists={"L.txt": "\n".join(listed)},
        launcher=launcher,
    )
    assert (r.rc, r.out, r.err) == (0, "", "")
    assert r.record["pool"] == (0 if threads == 1 else threads)
    expected = [
        [_p(rec), {k: os.path.join("out", stem + _SUFFIX[k]) for k in ("table", "csv")}]
        for rec, stem in zip(listed, stems)
    ]
    assert r.record["results"] == expected
    # Every result file lies directly in the output folder and was written
    # by a worker when there are workers.
    written = sorted(p.relative_to(work / "out").as_posix() for p in (work / "out").rglob("*"))
    assert written == sorted(s + _SUFFIX[k] for s in stems for k in ("table", "csv"))
    writers = set()
    for rec, names in expected:
        for kind, path in names.items():
            fields = (work / path).read_text("utf-8").rstrip("\n").split("\t")
            assert fields[:2] == [kind, rec]
            writers.add(int(fields[3]))
    assert (r.record["pid"] in writers) == (threads == 1)


# --- module-level behaviour -------------------------------------------------


def test_collector_returns_a_fresh_list_each_call(work):
    (work / "L.txt").write_text("rec/b.wav\n gone.wav\nrec/a.wav\nrec/b.wav\n", "utf-8")
    out = _snippet(
        work,
        """
        import importlib, os, sys
        from tarnvale_core import bn24
        # `import ... as` would find the analysis function hiding the subpackage.
        an_utils = importlib.import_module("birdnet_analyzer.analyze.utils")
        import birdnet_analyzer.utils as bn_utils

        assert bn24._LIST_FLAG == "--file_list"
        # Loaded before the analyzer, outside a worker: result naming and the
        # collector are replaced in main, once the list is read.
        assert an_utils.get_result_file_names is not bn24._result_names_by_basename
        assert bn_utils.collect_audio_files is not bn24._collect_listed_files
        assert bn24._collect_listed_files("x") == []

        sys.argv = ["prog", "rec", "--file_list", "L.txt"]
        assert bn24.run() is None
        assert sys.argv[1:] == ["rec"]
        assert an_utils.get_result_file_names is bn24._result_names_by_basename
        assert bn_utils.collect_audio_files is bn24._collect_listed_files

        want = ["rec/b.wav", "rec/a.wav", "rec/b.wav"]
        want = [p.replace("/", os.sep) for p in want]
        first = bn24._collect_listed_files("x")
        assert first == want, first
        first.clear()
        lists = [bn24._collect_listed_files("y", 1),
                 bn24._collect_listed_files(_path="z", max_files=None),
                 bn24._collect_listed_files(None)]
        assert all(l == want for l in lists), lists
        assert len({id(l) for l in lists + [first]}) == 4
        # read_file_list does no existence test.
        assert bn24.read_file_list("L.txt") == [want[0], "gone.wav", want[1], want[2]]
        print("ok")
        """,
        BIRDNET_ANALYZER_RECORD=str(work / "record.json"),
    )
    assert out == "Not found, skipped: gone.wav\nok\n"


@pytest.mark.parametrize("code", ["import birdnet_analyzer.analyze.utils", "import multiprocessing.spawn"],
                         ids=["analyzer-loaded", "spawned-worker"])
def test_result_naming_is_bound_at_load_where_the_analyzer_may_run_without_main(work, code):
    """Loaded where the analyzer is loaded already, or in a worker process
    (multiprocessing's spawn module loaded first), the module replaces the
    result naming at once: a worker's task runs no main."""
    out = _snippet(
        work,
        f"""
        import importlib
        {code}
        from tarnvale_core import bn24
        an_utils = importlib.import_module("birdnet_analyzer.analyze.utils")
        print(an_utils.get_result_file_names is bn24._result_names_by_basename)
        """,
    )
    assert out == "True\n"


@pytest.mark.parametrize("args", [["rec", "--file_list", "L.txt"], ["-h"], []], ids=["run", "help", "nothing"])
def test_without_the_analyzer_one_line_says_how_to_install_it(bn24, args):
    r = bn24(args, lists={"L.txt": "rec/a.wav\n"}, with_analyzer=False)
    assert (r.rc, r.out) == (1, "")
    assert r.err == ("birdnet24_analyze needs the BirdNET 2.4 analyzer, which is not installed: install it with "
                     f"{sys.executable} -m pip install birdnet-analyzer==2.4.0\n")
    assert r.record is None
