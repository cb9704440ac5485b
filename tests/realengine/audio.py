"""Test recordings for the tiny models of model.py: 16-bit PCM WAV (or AIFF)
files made of tones and silence."""
from __future__ import annotations

import wave
from pathlib import Path

import numpy as np

RATE = 32_000


def samples(segments, rate: int = RATE) -> np.ndarray:
    """segments: ("tone", seconds, hz[, amplitude]) or ("silence", seconds)."""
    parts = []
    for seg in segments:
        n = int(round(seg[1] * rate))
        if seg[0] == "tone":
            amp = seg[3] if len(seg) > 3 else 0.5
            t = np.arange(n) / rate
            parts.append(amp * np.sin(2 * np.pi * seg[2] * t))
        elif seg[0] == "silence":
            parts.append(np.zeros(n))
        else:
            raise ValueError(seg[0])
    return np.concatenate(parts) if parts else np.zeros(0)


def write_wav(path, segments, rate: int = RATE) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    pcm = (np.clip(samples(segments, rate), -1, 1) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return path


def write_aiff(path, segments, rate: int = RATE) -> Path:
    """A valid AIFF recording (read by the audio decoder, whatever the suffix)."""
    import soundfile

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    soundfile.write(str(path), samples(segments, rate), rate, subtype="PCM_16", format="AIFF")
    return path
