"""A cross of two moving averages of 1-minute closes on the Mini-TAIEX future (MXF), written as a
bar strategy: it declares the bars it wants and is called once per closed bar, never per tick.

It goes long when the fast average crosses above the slow one and short on the opposite cross,
one position at a time, turned over on each cross.

    python -m vulmer_pallix_backtest run examples/moving_average_bars.py:MovingAverageBars \\
        ticks.parquet --codes MXF --set fast=10 --set slow=30
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

from vulmer_pallix_backtest.engine import Strategy

if TYPE_CHECKING:  # the bar's fields and types, for a type checker only
    from vulmer_pallix_backtest.engine import Bar


class MovingAverageBars(Strategy):
    # (code, unit, freq) as get_kbar takes them; each closed bar comes to on_bar.
    bars = [("MXF", "m", 1)]

    @dataclass(frozen=True)
    class Params:
        fast: int = 10  # 1-minute bars in the fast average
        slow: int = 30  # 1-minute bars in the slow average
        quantity: int = 1  # contracts held on either side

    def on_bar(self, bar: Bar) -> None:
        p = self.params
        # Views of the closed bars so far, the one just closed last: no copy, no table built.
        closes = self.history(bar.code, bar.unit, bar.freq).close
        if len(closes) <= p.slow or self.broker.has_open_order(bar.code):
            return
        fast, slow = closes[-p.fast :].mean(), closes[-p.slow :].mean()
        fast_before, slow_before = closes[-p.fast - 1 : -1].mean(), closes[-p.slow - 1 : -1].mean()
        held = self.broker.position(bar.code)
        if fast > slow and fast_before <= slow_before and held <= 0:
            self.broker.buy(bar.code, p.quantity - held, reason="fast above slow")
        elif fast < slow and fast_before >= slow_before and held >= 0:
            self.broker.sell(bar.code, p.quantity + held, reason="fast below slow")
