"""Small child processes of the stand-in engine, run as a plain script.

Usage (never imports the birdnet package, so it starts in milliseconds):

  _helper.py idle                  live until standard input reaches end-of-file
                                   (the worker's helper: it ends with its worker)
  _helper.py hang-child MAX        start a grandchild, print its pid, sleep MAX s
  _helper.py sleep MAX             sleep MAX s
  _helper.py write-log PATH DELAY APPEND
                                   read the log bytes from standard input, wait
                                   DELAY s, then write (APPEND=1) or replace PATH
"""

import os
import subprocess
import sys
import time


def main(argv):
    mode = argv[1]
    if mode == "idle":
        while sys.stdin.buffer.read(4096):
            pass
    elif mode == "hang-child":
        limit = float(argv[2])
        grandchild = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "sleep", str(limit)],
            stdin=subprocess.DEVNULL,
        )
        sys.stdout.write(f"{grandchild.pid}\n")
        sys.stdout.flush()
        time.sleep(limit)
    elif mode == "sleep":
        time.sleep(float(argv[2]))
    elif mode == "write-log":
        path, delay, append = argv[2], float(argv[3]), argv[4] == "1"
        content = sys.stdin.buffer.read()
        time.sleep(delay)
        write_log(path, content, append)
    else:
        raise SystemExit(f"unknown mode {mode!r}")


def write_log(path, content, append):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    with open(path, "ab" if append else "wb") as f:
        f.write(content)


if __name__ == "__main__":
    main(sys.argv)
