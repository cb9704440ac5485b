"""The package as built: its version is the project's, and the type stubs
match the built modules: every exported name has a stub and every stubbed
function takes the parameters the module takes (names, order and defaults,
read from the signature line of the native docstring, which stubtest cannot
see for native functions)."""
from __future__ import annotations

import ast
import importlib
import importlib.metadata as md
import json
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from conftest import DEV_PKG, ENGINES, TESTS, launcher_env

STUBS = TESTS.parent / "src" / "tarnvale_core"
SIGNATURE = re.compile(r"^(?P<name>\w+)\((?P<params>.*)\) ->")


def stub_functions(module: str) -> tuple[dict[str, list[tuple[str, str | None]]], set[str]]:
    tree = ast.parse((STUBS / f"{module}.pyi").read_text(encoding="utf-8"))
    funcs, names = {}, set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + [ast.unparse(d) for d in node.args.defaults]
            funcs[node.name] = [(a.arg, d) for a, d in zip(args, defaults)]
        elif isinstance(node, ast.ClassDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            if not node.target.id.startswith("_Path"):
                names.add(node.target.id)
    return funcs, names


def native_params(fn) -> list[tuple[str, str | None]]:
    m = SIGNATURE.match(fn.__doc__.splitlines()[0])
    assert m and m["name"] == fn.__name__, fn.__doc__
    out = []
    for part in filter(None, (p.strip() for p in re.split(r",\s*(?![^\[]*\])", m["params"]))):
        name, _, rest = part.partition(":")
        _, eq, default = rest.partition("=")
        out.append((name.strip(), default.strip() if eq else None))
    return out


@pytest.mark.parametrize("module", ["bn3", "bn24"])
def test_stubs_match_the_module(module, monkeypatch):
    monkeypatch.syspath_prepend(str(ENGINES))  # bn24 loads an analyzer
    mod = importlib.import_module(f"tarnvale_core.{module}")
    funcs, consts = stub_functions(module)
    exported = {k for k in vars(mod) if not k.startswith("__")}
    stubbed = set(funcs) | consts
    # Every public name is in the stub; private ones (the module's own
    # helper types) may be left out, but what the stub names must exist.
    assert {k for k in exported if not k.startswith("_")} == {k for k in stubbed if not k.startswith("_")}
    assert stubbed <= exported
    for name, params in funcs.items():
        assert native_params(getattr(mod, name)) == params, name


def test_version_is_the_projects_and_costs_no_import():
    """`__version__` is written into the package when it is built: it equals
    the version in pyproject.toml and, for an installed package, the
    distribution's; importing a runner (after argparse, which its command
    line needs anyway) loads the package's own modules and nothing else."""
    code = (
        "import argparse, json, sys\n"
        "before = set(sys.modules)\n"
        "import tarnvale_core.bn3, tarnvale_core\n"
        "print(json.dumps({'version': tarnvale_core.__version__, 'file': tarnvale_core.__file__,"
        " 'new': sorted(set(sys.modules) - before)}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=launcher_env(engines=False), cwd=TESTS.parent.parent,
                         capture_output=True, text=True, check=True)
    got = json.loads(out.stdout)
    assert got["new"] == ["tarnvale_core", "tarnvale_core._version", "tarnvale_core.bn3"]
    project = tomllib.loads((TESTS.parent / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
    assert got["version"] == project
    if not DEV_PKG:
        dist = md.distribution("tarnvale_core")
        assert Path(dist.locate_file("tarnvale_core/__init__.py")).resolve() == Path(got["file"]).resolve()
        assert got["version"] == dist.version
