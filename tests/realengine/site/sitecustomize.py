"""Test-side redirect of the BirdNET V3.0 library's model loading.

Put this folder on PYTHONPATH and name a model set (written by
tests/realengine/model.py) in BIRDNET_TEST_MODELS. When the real `birdnet`
package is imported, its `load` is replaced by one that answers
("acoustic", "3.0", "onnx") and ("geo", "3.0", "onnx") with the library's own
`load_custom` of the tiny models; any other request goes to the real `load`.
Nothing else of the library is touched, and nothing happens until the
package is imported.
"""
import importlib.abc
import importlib.machinery
import json
import os
import sys

_MODELS = os.environ.get("BIRDNET_TEST_MODELS", "")


def _patch(module):
    real_load = module.load
    with open(os.path.join(_MODELS, "models.json"), encoding="utf-8") as f:
        paths = {k: os.path.join(_MODELS, v) for k, v in json.load(f).items()}

    def load(model_type, version, backend, /, **kwargs):
        if version == "3.0" and backend == "onnx" and model_type in ("acoustic", "geo") and not kwargs:
            # Without the validity probe (a subprocess of about 3 s), as the
            # library's own load of its published models does.
            return module.load_custom(
                model_type, "3.0", "onnx", paths[model_type], paths[model_type + "_labels"],
                check_validity=False,
            )
        return real_load(model_type, version, backend, **kwargs)

    load.__wrapped__ = real_load
    module.load = load


class _Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name != "birdnet":
            return None
        sys.meta_path.remove(self)
        try:
            spec = importlib.machinery.PathFinder.find_spec(name, path)
        finally:
            sys.meta_path.insert(0, self)
        if spec is None or spec.loader is None:
            return spec
        exec_module = spec.loader.exec_module

        def exec_and_patch(module):
            exec_module(module)
            _patch(module)
            sys.meta_path[:] = [f for f in sys.meta_path if f is not self]

        spec.loader.exec_module = exec_and_patch
        return spec


if _MODELS:
    sys.meta_path.insert(0, _Finder())
