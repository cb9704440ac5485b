"""Content-based labelling of WAV recordings, and a WAV writer for tests and the demo.

Labelling rule, per 3-second window (step 3 - overlap seconds):

* every sample zero -> no row (the library scores every window; a silent one
  scores too low to be kept);
* a dominant pure tone (at least half of the in-band energy near the spectral
  peak) -> the class whose tone centre is nearest to the tone, confidence
  between 0.70 and 0.99 (purer tone, higher score);
* anything else audible -> the class nearest to the spectral centroid, with a
  lower confidence 0.10 to 0.45 growing with the in-band loudness;
* in-band level below about -54 dBFS (RMS 0.002) -> no row.

Only numpy and the standard library are used, so worker processes start fast.
"""

from __future__ import annotations

import math
import struct
import wave

from . import _labels

WINDOW_S = 3.0
QUIET_RMS = 2e-3


class Unreadable(Exception):
    """The file is missing, not a WAV file, or not 16-bit PCM mono/stereo."""


def read_wav(path):
    """(mono float samples in [-1, 1), sample rate) of a 16-bit PCM WAV file."""
    import numpy as np

    try:
        with wave.open(path, "rb") as w:
            channels = w.getnchannels()
            width = w.getsampwidth()
            rate = w.getframerate()
            frames = w.getnframes()
            if w.getcomptype() != "NONE" or width != 2 or channels not in (1, 2) or rate <= 0:
                raise Unreadable(f"unsupported WAV format: {channels} channel(s), {8 * width}-bit")
            data = w.readframes(frames)
    except Unreadable:
        raise
    except (wave.Error, EOFError, OSError, ValueError, struct.error) as exc:
        raise Unreadable(f"{type(exc).__name__}: {exc}") from None
    usable = len(data) // (2 * channels) * (2 * channels)
    samples = np.frombuffer(data[:usable], dtype="<i2").astype(np.float64).reshape(-1, channels)
    return samples.mean(axis=1) / 32768.0, rate


def analyse(path, *, threshold, overlap, fmin, fmax, speed, top_k):
    """Rows (start, end, label index, confidence or None) for one recording."""
    import numpy as np

    x, rate = read_wav(path)
    win = max(1, int(round(WINDOW_S * speed * rate)))
    step = max(1, int(round((WINDOW_S - overlap) * speed * rate)))
    freqs = np.fft.rfftfreq(win, 1.0 / rate)
    band = (freqs >= fmin) & (freqs <= fmax)
    taper = np.hanning(win)
    rows = []
    for start in range(0, len(x), step):
        seg = x[start : start + win]
        t0 = start / rate
        t1 = t0 + win / rate
        if not np.any(seg):
            continue
        if len(seg) < win:
            seg = np.concatenate([seg, np.zeros(win - len(seg))])
        power = np.abs(np.fft.rfft(seg * taper)) ** 2 * band
        total = float(power.sum())
        rms = math.sqrt(total * 2.0 / (win * float(np.sum(taper**2)))) if total > 0 else 0.0
        if rms < QUIET_RMS:
            continue
        peak = int(np.argmax(power))
        purity = float(power[max(0, peak - 2) : peak + 3].sum()) / total
        scores = {}
        if purity >= 0.5:
            first = _labels.label_for_frequency(float(freqs[peak]))
            scores[first] = 0.70 + 0.29 * min(1.0, (purity - 0.5) / 0.5)
            second = _neighbour(first, float(freqs[peak]))
            scores[second] = max(scores.get(second, 0.0), 0.5 * (1.0 - purity) + 0.02)
        else:
            centroid = float((freqs * power).sum()) / total
            scores[_labels.label_for_frequency(centroid)] = 0.10 + 0.35 * min(1.0, rms / 0.3)
        ranked = sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))
        if top_k is not None:
            ranked = ranked[: int(top_k)]
        for idx, conf in ranked:
            conf = round(conf, 4)
            if conf >= threshold:
                rows.append((t0, t1, idx, conf))
    return rows


def _neighbour(index, hz):
    """The class next to ``index`` on the side of ``hz``."""
    centres = _labels.TONE_CENTRES
    if index == 0:
        return 1
    if index == len(centres) - 1:
        return index - 1
    return index + 1 if hz >= centres[index] else index - 1


def write_wav(path, segments, *, rate=22050, channels=1, amplitude=0.5):
    """Write a 16-bit PCM WAV file built from ``segments``.

    Each segment is ``(kind, seconds)`` or ``(kind, seconds, hz)`` where kind is
    "tone" (a sine at ``hz``), "noise" (deterministic white noise) or
    "silence" (all-zero samples).  Used by tests and the demo.
    """
    import numpy as np

    rng = np.random.default_rng(12345)
    parts = []
    for seg in segments:
        kind, seconds = seg[0], float(seg[1])
        n = int(round(seconds * rate))
        if kind == "tone":
            t = np.arange(n) / rate
            parts.append(amplitude * np.sin(2 * np.pi * float(seg[2]) * t))
        elif kind == "noise":
            parts.append(amplitude * 0.5 * rng.standard_normal(n).clip(-2, 2))
        elif kind == "silence":
            parts.append(np.zeros(n))
        else:
            raise ValueError(f"unknown segment kind {kind!r}")
    mono = np.concatenate(parts) if parts else np.zeros(0)
    pcm = np.clip(np.round(mono * 32767), -32768, 32767).astype("<i2")
    if channels == 2:
        pcm = np.repeat(pcm, 2)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return path


def tone_for(label):
    """Tone frequency (Hz) that the stand-in labels as ``label``."""
    return _labels.TONE_CENTRES[_labels.ACOUSTIC_LABELS.index(label)]
