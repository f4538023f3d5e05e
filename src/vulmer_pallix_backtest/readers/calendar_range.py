"""Holds the ticks to the years a replay can have, and reads the bundled holiday calendar.

The quote store fills every trading minute between two ticks of a code with virtual ticks: one
stray time stamp 0 makes it fill half a century (about twenty million virtual ticks), and one in
milliseconds instead of seconds lands tens of thousands of years ahead. So a tick before the
calendar's first year, or after the year that follows the current one (no recorded tick lies
there), is refused. A year the calendar does not cover is let through; the run says which of its
days it treated as trading days (`TradingCalendar.warnings`).
"""

from __future__ import annotations

import csv
import functools
from collections.abc import Sequence
from datetime import date, datetime
from zoneinfo import ZoneInfo

import numpy as np
import polars as pl

from ..market import HOLIDAY_FILE, MARKET_ZONE, SESSION_DAY_END
from .columns import TICK_BLOCK
from .errors import TicksFileError, where
from .layout import ROW

_WHOLE_MINUTE_END = SESSION_DAY_END.second == 0 and SESSION_DAY_END.microsecond == 0


@functools.lru_cache(maxsize=1)
def closed_days() -> dict[date, str]:
    """Each closed date of the bundled calendar with its name."""
    with open(HOLIDAY_FILE, encoding="utf-8", newline="") as file:
        return {
            date.fromisoformat(row["Date"]): (row.get("Name") or "").strip()
            for row in csv.DictReader(file)
        }


def covered_years() -> tuple[int, int]:
    days = closed_days()
    return min(days).year, max(days).year


def local_moments(timestamps: pl.Series) -> pl.Series:
    """Naive Taipei date-times of epoch seconds, as the quote store turns them."""
    micros = (timestamps * 1_000_000).round().cast(pl.Int64)
    return (
        pl.from_epoch(micros, time_unit="us")
        .dt.replace_time_zone("UTC")
        .dt.convert_time_zone(MARKET_ZONE)
        .dt.replace_time_zone(None)
    )


def _session_dates(moments: pl.Series) -> pl.Series:
    after_midnight = moments.dt.time() <= SESSION_DAY_END
    dates = moments.dt.date()
    return pl.select(
        pl.when(after_midnight).then(dates - pl.duration(days=1)).otherwise(dates)
    ).to_series()


def session_days(timestamps: Sequence[float] | pl.Series | np.ndarray) -> list[date]:
    """The distinct dates the sessions of `timestamps` opened on, in order."""
    if isinstance(timestamps, np.ndarray) and timestamps.dtype == np.float64:
        # A column: only the representatives become a series.
        kept = (
            timestamps[_minute_representatives(timestamps)] if len(timestamps) > 1 else timestamps
        )
        series = pl.Series(kept)
    else:
        series = pl.Series(timestamps)
        if series.dtype == pl.Float64 and len(series) > 1:
            series = series.filter(_minute_representatives(series.to_numpy()))
    return sorted(_session_dates(local_moments(series)).unique().to_list())


def _minute_representatives(seconds: np.ndarray) -> np.ndarray:
    """A mask keeping, of each run of ticks inside one minute, the first, and every tick within
    a second of a minute's edge: the zone's offsets since 1970 are whole minutes and the
    session day ends on a whole minute, so all of a minute away from its edges opens on one
    day, and near an edge the rounding to microseconds decides. Keeps all for any other case."""
    # NaN, before 1970 or past what a float counts in whole seconds: all of them.
    if not _WHOLE_MINUTE_END or not (seconds.min() >= 0 and seconds.max() < 2.0**53):
        return np.ones(len(seconds), dtype=np.bool_)
    keep = np.empty(len(seconds), dtype=np.bool_)
    last_minute, last_near = -1, True
    # By blocks, whose temporaries stay small beside a million ticks.
    for start in range(0, len(seconds), TICK_BLOCK):
        block = seconds[start : start + TICK_BLOCK]
        # Whole seconds first: from 1970 on, the minute of the whole second is the minute of
        # the time stamp, and integers divide faster than floats.
        minute = block.astype(np.int64)
        minute //= 60
        into = minute * 60.0
        np.subtract(block, into, out=into)
        near = (into < 1.0) | (into > 59.0)
        kept = keep[start : start + len(block)]
        kept[:] = near
        kept[0] |= last_near or bool(minute[0] != last_minute)
        kept[1:] |= (minute[1:] != minute[:-1]) | near[:-1]
        last_minute, last_near = int(minute[-1]), bool(near[-1])
    return keep


def latest_year() -> int:
    """The last year a tick may have: the one after the current year, on the market's clock."""
    return datetime.now(ZoneInfo(MARKET_ZONE)).year + 1


def refuse_outside_calendar(frame: pl.DataFrame, source: str, is_csv: bool) -> None:
    """Raises TicksFileError at the first tick of `frame` (our columns and the row) dated
    before the calendar's first year or after `latest_year`."""
    first, last = covered_years()[0], latest_year()
    stamps = frame["timestamp"]
    # Local time never runs backwards across a new year, so the earliest and the latest tick
    # bound every tick's year: a million ticks need their dates only when one lies outside.
    ends = pl.Series([stamps.min(), stamps.max()], dtype=stamps.dtype)
    low, high = (int(year) for year in local_moments(ends).dt.year().to_list())
    if first <= low and high <= last:
        return
    moments = local_moments(stamps)
    years = moments.dt.year()
    outside = ((years < first) | (years > last)).arg_true()
    if len(outside):
        index = outside[0]
        raise TicksFileError(
            f"{where(source, frame[ROW][index], is_csv, 'timestamp')}: the time "
            f"{moments[index]:%Y-%m-%d %H:%M:%S} (Taipei) lies outside the years a tick can "
            f"have ({first}, the first of the bundled holiday calendar, to {last}, the year "
            "after this one)"
        )
