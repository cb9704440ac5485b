"""The stand-in acoustic model: analysis in worker processes, results via callback."""

from __future__ import annotations

import builtins
import gc
import multiprocessing
import numbers
import os
import pathlib
import queue
import signal
import threading
import time
import traceback

from . import _config, _enginelog, _labels, _results

PATH_STYLES = ("as_given", "absolute", "normalized", "relative", "spelled", "upper", "backslash", "nowhere")
INPUTS_ONLY_STYLES = ("absent", "none", "empty", "pair")
SCRIPT_RESULTS = ("detections", "empty", "empty_with_inputs", "nan", "no_match", "unreadable", "audio")
POLL_S = 0.1


def _base_name(text):
    """Last path component; both separators count."""
    return text.replace("\\", "/").rsplit("/", 1)[-1]


def styled(text, style, index=0):
    """The path ``text`` as the engine reports it in the given style."""
    if style == "as_given":
        return text
    if style == "absolute":
        return text if os.path.isabs(text) else os.path.join(os.getcwd(), text)
    if style == "normalized":
        return os.path.abspath(text)
    if style == "relative":
        return os.path.relpath(text)
    if style == "spelled":
        # the same place spelled with "." parts and doubled separators
        head, _, name = os.path.relpath(text).rpartition(os.sep)
        return f".{os.sep}{head}{os.sep}{os.sep}.{os.sep}{name}" if head else f".{os.sep}{name}"
    if style == "upper":
        name = _base_name(text)
        return text[: len(text) - len(name)] + name.upper()
    if style == "backslash":
        return text.translate({ord("/"): "\\", ord("\\"): "/"})
    if style == "nowhere":
        return os.path.join(os.sep + "nowhere", f"standin-unmatched-{index}.wav")
    raise ValueError(f"unknown path style {style!r}; expected one of {', '.join(PATH_STYLES)}")


