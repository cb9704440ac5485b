"""Analysis run of the stand-in analyzer, shaped like the real one's.

``_set_params`` fetches ``collect_audio_files`` from ``birdnet_analyzer.utils``
at the time of use and asks it only when INPUT is a folder; otherwise the
only recording is INPUT itself. With a folder INPUT, more than one thread and
more than one recording, the recordings are analysed in a pool of worker
processes started with ``spawn`` (as on Windows, where each worker imports
the analyzer afresh); otherwise in this process.
"""

import json
import multiprocessing
import os


def record(**items):
    target = os.environ.get("BIRDNET_ANALYZER_RECORD")
    if not target:
        return
    data = {}
    if os.path.exists(target):
        with open(target, encoding="utf-8") as f:
            data = json.load(f)
    data.update(items)
    with open(target, "w", encoding="utf-8") as f:
        json.dump(data, f)


def analyze(audio_input, output=None, *, min_conf=0.25, rtype="table", threads=8, classifier=None):
    import birdnet_analyzer.config as cfg
    from birdnet_analyzer.analyze.utils import analyze_file

    flist, collected = _set_params(audio_input, output, min_conf, rtype, threads)

    if cfg.CPU_THREADS < 2 or len(flist) < 2:
        pool = 0
        result_files = [analyze_file(f) for f in flist]
    else:
        pool = cfg.CPU_THREADS
        with multiprocessing.get_context("spawn").Pool(cfg.CPU_THREADS) as p:
            results = p.map_async(analyze_file, flist)
            results.wait()
            result_files = results.get()

    record(
        input=cfg.INPUT_PATH,
        rtype=sorted(cfg.RESULT_TYPES),
        output=cfg.OUTPUT_PATH,
        collected=collected,
        recordings=list(cfg.FILE_LIST),
        pool=pool,
        pid=os.getpid(),
        results=[[f, names] for f, names in zip(cfg.FILE_LIST, result_files)],
    )


def _set_params(audio_input, output, min_conf, rtype, threads):
    import birdnet_analyzer.config as cfg
    from birdnet_analyzer.utils import collect_audio_files

    cfg.INPUT_PATH = audio_input.replace("/", os.sep)
    cfg.MIN_CONFIDENCE = min_conf
    cfg.RESULT_TYPES = rtype if isinstance(rtype, list | tuple | set) else [rtype]

    if not output:
        if os.path.isfile(cfg.INPUT_PATH):
            cfg.OUTPUT_PATH = os.path.dirname(cfg.INPUT_PATH)
        else:
            cfg.OUTPUT_PATH = cfg.INPUT_PATH
    else:
        cfg.OUTPUT_PATH = output

    collected = os.path.isdir(cfg.INPUT_PATH)
    if collected:
        cfg.FILE_LIST = collect_audio_files(cfg.INPUT_PATH)
        cfg.CPU_THREADS = threads
    else:
        cfg.FILE_LIST = [cfg.INPUT_PATH]
        cfg.CPU_THREADS = 1

    return [(f, cfg.get_config()) for f in cfg.FILE_LIST], collected
