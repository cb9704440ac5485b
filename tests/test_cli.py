"""birdnet3_analyze as a user runs it: options, validation, dispatch and
exit statuses."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import launcher_env

PUBLIC = {
    "AUDIO_EXT", "HEADER", "MODEL_TAG", "FAILURE_MARK", "result_name", "split_label", "write_rows",
    "collect_audio", "read_file_list", "memory_line", "analyse", "library_log", "species_list",
    "taxonomy", "main", "run",
}


def test_import_defines_only_the_public_names_and_binds_no_engine():
    code = (
        "import sys, tarnvale_core.bn3 as m;"
        "print(sorted(n for n in dir(m) if not n.startswith('_')));"
        "print('birdnet' in sys.modules, 'psutil' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], env=launcher_env(), capture_output=True, text=True, check=True)
    names, bound = out.stdout.splitlines()
    assert set(eval(names)) == PUBLIC
    assert bound == "False False"


def test_help_lists_options_in_order_with_description(bn3):
    res = bn3("-h")
    assert res.returncode == 0
    assert res.stdout.startswith("usage: birdnet3_analyze")
    assert "BirdNET V3.0 for Tarnvale" in res.stdout
    order = ["--output", "--min_conf", "--overlap", "--fmin", "--fmax", "--audio_speed", "--threads",
             "--batch_size", "--skip_existing_results", "--species_list", "--lat", "--lon", "--week",
             "--sf_thresh", "--taxonomy", "--file_list", "--keep_folders", "--combined_table",
             "--filter_by_location", "--slist", "--sensitivity", "--raven_tables", "--week_by_date", "--list_times"]
    assert "positional arguments:\n  input" in res.stdout
    options = res.stdout.split("options:")[1]
    positions = [options.index(o + " ") if o not in ("--skip_existing_results", "--keep_folders", "--filter_by_location", "--raven_tables",
                                                                     "--week_by_date", "--list_times") else options.index(o) for o in order]
    assert positions == sorted(positions)


# The runner's parser as plain argparse builds it, to compare help layouts.
REFERENCE_PARSER = """
import argparse
p = argparse.ArgumentParser(prog="birdnet3_analyze", description="BirdNET V3.0 for Tarnvale")
p.add_argument("input", nargs="?")
p.add_argument("-o", "--output")
for name, kind, default in [("--min_conf", float, 0.1), ("--overlap", float, 0.0), ("--fmin", int, 0),
                            ("--fmax", int, 15000), ("--audio_speed", float, 1.0)]:
    p.add_argument(name, type=kind, default=default)
p.add_argument("-t", "--threads", type=int, default=4)
p.add_argument("-b", "--batch_size", type=int, default=1)
p.add_argument("--skip_existing_results", action="store_true")
p.add_argument("--species_list")
p.add_argument("--lat", type=float)
p.add_argument("--lon", type=float)
p.add_argument("--week", type=int, default=-1)
p.add_argument("--sf_thresh", type=float, default=0.03)
p.add_argument("--taxonomy")
p.add_argument("--file_list")
p.add_argument("--keep_folders", action="store_true")
p.add_argument("--combined_table")
p.add_argument("--filter_by_location", action="store_true")
p.add_argument("--slist")
p.add_argument("--sensitivity", type=float, default=1.0)
p.add_argument("--raven_tables", action="store_true")
p.add_argument("--week_by_date", action="store_true")
p.add_argument("--list_times", action="store_true")
p.parse_args()
"""


def stdout_on(cmd: list[str], env: dict, terminal_columns: int | None) -> bytes:
    """Standard output of cmd, written to a pipe or to a terminal of the given width."""
    if terminal_columns is None:
        return subprocess.run(cmd, env=env, capture_output=True, check=True, timeout=60).stdout
    import fcntl
    import pty
    import struct
    import termios

    main, sub = pty.openpty()
    fcntl.ioctl(sub, termios.TIOCSWINSZ, struct.pack("HHHH", 24, terminal_columns, 0, 0))
    proc = subprocess.Popen(cmd, env=env, stdout=sub, stderr=subprocess.DEVNULL)
    os.close(sub)
    out = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        out += chunk
    os.close(main)
    assert proc.wait(timeout=60) == 0
    return out


@pytest.mark.parametrize(
    "columns, terminal",
    [(None, None), ("44", None), ("200", 61), (None, 61), ("abc", 97), ("0", 97), ("-3", None)],
)
def test_help_is_laid_out_at_the_width_argparse_chooses(tmp_path, columns, terminal):
    """COLUMNS when it is a positive integer, else the terminal's width, else 80."""
    env = launcher_env()
    env.pop("COLUMNS", None)
    if columns is not None:
        env["COLUMNS"] = columns
    ours = stdout_on(["birdnet3_analyze", "-h"], env, terminal)
    assert ours == stdout_on([sys.executable, "-c", REFERENCE_PARSER, "-h"], env, terminal)
    assert b"BirdNET V3.0 for Tarnvale" in ours


def test_help_at_an_ordinary_width_imports_no_textwrap():
    """argparse wraps each help text with textwrap; the runner's texts fit an
    ordinary width, and laying them out costs no textwrap import at start-up."""
    env = launcher_env()
    env["COLUMNS"] = "80"
    code = "import sys; sys.argv = ['birdnet3_analyze', '-h']; import tarnvale_core.bn3 as m; m.run()"
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", code], env=env, capture_output=True, text=True)
    assert proc.returncode == 0 and "BirdNET V3.0 for Tarnvale" in proc.stdout
    imported = [line.rsplit("|", 1)[-1].strip() for line in proc.stderr.splitlines() if "|" in line]
    assert "tarnvale_core.bn3" in imported and "textwrap" not in imported


