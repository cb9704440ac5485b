"""Writes a few short WAV recordings for the demo: pure tones (which the
stand-in engine labels by frequency), noise, a digitally silent stretch and
one file that is not audio at all.

    python3 scripts/make_demo_recordings.py FOLDER [--tiny-model]

With --tiny-model the tones sit on the class tones of the tiny test model
(tests/realengine/model.py) instead of the stand-in's.
"""
from __future__ import annotations

import math
import random
import struct
import sys
import wave
from pathlib import Path

RATE = 24_000


def tone(freq: float, seconds: float, amp: float = 0.6) -> list[float]:
    return [amp * math.sin(2 * math.pi * freq * i / RATE) for i in range(int(seconds * RATE))]


def noise(seconds: float, amp: float = 0.3, seed: int = 1) -> list[float]:
    rnd = random.Random(seed)
    return [amp * rnd.uniform(-1, 1) for _ in range(int(seconds * RATE))]


def silence(seconds: float) -> list[float]:
    return [0.0] * int(seconds * RATE)


def write_wav(path: Path, samples: list[float]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1, min(1, s)) * 32767)) for s in samples))


def main(folder: str, tiny_model: bool = False) -> None:
    root = Path(folder)
    a, b, c, d = (2000, 4000, 1000, 3000) if tiny_model else (2200, 4400, 1100, 3300)
    write_wav(root / "site A" / "dawn.wav", tone(a, 6) + tone(b, 3) + noise(3))
    write_wav(root / "site A" / "Dusk, pond.wav", noise(3, seed=2) + tone(c, 6) + silence(3))
    write_wav(root / "site B" / "night.wav", silence(6) + tone(d, 3))
    (root / "site B" / "broken.wav").write_bytes(b"this is not a recording")
    (root / "site B" / "notes.txt").write_text("field notes, not audio\n", encoding="utf-8")


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--tiny-model"]
    main(args[0] if args else "demo/recordings", tiny_model="--tiny-model" in sys.argv[1:])
