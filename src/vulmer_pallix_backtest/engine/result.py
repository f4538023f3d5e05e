"""What a backtest run produced, as plain data that converts to dicts and pickles."""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any

TRADING_DAYS_PER_YEAR = 252
# The metrics a sweep ranks by, and whether a larger value is better.
METRICS = {"net_profit": True, "sharpe": True, "max_drawdown": False, "profit_factor": True}


@dataclass(frozen=True)
class Statistics:
    """`max_drawdown` is the largest fall of the equity from its running peak, as a share of
    that peak; `sharpe` is the annualised Sharpe ratio of the daily returns of the equity (no
    risk-free rate), None with fewer than two days or no variation; `profit_factor` is the sum
    of winning trades over the sum of losing ones (inf without losses, None without trades);
    `expectancy` is the mean net profit of a closed trade."""

    trades: int = 0
    win_rate: float | None = None
    profit_factor: float | None = None
    expectancy: float | None = None
    max_drawdown: float = 0.0
    max_drawdown_money: float = 0.0
    sharpe: float | None = None


@dataclass
class Result:
    """One run: its strategy and parameters, every deal, the closed trades (one per matched
    piece, with the exit reason the closing order gave), the account's profit rows and totals
    per code, the capital, the equity at one-minute closes and the statistics."""

    strategy: str
    params: dict[str, Any]
    products: dict[str, str]
    ticks: int
    initial_capital: int
    final_capital: float
    net_profit: float
    orders: int
    cancels: int
    deals: list[dict[str, Any]]
    trades: list[dict[str, Any]]
    profit_rows: dict[str, list[dict[str, Any]]]
    totals: dict[str, dict[str, Any]]
    exits: dict[str, int]
    equity: list[tuple[float, float]]  # (end of the minute in seconds since 1970, money)
    statistics: Statistics
    logs: list[tuple[float, str]] = field(default_factory=list)
    files: list[tuple[str, str]] = field(default_factory=list)  # (what, path)
    notes: list[str] = field(default_factory=list)
    seconds: float = 0.0
    sessions: dict[str, str] = field(default_factory=dict)  # code: the sessions used, and why
    warnings: list[str] = field(default_factory=list)  # what the run's end must not hide

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Result:
        values = dict(data)
        values["statistics"] = Statistics(**values["statistics"])
        values["equity"] = [tuple(point) for point in values["equity"]]
        values["logs"] = [tuple(line) for line in values.get("logs", [])]
        values["files"] = [tuple(item) for item in values.get("files", [])]
        return cls(**values)

    def metrics(self) -> dict[str, Any]:
        """The figures a sweep records for the run."""
        stats = self.statistics
        return {
            "net_profit": self.net_profit,
            "sharpe": stats.sharpe,
            "max_drawdown": stats.max_drawdown,
            "profit_factor": stats.profit_factor,
            "win_rate": stats.win_rate,
            "expectancy": stats.expectancy,
            "trades": stats.trades,
            "final_capital": self.final_capital,
        }


def statistics(
    trades: list[dict[str, Any]], equity: list[tuple[float, float]], initial_capital: float
) -> Statistics:
    profits = [trade["profit"] for trade in trades]
    wins = sum(profit for profit in profits if profit > 0)
    losses = -sum(profit for profit in profits if profit < 0)
    profit_factor: float | None = None
    if profits:
        profit_factor = wins / losses if losses else math.inf if wins else None
    drawdown, drawdown_money = _max_drawdown([value for _, value in equity], initial_capital)
    return Statistics(
        trades=len(profits),
        win_rate=sum(1 for profit in profits if profit > 0) / len(profits) if profits else None,
        profit_factor=profit_factor,
        expectancy=sum(profits) / len(profits) if profits else None,
        max_drawdown=drawdown,
        max_drawdown_money=drawdown_money,
        sharpe=_sharpe(equity, initial_capital),
    )


def _max_drawdown(values: list[float], start: float) -> tuple[float, float]:
    peak, worst, worst_money = start, 0.0, 0.0
    for value in values:
        peak = max(peak, value)
        if peak > 0:
            worst = max(worst, (peak - value) / peak)
        worst_money = max(worst_money, peak - value)
    return worst, worst_money


def _sharpe(equity: list[tuple[float, float]], start: float) -> float | None:
    closes: dict[Any, float] = {}
    for moment, value in equity:
        # A minute closing at midnight belongs to the day it ends.
        closes[datetime.fromtimestamp(moment - 1).date()] = value
    returns, previous = [], start
    for value in closes.values():
        returns.append(value / previous - 1 if previous else 0.0)
        previous = value
    if len(returns) < 2:
        return None
    mean = sum(returns) / len(returns)
    variance = sum((r - mean) ** 2 for r in returns) / (len(returns) - 1)
    if variance <= 0:
        return None
    return mean / math.sqrt(variance) * math.sqrt(TRADING_DAYS_PER_YEAR)
