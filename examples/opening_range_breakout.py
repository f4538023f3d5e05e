"""An opening-range breakout on the Mini-TAIEX future (MXF), to copy and change.

The first minutes of the day session (from 08:45) set a range; a trade above its high buys, a
trade below its low sells short. The other side of the range is the stop, a stop-loss order
attached to the entry, and whatever is held is closed shortly before the day session ends. At
most one entry a day.

    python -m vulmer_pallix_backtest run examples/opening_range_breakout.py:OpeningRangeBreakout \\
        ticks.parquet --codes MXF --set range_minutes=30
"""

from __future__ import annotations

from dataclasses import dataclass
from datetime import date, datetime, time, timedelta
from typing import TYPE_CHECKING

from vulmer_pallix_backtest.engine import Strategy

if TYPE_CHECKING:  # the tick's keys and types, for a type checker only
    from vulmer_pallix_backtest.modules.positions.positions import _Tick

DAY_SESSION = (time(8, 45), time(13, 45))


class OpeningRangeBreakout(Strategy):
    @dataclass(frozen=True)
    class Params:
        code: str = "MXF"
        range_minutes: int = 15  # length of the opening range
        quantity: int = 1  # contracts per entry
        flatten_minutes: float = 5.0  # before the session end, what is held is closed
        buffer: float = 0.0  # points beyond the range that a break needs

    def on_start(self) -> None:
        self.day: date | None = None
        self.high: float | None = None
        self.low: float | None = None
        self.entered = False

    def on_tick(self, tick: _Tick) -> None:
        p = self.params
        if tick["code"] != p.code or tick["is_simulate"]:
            return
        moment = datetime.fromtimestamp(tick["timestamp"])
        opens, closes = (datetime.combine(moment.date(), t) for t in DAY_SESSION)
        if not opens <= moment < closes:
            return  # the night session is left alone
        if moment.date() != self.day:
            self.day, self.high, self.low, self.entered = moment.date(), None, None, False
        price = tick["close"]
        if price is None:
            return  # a tick without a trade price moves no range and breaks none
        if moment < opens + timedelta(minutes=p.range_minutes):
            self.high = price if self.high is None else max(self.high, price)
            self.low = price if self.low is None else min(self.low, price)
            return
        if self.high is None or self.low is None or self.broker.has_open_order(p.code):
            return
        held = self.broker.position(p.code)
        if moment >= closes - timedelta(minutes=p.flatten_minutes):
            if held:
                self.broker.close(p.code, "session end")
            return
        if not held and not self.entered:
            if price > self.high + p.buffer:
                self.broker.buy(p.code, p.quantity, stop_loss=self.low)
            elif price < self.low - p.buffer:
                self.broker.sell(p.code, p.quantity, stop_loss=self.high)
            else:
                return
            self.entered = True
            self.broker.log(f"{moment:%Y-%m-%d %H:%M} break of {self.low}-{self.high} at {price}")
