"""Your own strategy: the base class, its parameters, the backtest and its results. For many
runs over a grid of its parameters, `vulmer_pallix_backtest.sweep.Sweep` takes the same
strategy class, ticks and settings as `Backtest` and runs them on worker processes or Ray.

The names load their modules on first use, so that the command line can register `run` and
`sweep` and answer `--help` without loading the module and the table package.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .backtest import Backtest, StrategyFailed
    from .bars import Bar, BarHistory, BarsError
    from .broker import Broker, Unrealised
    from .config import FamilyCosts, Fees, Margin, OrderRules, RunConfig, load_config
    from .orders import Fill, Order
    from .params import ParamsError
    from .result import Result
    from .statistics import Statistics
    from .strategy import Strategy

_LAZY = {
    "Backtest": "backtest",
    "StrategyFailed": "backtest",
    "Bar": "bars",
    "BarHistory": "bars",
    "BarsError": "bars",
    "Broker": "broker",
    "Unrealised": "broker",
    "FamilyCosts": "config",
    "Fees": "config",
    "RunConfig": "config",
    "load_config": "config",
    "Margin": "config",
    "OrderRules": "config",
    "Fill": "orders",
    "Order": "orders",
    "ParamsError": "params",
    "Result": "result",
    "Statistics": "statistics",
    "Strategy": "strategy",
}

__all__ = [
    "Backtest",
    "Bar",
    "BarHistory",
    "BarsError",
    "Broker",
    "FamilyCosts",
    "Fees",
    "Fill",
    "Margin",
    "Order",
    "OrderRules",
    "ParamsError",
    "Result",
    "RunConfig",
    "Statistics",
    "Strategy",
    "StrategyFailed",
    "Unrealised",
    "load_config",
]


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        return getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