@pytest.mark.parametrize(
    "args, message",
    [
        (["--min_conf", "abc"], "argument --min_conf: invalid float value: 'abc'"),
        (["--bogus", "x"], "unrecognized arguments: --bogus"),
        (["in", "-o"], "argument -o/--output: expected one argument"),
        (["a", "b", "-o", "out"], "unrecognized arguments: b"),
        (["-t", "2.5", "in", "-o", "out"], "argument -t/--threads: invalid int value: '2.5'"),
        (["--o", "x"], "ambiguous option: --o could match"),
        ([], "INPUT and -o are required"),
        (["in"], "INPUT and -o are required"),
        (["-o", "out"], "INPUT and -o are required"),
        (["", "-o", "out"], "INPUT and -o are required"),
        (["in", "-o", ""], "INPUT and -o are required"),
        (["--species_list", "s.txt", "--lat", "52.1"], "--species_list needs --lat and --lon"),
        (["--species_list", "s.txt", "--lon", "4"], "--species_list needs --lat and --lon"),
        (["in", "-o", "out", "--overlap", "3"], "overlap must be 0-2.9 s (V3.0 uses 3 s windows)"),
        (["in", "-o", "out", "--overlap", "-0.5"], "overlap must be 0-2.9 s (V3.0 uses 3 s windows)"),
        (["in", "-o", "out", "--overlap", "nan"], "overlap must be 0-2.9 s (V3.0 uses 3 s windows)"),
        (["in", "-o", "out", "--overlap", "1", "--overlap", "5"], "overlap must be 0-2.9 s (V3.0 uses 3 s windows)"),
        (["--taxonomy", "t.txt", "--combined_table", "all.csv"],
         "--combined_table cannot be used with --species_list or --taxonomy"),
        (["--species_list", "s.txt", "--lat", "1", "--lon", "2", "--comb", "all.csv"],
         "--combined_table cannot be used with --species_list or --taxonomy"),
        (["--combined_table"], "argument --combined_table: expected one argument"),
        (["-o", "out", "--file_list", "l.txt", "--update_combined"], "--update_combined needs --combined_table"),
    ],
)
def test_usage_errors(bn3, tmp_path, args, message):
    res = bn3(*args)
    assert res.returncode == 2, res.stderr
    assert res.stdout == ""
    lines = res.stderr.splitlines()
    assert lines[0].startswith("usage: birdnet3_analyze")
    assert lines[-1].startswith("birdnet3_analyze: error: " + message)
    assert sorted(p.name for p in tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "args",
    [
        ["rec", "-o", "out", "--overlap", "2.95"],
        ["rec", "-o", "out", "--overlap", "5", "--overlap", "0"],  # last value counts
        ["--out=out", "rec", "--overl=1.5"],  # "=" forms and unambiguous prefixes
        ["-oout", "rec", "-t0", "-b", "-3"],  # joined short values, negative numbers
        ["-o", "out", "--file_list", "list.txt"],  # a file list instead of INPUT
        ["", "-o", "out", "--file_list", "list.txt"],
    ],
)
def test_accepted_command_lines_reach_the_analysis(bn3, tmp_path, args):
    (tmp_path / "rec").mkdir()
    (tmp_path / "list.txt").write_text("", encoding="utf-8")
    res = bn3(*args)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "Found 0 files to analyze\n"
    assert (tmp_path / "out").is_dir()


def test_combined_table_of_an_empty_season_holds_the_header_alone(bn3, tmp_path):
    (tmp_path / "rec").mkdir()
    res = bn3("rec", "-o", "out", "--comb=tables/all.csv")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "Found 0 files to analyze\nCombined 0 tables (0 rows) into tables/all.csv\n"
    assert (tmp_path / "tables" / "all.csv").read_bytes() == (
        b"Start (s),End (s),Scientific name,Common name,Confidence,File,model,Path,Begin date-time,Time source\r\n")


def test_unexpected_error_is_reported_by_the_host_with_status_1(bn3, tmp_path):
    # A model that cannot be loaded is no slip of the user's: the host
    # reports it with its trace.
    (tmp_path / "rec").mkdir()
    (tmp_path / "rec" / "a.wav").write_bytes(b"RIFF")
    res = bn3("rec", "-o", "out", engine={"load_error": {"acoustic": "model file damaged"}})
    assert res.returncode == 1
    assert "Traceback" in res.stderr and "RuntimeError: model file damaged" in res.stderr
    assert res.stdout.splitlines()[-1] == "Loading BirdNET V3.0 (downloads ~570 MB on first use)"


def test_keyboard_interrupt_while_parsing_is_cancelled(tmp_path):
    # An interrupt surfaces as KeyboardInterrupt only while the host's default
    # handling is in force, i.e. while the command line is parsed; from then
    # on the installed handler ends the process itself.
    code = (
        "import argparse, signal\n"
        "def parse(self, *a, **k):\n"
        "    signal.raise_signal(signal.SIGINT)\n"
        "argparse.ArgumentParser.parse_args = parse\n"
        "from tarnvale_core.bn3 import run\n"
        "run()\n"
    )
    res = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=launcher_env(), capture_output=True,
                         text=True, timeout=60)
    assert (res.returncode, res.stdout, res.stderr) == (130, "Cancelled\n", "")
