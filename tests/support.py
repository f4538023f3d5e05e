"""Helpers the test files share: consoles, the exact-value comparison, a profit row, the report
stand-ins (template, chart generator, bar source) and the browser's helpers."""

import io
import shutil
from datetime import datetime
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import polars as pl
import pytest
from rich.console import Console


class QuietConsole:
    """Stands in for the module's console and forgets what it is given, so that a loop of calls
    keeps nothing alive."""

    def print(self, text):
        pass


class RecordingConsole:
    """Stands in for the module's console and keeps every printed text."""

    def __init__(self):
        self.lines = []

    def print(self, text):
        self.lines.append(text)


def exact(value):
    """A picture of a value in which 10 and 10.0, -0.0 and 0.0, a list and a tuple, and two key
    orders of a dict all differ: (repr, type) at the leaves, nested through containers."""
    if isinstance(value, dict):
        return {k: exact(v) for k, v in value.items()}, list(value)
    if isinstance(value, (list, tuple)):
        return type(value), [exact(v) for v in value]
    return repr(value), type(value)


def profit_row(code="2330", entry=1_714_957_325.5, exit=1_715_043_725.25, profit=100.0):
    """A realised-profit row of one lot of 1000 shares, entry and exit as epoch seconds."""
    return {
        "code": code, "entry_dt": entry, "entry_price": 100.5, "entry_origin_price": 100.0,
        "exit_dt": exit, "exit_price": 101.5, "exit_origin_price": 102.0, "qty": 1,
        "min_qty": 1000, "trade_cost": 20.0, "cover_cost": 30.0, "profit": profit,
        "profit_ratio": profit / 100520.0,
    }  # fmt: skip


class Bars:
    """A quote manager's get_kbar, answered from one small two-day table."""

    def __init__(self):
        self.table = pl.DataFrame({
            "dt": [datetime(2024, 5, 6, 9, 0), datetime(2024, 5, 7, 9, 0)],
            "code": ["2330", "2330"], "Open": [1.0, 2.0], "High": [1.0, 2.0], "Low": [1.0, 2.0],
            "Close": [1.0, 2.0], "Volume": [1, 2],
        })  # fmt: skip

    def get_kbar(self, code, unit, freq):
        return self.table


class QuietTemplate:
    """The report template: renders a fixed text from one context, or raises when told to fail.
    Keeps nothing, for loops that watch memory."""

    def __init__(self, text="<p>回測報告</p>", fails=False):
        self.text = text
        self.fails = fails

    def render(self, *args, **kwargs):
        assert not kwargs and len(args) == 1
        if self.fails:
            raise RuntimeError("template broken")
        self.keep(args[0])
        return self.text

    def keep(self, context):
        pass


class RecordingTemplate(QuietTemplate):
    """The report template, keeping every context it rendered."""

    def __init__(self, text="<p>回測報告</p>", fails=False):
        super().__init__(text, fails)
        self.contexts = []

    def keep(self, context):
        self.contexts.append(context)


class QuietGenerator:
    """The real chart generator's utilities; its HTML report does nothing. Keeps nothing."""

    def __init__(self, real):
        self.utils = real.utils
        self.reports = SimpleNamespace(html=self.html)

    def html(self, **kwargs):
        self.keep(kwargs)

    def keep(self, kwargs):
        pass


class RecordingGenerator(QuietGenerator):
    """The real chart generator's utilities; its HTML report only records the keywords it got."""

    def __init__(self, real):
        super().__init__(real)
        self.html_calls = []

    def keep(self, kwargs):
        self.html_calls.append(kwargs)


def run_cli(mod, args):
    """Runs the command line with the module's messages silenced and the data root restored
    afterwards; returns the exit status and the console text."""
    from vulmer_pallix_backtest import cli

    screen = io.StringIO()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(mod, "console", QuietConsole())
        patch.setattr(mod.BASIC_INFO, "_data_dir", None)
        status = cli.main(args, console=Console(file=screen, width=200, color_system=None))
    return status, screen.getvalue()


# A Monday at 10:00, in the Taipei clock the runs use: stated, since this module is imported
# before the tests set the process's zone.
START = datetime(2024, 9, 16, 10, 0, tzinfo=ZoneInfo("Asia/Taipei")).timestamp()


def tick(seconds, close, code="2330", simulate=False):
    """An engine tick `seconds` after START; MXF is a future, every other code a stock."""
    return {
        "timestamp": START + seconds,
        "code": code,
        "market_type": "Future" if code == "MXF" else "Stock",
        "close": close,
        "qty": 1,
        "tick_type": 1,
        "is_simulate": simulate,
    }


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def painted(page, css_color):
    """How many pixels of the chart's canvas have this colour; `page` may be a frame."""
    return page.evaluate(
        """color => {
          const probe = document.createElement('canvas').getContext('2d');
          probe.fillStyle = color; probe.fillRect(0, 0, 1, 1);
          const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
          const c = document.querySelector('#chart canvas');
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let count = 0;
          for (let i = 0; i < d.length; i += 4) {
            if (d[i] === r && d[i + 1] === g && d[i + 2] === b) { count += 1; }
          }
          return count;
        }""",
        css_color,
    )


def watched_page(browser):
    """A new page of `browser` and the lists it fills: the errors it reports (console errors and
    uncaught exceptions) and the addresses it requests."""
    page = browser.new_page()
    errors, requests = [], []
    page.on("console", lambda msg: msg.type == "error" and errors.append(msg.text))
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.on("request", lambda req: requests.append(req.url))
    return page, errors, requests
