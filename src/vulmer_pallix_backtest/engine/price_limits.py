"""The exchanges' daily price limits: each code's band of prices for a trading day, from the last
real close of the trading day before, on the code's price ladder."""

from __future__ import annotations

import math
from collections.abc import Mapping
from datetime import date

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
        # Per code, the open span of time stamps whose trading day is known, so that a tick in
        # it needs no look-up: the rest of an hour. The hour's first instant stays out, as it
        # may close a night session that the rest of the hour is past.
        self.known: dict[str, tuple[float, float]] = {}
        self.bands: dict[str, tuple[float, float] | None] = {}

    def tick(self, code: str, moment: float, reference: float | None) -> bool:
        """Takes a tick of `code` outside its known span; `reference` is the code's last real
        close before it. True when a trading day of the code began with it (`bands` then holds
        the day's band, None for none)."""
        hour = moment // 3600 * 3600
        self.known[code] = (hour, hour + 3600)
        day = trading_day(moment)
        if self._day.get(code) == day:
            return False
        first = code not in self._day
        self._day[code] = day
        self.bands[code] = None if first or reference is None else self._band(code, reference)
        return True

    def _band(self, code: str, reference: float) -> tuple[float, float] | None:
        if not math.isfinite(reference) or reference <= 0:
            return None
        return price_band(code, reference, self._products.get(code, "Stock"))
