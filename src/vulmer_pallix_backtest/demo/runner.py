"""The costs the demo and replay run the sample strategy with."""

from __future__ import annotations

from ..engine import FamilyCosts, Fees
from ..market import STOCK_DAY_TRADE_TAX

# The strategy closes every stock position on the day it opened it: day trades pay half the
# securities transaction tax. Market orders in liquid products: one price step of slippage.
DEMO_FEES = Fees(
    stock=FamilyCosts(tax=STOCK_DAY_TRADE_TAX, slippage_buy=1, slippage_sell=1),
    future=FamilyCosts(slippage_buy=1, slippage_sell=1),
)
