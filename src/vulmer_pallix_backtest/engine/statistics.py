"""Every statistic of a run, computed here and nowhere else: the summary, `Result`, the sweep's
table and objective and the report page all show these values.

Days are the exchange's trading days: a night session (15:00 to 05:00, Taipei) counts to the
trading day it opens for, the next one after the day it starts on, weekends and the run's
calendar's closed days skipped (the bundled calendar unless the run brings its own). Daily returns are the change of the equity from the last mark of
one trading day to the last mark of the next, the first against the initial capital. Ratios are
annualised with 252 trading days; the risk-free rate is a yearly rate, turned into a daily one by
compounding.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from datetime import date, datetime, timedelta, timezone
from typing import TYPE_CHECKING, Any
from zoneinfo import ZoneInfo

import numpy as np

from ..market import FUTURE_NIGHT_SESSION, MARKET_ZONE, SESSION_DAY_END

if TYPE_CHECKING:
    from ..readers.trading_calendar import TradingCalendar

TRADING_DAYS_PER_YEAR = 252
_ZONE = ZoneInfo(MARKET_ZONE)


@dataclass(frozen=True)
class Statistics:
    """The figures of one run. Money is in NT$; shares and rates are fractions.

    `max_drawdown` is the largest fall of the equity from its running peak (the initial capital
    the first peak) as a share of that peak, `max_drawdown_money` the largest fall in money;
    `sharpe` and `sortino` are annualised from the daily returns in excess of `risk_free`, None
    with fewer than two trading days or no variation (no loss day, for `sortino`);
    `profit_factor` is the sum of winning trades over the sum of losing ones (inf without
    losses, None without trades); `expectancy` is the mean net profit of a closed trade;
    `exposure` the share of equity marks at which a position was open; `buy_and_hold` the return
    of the `benchmark` code's price over the run (see `benchmark_code`), `alpha` (annualised) and `beta` the
    strategy's daily returns against that instrument's."""

    trades: int = 0
    win_rate: float | None = None
    profit_factor: float | None = None
    expectancy: float | None = None
    max_drawdown: float = 0.0
    max_drawdown_money: float = 0.0
    sharpe: float | None = None
    sortino: float | None = None
    total_return: float = 0.0
    avg_win: float | None = None
    avg_loss: float | None = None
    losing_streak: int = 0
    avg_hold_seconds: float | None = None
    exposure: float | None = None
    costs: float = 0.0  # fees, taxes and fixed costs of the closed trades, both sides
    slippage: float = 0.0  # money lost to slippage on the closed trades, both sides
    trading_days: int = 0
    risk_free: float = 0.0
    benchmark: str | None = None  # the code whose buy-and-hold the run is measured against
    buy_and_hold: float | None = None
    alpha: float | None = None
    beta: float | None = None


def _bundled() -> TradingCalendar:
    # Late: the calendar's reader brings in polars, which the command line's start must not.
    from ..readers.trading_calendar import bundled_calendar

    return bundled_calendar()


def trading_day(moment: float, calendar: TradingCalendar | None = None) -> date:
    """The trading day of a time stamp (seconds since 1970) under `calendar` (default: the
    bundled one): moments up to 05:00 belong to the night session that opened the day before,
    moments from 15:00 to the one opening that day, and a night session belongs to the next
    trading day after the day it opened, however many closed days lie between."""
    # Taipei is a whole number of hours from UTC and both cuts fall on the hour, so every moment
    # of an hour but its first shares one day: a run's marks are looked up once an hour.
    hour, rest = divmod(moment, 3600)
    return _trading_day_of_hour(int(hour), rest == 0, calendar or _bundled())


@functools.lru_cache(maxsize=1 << 17)
def _trading_day_of_hour(hour: int, at_its_start: bool, calendar: TradingCalendar) -> date:
    local = datetime.fromtimestamp(hour * 3600 + (0 if at_its_start else 1), _ZONE)
    clock = local.time().replace(tzinfo=None)
    if clock <= SESSION_DAY_END:
        return calendar.next_trading_day(local.date() - timedelta(days=1))
    if clock >= FUTURE_NIGHT_SESSION.open:
        return calendar.next_trading_day(local.date())
    return local.date()


def trading_days_of(
    moments: Sequence[float], calendar: TradingCalendar | None = None
) -> list[date]:
    """`trading_day` of each of the ascending `moments`, looked up once per hour they span."""
    calendar = calendar or _bundled()
    days: list[date] = []
    start = end = math.inf
    day = date.min
    for moment in moments:
        if not start < moment < end:
            hour, rest = divmod(moment, 3600)
            day = _trading_day_of_hour(int(hour), rest == 0, calendar)
            # The first instant of an hour has a day of its own: the next moment looks again.
            start, end = (moment, moment) if rest == 0 else (hour * 3600, hour * 3600 + 3600)
        days.append(day)
    return days


def daily_closes(
    equity: Sequence[tuple[float, float]], days: Sequence[date] | None = None
) -> list[tuple[date, float]]:
    """The last value of each trading day, in order; `days` are the marks' trading days when
    they are known already."""
    if days is None:
        days = trading_days_of([moment for moment, _ in equity])
    closes: dict[date, float] = {}
    for day, (_, value) in zip(days, equity):
        closes[day] = value
    return list(closes.items())


def daily_returns(
    equity: Sequence[tuple[float, float]], start: float, days: Sequence[date] | None = None
) -> list[tuple[date, float]]:
    returns, previous = [], start
    for day, value in daily_closes(equity, days):
        returns.append((day, value / previous - 1 if previous else 0.0))
        previous = value
    return returns


def daily_rate(yearly: float) -> float:
    return float((1 + yearly) ** (1 / TRADING_DAYS_PER_YEAR)) - 1


def sharpe_ratio(returns: Sequence[float], risk_free: float = 0.0) -> float | None:
    if len(returns) < 2:
        return None
    excess = [r - daily_rate(risk_free) for r in returns]
    mean = sum(excess) / len(excess)
    variance = sum((r - mean) ** 2 for r in excess) / (len(excess) - 1)
    if variance <= 0:
        return None
    return mean / math.sqrt(variance) * math.sqrt(TRADING_DAYS_PER_YEAR)


def sortino_ratio(returns: Sequence[float], risk_free: float = 0.0) -> float | None:
    """The mean excess return over the downside deviation (the root mean square of the excess
    returns below zero, over every day)."""
    if len(returns) < 2:
        return None
    excess = [r - daily_rate(risk_free) for r in returns]
    downside = math.sqrt(sum(min(r, 0.0) ** 2 for r in excess) / len(excess))
    if downside <= 0:
        return None
    return sum(excess) / len(excess) / downside * math.sqrt(TRADING_DAYS_PER_YEAR)


def drawdown_curve(values: Sequence[float], start: float) -> list[float]:
    """The money below the running peak at each value (never above zero); the initial capital
    is the first peak."""
    peak, out = start, []
    for value in values:
        peak = max(peak, value)
        out.append(value - peak)
    return out


def max_drawdown(values: Sequence[float], start: float) -> tuple[float, float]:
    """The largest fall from the running peak as a share of that peak (counted only where the
    peak is above zero), and in money; a mark that is not a number is passed over."""
    if not len(values):
        return 0.0, 0.0
    marks = np.asarray(values, dtype=np.float64)
    # fmax passes NaN over as the comparisons of a loop would.
    peak = np.fmax.accumulate(np.concatenate(([start], marks)))[1:]
    fall = peak - marks
    share = np.divide(fall, peak, out=np.zeros_like(fall), where=peak > 0)
    return max(0.0, float(np.fmax.reduce(share))), max(0.0, float(np.fmax.reduce(fall)))


def buy_and_hold_curve(prices: Sequence[float | None], capital: float) -> list[float] | None:
    """The equity of putting the whole capital into the instrument at its first price, without
    costs; None before the instrument has a price."""
    first = next((price for price in prices if price), None)
    if first is None:
        return None
    out, last = [], first
    for price in prices:
        last = price if price else last
        out.append(capital * last / first)
    return out


def alpha_beta(
    returns: Sequence[float], market: Sequence[float], risk_free: float = 0.0
) -> tuple[float | None, float | None]:
    """Beta of the strategy's daily returns against the market's, and its alpha (the mean excess
    return the beta does not explain), annualised."""
    if len(returns) < 2 or len(returns) != len(market):
        return None, None
    rf = daily_rate(risk_free)
    x = [m - rf for m in market]
    y = [r - rf for r in returns]
    mx, my = sum(x) / len(x), sum(y) / len(y)
    variance = sum((v - mx) ** 2 for v in x)
    if variance <= 0:
        return None, None
    beta = sum((a - mx) * (b - my) for a, b in zip(x, y)) / variance
    return (my - beta * mx) * TRADING_DAYS_PER_YEAR, beta


def _losing_streak(profits: Sequence[float]) -> int:
    run = worst = 0
    for profit in profits:
        run = run + 1 if profit < 0 else 0
        worst = max(worst, run)
    return worst


def _seconds(value: Any) -> float:
    return value.timestamp() if isinstance(value, datetime) else float(value)


def trade_costs(trade: Mapping[str, Any]) -> tuple[float, float]:
    """The costs (fees, taxes, fixed costs) and the money lost to slippage of one closed trade,
    both sides."""
    costs = trade["trade_cost"] + trade["cover_cost"]
    units = trade["min_qty"]
    slipped = (
        abs(trade["entry_price"] - trade["entry_origin_price"])
        + abs(trade["exit_price"] - trade["exit_origin_price"])
    ) * units
    return costs, slipped


def statistics(
    trades: Sequence[Mapping[str, Any]],
    equity: Sequence[tuple[float, float]],
    initial_capital: float,
    *,
    held: Mapping[str, Sequence[float]] | None = None,
    prices: Mapping[str, Sequence[float | None]] | None = None,
    risk_free: float = 0.0,
    calendar: TradingCalendar | None = None,
) -> Statistics:
    """`trades` are closed trades (profit rows with numeric times), `equity` the marks (end of
    the minute in seconds since 1970, money); `held` per code the signed quantity at each mark
    and `prices` per code its last price there, both parallel to `equity`; `calendar` the
    run's (default: the bundled one)."""
    profits = [trade["profit"] for trade in trades]
    wins = [p for p in profits if p > 0]
    losses = [p for p in profits if p < 0]
    profit_factor: float | None = None
    if profits:
        profit_factor = sum(wins) / -sum(losses) if losses else math.inf if wins else None
    values = [value for _, value in equity]
    drawdown, drawdown_money = max_drawdown(values, initial_capital)
    days = trading_days_of([moment for moment, _ in equity], calendar)
    dated = daily_returns(equity, initial_capital, days)
    returns = [r for _, r in dated]
    costs = slipped = 0.0
    for trade in trades:
        cost, slip = trade_costs(trade)
        costs, slipped = costs + cost, slipped + slip
    holds = [_seconds(t["exit_dt"]) - _seconds(t["entry_dt"]) for t in trades]
    exposure = None
    if held and equity:
        open_marks = sum(1 for marks in zip(*held.values()) if any(marks))
        exposure = open_marks / len(equity)
    benchmark, bench_return, alpha, beta = _against_benchmark(
        equity, days, prices, trades, initial_capital, returns, risk_free
    )
    final = values[-1] if values else initial_capital
    return Statistics(
        trades=len(profits),
        win_rate=len(wins) / len(profits) if profits else None,
        profit_factor=profit_factor,
        expectancy=sum(profits) / len(profits) if profits else None,
        max_drawdown=drawdown,
        max_drawdown_money=drawdown_money,
        sharpe=sharpe_ratio(returns, risk_free),
        sortino=sortino_ratio(returns, risk_free),
        total_return=final / initial_capital - 1 if initial_capital else 0.0,
        avg_win=sum(wins) / len(wins) if wins else None,
        avg_loss=sum(losses) / len(losses) if losses else None,
        losing_streak=_losing_streak(profits),
        avg_hold_seconds=sum(holds) / len(holds) if holds else None,
        exposure=exposure,
        costs=costs,
        slippage=slipped,
        trading_days=len(returns),
        risk_free=risk_free,
        benchmark=benchmark,
        buy_and_hold=bench_return,
        alpha=alpha,
        beta=beta,
    )


