"""The type stub beside the extension agrees with the built module."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def test_stub_matches_the_module(mod, tmp_path):
    pytest.importorskip("mypy")
    package_root = Path(mod.__file__).resolve().parents[3]
    env = dict(os.environ)
    if "site-packages" not in package_root.parts:  # an in-place build: show mypy the sources
        env["MYPYPATH"] = env["PYTHONPATH"] = str(package_root)
    out = subprocess.run(
        [
            sys.executable, "-m", "mypy.stubtest", "--mypy-config-file",
            str(ROOT / "tools" / "stubtest.ini"), mod.__name__,
        ],
        capture_output=True, text=True, env=env, check=False,
        cwd=tmp_path,
    )  # fmt: skip
    assert out.returncode == 0, out.stdout + out.stderr
