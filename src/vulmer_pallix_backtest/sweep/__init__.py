"""Parameter sweeps: one backtest per point of a grid, on local worker processes or on Ray."""
