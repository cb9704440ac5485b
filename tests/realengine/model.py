"""A tiny, deterministic BirdNET V3.0-shaped model set for tests and the demo.

The real `birdnet` library cannot download its models here, but it loads
custom ONNX models. This module builds two small ones with the `onnx`
package, with the same inputs and outputs as the published models:

- acoustic: input "audio" [N, 96000] float32 (3 s at 32 kHz); outputs
  "scores" [N, classes] (already squashed to 0..1, as the published model
  does inside its graph) and "embeddings" [N, 1280];
- geographic: input "coords" [N, 3] float32 (latitude, longitude, week);
  output "scores" [N, geo classes].

The acoustic scores mean something cheap: each class has a tone frequency,
and its score is p / (p + 0.01), where p is the squared amplitude of that
tone in the first half second of the window (a projection onto a cosine and
a sine). A steady tone of amplitude 0.5 at a class's frequency scores about
0.96 for that class and near 0 for the others; silence scores exactly 0.
The detections mean nothing about birds.

`build(folder, extra_classes=n)` appends n made-up classes after those six
(labels "Extraspecies k_Extra bird k"), for tests of a model with thousands
of outputs at the same tiny compute: class 6 + k scores the tone score of
class k mod 6 times 0.2 when k is a multiple of 50 (a detection at the
default threshold alongside a steady tone), times 0.01 otherwise (none).

`build(folder, work_gflop=g)` adds about g GFLOP of work per window whose
outcome is multiplied by zero (the scores stay the same), for benchmarks at
a realistic model's cost.

The geographic model gives every species a fixed score (lower in a few
weeks for one of them), so the species list is predictable.

`build(folder)` writes the models and their label files into `folder` and
returns the paths (`ensure(folder)` does so once, safely for several
processes); run as a script it builds into a folder named on the command
line (and, optionally, the number of made-up classes after it).
"""
from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np

SAMPLE_RATE = 32_000
WINDOW = 96_000
PROBE = 16_000  # samples looked at per window: the first half second
EMBEDDING = 1280

# (label, tone in Hz, taxonomic class in the raw labels file or None)
ACOUSTIC_CLASSES = [
    ("Bubo bubo_Eurasian Eagle-Owl", 500, "Aves"),
    ("Pelophylax ridibundus_Marsh Frog", 1000, "Amphibia"),
    ("Turdus merula_Eurasian Blackbird", 2000, "Aves"),
    ("Luscinia megarhynchos_Rossignol philomèle", 3000, "Aves"),
    ("Regulus regulus_Goldcrest", 4000, None),
    ("Tettigonia viridissima_Great Green Bush-Cricket", 6000, "Insecta"),
]
# (label, score); the species list keeps those at or above --sf_thresh
GEO_CLASSES = [
    ("Bubo bubo_Eurasian Eagle-Owl", 0.8),
    ("Turdus merula_Eurasian Blackbird", 0.9),
    ("Luscinia megarhynchos_Rossignol philomèle", 0.5),
    ("Tettigonia viridissima_Great Green Bush-Cricket", 0.2),
    ("Corvus corax_Common Raven", 0.02),
]
VERSION = 1  # bump when the models or labels change


def tone_for(label: str) -> int:
    return next(hz for name, hz, _ in ACOUSTIC_CLASSES if name == label)


def extra_labels(count: int) -> list[str]:
    return [f"Extraspecies {k}_Extra bird {k}" for k in range(count)]


def extra_weights(count: int) -> np.ndarray:
    """[6, count]: how much each made-up class takes of each tone class."""
    n = len(ACOUSTIC_CLASSES)
    w = np.zeros((n, count), np.float32)
    for k in range(count):
        w[k % n, k] = 0.2 if k % 50 == 0 else 0.01
    return w


