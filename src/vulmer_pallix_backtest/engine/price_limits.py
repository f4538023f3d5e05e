"""The exchanges' daily price limits: each code's band of prices for a trading day, from the last
real close of the trading day before, on the code's price ladder."""

from __future__ import annotations

import math
from collections.abc import Mapping
from datetime import date
from typing import Any

from ..market import CONTRACTS, ETF_TICKS, PRICE_LIMIT, STOCK_TICKS, STOCK_TOP_TICK
from .statistics import trading_day

# A price within this share of a step of the ladder is on it.
_ON_STEP = 1e-6


def price_step(code: str, price: float, product_type: str) -> float:
    """The price step of `code` at `price`: the stock ladder's band, or the contract's tick."""
    if product_type != "Stock":
        contract = CONTRACTS.get(code)
        return contract.tick if contract is not None else 1.0
    for below, step in ETF_TICKS if code.startswith("00") else STOCK_TICKS:
        if price < below:
            return step
    return STOCK_TOP_TICK


def on_ladder(code: str, price: float, product_type: str, up: bool) -> float:
    """`price` moved to the code's price ladder: up to the next valid price, or down to the one
    below. The band's edges are multiples of both steps beside them, so the step at `price`
    rounds it either way."""
    step = price_step(code, price, product_type)
    steps = price / step
    # A price on the ladder whose binary value sits a hair off it stays where it is.
    whole = round(steps)
    if abs(steps - whole) < _ON_STEP:
        return round(whole * step, 8)
    return round((math.ceil(steps) if up else math.floor(steps)) * step, 8)


def price_band(code: str, reference: float, product_type: str) -> tuple[float, float]:
    """The lowest and highest price of a day whose reference price is `reference`: ±10%, the
    lower limit rounded up to the ladder, the upper one down, so that both are tradable prices
    inside the band."""
    lower = on_ladder(code, reference * (1 - PRICE_LIMIT), product_type, up=True)
    upper = on_ladder(code, reference * (1 + PRICE_LIMIT), product_type, up=False)
    return lower, upper


class DailyLimits:
    """Follows the trading day of each code's ticks; at the first tick of a new day the band is
    made from the last real close of the day before. No band on the data's first day of a code,
    which has no reference in the data."""

    def __init__(self, products: Mapping[str, str]) -> None:
        self._products = products
        self._day: dict[str, date] = {}
        self._last_close: dict[str, float] = {}
        # The hour whose trading day is known, per code: a tick in it needs no look-up.
        self._hour: dict[str, tuple[int, bool]] = {}
        self.bands: dict[str, tuple[float, float] | None] = {}

    def tick(self, tick: Mapping[str, Any]) -> bool:
        """Takes a tick; True when a trading day of its code began with it (`bands` then holds
        the day's band, None for none)."""
        code = tick["code"]
        moment = tick["timestamp"]
        hour = int(moment // 3600)
        # The first instant of an hour may close a night session the rest of the hour is past.
        key = (hour, moment == hour * 3600)
        changed = False
        if self._hour.get(code) != key:
            self._hour[code] = key
            day = trading_day(moment)
            if self._day.get(code) != day:
                first = code not in self._day
                self._day[code] = day
                reference = self._last_close.get(code)
                band = None if first or reference is None else self._band(code, reference)
                self.bands[code] = band
                changed = True
        if not tick["is_simulate"]:
            self._last_close[code] = tick["close"]
        return changed

    def _band(self, code: str, reference: float) -> tuple[float, float] | None:
        if not math.isfinite(reference) or reference <= 0:
            return None
        return price_band(code, reference, self._products.get(code, "Stock"))
