"""The run's holiday calendar: the 2027 closures, night sessions around closures, the user's own
calendar and years no calendar covers."""

from __future__ import annotations

from datetime import date, datetime, time, timedelta
from zoneinfo import ZoneInfo

import pytest
from strategy_files import write_holder
from support import run_cli

from vulmer_pallix_backtest.engine import Backtest, Strategy
from vulmer_pallix_backtest.engine.statistics import trading_day
from vulmer_pallix_backtest.market import SESSION_DAY_END
from vulmer_pallix_backtest.readers.trading_calendar import (
    CalendarFileError,
    bundled_calendar,
    run_calendar,
)

D = date.fromisoformat

# Every weekday closure of 2027, with the last trading day before it and the first after it.
CLOSURES_2027 = [
    ("2027-01-01", "2026-12-31", "2027-01-04"),
    ("2027-02-02", "2027-02-01", "2027-02-11"),  # settlement only
    ("2027-02-03", "2027-02-01", "2027-02-11"),  # settlement only
    ("2027-02-04", "2027-02-01", "2027-02-11"),  # the day before the eve
    ("2027-02-05", "2027-02-01", "2027-02-11"),
    ("2027-02-08", "2027-02-01", "2027-02-11"),
    ("2027-02-09", "2027-02-01", "2027-02-11"),
    ("2027-02-10", "2027-02-01", "2027-02-11"),
    ("2027-03-01", "2027-02-26", "2027-03-02"),
    ("2027-04-05", "2027-04-02", "2027-04-07"),
    ("2027-04-06", "2027-04-02", "2027-04-07"),
    ("2027-04-30", "2027-04-29", "2027-05-03"),
    ("2027-06-09", "2027-06-08", "2027-06-10"),
    ("2027-09-15", "2027-09-14", "2027-09-16"),
    ("2027-09-28", "2027-09-27", "2027-09-29"),
    ("2027-10-11", "2027-10-08", "2027-10-12"),
    ("2027-10-25", "2027-10-22", "2027-10-26"),
    ("2027-12-24", "2027-12-23", "2027-12-27"),
    ("2027-12-31", "2027-12-30", "2028-01-03"),
]


def test_the_table_holds_every_weekday_closure_of_2027():
    listed = {d for d in bundled_calendar().closures if d.year == 2027 and d.weekday() < 5}
    assert sorted(listed) == [D(closed) for closed, _, _ in CLOSURES_2027]


def at(day, clock):
    return datetime.combine(D(day) if isinstance(day, str) else day, time(*clock)).timestamp()


def session_date(moment: datetime) -> date:
    return moment.date() - timedelta(days=1) if moment.time() <= SESSION_DAY_END else moment.date()


@pytest.mark.parametrize("closed, before, after", CLOSURES_2027)
def test_a_2027_closure_is_closed_everywhere_and_its_neighbours_trade(mod, closed, before, after):
    calendar = bundled_calendar()
    assert not calendar.is_trading_day(D(closed))
    assert calendar.is_trading_day(D(before)) and calendar.is_trading_day(D(after))
    assert calendar.next_trading_day(D(before)) == D(after)
    # The night session of the last day before the closure counts to the first day after it.
    assert trading_day(at(before, (20, 0))) == trading_day(at(after, (2, 0))) == D(after)

    quotes = mod.QuoteManager()
    quotes.holiday_search_set = calendar.quote_store_days(2026, 2028)
    for code, kind, first, last in (
        ("2330", "Stock", (13, 10), (9, 1)),
        ("MXF", "Future", (13, 40), (8, 50)),
    ):
        for moment in (at(before, first), at(after, last)):
            quotes.add_tick({"timestamp": moment, "code": code, "market_type": kind,
                             "close": 1.0, "qty": 1, "tick_type": 1, "is_simulate": False})  # fmt: skip
        virtual = [t["dt"] for t in quotes.ticks[code]["ticks"] if t["is_virtual"]]
        assert {session_date(moment) for moment in virtual} == {D(before), D(after)}, code


