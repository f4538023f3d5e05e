"""The demo backtest: bundled sample ticks, a sample strategy, replay of the user's own ticks."""
