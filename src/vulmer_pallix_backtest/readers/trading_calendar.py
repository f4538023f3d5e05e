"""The closed days of a run: the bundled calendar, optionally widened or partly replaced by the
user's own, and the one rule of what a trading day is.

The quote store, the trading days of the statistics and the run's warnings all ask the run's
`TradingCalendar`, so that a user's closure counts everywhere or nowhere.
"""

from __future__ import annotations

import csv
import functools
import io
import os
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import date, datetime, timedelta
from typing import TYPE_CHECKING, Any, Union

from .errors import TicksFileError

if TYPE_CHECKING:
    import polars as pl

# A comment line of a user's calendar that chooses how its closures meet the bundled ones.
MODE_PREFIX = "mode:"
MODES = ("add", "replace")
USER_NAME = "closed (own calendar)"

HolidaysValue = Union["TradingCalendar", str, "os.PathLike[str]", Iterable[Any], None]


class CalendarFileError(TicksFileError):
    """A user's calendar cannot be used; the message names the file and the line."""


@dataclass(frozen=True, eq=False)
class TradingCalendar:
    """`closures` are the closed dates with their names (the bundled calendar lists its
    weekends too); `years` the years whose closures are known. A day trades when it is a weekday and not
    closed; a year outside `years` has only its weekends closed.

    Compared by identity, so that caches keyed on a calendar stay cheap to look up."""

    closures: Mapping[date, str]
    years: frozenset[int]
    _next: dict[date, date] = field(default_factory=dict, repr=False)

    def is_trading_day(self, day: date) -> bool:
        return day.weekday() < 5 and day not in self.closures

    def next_trading_day(self, day: date) -> date:
        """The first trading day after `day`."""
        found = self._next.get(day)
        if found is None:
            found = day + timedelta(days=1)
            while not self.is_trading_day(found):
                found += timedelta(days=1)
            self._next[day] = found
        return found

    def quote_store_days(self, first_year: int, last_year: int) -> set[str]:
        """The quote store's `holiday_search_set`: every closure, and every Saturday and Sunday
        from `first_year` through `last_year` and of the known years (the store fills a
        weekend's small hours of futures unless the day is listed)."""
        days = {day.isoformat() for day in self.closures}
        years = set(self.years) | set(range(first_year, last_year + 1))
        for year in years:
            day = date(year, 1, 1)
            while day.year == year:
                if day.weekday() >= 5:
                    days.add(day.isoformat())
                day += timedelta(days=1)
        return days

    def warnings(self, timestamps: Sequence[float] | pl.Series) -> list[str]:
        """One warning for ticks on days the calendar has closed, one per year of the ticks
        whose closures are not known, naming the days (a night session after midnight counts
        to the day it opened)."""
        from .calendar_range import session_days

        return self.warnings_of_days(session_days(timestamps))

    def warnings_of_days(self, days: Sequence[date]) -> list[str]:
        """`warnings` of ticks whose sessions opened on `days` (distinct, in order)."""
        out = []
        on_closed = [day for day in days if day in self.closures]
        if on_closed:
            out.append(
                "ticks on days the holiday calendar has closed (no virtual ticks are made for "
                f"them): {listed(on_closed, self.closures)}"
            )
        for year in sorted({day.year for day in days} - self.years):
            of_year = [day for day in days if day.year == year]
            first, last = of_year[0], of_year[-1]
            count = sum(
                1 for n in range((last - first).days + 1) if (first + timedelta(n)).weekday() < 5
            )
            out.append(
                f"{year}: no calendar; every weekday treated as a trading day ({first} to "
                f"{last}, {count} day{'' if count == 1 else 's'})"
            )
        return out


SHOWN_DATES = 10


def listed(days: Sequence[date], names: Mapping[date, str]) -> str:
    shown = []
    for day in days[:SHOWN_DATES]:
        name = names.get(day)
        shown.append(f"{day} ({name})" if name else str(day))
    more = len(days) - SHOWN_DATES
    return ", ".join(shown) + (f" and {more} more" if more > 0 else "")


