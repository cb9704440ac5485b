"""Crash loop: kill the V3.0 runner and its whole process tree at random
moments and check that the result tables on disk are never partial and that a
resumed run ends with exactly the tables of an uninterrupted one.

    python3 tests/crash_loop.py --rounds 200          # long form, by hand
    python3 tests/crash_loop.py --rounds 3 --recordings 60   # short form (CI)
    python3 tests/crash_loop.py --rounds 50 --names world    # names in many scripts

It writes a few hundred tiny WAV recordings, analyses them once without
interruption (the reference tables), then per round, in a fresh output folder:

1. starts an analysis (with --skip_existing_results once something was killed),
   and SIGKILLs the runner with all its descendants at a random moment;
2. checks every table present: header first, whole records each ended by
   CR LF, seven fields, and byte-identical to the reference table (a table
   is only ever written whole, and its content does not depend on the run);
   every recording whose "Finished" line was printed must have its table;
3. repeats 1-2 one to three times, then runs with --skip_existing_results to
   completion and checks that the output folder holds exactly the reference
   tables, byte for byte.

Leftover ".BirdNET.results.tmp" files are allowed: a table is written to a
temporary file of its writer's own and then moved into place in one step, so
a kill in between leaves that temporary file behind; a later run removes it
once nobody has written to it for an hour.

With --rows N the engine reports N detections for every recording instead of
analysing the audio, so each table spans several write chunks and a kill
often lands while a table is being written: the check that no partial table
ever appears under its final name then has teeth.

The kill schedule and the recordings are deterministic per --seed; the moment
a kill lands in the run of course depends on the machine's speed.

The runner is the installed console script, or the developer build named by
TARNVALE_DEV_PKG (as in the tests).  Exit status 0 when every check passed.
"""
from __future__ import annotations

import argparse
import csv
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ENGINES = HERE / "engines"
HEADER = ["Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"]
SUFFIX = ".BirdNET.results.csv"


def table_problem(path) -> str | None:
    """None when `path` holds a complete result table, else what is wrong."""
    data = Path(path).read_bytes()
    if not data.endswith(b"\r\n"):
        return "does not end with CR LF"
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return f"not UTF-8: {e}"
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if not rows or rows[0] != HEADER:
        return f"header is {rows[:1]}"
    for n, row in enumerate(rows[1:], 2):
        if len(row) != len(HEADER):
            return f"record {n} has {len(row)} fields"
    # Written back with CR LF record ends and minimal quoting, the records
    # must give the very same bytes: no bare LF, no stray CR, no partial record.
    again = io.StringIO(newline="")
    csv.writer(again, lineterminator="\r\n").writerows(rows)
    if again.getvalue() != text:
        return "record ends or quoting differ from whole CR LF records"
    return None


# With --names world: sites and recordings named in several scripts, names
# that differ only in letter case (pairs share a number), combining marks,
# and on POSIX names that are not UTF-8.
WORLD_SITES = ["Étang du Nord", "Λίμνη", "Озеро", "湖畔", "🐦 nest", "Cafe\u0301"]
WORLD_PAIRS = [("Rossignol Étang", "rossignol étang"), ("ΣΟΦΙΑΣ", "σοφιας"), ("Соловей", "соловей"),
               ("夜鶯", "朝の鶯"), ("🦉", "🐦"), ("Cafe\u0301", "Café"), ("İz", "i\u0307z")]
if os.name == "posix":
    WORLD_PAIRS.append((os.fsdecode(b"CAF\xc9"), os.fsdecode(b"caf\xe9")))