def _work_nodes(gflop: float):
    """Nodes and weights costing about `gflop` GFLOP per window: the window cut
    into 750 rows of 128 samples, sent through a chain of 128 x 128 rotations
    (norms kept, so nothing overflows), summed and multiplied by zero."""
    from onnx import helper, numpy_helper

    rows, width = WINDOW // 128, 128
    layers = max(1, round(gflop * 1e9 / (2 * rows * width * width)))
    rng = np.random.default_rng(3)
    q, _ = np.linalg.qr(rng.standard_normal((width, width)))
    inits = [
        numpy_helper.from_array(q.astype(np.float32), "rot"),
        numpy_helper.from_array(np.array([-1, rows, width], np.int64), "cut"),
        numpy_helper.from_array(np.array(0.0, np.float32), "nothing"),
        numpy_helper.from_array(np.array([1, 2], np.int64), "sumaxes"),
    ]
    nodes = [helper.make_node("Reshape", ["audio", "cut"], ["work0"])]
    for i in range(layers):
        nodes.append(helper.make_node("MatMul", [f"work{i}", "rot"], [f"work{i + 1}"]))
    nodes += [
        helper.make_node("ReduceSum", [f"work{layers}", "sumaxes"], ["worksum"], keepdims=0),
        helper.make_node("Mul", ["worksum", "nothing"], ["workzero"]),
        helper.make_node("Unsqueeze", ["workzero", "axis1"], ["workcol"]),
    ]
    return nodes, inits


