"""The type stub beside the extension agrees with the built module."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def test_stub_matches_the_module(mod):
    pytest.importorskip("mypy")
    package_root = Path(mod.__file__).resolve().parents[3]
    out = subprocess.run(
        [
            sys.executable, "-m", "mypy.stubtest", "--mypy-config-file",
            str(ROOT / "tools" / "stubtest.ini"), mod.__name__,
        ],
        capture_output=True, text=True, env={**os.environ, "MYPYPATH": str(package_root)},
        cwd=package_root,
    )  # fmt: skip
    assert out.returncode == 0, out.stdout + out.stderr