@pytest.mark.parametrize(
    "moment, expected",
    [
        # Monday 2027-02-01 is the last trading day before the Lunar New Year.
        (("2027-02-01", (10, 0)), "2027-02-01"),
        (("2027-02-01", (15, 0)), "2027-02-11"),
        (("2027-02-02", (0, 30)), "2027-02-11"),
        (("2027-02-02", (5, 0)), "2027-02-11"),
        (("2027-02-11", (8, 45)), "2027-02-11"),
        # Long weekends: Children's Day and Tomb-Sweeping Day, National Day, both years.
        (("2027-04-02", (21, 0)), "2027-04-07"),
        (("2027-04-03", (4, 59)), "2027-04-07"),
        (("2027-10-08", (22, 0)), "2027-10-12"),
        (("2027-10-09", (1, 0)), "2027-10-12"),
        (("2026-04-02", (20, 0)), "2026-04-07"),
        (("2026-09-24", (23, 0)), "2026-09-29"),
        (("2026-10-08", (15, 0)), "2026-10-12"),
        # A plain Friday night, and the last one of 2027 into a year no calendar covers.
        (("2027-03-12", (20, 0)), "2027-03-15"),
        (("2027-03-13", (3, 0)), "2027-03-15"),
        (("2027-12-30", (20, 0)), "2028-01-03"),
    ],
)
def test_a_night_session_belongs_to_the_next_trading_day(moment, expected):
    assert trading_day(at(*moment)) == D(expected)


