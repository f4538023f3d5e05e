"""Your own strategy: the base class, its parameters, the backtest and its results."""

from .backtest import Backtest, StrategyFailed
from .broker import Broker, Unrealised
from .config import FamilyCosts, Fees, RunConfig, load_config
from .params import ParamsError
from .result import Result, Statistics
from .strategy import Strategy

__all__ = [
    "Backtest",
    "Broker",
    "FamilyCosts",
    "Fees",
    "ParamsError",
    "Result",
    "RunConfig",
    "Statistics",
    "Strategy",
    "StrategyFailed",
    "Unrealised",
    "load_config",
]
