"""Holds the ticks to the years the bundled holiday calendar covers.

The quote store fills every trading minute between two ticks of a code with virtual ticks, and
knows trading minutes only from that calendar: one stray time stamp 0 makes it fill half a
century (about twenty million virtual ticks), and a year the calendar does not list has no
holidays, so its closed days would be filled as if they traded. Ticks of the year after the
calendar's last are let through with a warning, since a new year's files arrive before the
calendar is brought up to date.
"""

from __future__ import annotations

import csv
import functools
from datetime import date

import polars as pl

from ..market import HOLIDAY_FILE, MARKET_ZONE, SESSION_DAY_END
from .errors import TicksFileError, where
from .layout import ROW

SHOWN_DATES = 10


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


def refuse_outside_calendar(frame: pl.DataFrame, source: str, is_csv: bool) -> None:
    """Raises TicksFileError at the first tick of `frame` (our columns and the row) dated
    before the calendar's first year or after the year that follows its last."""
    first, last = covered_years()
    moments = local_moments(frame["timestamp"])
    years = moments.dt.year()
    outside = ((years < first) | (years > last + 1)).arg_true()
    if len(outside):
        index = outside[0]
        raise TicksFileError(
            f"{where(source, frame[ROW][index], is_csv, 'timestamp')}: the time "
            f"{moments[index]:%Y-%m-%d %H:%M:%S} (Taipei) lies outside the years the bundled "
            f"holiday calendar covers ({first} to {last}, and {last + 1} with a warning)"
        )


def _listed(days: list[date], names: dict[date, str] | None = None) -> str:
    shown = []
    for day in days[:SHOWN_DATES]:
        name = (names or {}).get(day)
        shown.append(f"{day} ({name})" if name else str(day))
    more = len(days) - SHOWN_DATES
    return ", ".join(shown) + (f" and {more} more" if more > 0 else "")


def calendar_warnings(timestamps: pl.Series) -> list[str]:
    """One warning for ticks on days the calendar has closed, one for ticks past its last
    year; each names the dates (trading dates: a night session after midnight counts to the
    day it opened)."""
    days = sorted(_session_dates(local_moments(timestamps)).unique().to_list())
    closed = closed_days()
    last = covered_years()[1]
    warnings = []
    on_closed = [day for day in days if day in closed]
    if on_closed:
        warnings.append(
            "ticks on days the bundled holiday calendar has closed (no virtual ticks are made "
            f"for them): {_listed(on_closed, closed)}"
        )
    past = [day for day in days if day.year > last]
    if past:
        warnings.append(
            f"ticks after {last}, the last year of the bundled holiday calendar (its holidays "
            f"are not known, so closed days get virtual ticks): {_listed(past)}"
        )
    return warnings
