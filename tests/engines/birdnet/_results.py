"""Result objects handed out by the stand-in models."""

from __future__ import annotations

COLUMNS = ("input", "start_time", "end_time", "species_name", "confidence")


def _text_dtype():
    """The library's text columns: pandas' string dtype where pandas has one
    that holds NaN for missing values, else object."""
    import numpy as np
    import pandas as pd

    try:
        return pd.StringDtype(na_value=np.nan)
    except TypeError:
        return object


def _utf8_text(value):
    """Text with a UTF-8 form. The library's texts always have one (its labels
    are read from UTF-8 files); the stand-in's scripted ones may not, and
    pandas' string dtype refuses those where pyarrow backs it."""
    if not isinstance(value, str):
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def detection_frame(input_value, rows):
    """A per-file detection table: rows are (start, end, species label, confidence or None).

    As the library gives it: float32 times and confidences, text columns in
    pandas' string dtype (object when ``input`` holds path objects or the
    table is empty, and for texts without a UTF-8 form)."""
    import numpy as np
    import pandas as pd

    text = _text_dtype() if rows and _utf8_text(input_value) else object
    labels = [r[2] for r in rows]
    return pd.DataFrame(
        {
            "input": pd.Series([input_value] * len(rows), dtype=text),
            "start_time": np.array([float(r[0]) for r in rows], dtype=np.float32),
            "end_time": np.array([float(r[1]) for r in rows], dtype=np.float32),
            "species_name": pd.Series(labels, dtype=text if all(map(_utf8_text, labels)) else object),
            "confidence": np.array([np.nan if r[3] is None else float(r[3]) for r in rows], dtype=np.float32),
        },
        columns=list(COLUMNS),
    )


def detection_records(input_value, rows):
    """The same table as the library's structured array (``to_structured_array``),
    which its data frame is made from: the input as fixed-width text (objects
    when it is not text), float32 times and confidences, species names as
    objects."""
    import numpy as np

    text = isinstance(input_value, str)
    records = np.empty(
        len(rows),
        dtype=[
            ("input", f"<U{max(1, len(input_value))}" if text else object),
            ("start_time", np.float32),
            ("end_time", np.float32),
            ("species_name", object),
            ("confidence", np.float32),
        ],
    )
    if rows:
        records["input"] = [input_value] * len(rows)
        records["start_time"] = [float(r[0]) for r in rows]
        records["end_time"] = [float(r[1]) for r in rows]
        records["species_name"] = [r[2] for r in rows]
        records["confidence"] = [np.nan if r[3] is None else float(r[3]) for r in rows]
    return records


def frame_of_records(records):
    """The data frame the library makes of its structured records."""
    import pandas as pd

    return pd.DataFrame({name: records[name] for name in records.dtype.names})


def inputs_array(items):
    """``inputs`` as the library holds it: a NumPy array of path texts."""
    import numpy as np

    texts = [str(i) for i in items]
    return np.asarray(texts, dtype=f"<U{max(1, max(map(len, texts), default=1))}")


class AcousticFileResult:
    """The result of one finished recording, passed to ``on_file_complete``.

    ``inputs`` (the input paths this result covers) is an attribute only when
    the engine reports it; so is ``to_structured_array()`` (``records``). ``get_unprocessed_files()`` names the recording
    when it could not be read (its table is then empty); ``unprocessed=None``
    leaves the operation out.
    """

    def __init__(self, frame, inputs=None, *, has_inputs=True, unprocessed=(), records=None):
        self._frame = frame
        if records is not None:
            self.to_structured_array = lambda: records
        if has_inputs:
            self.inputs = inputs
        if unprocessed is not None:
            self._unprocessed = set(unprocessed)
            self.get_unprocessed_files = lambda: set(self._unprocessed)

    def to_dataframe(self):
        return self._frame

    def __repr__(self):
        return f"<AcousticFileResult rows={len(self._frame)}>"


class AcousticPredictionResult:
    """What acoustic ``predict`` returns after a completed run."""

    def __init__(self, unprocessed, files_processed, *, returns_none=False):
        self._unprocessed = set(unprocessed)
        self._returns_none = returns_none
        self.files_processed = files_processed

    def get_unprocessed_files(self):
        """A set of paths (``pathlib.Path``), as the library gives it."""
        if self._returns_none:
            return None
        return set(self._unprocessed)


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
