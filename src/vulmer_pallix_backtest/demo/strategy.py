"""The demo's sample strategy: a cross of two moving averages of 1-minute bars, traded only in
the direction of the 5-minute trend, with a stop-loss order attached to every entry and no
position kept over the end of a session."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING

import polars as pl

from ..engine import Strategy
from ..engine.price_limits import on_ladder
from ..market import DEFAULT_CAPITAL, FUTURE_DAY_SESSION, STOCK_CONTINUOUS_END, STOCK_SESSION

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

INITIAL_CAPITAL = DEFAULT_CAPITAL

# The sessions the strategy trades, up to where continuous trading ends: the stock session goes
# into its closing auction at 13:25; of the futures only the day session is traded, the thin
# night session (15:00 to 05:00) is left alone.
SESSIONS = {
    "Stock": (STOCK_SESSION.open, STOCK_CONTINUOUS_END),
    "Future": (FUTURE_DAY_SESSION.open, FUTURE_DAY_SESSION.close),
}


def minutes_left(moment: datetime, market_type: str) -> float | None:
    """Minutes until the traded session at `moment` ends; None outside it."""
    start, end = SESSIONS.get(market_type, SESSIONS["Stock"])
    if not start <= moment.time() < end:
        return None
    return (datetime.combine(moment.date(), end) - moment).total_seconds() / 60


class MovingAverageCross(Strategy):
    """Every five minutes: goes long when the fast average of 1-minute closes has crossed above
    the slow one while the last 5-minute close is above its trend average, and closes on the
    opposite cross. Futures are also sold short on the mirror signal; stocks are only bought (a
    cash account). Every entry carries a stop-loss order `stop_loss` away from the price it was
    placed at, which the broker fills the moment a print reaches it. Ticks of codes it does not
    trade (the benchmark, for example) only feed the quote store."""

    @dataclass(frozen=True)
    class Params:
        fast: int = 20  # 1-minute bars in the fast average
        slow: int = 60  # 1-minute bars in the slow average
        trend: int = 24  # 5-minute bars in the trend average (two hours)
        quantity: int = 1  # lots of stock, contracts of futures
        stop_loss: float = 0.005  # the stop's distance from the entry, as a share of its price
        entry_cutoff: float = 20.0  # minutes before the session end without new entries
        flatten: float = 5.0  # minutes before the session end when positions are closed

    def on_start(self) -> None:
        self._minute: dict[str, int] = {}
        self._minute_exprs = [
            pl.col("Close").rolling_mean(self.params.fast).alias("fast"),
            pl.col("Close").rolling_mean(self.params.slow).alias("slow"),
        ]
        self._trend_exprs = [pl.col("Close").rolling_mean(self.params.trend).alias("trend")]

    def on_tick(self, tick: _Tick) -> None:
        code = tick["code"]
        if code not in self.products or tick["is_simulate"]:
            return
        # Decisions are taken on the first tick of a minute: the bars before it are final.
        minute = int(tick["timestamp"] // 60)
        previous = self._minute.get(code)
        if previous == minute:
            return
        self._minute[code] = minute
        if self.broker.has_open_order(code):
            return
        left = minutes_left(datetime.fromtimestamp(tick["timestamp"]), tick["market_type"])
        if left is None:
            return
        if self.broker.position(code) and left <= self.params.flatten:
            self.broker.close(code, "session end")
            return
        if previous is None or minute // 5 != previous // 5:
            self._on_five_minutes(code, left, tick["close"])

    def _on_five_minutes(self, code: str, left: float, price: float | None) -> None:
        bars = self.quotes.get_kbar(code, "m", 1, exprs=self._minute_exprs)
        closed = bars.head(bars.height - 1)  # the last bar is still forming
        if closed.height < self.params.slow + 5:
            return
        # The sign of fast minus slow now and five bars ago tells a cross in between.
        gap = (closed["fast"] - closed["slow"]).tail(6).to_list()
        crossed_up, crossed_down = gap[0] <= 0 < gap[-1], gap[0] >= 0 > gap[-1]
        held = self.broker.position(code)
        if (held > 0 and crossed_down) or (held < 0 and crossed_up):
            self.broker.close(code, "cross back")
        elif not held and left > self.params.entry_cutoff and (crossed_up or crossed_down):
            trend = self._trend(code)
            # The stop is measured from the price of now, where the market entry will fill.
            stop = None if price is None else self.params.stop_loss * price
            kind = self.products[code]
            # Stop prices on the price ladder, rounded away from the entry.
            if crossed_up and trend > 0:
                below = None
                if price is not None and stop is not None:
                    below = on_ladder(code, price - stop, kind, up=False)
                self.broker.buy(code, self.params.quantity, stop_loss=below)
            elif crossed_down and trend < 0 and kind == "Future":
                above = None
                if price is not None and stop is not None:
                    above = on_ladder(code, price + stop, kind, up=True)
                self.broker.sell(code, self.params.quantity, stop_loss=above)

    def _trend(self, code: str) -> int:
        """+1 when the last finished 5-minute close is above its trend average, -1 below."""
        bars = self.quotes.get_kbar(code, "m", 5, exprs=self._trend_exprs)
        closed = bars.head(bars.height - 1)
        if closed.height < self.params.trend:
            return 0
        last = closed.row(closed.height - 1, named=True)
        above: bool = last["Close"] > last["trend"]
        below: bool = last["Close"] < last["trend"]
        return above - below
