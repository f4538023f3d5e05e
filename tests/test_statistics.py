"""The run's statistics: the exchange's trading days, hand-worked figures, and the same figures
computed independently with numpy from the same marks."""

from __future__ import annotations

import random
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

import numpy as np
import pytest

from vulmer_pallix_backtest.engine.statistics import (
    daily_returns,
    drawdown_curve,
    max_drawdown,
    statistics,
    trading_day,
    trading_days_of,
)
from vulmer_pallix_backtest.readers.calendar_range import closed_days

TAIPEI = ZoneInfo("Asia/Taipei")


def at(text: str) -> float:
    return datetime.fromisoformat(text).replace(tzinfo=TAIPEI).timestamp()


TRADING_DAYS = [
    ("2024-09-16 09:00", "2024-09-16"),  # Monday's day session
    ("2024-09-16 13:46", "2024-09-16"),
    ("2024-09-16 15:00", "2024-09-18"),  # Monday night opens for Wednesday: the 17th is closed
    ("2024-09-19 23:59", "2024-09-20"),  # Thursday night opens for Friday
    ("2024-09-20 02:00", "2024-09-20"),  # after midnight, still Thursday's night
    ("2024-09-21 05:00", "2024-09-23"),  # Friday's night ends on Saturday, counts to Monday
    ("2024-09-21 05:01", "2024-09-21"),  # no session: the calendar day itself
    ("2024-02-05 20:00", "2024-02-15"),  # the night before the Lunar New Year closure
]


@pytest.mark.parametrize(("moment", "day"), TRADING_DAYS)
def test_trading_day_of_a_moment(moment, day):
    assert trading_day(at(moment)) == date.fromisoformat(day)


def test_trading_days_of_many_moments_look_each_hour_up_once_and_agree():
    moments = sorted(at(moment) + extra for moment, _ in TRADING_DAYS for extra in (-1, 0, 0.5))
    assert trading_days_of(moments) == [trading_day(moment) for moment in moments]


def row(profit, entry, exit, *, cost=0.0, slip=0.0):
    return {
        "code": "MXF", "entry_dt": entry, "entry_price": 100.0 + slip, "entry_origin_price": 100.0,
        "exit_dt": exit, "exit_price": 101.0, "exit_origin_price": 101.0, "qty": 1,
        "min_qty": 50, "trade_cost": cost, "cover_cost": cost, "profit": profit,
        "profit_ratio": 0.0,
    }  # fmt: skip


def test_hand_worked_run():
    monday = at("2024-09-16 13:00")
    trades = [
        row(300.0, monday - 600, monday, cost=10.0, slip=1.0),
        row(-100.0, monday, monday + 60, cost=5.0),
        row(200.0, monday + 60, monday + 1800),
        row(-100.0, monday + 1800, monday + 3600),
    ]
    # Monday ends at 1000, Monday night (Wednesday's day) reaches 1210, Wednesday ends at 968.
    equity = [
        (monday, 1100.0),
        (monday + 60, 1000.0),
        (at("2024-09-16 16:00"), 1210.0),
        (at("2024-09-18 10:00"), 968.0),
    ]
    held = {"MXF": [1, 0, 1, 0]}
    prices = {"MXF": [100.0, 110.0, 121.0, 88.0]}
    stats = statistics(trades, equity, 1000.0, held=held, prices=prices)
    assert (stats.trades, stats.win_rate, stats.profit_factor, stats.expectancy) == (
        4,
        0.5,
        2.5,
        75,
    )
    assert (stats.avg_win, stats.avg_loss, stats.losing_streak) == (250.0, -100.0, 1)
    assert stats.max_drawdown == pytest.approx(0.2)  # peak 1210, trough 968
    assert stats.max_drawdown_money == pytest.approx(242.0)
    assert stats.trading_days == 2  # the night's mark counts to Wednesday
    returns = [0.0, 968 / 1000 - 1]
    assert stats.sharpe == pytest.approx(np.mean(returns) / np.std(returns, ddof=1) * 252**0.5)
    assert stats.total_return == pytest.approx(-0.032)
    assert stats.avg_hold_seconds == pytest.approx((600 + 60 + 1740 + 1800) / 4)
    assert stats.exposure == 0.5
    assert stats.costs == pytest.approx(30.0)
    assert stats.slippage == pytest.approx(50.0)  # one point on the first entry, 50 units
    # The instrument's days: +10% (100 to 110), then -20% (110 to 88), against 0 and -3.2%:
    # beta = 0.0048 / 0.045, alpha = (-0.016 - beta * -0.05) * 252.
    assert (stats.benchmark, stats.buy_and_hold) == ("MXF", pytest.approx(-0.12))
    assert stats.beta == pytest.approx(0.0048 / 0.045)
    assert stats.alpha == pytest.approx((-0.016 + 0.0048 / 0.045 * 0.05) * 252)