@functools.lru_cache(maxsize=1)
def bundled_calendar() -> TradingCalendar:
    from .calendar_range import closed_days

    days = closed_days()
    return TradingCalendar(dict(days), frozenset(day.year for day in days))


def run_calendar(holidays: HolidaysValue = None) -> TradingCalendar:
    """The calendar of a run: the bundled one, or it with the user's own (`holidays`: a
    calendar already made, the path of a CSV file, or an iterable of dates that adds
    closures). Raises CalendarFileError for a file that cannot be used."""
    if holidays is None:
        return bundled_calendar()
    if isinstance(holidays, TradingCalendar):
        return holidays
    if isinstance(holidays, (str, os.PathLike)):
        path = os.fspath(holidays)
        mode, days = read_calendar_file(path)
        return combined(bundled_calendar(), days, mode)
    days = {}
    for value in holidays:
        if isinstance(value, datetime) or not isinstance(value, date):
            raise CalendarFileError(f"holidays: {value!r} is not a date")
        days[value] = USER_NAME
    return combined(bundled_calendar(), days, "add")


def combined(base: TradingCalendar, days: Mapping[date, str], mode: str) -> TradingCalendar:
    """`base` with the user's closures `days`: added to it, or (mode "replace") in place of
    its own for every year `days` has a date in."""
    years = {day.year for day in days}
    closures = dict(base.closures)
    if mode == "replace":
        closures = {day: name for day, name in closures.items() if day.year not in years}
    closures.update(days)
    return TradingCalendar(closures, base.years | years)


def read_calendar_file(path: str) -> tuple[str, dict[date, str]]:
    """The mode and the closures of a user's calendar: CSV, UTF-8, a Date column (YYYY-MM-DD)
    and optionally Name; lines starting with # are comments, and `# mode: replace` (or
    `add`, the default) among them chooses how its closures meet the bundled ones."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as file:
            text = file.read()
    except OSError as error:
        raise CalendarFileError(f"{path}: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise CalendarFileError(f"{path}: not UTF-8 text ({error.reason})") from None
    mode = "add"
    rows: list[tuple[int, str]] = []
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if stripped.startswith("#"):
            mode = _mode_of(stripped[1:].strip(), mode, path, number)
        elif stripped:
            rows.append((number, line))
    if not rows:
        raise CalendarFileError(f"{path}: no header line (give a Date column)")
    return mode, _closures(rows, path)


def _mode_of(comment: str, mode: str, path: str, number: int) -> str:
    if not comment.lower().startswith(MODE_PREFIX):
        return mode
    chosen = comment[len(MODE_PREFIX) :].strip().lower()
    if chosen not in MODES:
        raise CalendarFileError(
            f'{path}: line {number}: mode "{chosen}" is not one of {", ".join(MODES)}'
        )
    return chosen


def _closures(rows: list[tuple[int, str]], path: str) -> dict[date, str]:
    (header_number, header_line), body = rows[0], rows[1:]
    header = [name.strip() for name in next(csv.reader(io.StringIO(header_line)))]
    if "Date" not in header:
        raise CalendarFileError(
            f"{path}: line {header_number}: no Date column in the header ({', '.join(header)})"
        )
    at, name_at = header.index("Date"), header.index("Name") if "Name" in header else None
    days: dict[date, str] = {}
    for number, line in body:
        values = next(csv.reader(io.StringIO(line)))
        text = values[at].strip() if at < len(values) else ""
        try:
            day = datetime.strptime(text, "%Y-%m-%d").date()
        except ValueError:
            raise CalendarFileError(
                f'{path}: line {number}: date "{text}" is not a date of the form YYYY-MM-DD'
            ) from None
        name = values[name_at].strip() if name_at is not None and name_at < len(values) else ""
        days[day] = name or USER_NAME
    return days
