"""Native modules of the backtest package."""
