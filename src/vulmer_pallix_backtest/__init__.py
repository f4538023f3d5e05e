"""Backtest tools for the Taiwan stock and futures markets: quotes, a simulated account, reports."""

__version__ = "0.1.0"
