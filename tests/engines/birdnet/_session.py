"""The stand-in's prediction session: settings checked once when it is made,
then any number of runs over lists of recordings, each with the behaviour
of one predict call (its checks, callbacks, result and failures).

As in the library, a run outside ``with`` fails (AssertionError), and a run
over more recordings than ``max_n_files`` raises RuntimeError before it
starts. Each run is recorded like a predict call (with "session": true), so
a record lists the engine runs whichever way they were made. Simplified:
the stand-in starts its worker processes per run, where the library starts
them once per session."""
from __future__ import annotations

from . import _config
from ._acoustic import _Run, checked_options, record_predict, validate_input_files


class PredictionSession:
    def __init__(self, model, kwargs, max_n_files, on_file_complete):
        if not isinstance(max_n_files, int) or isinstance(max_n_files, bool):
            raise TypeError("max_n_files must be an integer")
        if not 1 <= max_n_files <= 2**64:
            raise ValueError("max_n_files must be >= 1" if max_n_files < 1 else "max_n_files must be <= 2^64")
        self._options, self._workers, self._batch = checked_options(kwargs, on_file_complete)
        self._model = model
        self._kwargs = kwargs
        self._max_n_files = max_n_files
        self._callback = on_file_complete
        self._open = False
        self.runs = 0
        _config.record(_config.read(), {"call": "predict_session", "model": "acoustic",
                                        "kwargs": {**kwargs, "max_n_files": max_n_files}})

    def __enter__(self):
        assert not self._open
        self._open = True
        return self

    def __exit__(self, *exc):
        assert self._open
        self._open = False

    def run(self, inputs):
        assert self._open
        cfg = _config.read()
        inputs = record_predict(cfg, inputs, self._kwargs, self._callback, session=True)
        paths = validate_input_files(inputs)
        if len(paths) > self._max_n_files:
            raise RuntimeError(
                f"Number of input files ({len(paths)}) exceeds the maximum allowed ({self._max_n_files})."
            )
        self.runs += 1
        return _Run(self._model, cfg, paths, self._options, self._workers, self._batch, self._callback).execute()
