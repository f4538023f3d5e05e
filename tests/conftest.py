"""Shared fixtures: a fixed time zone, the module, a recording console, files under tmp_path, the
system's Chromium."""

import os
import sys
import time
from pathlib import Path

import pytest
from support import RecordingConsole, find_chromium

os.environ["TZ"] = "Asia/Taipei"
time.tzset()

REFERENCE = Path(__file__).resolve().parents[2] / "shared" / "reference"


@pytest.fixture(scope="session")
def mod():
    from vulmer_pallix_backtest.modules.positions import positions

    return positions


@pytest.fixture(scope="session")
def ref():
    """The plain-Python baseline, where this checkout sits beside it."""
    if not (REFERENCE / "refpositions").is_dir():
        pytest.skip("the plain-Python baseline is not beside this checkout")
    if str(REFERENCE) not in sys.path:
        sys.path.insert(0, str(REFERENCE))
    from refpositions import positions

    return positions


@pytest.fixture
def console(mod, monkeypatch):
    recorder = RecordingConsole()
    monkeypatch.setattr(mod, "console", recorder)
    return recorder


@pytest.fixture
def data_dir(mod, tmp_path, monkeypatch):
    root = tmp_path / "data"
    monkeypatch.setattr(mod.BASIC_INFO, "_data_dir", str(root))
    return root


@pytest.fixture(scope="module")
def chromium():
    executable = find_chromium()
    if executable is None:
        pytest.skip("no chromium executable on PATH (Debian: apt-get install chromium)")
    from playwright.sync_api import sync_playwright

    with sync_playwright() as pw:
        # The system browser: playwright must not fetch a build of its own. A sanitizer run
        # preloads its runtime into this process, and the browser hangs when it inherits it.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        browser = pw.chromium.launch(executable_path=executable, env=env)
        yield browser
        browser.close()


@pytest.fixture
def browser(chromium):
    context = chromium.new_context(viewport={"width": 1360, "height": 900})
    yield context
    context.close()