def benchmark_code(codes: Mapping[str, Any], trades: Sequence[Mapping[str, Any]]) -> str:
    """The instrument a run is measured against: the code with the most closed trades, ties
    and runs without trades going to the first code in sorted order, so that the order the
    codes were given in changes nothing."""
    counts = dict.fromkeys(codes, 0)
    for trade in trades:
        if trade["code"] in counts:
            counts[trade["code"]] += 1
    return min(counts, key=lambda code: (-counts[code], code))


def _against_benchmark(
    equity: Sequence[tuple[float, float]],
    days: Sequence[date],
    prices: Mapping[str, Sequence[float | None]] | None,
    trades: Sequence[Mapping[str, Any]],
    capital: float,
    returns: Sequence[float],
    risk_free: float,
) -> tuple[str | None, float | None, float | None, float | None]:
    if not prices or not equity:
        return None, None, None, None
    code = benchmark_code(prices, trades)
    curve = buy_and_hold_curve(prices[code], capital)
    if curve is None:
        return code, None, None, None
    marks = list(zip((moment for moment, _ in equity), curve))
    market = [r for _, r in daily_returns(marks, capital, days)]
    alpha, beta = alpha_beta(returns, market, risk_free)
    return code, curve[-1] / capital - 1, alpha, beta


def since_epoch(moment: float) -> datetime:
    """A mark's time as an aware Taipei date-time, for texts and files."""
    return datetime.fromtimestamp(moment, timezone.utc).astimezone(_ZONE)


