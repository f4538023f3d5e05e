"""The advanced report after its generator wrote it: the risk-free rate it used stated under its
title, and the rolling charts a short run cannot fill replaced by a line saying why."""

from __future__ import annotations

import contextlib
import html
import math
import os
import re
import stat
import tempfile
from collections.abc import Iterable, Mapping
from datetime import datetime
from typing import Any

# The rate the native report call hands the generator; its ratios are computed with it, while
# the project's own pages use the rate of the run's settings.
TEAR_SHEET_RISK_FREE = 0.04

# The generator is called without a number of periods per year, so it takes its default of 365
# and rolls every chart over half of that, rounded up, counted in returns, not calendar days.
GENERATOR_PERIODS_PER_YEAR = 365
HALF_YEAR = math.ceil(GENERATOR_PERIODS_PER_YEAR / 2)

# Each rolling chart by the id of the element that holds it, its name, and the shortest window it
# draws: a run with fewer daily returns leaves it with no line, on axes that start in 1970. The
# beta chart also draws a 12-month line, but its 6-month one is worth keeping on its own.
ROLLING_CHARTS = (
    ("rolling_beta", "滾動 Beta（6 個月）", HALF_YEAR),
    ("rolling_vol", "滾動波動率（6 個月）", HALF_YEAR),
    ("rolling_sharpe", "滾動夏普值（6 個月）", HALF_YEAR),
    ("rolling_sortino", "滾動索提諾比率（6 個月）", HALF_YEAR),
)

RISK_FREE_CLASS = "risk-free-note"
NOTE_CLASS = "short-run-note"
# The title and the subtitle right under it, neither reaching into the next heading.
HEADER = re.compile(r"<h1>(?:(?!</?h1>).)*</h1>\s*<h4>(?:(?!</?h4>).)*</h4>", re.DOTALL)
NOTE = re.compile(rf'^<p class="{NOTE_CLASS}"[^>]*>(.*?)</p>$', re.DOTALL)


class _Surprise(Exception):
    """The file is not laid out as the generator writes it; it is then left as it is."""


def risk_free_line(rate: float = TEAR_SHEET_RISK_FREE) -> str:
    return f"無風險利率 {rate * 100:g}%（年化），報表產生器的設定；本專案其他頁面的比率使用執行設定的無風險利率"


def short_run_line(name: str, window: int, count: int) -> str:
    return f"{name}: 只有 {count} 個交易日的報酬，不足一個視窗（{window} 個交易日）"


def daily_returns_count(profit_rows: Iterable[Mapping[str, Any]]) -> int:
    """How many daily returns the generator charts for these profit rows. The native report
    gives it one return per local day with an exit; the generator then starts where the
    benchmark has a return of its own, which it lacks on its first day, so that day drops out
    (a lone day comes with an added day, and one of the two is left). An exit time is epoch
    seconds, or local text once the standard report has rewritten it; a missing one counts for
    no day, as the native report reads it."""
    days = set()
    for row in profit_rows:
        value = row["exit_dt"]
        if isinstance(value, str):
            days.add(datetime.fromisoformat(value).date())
        elif value is not None and not math.isnan(value):
            days.add(datetime.fromtimestamp(value).date())
    return max(len(days) - 1, 1) if days else 0


def _with_risk_free(page: str) -> str:
    if f'<p class="{RISK_FREE_CLASS}"' in page:
        return page
    header = HEADER.search(page)
    if header is None or header.start() != page.find("<h1>"):
        raise _Surprise("the first heading is not the title with its subtitle")
    end = header.end()
    line = (
        f'<p class="{RISK_FREE_CLASS}" style="margin:6px 0 0;font-size:13px;color:#444">'
        f"{html.escape(risk_free_line())}</p>"
    )
    return page[:end] + line + page[end:]


def _without_short_charts(page: str, count: int) -> tuple[str, list[str]]:
    lines = []
    for element, name, window in ROLLING_CHARTS:
        opening = f'<div id="{element}">'
        if page.count(opening) != 1:
            raise _Surprise(f"{opening} is not there once")
        start = page.index(opening) + len(opening)
        end = page.find("</div>", start)
        if end < 0:
            raise _Surprise(f"{opening} is not closed")
        content = page[start:end].strip()
        done = NOTE.match(content)
        if done:  # finished before: the same line again
            lines.append(html.unescape(done.group(1)))
            continue
        if not content or count >= window:
            continue
        if not content.startswith(("<?xml", "<svg")) or not content.endswith("</svg>"):
            raise _Surprise(f"{opening} holds no chart")
        line = short_run_line(name, window, count)
        note = (
            f'<p class="{NOTE_CLASS}" style="margin:12px 0;padding:8px 12px;'
            f'border:1px dashed #ccc;color:#555">{html.escape(line)}</p>'
        )
        page = page[:start] + note + page[end:]
        lines.append(line)
    return page, lines


def _replace(path: str, text: str) -> None:
    """Written beside the file and moved over it, so a reader never sees half a page; the file
    keeps its permissions, which a temporary file would not give it."""
    mode = stat.S_IMODE(os.stat(path).st_mode)
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(text.encode("utf-8"))
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        raise


def finish_tear_sheet(path: str, daily_returns_count: int) -> list[str]:
    """Edits the advanced report at `path`, whose run gave `daily_returns_count` daily returns
    (see `daily_returns_count`), and returns the lines that took the place of charts. A file laid out
    otherwise than the generator writes it is left untouched, and no line is returned; a second
    call changes nothing and returns the same lines."""
    with open(path, "rb") as file:
        raw = file.read()
    try:
        page = raw.decode("utf-8")
        page = _with_risk_free(page)
        page, lines = _without_short_charts(page, daily_returns_count)
    except (UnicodeDecodeError, _Surprise):
        return []
    if page.encode("utf-8") != raw:
        _replace(path, page)
    return lines
