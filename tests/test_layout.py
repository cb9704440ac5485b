"""The house rules a reader relies on: no source unit over 450 lines, and
only src/core/os/ talks to the system (no clock, entropy or system header in
the rest of the core)."""
from __future__ import annotations

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
UNITS = sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp"})

SYSTEM_CALLS = re.compile(
    r"clock::now|std::random_device|\btime\(|#include <(unistd|windows|fcntl|dirent|sys/[a-z_]+)\.h>|getenv\(")


@pytest.mark.parametrize("unit", UNITS,
                         ids=lambda p: p.relative_to(SRC).as_posix())
def test_no_unit_over_450_lines(unit):
    lines = unit.read_text(encoding="utf-8").count("\n")
    assert lines <= 450, f"{unit.relative_to(SRC)}: {lines} lines"


def test_only_os_talks_to_the_system():
    core = SRC / "core"
    found = [f"{p.relative_to(SRC)}:{n}: {line.strip()}"
             for p in UNITS if core in p.parents and (core / "os") not in p.parents
             for n, line in enumerate(p.read_text(encoding="utf-8").splitlines(), 1)
             if SYSTEM_CALLS.search(line) and not line.lstrip().startswith("//")]
    assert found == []