# Walk-forward: the test runs of consecutive windows as one out-of-sample run.


def stitched_equity(
    curves: Sequence[Sequence[tuple[float, float]]], initial_capital: float
) -> list[tuple[float, float]]:
    """The equity marks of consecutive runs, each started from `initial_capital`, as one curve:
    each run's gains and losses carried on from where the run before it ended."""
    out: list[tuple[float, float]] = []
    carried = 0.0
    for curve in curves:
        out.extend((moment, value + carried) for moment, value in curve)
        if out:
            carried = out[-1][1] - initial_capital
    return out


def stitched_statistics(
    runs: Sequence[Any], initial_capital: float, risk_free: float = 0.0
) -> tuple[Statistics, list[tuple[float, float]], float]:
    """(statistics, equity, net profit) of consecutive runs (results with `trades`, `equity`,
    `held`, `prices` and `net_profit`) taken as one: their trades one after another, their
    equity stitched, each code's holdings and prices joined (a code a run did not trade held
    at 0, without a price)."""
    codes: list[str] = []
    for run in runs:
        codes.extend(code for code in run.held if code not in codes)
    held: dict[str, list[float]] = {code: [] for code in codes}
    prices: dict[str, list[float | None]] = {code: [] for code in codes}
    for run in runs:
        marks = len(run.equity)
        for code in codes:
            held[code].extend(run.held.get(code) or [0.0] * marks)
            prices[code].extend(run.prices.get(code) or [None] * marks)
    trades = [trade for run in runs for trade in run.trades]
    equity = stitched_equity([run.equity for run in runs], initial_capital)
    figures = statistics(
        trades, equity, initial_capital, held=held, prices=prices, risk_free=risk_free
    )
    return figures, equity, sum(run.net_profit for run in runs)


def mean_figures(
    rows: Sequence[Mapping[str, Any]], names: Sequence[str]
) -> dict[str, float | None]:
    """Each figure's mean over the rows that have a value of it (None and NaN left out)."""
    means: dict[str, float | None] = {}
    for name in names:
        values = [
            float(row[name])
            for row in rows
            if row.get(name) is not None and not math.isnan(float(row[name]))
        ]
        means[name] = sum(values) / len(values) if values else None
    return means
