"""The bundled exchange holiday calendar: its format, and a cross-check with calendar packages."""

from __future__ import annotations

from datetime import date, datetime, timedelta
from pathlib import Path

import polars as pl
import pytest

CSV_PATH = (
    Path(__file__).parents[1] / "src/vulmer_pallix_backtest/static/holidays_search_from_2017.csv"
)

XC, HOL = "exchange_calendars", "holidays"
NO_TYPHOONS = "the package knows no unscheduled closures"

# Weekdays on which the file and a package disagree: (date, package, reason).
# The file follows the exchange's own schedules and closure notices.
KNOWN_DISAGREEMENTS = [
    ("2022-02-04", XC, "Lunar New Year bridge day (made up Sat 2022-01-22); package trades"),
    ("2023-01-18", XC, "settlement-only day before Lunar New Year; package trades"),
    ("2024-10-31", XC, "Typhoon Kong-rey closure; package trades"),
    ("2027-02-02", XC, "settlement-only day before Lunar New Year; package trades"),
    ("2027-02-03", XC, "settlement-only day before Lunar New Year; package trades"),
    (
        "2027-04-06",
        XC,
        "Children's Day (a Sunday) observed after Tomb-Sweeping Day; package trades",
    ),
    ("2027-12-24", XC, "Constitution Day (a Saturday) observed; package trades"),
    ("2019-08-09", HOL, f"Typhoon Lekima closure; {NO_TYPHOONS}"),
    ("2019-09-30", HOL, f"Typhoon Mitag closure; {NO_TYPHOONS}"),
    ("2023-08-03", HOL, f"Typhoon Khanun closure; {NO_TYPHOONS}"),
    ("2024-07-24", HOL, f"Typhoon Gaemi closure; {NO_TYPHOONS}"),
    ("2024-07-25", HOL, f"Typhoon Gaemi closure; {NO_TYPHOONS}"),
    ("2024-10-02", HOL, f"Typhoon Krathon closure; {NO_TYPHOONS}"),
    ("2024-10-03", HOL, f"Typhoon Krathon closure; {NO_TYPHOONS}"),
    ("2024-10-31", HOL, f"Typhoon Kong-rey closure; {NO_TYPHOONS}"),
]


@pytest.fixture(scope="module")
def dates() -> list[str]:
    return pl.read_csv(CSV_PATH, has_header=True)["Date"].to_list()


def span(dates: list[str]) -> tuple[date, date]:
    """First date of the file through the end of its last year."""
    return date.fromisoformat(dates[0]), date(int(dates[-1][:4]), 12, 31)


def days(first: date, last: date) -> list[date]:
    return [first + timedelta(n) for n in range((last - first).days + 1)]


def test_format(dates):
    assert all(isinstance(d, str) for d in dates)
    for d in dates:
        assert datetime.strptime(d, "%Y-%m-%d").strftime("%Y-%m-%d") == d
    assert dates == sorted(set(dates))
    assert dates[0] == "2017-01-01"


def test_lists_every_weekend_day(dates):
    listed = set(dates)
    missing = [d for d in days(*span(dates)) if d.weekday() >= 5 and d.isoformat() not in listed]
    assert missing == []


def xtai_closures(first: date, last: date) -> tuple[set[date], date, date]:
    xc = pytest.importorskip("exchange_calendars")
    cal = xc.get_calendar("XTAI")
    first = max(first, cal.first_session.date())
    last = min(last, cal.last_session.date())
    sessions = {s.date() for s in cal.sessions_in_range(first.isoformat(), last.isoformat())}
    return {d for d in days(first, last) if d.weekday() < 5 and d not in sessions}, first, last


def holidays_closures(first: date, last: date) -> tuple[set[date], date, date]:
    holidays = pytest.importorskip("holidays")
    cal = holidays.financial_holidays("XTAI", years=range(first.year, last.year + 1))
    first = max(first, date(cal.start_year, 1, 1))
    last = min(last, date(cal.end_year, 12, 31))
    return {d for d in cal if first <= d <= last and d.weekday() < 5}, first, last


@pytest.mark.parametrize(
    ("package", "closures"),
    [(XC, xtai_closures), (HOL, holidays_closures)],
)
def test_weekdays_match_calendar_package(dates, package, closures):
    theirs, first, last = closures(*span(dates))
    ours = {d for d in map(date.fromisoformat, dates) if first <= d <= last and d.weekday() < 5}
    known = {date.fromisoformat(d) for d, pkg, _ in KNOWN_DISAGREEMENTS if pkg == package}
    known = {d for d in known if first <= d <= last}
    disagreeing = ours ^ theirs
    assert sorted(disagreeing - known) == [], (
        f"new disagreements with {package}: only in the file "
        f"{sorted((ours - theirs) - known)}, only in the package {sorted((theirs - ours) - known)}"
    )
    assert sorted(known - disagreeing) == [], f"{package} now agrees: drop these from the table"