def calendar_file(tmp_path, text, name="closures.csv"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def test_an_own_calendar_adds_closures_or_replaces_its_years(tmp_path):
    added = run_calendar(calendar_file(tmp_path, "Date,Name\n2024-03-05,Strike\n"))
    assert not added.is_trading_day(D("2024-03-05")) and added.closures[D("2024-03-05")] == "Strike"
    assert not added.is_trading_day(D("2024-10-10"))  # the bundled closures stay
    assert trading_day(at("2024-03-04", (20, 0)), added) == D("2024-03-06")
    assert trading_day(at("2024-03-04", (20, 0))) == D("2024-03-05")

    replaced = run_calendar(
        calendar_file(tmp_path, "# our own 2024\n# mode: replace\nDate\n2024-03-05\n")
    )
    assert not replaced.is_trading_day(D("2024-03-05"))
    assert replaced.is_trading_day(D("2024-10-10"))  # 2024's bundled closures are gone,
    assert not replaced.is_trading_day(D("2023-10-10"))  # the other years' are not
    assert not replaced.is_trading_day(D("2024-10-12"))  # and weekends are always closed

    listed = run_calendar([date(2028, 1, 3)])
    assert not listed.is_trading_day(date(2028, 1, 3)) and 2028 in listed.years


@pytest.mark.parametrize(
    "text, message",
    [
        (
            "Date\n2024-03-05\n2024-13-01\n",
            'line 3: date "2024-13-01" is not a date of the form YYYY-MM-DD',
        ),
        (
            "# a note\n\nDate,Name\n05/03/2024,x\n",
            'line 4: date "05/03/2024" is not a date of the form YYYY-MM-DD',
        ),
        ("Day,Name\n2024-03-05,x\n", "line 1: no Date column in the header (Day, Name)"),
        ("# mode: swap\nDate\n2024-03-05\n", 'line 1: mode "swap" is not one of add, replace'),
        ("# only a comment\n", "no header line (give a Date column)"),
    ],
)
def test_a_bad_own_calendar_is_refused_naming_the_file_and_line(tmp_path, text, message):
    path = calendar_file(tmp_path, text)
    with pytest.raises(CalendarFileError) as caught:
        run_calendar(str(path))
    assert str(caught.value) == f"{path}: {message}"


def test_an_iterable_of_holidays_must_hold_dates():
    with pytest.raises(CalendarFileError, match=r"holidays: '2024-03-05' is not a date"):
        run_calendar(["2024-03-05"])


class Idle(Strategy):
    pass


def future_tick(moment):
    return {"timestamp": moment, "code": "MXF", "market_type": "Future", "close": 1.0,
            "qty": 1, "tick_type": 1, "is_simulate": False}  # fmt: skip


def test_a_year_past_every_calendar_runs_with_its_weekdays_and_says_so(mod, console):
    # Friday's night session into Saturday, then Monday: the weekend gets no bars even though
    # no calendar lists 2028.
    ticks = [future_tick(at("2028-01-07", (15, 0))), future_tick(at("2028-01-10", (9, 0)))]
    backtest = Backtest(Idle, ticks)
    result = backtest.run()
    assert "2028: no calendar; every weekday treated as a trading day (2028-01-07 to 2028-01-10, 2 days)" in result.warnings  # fmt: skip
    virtual = [t["dt"] for t in backtest.quotes.ticks["MXF"]["ticks"] if t["is_virtual"]]
    assert {session_date(moment) for moment in virtual} == {D("2028-01-07"), D("2028-01-10")}

    own = Backtest(Idle, ticks, holidays=[date(2028, 1, 10)])
    warnings = own.run().warnings
    assert not any(w.startswith("2028:") for w in warnings)
    assert any("2028-01-10 (closed (own calendar))" in w for w in warnings)
    assert "2028-01-10" in own.quotes.holiday_search_set


def test_the_commands_take_an_own_calendar_and_refuse_a_bad_one(mod, tmp_path, capsys):
    ticks = tmp_path / "ticks.csv"
    rows = [f"{at('2024-03-05', (9, minute))},MXF,Future,9,1" for minute in range(3)]
    ticks.write_text("timestamp,code,market_type,close,qty\n" + "\n".join(rows) + "\n")
    out = str(tmp_path / "data")
    bad = calendar_file(tmp_path, "Date\n2024-3-5x\n", "bad.csv")
    status, _ = run_cli(mod, ["replay", str(ticks), "--holidays", str(bad), "--out", out])
    assert status == 2
    assert capsys.readouterr().err.strip() == (
        f'error: {bad}: line 2: date "2024-3-5x" is not a date of the form YYYY-MM-DD'
    )

    # The config's path is taken from the config's folder, wherever the command runs.
    folder = tmp_path / "settings"
    folder.mkdir()
    calendar_file(folder, "Date,Name\n2024-03-05,Strike\n")
    (folder / "run.toml").write_text('holidays = "closures.csv"\n')
    args = [write_holder(tmp_path), str(ticks), "--config", str(folder / "run.toml")]
    status, screen = run_cli(mod, ["run", *args, "--no-report", "--out", out])
    assert status == 0
    assert "ticks on days the holiday calendar has closed" in screen
    assert "2024-03-05 (Strike)" in screen


# Seconds from the end of the night session (SESSION_DAY_END, Taipei) of 2024-09-17: each case is
# a run of ticks whose first lands on or near the edge, where the day it opened on turns.
_NIGHT_END = datetime.combine(D("2024-09-17"), SESSION_DAY_END, ZoneInfo("Asia/Taipei"))


@pytest.mark.parametrize(
    "offsets",
    [
        [0.0, 20.0],  # on the edge, then inside the minute after it
        [-3e-7, 20.0],  # rounds up onto the edge
        [3e-7, 20.0],  # rounds down onto the edge
        [-0.5, -20.0, 0.4, 59.5, 60.0, 80.0],
        [-30.0, 20.0, 0.0, 21.0],  # out of order
        [20.0, 20.0, 0.0],
    ],
)
def test_session_days_of_many_ticks_are_those_of_each_tick(offsets):
    from vulmer_pallix_backtest.readers.calendar_range import session_days

    stamps = [_NIGHT_END.timestamp() + offset for offset in offsets]
    each = {day for stamp in stamps for day in session_days([stamp])}
    assert session_days(stamps) == sorted(each)