def test_runs_without_trades_or_marks():
    empty = statistics([], [], 1000.0)
    assert (empty.win_rate, empty.profit_factor, empty.sharpe, empty.sortino) == (None,) * 4
    assert (empty.exposure, empty.buy_and_hold, empty.alpha, empty.trading_days) == (None,) * 3 + (
        0,
    )
    one_win = statistics([row(5.0, 0.0, 60.0)], [], 1.0)
    assert one_win.profit_factor == float("inf") and one_win.sortino is None


def independent_day(moment: float, holidays: list[str]) -> np.datetime64:
    """The trading day by numpy's business-day arithmetic: a moment up to 05:00 or from 15:00
    belongs to the first business day after the day its night session opened."""
    local = datetime.fromtimestamp(moment, TAIPEI)
    clock = local.time()
    if clock.isoformat() <= "05:00:00" or clock.hour >= 15:
        opened = local.date() - timedelta(days=1) if clock.hour < 15 else local.date()
        after = np.datetime64(opened + timedelta(days=1))
        return np.busday_offset(after, 0, roll="forward", holidays=holidays)
    return np.datetime64(local.date())


def test_figures_match_an_independent_computation():
    rng = random.Random(3)
    holidays = [d.isoformat() for d in closed_days()]
    equity, bench, value, price = [], [], 1_000_000.0, 20_000.0
    moment = at("2024-01-02 08:46")
    for _ in range(3000):
        moment += rng.choice([60, 60, 60, 3600, 6 * 3600, 30 * 3600])
        value *= 1 + rng.gauss(0.0002, 0.004)
        price *= 1 + rng.gauss(0.0001, 0.003)
        equity.append((moment, value))
        bench.append(price)
    stats = statistics([], equity, 1_000_000.0, prices={"MXF": bench}, risk_free=0.02)

    days = [independent_day(t, holidays) for t, _ in equity]
    last: dict[np.datetime64, int] = {}
    for index, day in enumerate(days):
        last[day] = index
    closes = np.array([equity[i][1] for i in last.values()])
    marks = np.array([bench[i] for i in last.values()])
    r = np.diff(np.concatenate([[1_000_000.0], closes])) / np.concatenate(
        [[1_000_000.0], closes[:-1]]
    )
    m = np.diff(np.concatenate([[bench[0]], marks])) / np.concatenate([[bench[0]], marks[:-1]])
    rf = 1.02 ** (1 / 252) - 1
    assert [d for d, _ in daily_returns(equity, 1_000_000.0)] == [day.astype(date) for day in last]
    assert stats.sharpe == pytest.approx((r - rf).mean() / (r - rf).std(ddof=1) * 252**0.5)
    downside = np.sqrt(np.mean(np.minimum(r - rf, 0) ** 2))
    assert stats.sortino == pytest.approx((r - rf).mean() / downside * 252**0.5)
    beta, intercept = np.polyfit(m - rf, r - rf, 1)
    assert stats.beta == pytest.approx(beta)
    assert stats.alpha == pytest.approx(intercept * 252)
    values = np.array([v for _, v in equity])
    peaks = np.maximum.accumulate(np.concatenate([[1_000_000.0], values]))[1:]
    assert drawdown_curve(values.tolist(), 1_000_000.0) == pytest.approx((values - peaks).tolist())
    assert stats.max_drawdown == pytest.approx(((peaks - values) / peaks).max())
    assert stats.buy_and_hold == pytest.approx(bench[-1] / bench[0] - 1)


@pytest.mark.parametrize(
    ("values", "start", "expected"),
    [
        ([], 100.0, (0.0, 0.0)),
        ([120.0, 90.0, 130.0, 117.0], 100.0, (0.25, 30.0)),  # the deepest fall, not the last
        ([80.0, 60.0], 100.0, (0.4, 40.0)),  # below the capital from the start
        ([-10.0, -30.0, 5.0], 0.0, (0.0, 30.0)),  # no peak above zero: no share, the money
        ([100.0, float("nan"), 50.0], 100.0, (0.5, 50.0)),  # a mark that is no number passed over
    ],
)
def test_max_drawdown(values, start, expected):
    assert max_drawdown(values, start) == pytest.approx(expected)
