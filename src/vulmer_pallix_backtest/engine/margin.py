"""The money rules of orders: what a stock buy costs against the cash, what a futures position
needs of margin, the equity both are judged by, the price at which a futures holding meets its
margin call, and the sizing of an order from the equity.

Equity is what the equity curve marks: the initial capital, plus the realised profit, plus the
open lots valued at their codes' last prices. Available cash is the account's balance as the
account keeps it (`fetch_account_balance()`: the capital less what the entries paid and plus
what the covers received) minus what the open stock buy orders reserve (their price, their open
lots and the fee).
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

from ..market import BOARD_LOT, CONTRACTS
from .config import Margin
from .desk import unit_value

# Margins of a futures code the contract table does not list: TX's per money value of a point.
_TX = CONTRACTS["TX"]
_MARGIN_PER_POINT_VALUE = (
    _TX.initial_margin / _TX.multiplier,
    _TX.maintenance_margin / _TX.multiplier,
)


def contract_margin(code: str, overrides: Mapping[str, Margin]) -> Margin:
    """The margins of one contract of `code`: the run's override, else the contract table's."""
    if code in overrides:
        return overrides[code]
    contract = CONTRACTS.get(code)
    if contract is not None:
        return Margin(contract.initial_margin, contract.maintenance_margin)
    value = unit_value(code, "Future")
    return Margin(value * _MARGIN_PER_POINT_VALUE[0], value * _MARGIN_PER_POINT_VALUE[1])


_SIDES = (("buy", 1), ("sell", -1))


def open_profit(account: Any, code: str, price: float, units: float) -> float:
    """The gross profit of the open lots of `code` at `price`."""
    total = 0.0
    lots = account.positions.get(code)
    if not lots:
        return total
    for side, sign in _SIDES:
        for lot in lots.get(side, ()):
            total += sign * (price - lot["price"]) * lot["quantity"] * units
    return total


def equity(
    account: Any, capital: float, prices: Mapping[str, float], units: Mapping[str, float]
) -> float:
    """The capital, plus the realised profit, plus the open lots at `prices`."""
    value = capital + float(account.realised_profit())
    for code, held_units in units.items():
        price = prices.get(code)
        if price is not None:
            value += open_profit(account, code, price, held_units)
    return value


def stock_cost(price: float, lots: int, fee: float, per_trade_cost: float) -> float:
    """What a stock buy of `lots` at `price` pays: the shares and the fee."""
    value = price * lots * BOARD_LOT
    return value + value * fee + per_trade_cost


def affordable_lots(cash: float, price: float, fee: float, per_trade_cost: float) -> int:
    """The most lots at `price` that `cash` pays for, fee included."""
    if price <= 0:
        return 0
    lots = max(0, math.floor((cash - per_trade_cost) / (price * BOARD_LOT * (1 + fee))))
    while lots and stock_cost(price, lots, fee, per_trade_cost) > cash:
        lots -= 1
    return lots


def call_price(
    held: int, last: float, units: float, equity_now: float, maintenance: float
) -> float | None:
    """The price of the code at which the equity falls below `maintenance` (the maintenance
    margin of every open contract), the other codes held at their last prices: the equity moves
    by `held` × `units` a point of this code. None when flat."""
    if not held:
        return None
    return last + (maintenance - equity_now) / (held * units)


def size_by_fraction(kind: str, price: float, margin: Margin | None, budget: float) -> int:
    """Whole lots (stock, at `price` × 1000) or contracts (futures, at their initial margin)
    that `budget` pays for."""
    each = price * BOARD_LOT if kind == "Stock" else (margin.initial if margin else 0.0)
    if each <= 0:
        return 0
    return max(0, math.floor(budget / each + 1e-9))


def size_by_risk(loss_per_unit: float, budget: float) -> int:
    """The units whose loss at the stop, `loss_per_unit` each, stays within `budget`."""
    if loss_per_unit <= 0:
        return 0
    return max(0, math.floor(budget / loss_per_unit + 1e-9))
