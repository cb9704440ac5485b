"""Stand-in for the BirdNET V3.0 inference library, for tests and the demo.

This is NOT the real engine.  The real ``birdnet`` package downloads its
models from the internet and cannot run here, so this small pure-Python
package offers the same surface that ``tarnvale_core`` relies on:

* ``load("acoustic", "3.0", "onnx")`` -> acoustic model with ``species_list``,
  ``model_path`` and ``predict(paths, *, ..., on_file_complete=...)``;
* ``load("geo", "3.0", "onnx")`` -> geographic model with ``species_list`` and
  ``predict(lat, lon, *, week=None, min_confidence=0.03)``.

By default the acoustic model really analyses 16-bit PCM WAV recordings in
worker processes and labels each 3-second window from its content (see
``_audio``).  Tests steer it through a JSON file named by the environment
variable ``BIRDNET_STANDIN``; the keys are described in tests/engines/README.md.

The package is never installed: tests and the demo put tests/engines on
PYTHONPATH.  It depends only on the standard library, numpy and pandas, and
imports pandas lazily so that worker processes start quickly.
"""

from __future__ import annotations

import time

from . import _config

__all__ = ["load", "STANDIN"]

#: Marker that lets callers tell the stand-in from the real library.
STANDIN = True

_VERSION = "3.0"
_BACKEND = "onnx"


def load(kind, version, backend, /):
    """Load a model: ``kind`` is "acoustic" or "geo", then "3.0" and "onnx"."""
    cfg = _config.read()
    _config.record(cfg, {"call": "load", "args": [kind, version, backend], "kwargs": {}})
    if kind not in ("acoustic", "geo"):
        raise ValueError(f"unknown model kind {kind!r}; expected 'acoustic' or 'geo'")
    if version != _VERSION:
        raise ValueError(f"unsupported model version {version!r}; this library provides {_VERSION!r}")
    if backend != _BACKEND:
        raise ValueError(f"unsupported backend {backend!r}; this library provides {_BACKEND!r}")
    message = (cfg.get("load_error") or {}).get(kind)
    if message:
        raise RuntimeError(str(message))
    delay = float(cfg.get("load_delay") or 0.0)
    if delay > 0:
        time.sleep(delay)
    if kind == "acoustic":
        from ._acoustic import AcousticModel

        return AcousticModel(cfg)
    from ._geo import GeoModel

    return GeoModel(cfg)