def _real(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    return float(value)


def _count(value, name, allow_none=False):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return int(value)


def _exception_type(name):
    exc = getattr(builtins, str(name), None)
    if not (isinstance(exc, type) and issubclass(exc, BaseException)):
        raise ValueError(f"fail_exception {name!r} is not a built-in exception")
    return exc


def _utf8_name(path):
    """The library's audio reader opens files by their UTF-8 name: a path that
    has none (undecodable bytes on POSIX) cannot be read."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


class WorkerDied(RuntimeError):
    pass


class AcousticModel:
    """Acoustic model handle returned by ``birdnet.load("acoustic", "3.0", "onnx")``."""

    def __init__(self, cfg):
        self.species_list = tuple(cfg.get("species") or _labels.ACOUSTIC_LABELS)
        self.model_path = pathlib.Path(cfg.get("model_path") or _labels.ACOUSTIC_MODEL_PATH)
        self.version = "3.0"
        self.backend = "onnx"

    def __repr__(self):
        return f"<birdnet stand-in AcousticModel 3.0 onnx, {len(self.species_list)} classes>"

    def predict(
        self,
        inputs,
        /,
        *,
        top_k=None,
        default_confidence_threshold=0.1,
        overlap_duration_s=0.0,
        bandpass_fmin=0,
        bandpass_fmax=15000,
        speed=1.0,
        n_workers=1,
        batch_size=1,
        on_file_complete=None,
    ):
        """Analyse the recordings; call ``on_file_complete(res)`` per finished one."""
        cfg = _config.read()
        kwargs = run_options(locals())
        inputs = record_predict(cfg, inputs, kwargs, on_file_complete)
        options, workers, batch = checked_options(kwargs, on_file_complete)
        # Checked last, as the library checks the inputs before it starts a
        # session: one bad path fails the whole call.
        paths = validate_input_files(inputs)
        run = _Run(self, cfg, paths, options, workers, batch, on_file_complete)
        return run.execute()

    def predict_session(
        self,
        /,
        *,
        top_k=5,
        default_confidence_threshold=0.1,
        overlap_duration_s=0.0,
        bandpass_fmin=0,
        bandpass_fmax=15000,
        speed=1.0,
        n_workers=1,
        batch_size=1,
        max_n_files=65536,
        on_file_complete=None,
    ):
        """A prediction session: ``with`` it, then ``run(paths)`` as often as needed."""
        from ._session import PredictionSession

        kwargs = run_options(locals())
        return PredictionSession(self, kwargs, max_n_files, on_file_complete)


RUN_OPTIONS = ("top_k", "default_confidence_threshold", "overlap_duration_s", "bandpass_fmin",
               "bandpass_fmax", "speed", "n_workers", "batch_size")


def run_options(given: dict) -> dict:
    """The options of an engine run (a predict call or a session), by name,
    from the locals of the method that took them."""
    return {name: given[name] for name in RUN_OPTIONS}


def record_predict(cfg, inputs, kwargs, on_file_complete, **extra):
    """Records one engine run (a predict call or a session's run) when the
    configuration asks for it; returns the inputs (read once into a list
    when they were a lazy iterable and recording is on)."""
    given = type(inputs).__name__
    if cfg.get("record") and not isinstance(inputs, (str, pathlib.Path, list, tuple)):
        # Any other iterable (a generator, a lazy sequence) is read once,
        # as the library reads it, and recorded as the items it gave.
        try:
            inputs = list(inputs)
        except TypeError:
            pass
    listed = isinstance(inputs, (list, tuple))
    args = list(inputs) if listed else [inputs]
    _config.record(
        cfg,
        {
            "call": "predict",
            "model": "acoustic",
            "args": [args if listed else inputs],
            "kwargs": kwargs,
            "types": {
                "inputs": given,
                "items": sorted({type(p).__name__ for p in args}),
                **{k: type(v).__name__ for k, v in kwargs.items()},
            },
            "on_file_complete": None if on_file_complete is None else callable(on_file_complete),
            **extra,
        },
    )
    return inputs


def checked_options(kwargs, on_file_complete):
    """The library's checks of a run's settings; (options, workers, batch)."""
    options = {
        "top_k": _count(kwargs["top_k"], "top_k", allow_none=True),
        "threshold": _real(kwargs["default_confidence_threshold"], "default_confidence_threshold"),
        "overlap": _real(kwargs["overlap_duration_s"], "overlap_duration_s"),
        "fmin": _real(kwargs["bandpass_fmin"], "bandpass_fmin"),
        "fmax": _real(kwargs["bandpass_fmax"], "bandpass_fmax"),
        "speed": _real(kwargs["speed"], "speed"),
    }
    workers = _count(kwargs["n_workers"], "n_workers")
    max_threads = _logical_cpus()
    if workers > max_threads:
        raise ValueError(f"n_workers must be <= {max_threads}")
    batch = _count(kwargs["batch_size"], "batch_size")
    if not 0.0 <= options["threshold"] <= 1.0:
        raise ValueError("default_confidence_threshold must lie in [0, 1]")
    if not 0.0 <= options["overlap"] < 3.0:
        raise ValueError("overlap_duration_s must lie in [0, 3)")
    if not 0.0 <= options["fmin"] < options["fmax"]:
        raise ValueError("bandpass_fmin must be at least 0 and below bandpass_fmax")
    if options["speed"] <= 0.0:
        raise ValueError("speed must be positive")
    if on_file_complete is not None and not callable(on_file_complete):
        raise TypeError("on_file_complete must be callable")
    return options, workers, batch


def _logical_cpus():
    """The library's limit: psutil's logical CPU count. (Tests that hide psutil
    from the runner get os.cpu_count(), the same number.)"""
    try:
        import psutil
    except ImportError:
        return os.cpu_count() or 1
    return psutil.cpu_count(logical=True) or 1


def validate_input_files(inputs):
    """The library's input check: every path must exist, every file must have a
    suffix it reads (folders are searched); the result is absolute (not
    normalised), free of duplicates and sorted. Raises ValueError otherwise."""
    from .utils.helper import readable_suffixes

    formats = readable_suffixes()
    if isinstance(inputs, (str, pathlib.Path)):
        inputs = (pathlib.Path(inputs),)
    try:
        items = iter(inputs)
    except TypeError:
        raise ValueError(f"Unsupported input type: {type(inputs)}") from None
    found = set()
    for item in items:
        if not isinstance(item, (str, pathlib.Path)):
            raise ValueError(f"Unsupported input type: {type(item)}")
        p = pathlib.Path(item)
        if not p.exists():
            raise ValueError(f"Input path '{p}' was not found.")
        if p.is_file():
            if p.suffix.upper() not in formats:
                raise ValueError(
                    f"Input file '{p}' is not a supported audio format! Supported formats: {sorted(formats)}."
                )
            found.add(p.absolute())
        else:
            found.update(f.absolute() for f in p.rglob("*") if f.is_file() and f.suffix.upper() in formats)
    if not found:
        raise ValueError("No valid audio files were found in the provided input paths.")
    return [str(p) for p in sorted(found)]


class _Run:
    """One acoustic ``predict`` call."""

    def __init__(self, model, cfg, paths, options, workers, batch, callback):
        self.model = model
        self.cfg = cfg
        self.paths = paths
        self.options = options
        self.workers = workers
        self.batch = batch
        self.callback = callback
        self.ctx = multiprocessing.get_context(cfg.get("start_method", "spawn"))
        self.procs = []
        self.extra_pids = []
        self.tasks = None
        self.results = None
        self.completed = 0
        self.unprocessed = []
        self.fail_n = self._fail_after()
        self.exc_type = _exception_type(cfg.get("fail_exception", "RuntimeError"))
        self.scripts = {}
        for key, spec in (cfg.get("results") or {}).items():
            self.scripts[key] = self._normalise(spec)
        self.default_script = (
            self._normalise(cfg["default_result"]) if cfg.get("default_result") is not None else None
        )

    # ---- configuration helpers -------------------------------------------------

    def _fail_after(self):
        n = self.cfg.get("fail_after")
        if n is None:
            return None
        if self.workers > 1:
            return int(n)
        retry = self.cfg.get("fail_on_retry", False)
        if retry is True:
            return int(n)
        if retry is False or retry is None:
            return None
        return int(retry)

    @staticmethod
    def _normalise(spec):
        if isinstance(spec, list):
            spec = {"detections": spec}
        elif isinstance(spec, str):
            spec = {"result": spec}
        elif not isinstance(spec, dict):
            raise ValueError(f"result script must be a list, a text or an object, got {spec!r}")
        spec = dict(spec)
        spec.setdefault("result", "detections" if "detections" in spec else "audio")
        if spec["result"] not in SCRIPT_RESULTS:
            raise ValueError(f"unknown scripted result {spec['result']!r}")
        return spec

    def _script(self, path):
        if path in self.scripts:
            return self.scripts[path]
        name = _base_name(path).lower()
        for key, spec in self.scripts.items():
            if key.lower() == name:
                return spec
        return self.default_script

    def _listed_unprocessed(self, path):
        name = _base_name(path).lower()
        return any(e == path or _base_name(str(e)).lower() == name for e in self.cfg.get("unprocessed") or ())

    def _delay(self, path, spec):
        if spec and spec.get("delay") is not None:
            return float(spec["delay"])
        name = _base_name(path).lower()
        for key, value in (self.cfg.get("delays") or {}).items():
            if key == path or key.lower() == name:
                return float(value)
        return float(self.cfg.get("delay") or 0.0)

    def _plan(self, index, path):
        spec = self._script(path)
        name = _base_name(path).lower()
        crashes = self.workers > 1 or self.cfg.get("fail_on_retry")
        if crashes and any(e == path or _base_name(str(e)).lower() == name for e in self.cfg.get("crash_on") or ()):
            how = "crash"
        elif self._listed_unprocessed(path) or (spec and spec["result"] == "unreadable") or not _utf8_name(path):
            how = "unreadable"
        elif spec and spec["result"] != "audio":
            how = "scripted"
        else:
            how = "audio"
        return (index, path, how, self._delay(path, spec))

    # ---- result objects ----------------------------------------------------------

    def _as_input(self, text):
        return pathlib.Path(text) if self.cfg.get("input_as_path") else text

    def _inputs(self, items):
        return [self._as_input(i) for i in items] if self.cfg.get("input_as_path") else _results.inputs_array(items)

    def _file_result(self, index, rows, unreadable=False):
        path = self.paths[index]
        spec = self._script(path) or {}
        style = spec.get("input_style") or self.cfg.get("input_style") or "as_given"
        inputs_style = spec.get("inputs_style") or self.cfg.get("inputs_style") or style
        kind = "unreadable" if unreadable else spec.get("result", "audio")
        if kind == "audio":
            rows = [(s, e, _labels.ACOUSTIC_LABELS[i], c) for s, e, i, c in rows]
        elif kind == "detections":
            rows = [self._detection(d) for d in spec["detections"]]
        elif kind in ("empty", "empty_with_inputs", "unreadable"):
            rows = []
            if kind != "empty" and inputs_style in INPUTS_ONLY_STYLES:
                inputs_style = "as_given"
        elif kind == "nan":
            a, b = _labels.ACOUSTIC_LABELS[:2]
            rows = [(0.0, 3.0, a, None), (0.0, 3.0, b, None), (3.0, 6.0, a, None)]
        elif kind == "no_match":
            rows = [(0.0, 3.0, _labels.ACOUSTIC_LABELS[4], 0.9)]
            style, inputs_style = "nowhere", "absent"
        table = (self._as_input(styled(path, style, index)), rows)
        own = None if self.cfg.get("no_unprocessed_method") else (
            {pathlib.Path(path)} if unreadable else set())
        if inputs_style == "absent":
            return self._result(table, has_inputs=False, unprocessed=own)
        if inputs_style == "none":
            return self._result(table, None, unprocessed=own)
        if inputs_style == "empty":
            return self._result(table, self._inputs([]), unprocessed=own)
        if inputs_style == "pair":
            items = [styled(path, "nowhere", index), styled(path, "absolute", index)]
        else:
            items = [styled(path, inputs_style, index)]
        return self._result(table, self._inputs(items), unprocessed=own)

    def _result(self, table, *args, **kwargs):
        """A per-file result of the table (input value, rows): its data frame,
        and its structured records unless the engine is set to offer none
        (``no_records``); ``records_dtype`` retypes fields of the records."""
        records = _results.detection_records(*table)
        retype = self.cfg.get("records_dtype")
        if retype:
            # Other field types (a library version, or a model precision, that
            # keeps them so); the frame is then made of the records, as the
            # library makes it.
            records = records.astype([(n, retype.get(n, records.dtype.fields[n][0])) for n in records.dtype.names])
            frame = _results.frame_of_records(records)
        else:
            frame = _results.detection_frame(*table)
        if self.cfg.get("no_records"):
            records = None
        return _results.AcousticFileResult(frame, *args, records=records, **kwargs)

    @staticmethod
    def _detection(d):
        if isinstance(d, dict):
            return (d["start"], d["end"], d["species"], d.get("confidence"))
        start, end, species, conf = d
        return (start, end, species, conf)

    # ---- completion, failure ---------------------------------------------------------

    def _deliver(self, res):
        if self.callback is not None:
            try:
                self.callback(res)
            except Exception as exc:
                self._callback_failed(exc)
        self.completed += 1
        self._check_fail()

    def _check_fail(self):
        if self.fail_n is not None and self.completed == self.fail_n:
            w = min(2, self.workers)
            self._fail(
                f"Worker {w} died unexpectedly",
                f"Worker {w} died unexpectedly (exit code -9)",
                [
                    f'  File "{os.path.abspath(__file__)}", line 1, in _collect',
                    f'    raise WorkerDied(f"worker {{n}} exited with code {{code}}")',
                    f"birdnet._acoustic.WorkerDied: worker {w} exited with code -9",
                ],
                self.exc_type,
            )

    def _run_info(self):
        return {
            "model_path": self.model.model_path,
            "files": len(self.paths),
            "workers": self.workers,
            "batch_size": self.batch,
        }

    def _fail(self, reason, error_line, tb_lines, exc_type, cause=None, forced_now=False):
        self._shutdown(kill=True)
        cfg = dict(self.cfg)
        if forced_now:
            cfg.pop("log_content", None)
            cfg.pop("fail_message", None)
            if cfg.get("log") != "no_path":
                cfg["log"] = "now"
        data = _enginelog.content(cfg, error_line=error_line, traceback_lines=tb_lines, run_info=self._run_info())
        _enginelog.emit(cfg, data, self.ctx)
        raise exc_type(_enginelog.error_text(cfg, reason)) from cause

    def _callback_failed(self, exc):
        # As the library: the dispatcher logs the failure with its traceback
        # and the stack, the run is cancelled, and predict raises a text that
        # names only the session log.
        self._shutdown(kill=True)
        cfg = dict(self.cfg)
        cfg.pop("log_content", None)
        cfg["log"] = "now"
        _enginelog.emit(cfg, _enginelog.callback_failure(exc, len(self.paths)), self.ctx)
        raise RuntimeError(_enginelog.cancelled_text(cfg)) from exc

    # ---- processes ------------------------------------------------------------------

    def _shutdown(self, kill):
        for p in self.procs:
            if kill and p.is_alive():
                p.kill()
        for p in self.procs:
            p.join(timeout=30)
            if p.is_alive():
                p.kill()
                p.join(timeout=5)
        for pid in self.extra_pids:
            try:
                os.kill(pid, getattr(signal, "SIGKILL", signal.SIGTERM))
            except OSError:
                pass
        self.procs = []
        self.extra_pids = []
        self._release_queues()

    def _release_queues(self):
        """Close both queues, wait for their feeder threads and drop them.

        A queue's semaphores are unlinked only when the queue is collected;
        the caller may end the process at once (no exit handlers), so they
        must be gone before ``predict`` returns or raises, or the resource
        tracker reports them as leaked.  The workers are stopped by now and
        the queues hold at most a few small tasks, so the feeder threads
        finish at once.
        """
        queues = [q for q in (self.tasks, self.results) if q is not None]
        self.tasks = self.results = None
        for q in queues:
            q.close()
        for q in queues:
            q.join_thread()
        del queues
        gc.collect()

    def execute(self):
        try:
            if self.cfg.get("hang"):
                self._hang()
            elif self.cfg.get("prebuilt"):
                self._on_callback_thread(self._prebuilt)
            else:
                self._with_workers()
        except BaseException:
            self._shutdown(kill=True)
            raise
        self._shutdown(kill=False)
        unprocessed = [pathlib.Path(styled(self.paths[i], self.cfg.get("unprocessed_style") or "as_given", i))
                       for i in sorted(self.unprocessed)]
        unprocessed += [pathlib.Path(str(e)) for e in self.cfg.get("unprocessed_extra") or ()]
        if self.cfg.get("no_unprocessed_method"):
            return _results.AcousticRunSummary(self.completed)
        return _results.AcousticPredictionResult(
            unprocessed, self.completed, returns_none=bool(self.cfg.get("unprocessed_returns_none"))
        )

    def _with_workers(self):
        plan = [self._plan(i, p) for i, p in enumerate(self.paths)]
        self._check_fail()
        if not plan:
            return
        self._start_workers(min(self.workers, len(plan)))
        self._on_callback_thread(self._collect, plan)

    def _start_workers(self, count):
        # Kept out of the callers' frames: a failure's traceback must not hold
        # the queues alive, or their semaphores outlive an immediate exit.
        from . import _worker

        self.tasks = self.ctx.Queue()
        self.results = self.ctx.Queue()
        for i in range(count):
            proc = self.ctx.Process(
                target=_worker.worker_main,
                args=(i + 1, self.options, self.tasks, self.results),
                name=f"birdnet-worker-{i + 1}",
            )
            proc.start()
            self.procs.append(proc)

    def _on_callback_thread(self, deliver, *args):
        """Runs ``deliver`` (which makes the callbacks) where the library makes
        them: on a dispatcher thread of the calling process, while the calling
        thread waits in short, interruptible waits. ``callback_thread: "main"``
        makes them on the calling thread."""
        if self.cfg.get("callback_thread", "dispatcher") == "main":
            deliver(*args)
            return
        outcome = []

        def body():
            try:
                deliver(*args)
            except BaseException as exc:  # handed to the calling thread
                outcome.append(exc)

        t = threading.Thread(target=body, name=f"{os.getpid():x}-FileCompletionDispatcher")
        t.start()
        while t.is_alive():
            t.join(POLL_S)
        if outcome:
            raise outcome[0]

    def _next_message(self):
        """The next worker message; raises the engine failure when a worker died."""
        idle_rounds = 0
        while True:
            try:
                return self.results.get(timeout=POLL_S)
            except queue.Empty:
                pass
            for n, p in enumerate(self.procs, 1):
                if p.exitcode not in (None, 0):
                    self._fail(
                        f"Worker {n} died unexpectedly",
                        f"Worker {n} died unexpectedly (exit code {p.exitcode})",
                        [
                            f'  File "{os.path.abspath(__file__)}", line 1, in _next_message',
                            "    raise WorkerDied(...)",
                            f"birdnet._acoustic.WorkerDied: worker {n} exited with code {p.exitcode}",
                        ],
                        self.exc_type,
                    )
            if all(p.exitcode is not None for p in self.procs):
                idle_rounds += 1
                if idle_rounds > 20:
                    self._fail(
                        "all workers stopped before the run was complete",
                        "all workers stopped before the run was complete; results were lost",
                        ["birdnet._acoustic.WorkerDied: no worker left"],
                        self.exc_type,
                    )

    def _collect(self, plan):
        """Feed the workers and deliver their results until every task is answered.

        Tasks go out only after every worker is ready (its helper started), one
        per worker and then one per answer; the stop signals follow the last
        task.  So while a callback runs, no worker has been told to stop yet
        unless every recording has already been handed out.
        """
        pending = list(plan)
        count = len(self.procs)

        def dispatch():
            if pending:
                self.tasks.put(pending.pop(0))
                if not pending:
                    for _ in range(count):
                        self.tasks.put(None)

        ready = 0
        while ready < count:
            if self._next_message()[0] == "ready":
                ready += 1
        for _ in range(count):
            dispatch()
        finished = 0
        while finished < len(plan):
            msg = self._next_message()
            kind = msg[0]
            if kind == "ready":
                continue
            finished += 1
            dispatch()
            index = msg[1]
            if kind == "unreadable":
                # As the library: an empty completion, then listed as unprocessed.
                self.unprocessed.append(index)
                self._deliver(self._file_result(index, [], unreadable=True))
            elif kind == "done":
                self._deliver(self._file_result(index, msg[2]))
            elif kind == "error":
                lines = msg[2].rstrip("\n").splitlines()
                self._fail(
                    f"Error during inference on {self.paths[index]}",
                    f"Error during inference on {self.paths[index]}",
                    lines[1:] if lines and lines[0].startswith("Traceback") else lines,
                    self.exc_type,
                )

    def _prebuilt(self):
        spec = self.cfg["prebuilt"]
        if spec is True:
            spec = {}
        elif isinstance(spec, int):
            spec = {"rows": spec}
        n_rows = int(spec.get("rows", 10))
        n_nan = int(spec.get("nan_windows", 0))
        labels = _labels.ACOUSTIC_LABELS

        def build(i, path):
            rows = [
                (3.0 * k, 3.0 * k + 3.0, labels[(i + k) % len(labels)], round(0.5 + 0.049 * ((7 * i + 3 * k) % 10), 4))
                for k in range(n_rows)
            ]
            rows += [(3.0 * (n_rows + k), 3.0 * (n_rows + k) + 3.0, labels[0], None) for k in range(n_nan)]
            style = self.cfg.get("input_style") or "as_given"
            inputs_style = self.cfg.get("inputs_style") or style
            table = (self._as_input(styled(path, style, i)), rows)
            own = None if self.cfg.get("no_unprocessed_method") else set()
            if inputs_style == "pair":
                items = self._inputs([styled(path, "nowhere", i), styled(path, "absolute", i)])
                return self._result(table, items, unprocessed=own)
            if inputs_style in INPUTS_ONLY_STYLES:
                return self._result(
                    table, None if inputs_style == "none" else self._inputs([]), has_inputs=inputs_style != "absent",
                    unprocessed=own,
                )
            return self._result(table, self._inputs([styled(path, inputs_style, i)]), unprocessed=own)

        todo = []
        for i, path in enumerate(self.paths):
            if self._listed_unprocessed(path) or not _utf8_name(path):
                self.unprocessed.append(i)
            todo.append((i, path))

        def build_or_unreadable(i, path):
            if i in self.unprocessed:
                return self._file_result(i, [], unreadable=True)
            return build(i, path)
        if spec.get("lazy"):
            # Each table is built when it is handed over, so the engine's own
            # memory stays flat however many recordings a run has.
            self._check_fail()
            for i, path in todo:
                self._deliver(build_or_unreadable(i, path))
            return
        ready = [build_or_unreadable(i, path) for i, path in todo]
        self._check_fail()
        for res in ready:
            self._deliver(res)

    def _hang(self):
        pid_file = self.cfg.get("pid_file") or (self.cfg["hang"] if isinstance(self.cfg["hang"], str) else None)
        if not pid_file:
            raise ValueError("hang needs pid_file (or hang set to the pid file path)")
        children = int(self.cfg.get("hang_children", 1))
        limit = float(self.cfg.get("hang_max_s", 120))
        from . import _worker

        self.results = self.ctx.Queue()
        for i in range(self.workers):
            p = self.ctx.Process(
                target=_worker.hang_worker,
                args=(i + 1, children, limit, self.results),
                name=f"birdnet-worker-{i + 1}",
            )
            p.start()
            self.procs.append(p)
        pids = []
        for _ in range(self.workers):
            _, _, wpid, child_pids, grand_pids = self._next_message()
            self.extra_pids += child_pids + grand_pids
            pids += [wpid] + child_pids + grand_pids
        tmp = pid_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("".join(f"{pid}\n" for pid in pids))
        os.replace(tmp, pid_file)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            time.sleep(POLL_S)
        raise RuntimeError(f"stand-in hang ended after {limit} s without being interrupted")
