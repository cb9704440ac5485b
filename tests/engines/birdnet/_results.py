"""Result objects handed out by the stand-in models."""

from __future__ import annotations

COLUMNS = ("input", "start_time", "end_time", "species_name", "confidence")


def detection_frame(input_value, rows):
    """A per-file detection table: rows are (start, end, species label, confidence or None)."""
    import numpy as np
    import pandas as pd

    return pd.DataFrame(
        {
            "input": pd.Series([input_value] * len(rows), dtype=object),
            "start_time": np.array([float(r[0]) for r in rows], dtype=float),
            "end_time": np.array([float(r[1]) for r in rows], dtype=float),
            "species_name": pd.Series([r[2] for r in rows], dtype=object),
            "confidence": np.array([np.nan if r[3] is None else float(r[3]) for r in rows], dtype=float),
        },
        columns=list(COLUMNS),
    )


class AcousticFileResult:
    """The result of one finished recording, passed to ``on_file_complete``.

    ``inputs`` (the input paths this result covers) is an attribute only when
    the engine reports it.
    """

    def __init__(self, frame, inputs=None, *, has_inputs=True):
        self._frame = frame
        if has_inputs:
            self.inputs = inputs

    def to_dataframe(self):
        return self._frame

    def __repr__(self):
        return f"<AcousticFileResult rows={len(self._frame)}>"


class AcousticPredictionResult:
    """What acoustic ``predict`` returns after a completed run."""

    def __init__(self, unprocessed, files_processed, *, returns_none=False):
        self._unprocessed = list(unprocessed)
        self._returns_none = returns_none
        self.files_processed = files_processed

    def get_unprocessed_files(self):
        if self._returns_none:
            return None
        return list(self._unprocessed)


class AcousticRunSummary:
    """A completed-run result that offers no ``get_unprocessed_files``."""

    def __init__(self, files_processed):
        self.files_processed = files_processed


class GeoPredictionResult:
    def __init__(self, pairs):
        self._pairs = list(pairs)

    def to_dataframe(self):
        import pandas as pd

        return pd.DataFrame(
            {
                "species_name": pd.Series([p[0] for p in self._pairs], dtype=object),
                "confidence": pd.Series([float(p[1]) for p in self._pairs], dtype=float),
            }
        )
