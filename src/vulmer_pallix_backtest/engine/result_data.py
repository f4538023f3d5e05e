"""What a backtest run produced, as plain data that converts to dicts and pickles: the fields
every figure and file is made from, with nothing that needs the module or the table package."""

from __future__ import annotations

import copy
import dataclasses
from dataclasses import dataclass, field
from typing import Any, TypeVar

from .statistics import Statistics

# The account's totals of a code under the names `Result` gives the same figures: its "net_profit"
# is before costs, its "profit" after them, as `Result.net_profit` is.
TOTAL_NAMES = {
    "entry_times": "entries",
    "cover_times": "covers",
    "receive_amount": "received",
    "payable_amount": "paid",
    "net_profit": "gross_profit",
    "extra_fee": "costs",
    "profit": "net_profit",
}

# The metrics a sweep ranks by, and whether a larger value is better.
METRICS = {"net_profit": True, "sharpe": True, "max_drawdown": False, "profit_factor": True}

_Data = TypeVar("_Data", bound="ResultData")


@dataclass
class ResultData:
    """One run: its strategy and parameters, every deal, the closed trades (one per matched
    piece, with the exit reason the closing order gave), the account's profit rows and totals
    per code, the capital, the equity at one-minute closes and the statistics. Deals carry their
    `contract` month, trades theirs (`contract`, and `exit_contract` of the closing deal); both
    None for ticks without months."""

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
    # Per traded code, parallel to `equity`: the signed quantity held and the last price.
    held: dict[str, list[float]] = field(default_factory=dict)
    prices: dict[str, list[float | None]] = field(default_factory=dict)
    costs: dict[str, Any] = field(default_factory=dict)  # the cost settings in force
    # The order rules in force: limit_fill, volume_limit, size_to_cash, margins per futures code.
    rules: dict[str, Any] = field(default_factory=dict)
    # Every order in its final state (`Order.row()`); `orders` counts the journal's "Order" rows.
    order_log: list[dict[str, Any]] = field(default_factory=list)
    logs: list[tuple[float, str]] = field(default_factory=list)
    files: list[tuple[str, str]] = field(default_factory=list)  # (what, path)
    notes: list[str] = field(default_factory=list)
    seconds: float = 0.0
    sessions: dict[str, str] = field(default_factory=dict)  # code: the sessions used, and why
    warnings: list[str] = field(default_factory=list)  # what the run's end must not hide
    # Futures of the exchange's files, by contract month: per traded code, parallel to `equity`,
    # the month held (None when flat or without months); the months each code's deals were in;
    # each roll of a held position and each settlement at expiry.
    contracts: dict[str, list[str | None]] = field(default_factory=dict)
    traded_contracts: dict[str, list[str]] = field(default_factory=dict)
    rolls: list[dict[str, Any]] = field(default_factory=list)
    settlements: list[dict[str, Any]] = field(default_factory=list)

    def to_dict(self) -> dict[str, Any]:
        """The fields as `dataclasses.asdict` gives them: nested dataclasses as dicts, the
        containers copied."""
        plain: dict[str, Any] = _as_plain(self)
        return plain

    @classmethod
    def from_dict(cls: type[_Data], data: dict[str, Any]) -> _Data:
        values = dict(data)
        values["statistics"] = Statistics(**values["statistics"])
        values["equity"] = [tuple(point) for point in values["equity"]]
        values["logs"] = [tuple(line) for line in values.get("logs", [])]
        values["files"] = [tuple(item) for item in values.get("files", [])]
        return cls(**values)

    @staticmethod
    def named_totals(infos: dict[str, dict[str, Any]]) -> dict[str, dict[str, Any]]:
        """The account's totals per code (`account_totals()`) under `TOTAL_NAMES`."""
        return {
            code: {TOTAL_NAMES.get(key, key): value for key, value in info.items()}
            for code, info in infos.items()
        }

    def metrics(self) -> dict[str, Any]:
        """The figures a sweep records for the run."""
        return metric_row(self.statistics, self.net_profit, self.final_capital)


_ATOMS = frozenset({int, float, str, bool, type(None)})


def _as_plain(value: Any) -> Any:
    """`dataclasses.asdict` of a dataclass, or what it makes of a field's value; a run's
    result holds tens of thousands of numbers, which asdict passes one by one to
    `copy.deepcopy` only to get each back unchanged."""
    kind = type(value)
    if kind in _ATOMS:
        return value
    if kind is list:
        return [_as_plain(item) for item in value]
    if kind is tuple:
        return tuple([_as_plain(item) for item in value])
    if kind is dict:
        return {_as_plain(key): _as_plain(item) for key, item in value.items()}
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: _as_plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return kind(*[_as_plain(item) for item in value])
    if isinstance(value, (list, tuple)):
        return kind(_as_plain(item) for item in value)
    if isinstance(value, dict):
        return kind((_as_plain(key), _as_plain(item)) for key, item in value.items())
    return copy.deepcopy(value)


def metric_row(stats: Statistics, net_profit: float, final_capital: float) -> dict[str, Any]:
    """The figures a sweep records for a run, or for a walk-forward's stitched test runs."""
    return {
        "net_profit": net_profit,
        "sharpe": stats.sharpe,
        "max_drawdown": stats.max_drawdown,
        "profit_factor": stats.profit_factor,
        "win_rate": stats.win_rate,
        "expectancy": stats.expectancy,
        "trades": stats.trades,
        "final_capital": final_capital,
    }