def _acoustic_model(extra_classes: int = 0, work_gflop: float = 0.0):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    n = len(ACOUSTIC_CLASSES)
    total = n + extra_classes
    t = np.arange(PROBE, dtype=np.float64) / SAMPLE_RATE
    basis = np.zeros((PROBE, 2 * n), dtype=np.float64)
    for k, (_, hz, _) in enumerate(ACOUSTIC_CLASSES):
        basis[:, k] = np.cos(2 * np.pi * hz * t)
        basis[:, n + k] = np.sin(2 * np.pi * hz * t)
    basis *= 2.0 / PROBE  # a tone of amplitude A projects to A
    fold = np.zeros((2 * n, n), dtype=np.float32)
    for k in range(n):
        fold[k, k] = fold[n + k, k] = 1.0
    inits = [
        numpy_helper.from_array(basis.astype(np.float32), "basis"),
        numpy_helper.from_array(fold, "fold"),
        numpy_helper.from_array(np.array([0], np.int64), "zero"),
        numpy_helper.from_array(np.array([PROBE], np.int64), "probe"),
        numpy_helper.from_array(np.array([EMBEDDING], np.int64), "emb"),
        numpy_helper.from_array(np.array([1], np.int64), "axis1"),
        numpy_helper.from_array(np.array(0.01, np.float32), "knee"),
    ]
    nodes = [
        helper.make_node("Slice", ["audio", "zero", "probe", "axis1"], ["head"]),
        helper.make_node("MatMul", ["head", "basis"], ["proj"]),
        helper.make_node("Mul", ["proj", "proj"], ["sq"]),
        helper.make_node("MatMul", ["sq", "fold"], ["power"]),
        helper.make_node("Add", ["power", "knee"], ["denom"]),
        helper.make_node("Div", ["power", "denom"], ["scores" if not extra_classes else "tones"]),
        helper.make_node("Slice", ["audio", "zero", "emb", "axis1"], ["embeddings"]),
    ]
    if extra_classes:
        inits.append(numpy_helper.from_array(extra_weights(extra_classes), "extra"))
        nodes += [
            helper.make_node("MatMul", ["tones", "extra"], ["more"]),
            helper.make_node("Concat", ["tones", "more"], ["scores" if not work_gflop else "plain"], axis=1),
        ]
    elif work_gflop:
        nodes[-2].output[0] = "plain"
    if work_gflop:
        more_nodes, more_inits = _work_nodes(work_gflop)
        nodes += more_nodes + [helper.make_node("Add", ["plain", "workcol"], ["scores"])]
        inits += more_inits
    graph = helper.make_graph(
        nodes,
        "tiny_acoustic",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["N", WINDOW])],
        [
            helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["N", total]),
            helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["N", EMBEDDING]),
        ],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _geo_model():
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    n = len(GEO_CLASSES)
    base = np.array([s for _, s in GEO_CLASSES], np.float32)[None, :]
    # Week (third input) lowers the last-but-one species a little: score
    # 0.2 - 0.001 * week, so it stays listed at the default threshold.
    weight = np.zeros((3, n), np.float32)
    weight[2, n - 2] = -0.001
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["coords", "weight"], ["shift"]),
            helper.make_node("Add", ["shift", "base"], ["scores"]),
        ],
        "tiny_geo",
        [helper.make_tensor_value_info("coords", TensorProto.FLOAT, ["N", 3])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["N", n])],
        [numpy_helper.from_array(weight, "weight"), numpy_helper.from_array(base, "base")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def build(folder, extra_classes: int = 0, work_gflop: float = 0.0) -> dict:
    """Writes the model set into `folder` (created) and returns its paths.

    Layout, as the library keeps its downloaded models: the acoustic model
    sits two folders below the raw labels file.
    """
    import onnx

    root = Path(folder)
    acoustic = root / "acoustic-models" / "v3.0" / "onnx" / "model-fp32-tiny.onnx"
    geo = root / "geo-models" / "v3.0" / "onnx" / "model-fp32-tiny.onnx"
    acoustic.parent.mkdir(parents=True, exist_ok=True)
    geo.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(_acoustic_model(extra_classes, work_gflop), acoustic)
    onnx.save(_geo_model(), geo)
    acoustic_labels = acoustic.with_suffix(".txt")
    geo_labels = geo.with_suffix(".txt")
    labels = [c[0] for c in ACOUSTIC_CLASSES] + extra_labels(extra_classes)
    acoustic_labels.write_text("".join(f"{label}\n" for label in labels), encoding="utf-8")
    geo_labels.write_text("".join(f"{c[0]}\n" for c in GEO_CLASSES), encoding="utf-8")
    raw = root / "acoustic-models" / "v3.0" / "labels_raw-tiny.csv"
    rows = ["sci_name;class;com_name"]
    for label, _, klass in ACOUSTIC_CLASSES:
        if klass is not None:
            sci, common = label.split("_", 1)
            rows.append(f'{sci};{klass};"{common}"')
    raw.write_text("\ufeff" + "\n".join(rows) + "\n", encoding="utf-8")
    paths = {
        "acoustic": acoustic,
        "acoustic_labels": acoustic_labels,
        "geo": geo,
        "geo_labels": geo_labels,
        "raw_labels": raw,
    }
    # Relative to the folder, so that a finished folder can be moved into place.
    index = {k: v.relative_to(root).as_posix() for k, v in paths.items()}
    (root / "models.json").write_text(json.dumps(index, indent=1), encoding="utf-8")
    return {k: str(v) for k, v in paths.items()}


def ensure(folder, extra_classes: int = 0, work_gflop: float = 0.0) -> Path:
    """The model set in `folder`, built there once: several test processes
    may ask at the same time, so each builds aside and moves its folder into
    place; the first to arrive wins."""
    import os
    import shutil
    import tempfile

    folder = Path(folder)
    if (folder / "models.json").is_file():
        return folder
    folder.parent.mkdir(parents=True, exist_ok=True)
    aside = Path(tempfile.mkdtemp(prefix=folder.name + ".", dir=folder.parent))
    build(aside, extra_classes, work_gflop)
    try:
        if folder.is_dir() and not (folder / "models.json").is_file():
            shutil.rmtree(folder, ignore_errors=True)  # an empty or broken leftover
        os.rename(aside, folder)
    except OSError:
        shutil.rmtree(aside, ignore_errors=True)
        if not (folder / "models.json").is_file():
            raise
    return folder


if __name__ == "__main__":
    print(json.dumps(build(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 0)))
