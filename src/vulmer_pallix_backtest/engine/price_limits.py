"""The exchanges' daily price limits: each code's band of prices for a trading day, from the last
real close of the trading day before, on the code's price ladder."""

from __future__ import annotations

import math
from collections.abc import Mapping
from datetime import date
from typing import Any

from ..market import PRICE_LIMIT
from .statistics import trading_day

# A price within this of a ladder step is on it: the ladder's steps are cents at the finest.
_ON_STEP = 1e-6


def on_ladder(account: Any, code: str, price: float, up: bool) -> float:
    """`price` moved to the code's price ladder: up to the next valid price, or down to the one
    below. The account's own ladder (stock steps by price band, each contract's step) decides."""
    ceiled, step = account._Positions__ceil_price_by_tick(code, price)
    if ceiled - step >= price - _ON_STEP:
        # A price on the ladder whose binary value sits a hair above it is lifted a step.
        ceiled = round(ceiled - step, 8)
    if up or ceiled <= price + _ON_STEP:
        return float(ceiled)
    # Just below a band's edge the step is the finer one below it, so the step down is that one.
    below, _ = account._Positions__ceil_price_by_tick(code, ceiled - step / 2)
    while below > price + _ON_STEP:
        _, finer = account._Positions__ceil_price_by_tick(code, below - _ON_STEP)
        below = round(below - finer, 8)
    return float(below)


def price_band(account: Any, code: str, reference: float) -> tuple[float, float]:
    """The lowest and highest price of a day whose reference price is `reference`: ±10%, the
    lower limit rounded up to the ladder, the upper one down, so that both are tradable prices
    inside the band."""
    # Rounded first: 9.5 × 0.9 is a hair above 8.55 in binary, which the ladder would lift a step.
    lower = on_ladder(account, code, round(reference * (1 - PRICE_LIMIT), 6), up=True)
    upper = on_ladder(account, code, round(reference * (1 + PRICE_LIMIT), 6), up=False)
    return lower, upper


class DailyLimits:
    """Follows the trading day of each code's ticks; at the first tick of a new day the band is
    made from the last real close of the day before. No band on the data's first day of a code,
    which has no reference in the data."""

    def __init__(self, account: Any) -> None:
        self._account = account
        self._day: dict[str, date] = {}
        self._last_close: dict[str, float] = {}
        # The hour whose trading day is known, per code: a tick in it needs no look-up.
        self._hour: dict[str, tuple[int, bool]] = {}
        self.bands: dict[str, tuple[float, float] | None] = {}

    def tick(self, tick: Mapping[str, Any]) -> tuple[float, float] | None | bool:
        """Takes a tick; returns the code's new band (None: none) when a trading day began with
        it, else False."""
        code = tick["code"]
        moment = tick["timestamp"]
        hour = int(moment // 3600)
        # The first instant of an hour may close a night session the rest of the hour is past.
        key = (hour, moment == hour * 3600)
        changed: tuple[float, float] | None | bool = False
        if self._hour.get(code) != key:
            self._hour[code] = key
            day = trading_day(moment)
            if self._day.get(code) != day:
                first = code not in self._day
                self._day[code] = day
                reference = self._last_close.get(code)
                band = None if first or reference is None else self._band(code, reference)
                self.bands[code] = changed = band
        if not tick["is_simulate"]:
            self._last_close[code] = tick["close"]
        return changed

    def _band(self, code: str, reference: float) -> tuple[float, float] | None:
        if not math.isfinite(reference) or reference <= 0:
            return None
        return price_band(self._account, code, reference)
