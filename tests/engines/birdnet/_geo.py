"""The stand-in geographic model: deterministic location scores per species."""

from __future__ import annotations

import math
import numbers
import pathlib
import zlib

from . import _config, _labels, _results


def _score(label, lat, lon, week):
    """A score in [0, 1) that depends only on (label, lat, lon, week)."""
    key = f"{label}|{lat:.4f}|{lon:.4f}".encode("utf-8")
    base = (zlib.crc32(key) & 0xFFFFFFFF) / 2**32
    # Temperate species: highest near 50 degrees north.
    place = 0.5 + 0.5 * math.cos(math.radians(lat - 50.0))
    score = base * place
    if week is not None:
        phase = (zlib.crc32(label.encode("utf-8")) % 48) / 48.0
        score *= 0.5 + 0.5 * math.cos(2 * math.pi * (week / 48.0 - phase))
    return round(score, 4)


class GeoModel:
    """Geographic model handle returned by ``birdnet.load("geo", "3.0", "onnx")``."""

    def __init__(self, cfg):
        self.species_list = tuple(cfg.get("geo_species") or _labels.GEO_LABELS)
        self.model_path = pathlib.Path(_labels.PACKAGE_DIR, "models", "geo", "model.onnx")
        self.version = "3.0"
        self.backend = "onnx"

    def __repr__(self):
        return f"<birdnet stand-in GeoModel 3.0 onnx, {len(self.species_list)} species>"

    def predict(self, latitude, longitude, /, *, week=None, min_confidence=0.03):
        """Species expected at (latitude, longitude), best first, score >= min_confidence."""
        cfg = _config.read()
        _config.record(
            cfg,
            {
                "call": "predict",
                "model": "geo",
                "args": [latitude, longitude],
                "kwargs": {"week": week, "min_confidence": min_confidence},
                "types": {
                    "latitude": type(latitude).__name__,
                    "longitude": type(longitude).__name__,
                    "week": type(week).__name__,
                    "min_confidence": type(min_confidence).__name__,
                },
            },
        )
        for name, value in (("latitude", latitude), ("longitude", longitude), ("min_confidence", min_confidence)):
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"{name} must be a number, got {type(value).__name__}")
        if week is not None and (isinstance(week, bool) or not isinstance(week, numbers.Integral)):
            raise TypeError(f"week must be an integer or None, got {type(week).__name__}")
        if cfg.get("geo_results") is not None:
            pairs = [(str(s), float(c)) for s, c in cfg["geo_results"]]
        else:
            pairs = [(label, _score(label, float(latitude), float(longitude), week)) for label in self.species_list]
            pairs.sort(key=lambda p: (-p[1], p[0]))
        return _results.GeoPredictionResult([p for p in pairs if p[1] >= float(min_confidence)])