def recording_name(i: int, names: str) -> tuple[str, str]:
    if names != "world":
        return f"site{i % 7}", f"rec{i:04d}.wav"
    pair = WORLD_PAIRS[(i // 2) % len(WORLD_PAIRS)]
    return WORLD_SITES[i % len(WORLD_SITES)], f"{pair[i % 2]} {i // 2:04d}.wav"


def shown(text: str) -> str:
    """A name as the runner's console shows it (escapes of undecodable bytes
    replaced)."""
    return text.encode("utf-8", "replace").decode("utf-8")


def _utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def make_recordings(folder: Path, count: int, seed: int, names: str = "ascii") -> list[Path]:
    """Tiny mono WAVs (3-7 s at 8 kHz): tones the stand-in labels, noise, silence."""
    sys.path.insert(0, str(ENGINES))
    from birdnet._audio import write_wav  # the stand-in's writer
    from birdnet._labels import TONE_CENTRES

    rnd = random.Random(seed)
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        segs = []
        for _ in range(rnd.randint(1, 2)):
            kind = rnd.choice(["tone", "tone", "tone", "noise", "silence"])
            secs = rnd.choice([3, 3.5])
            segs.append((kind, secs, rnd.choice(TONE_CENTRES)) if kind == "tone" else (kind, secs))
        site, name = recording_name(i, names)
        p = folder / site / name
        p.parent.mkdir(exist_ok=True)
        write_wav(str(p), segs, rate=8000)
        paths.append(p)
    return paths


ENGINE_CONFIG: str | None = None  # stand-in control file, set by --rows


def runner_env() -> dict:
    env = dict(os.environ)
    dev = env.get("TARNVALE_DEV_PKG", "")
    parts = [p for p in (dev, str(ENGINES), env.get("PYTHONPATH", "")) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["PYTHONIOENCODING"] = "utf-8"
    env.pop("BIRDNET_STANDIN", None)
    if ENGINE_CONFIG:
        env["BIRDNET_STANDIN"] = ENGINE_CONFIG
    return env


def write_engine_config(work: Path, rows: int) -> str:
    """Every recording gets the same `rows` detections (large tables)."""
    labels = ["Parus major_Great Tit", "Emberiza citrinella_Yellowhammer, Yellow Bunting",
              "Luscinia megarhynchos_Rossignol philomèle", "Turdus merula_Eurasian Blackbird"]
    detections = [[1.5 * k, 1.5 * k + 3.0, labels[k % len(labels)], round(0.1 + (k % 89) / 100, 4)]
                  for k in range(rows)]
    cfg = work / "standin.json"
    cfg.write_text(json.dumps({"default_result": detections}), encoding="utf-8")
    return str(cfg)


def start(rec: Path, out: Path, threads: int, skip: bool) -> subprocess.Popen:
    args = ["birdnet3_analyze", str(rec), "-o", str(out), "-t", str(threads)]
    if skip:
        args.append("--skip_existing_results")
    # A session of its own: one killpg reaches the runner and every process
    # it (or its workers) started, without a racy walk of the tree.
    return subprocess.Popen(args, env=runner_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)


def kill_tree(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def finished_names(stdout: bytes) -> list[str]:
    names = []
    for line in stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("Finished ") and " in " in line:
            names.append(os.path.basename(line[len("Finished "):line.rindex(" in ")]))
    return names


class Failure(Exception):
    pass


def check_tables(out: Path, reference: dict[str, bytes], must_have=()) -> int:
    checked = 0
    if not out.is_dir():
        if must_have:
            raise Failure(f"no output folder, but finished: {must_have[:3]}")
        return 0
    present = {p.name for p in out.iterdir() if p.name.endswith(SUFFIX)}
    present_shown = {shown(n) for n in present}
    for name in sorted(present):
        problem = table_problem(out / name)
        if problem:
            raise Failure(f"{out / name}: {problem}")
        if name not in reference:
            raise Failure(f"{out / name}: no such table in the reference")
        if (out / name).read_bytes() != reference[name]:
            raise Failure(f"{out / name}: differs from the reference table")
        checked += 1
    for rec in must_have:
        name = Path(rec).stem + SUFFIX
        if name not in present_shown:
            raise Failure(f"'Finished {rec}' was printed but {name} is missing")
    others = [p.name for p in out.iterdir() if not (p.name.endswith(SUFFIX) or p.name.endswith(".BirdNET.results.tmp"))]
    if others:
        raise Failure(f"unexpected files in {out}: {others[:5]}")
    return checked


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--recordings", type=int, default=300)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rows", type=int, default=0,
                    help="detections per recording from the engine instead of audio analysis (large tables)")
    ap.add_argument("--names", choices=["ascii", "world"], default="ascii",
                    help="recording names: plain ASCII, or names in several scripts")
    ap.add_argument("--work", help="working folder (default: a temporary one, removed afterwards)")
    opts = ap.parse_args(argv)

    work = Path(opts.work) if opts.work else Path(tempfile.mkdtemp(prefix="crash-loop-"))
    rnd = random.Random(opts.seed)
    began = time.monotonic()
    global ENGINE_CONFIG
    try:
        work.mkdir(parents=True, exist_ok=True)
        ENGINE_CONFIG = write_engine_config(work, opts.rows) if opts.rows > 0 else None
        rec = work / "rec"
        paths = make_recordings(rec, opts.recordings, opts.seed, opts.names)
        # The library reads audio files by their UTF-8 names: names that have
        # none (undecodable bytes on POSIX) are unreadable, without a table.
        readable = [p for p in paths if _utf8(str(p))]
        ref_out = work / "reference"
        shutil.rmtree(ref_out, ignore_errors=True)
        t0 = time.monotonic()
        done = subprocess.run(["birdnet3_analyze", str(rec), "-o", str(ref_out), "-t", str(opts.threads)],
                              env=runner_env(), capture_output=True)
        full = time.monotonic() - t0
        if done.returncode != 0:
            print(done.stdout.decode(errors="replace")[-2000:], done.stderr.decode(errors="replace")[-2000:])
            raise Failure(f"reference run ended with status {done.returncode}")
        reference = {p.name: p.read_bytes() for p in ref_out.iterdir() if p.name.endswith(SUFFIX)}
        if len(reference) != len(readable):
            raise Failure(f"reference run wrote {len(reference)} tables for {len(readable)} readable recordings")
        for name in reference:
            problem = table_problem(ref_out / name)
            if problem:
                raise Failure(f"reference {name}: {problem}")
        print(f"reference: {len(reference)} tables in {full:.1f} s", flush=True)

        kills = tables = tmp_left = 0
        for rnd_no in range(1, opts.rounds + 1):
            out = work / "out"
            shutil.rmtree(out, ignore_errors=True)
            for attempt in range(rnd.randint(1, 3)):
                # Moments from before the first line to just past a full run.
                delay = rnd.uniform(0.0, full * 1.1)
                proc = start(rec, out, opts.threads, skip=attempt > 0)
                try:
                    stdout, _ = proc.communicate(timeout=delay)
                    # ended by itself before the kill: fine, still checked
                except subprocess.TimeoutExpired:
                    kill_tree(proc)
                    stdout = proc.stdout.read()
                    kills += 1
                tables += check_tables(out, reference, finished_names(stdout))
            done = subprocess.run(["birdnet3_analyze", str(rec), "-o", str(out), "-t", str(opts.threads),
                                   "--skip_existing_results"], env=runner_env(), capture_output=True)
            if done.returncode != 0:
                raise Failure(f"round {rnd_no}: resumed run ended with status {done.returncode}: "
                              f"{done.stderr.decode(errors='replace')[-1000:]}")
            checked = check_tables(out, reference)
            if checked != len(reference):
                missing = sorted(set(reference) - {p.name for p in out.iterdir()})
                raise Failure(f"round {rnd_no}: {len(reference) - checked} table(s) missing: {missing[:5]}")
            tables += checked
            tmp_left += sum(1 for p in out.iterdir() if p.name.endswith(".tmp"))
            print(f"round {rnd_no}: ok ({kills} kills so far)", flush=True)
        print(f"crash loop passed: {opts.rounds} rounds, {kills} kills, {tables} tables checked, "
              f"{tmp_left} leftover .tmp file(s), {time.monotonic() - began:.0f} s")
        return 0
    except Failure as e:
        print(f"crash loop FAILED: {shown(str(e))}", flush=True)
        return 1
    finally:
        ENGINE_CONFIG = None
        if not opts.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
