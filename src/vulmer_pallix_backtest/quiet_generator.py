"""Running the performance-report generator with installed fonts and without its own output."""

from __future__ import annotations

import contextlib
import io
import logging
import warnings
from typing import Any, Callable

# Tried in order for the report's charts, the first installed one wins: the CJK font CI installs
# for the browser test (the report's texts are Chinese), then the font bundled with matplotlib.
REPORT_FONTS = ["Noto Sans CJK TC", "Noto Sans CJK JP", "Noto Sans CJK SC", "DejaVu Sans"]


def installed_report_fonts() -> list[str]:
    from matplotlib import font_manager

    installed = {entry.name for entry in font_manager.fontManager.ttflist}
    return [name for name in REPORT_FONTS if name in installed] or ["DejaVu Sans"]


def run_quietly(generator: Callable[..., Any], /, **kwargs: Any) -> Any:
    """`generator(**kwargs)` with installed fonts, its prints kept off the console.

    The generator asks for a font family by name for each chart text; where that family is not
    installed, matplotlib falls back to its bundled font, logging one line per lookup, so the
    font manager's log is held back to errors for the call. Its own "saved to" line is printed
    to standard output, which is taken for the call, and the warnings raised within it are
    dropped; a thread printing meanwhile loses its output too, which the end of a backtest does
    not mind.
    """
    import matplotlib

    fonts = installed_report_fonts()
    font_log = logging.getLogger("matplotlib.font_manager")
    level = font_log.level
    font_log.setLevel(logging.ERROR)
    try:
        fonts_set = matplotlib.rc_context({"font.family": "sans-serif", "font.sans-serif": fonts})
        with fonts_set, contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            # What the generator's own calls into its plotting libraries warn about (deprecations
            # there, tick labels) says nothing a user of the report could act on.
            warnings.simplefilter("ignore")
            return generator(**kwargs)
    finally:
        font_log.setLevel(level)
