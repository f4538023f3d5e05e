"""The booking of fills in the account, with the slippage a fill pays: none for a limit filled at
its price, and none on the lots a limit fill opened when a later cover matches them."""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from typing import Any

from ..constant import Action

BUY = Action.BUY.value


class FillBooking:
    """Books the broker's fills with `set_positions`, remembering which orders filled at their
    limit. The account prices the lots a cover matches with their side's slippage at the moment
    of the cover, so a cover of lots that were limit fills is booked with that side's slippage
    off too, in pieces of consecutive lots of one kind (first in, first out, as the account
    matches them), each paying the fixed cost of a trade."""

    def __init__(self, account: Any) -> None:
        self._account = account
        self._limit_lots: set[str] = set()  # ids of the orders whose fills were at their limit

    def book(self, deal: dict[str, Any], product_type: str, at_limit: bool) -> None:
        account = self._account
        if at_limit:
            self._limit_lots.add(deal["trade_id"])
        opposite = "sell" if deal["action"] == BUY else "buy"
        lots = account.positions.get(deal["code"], {}).get(opposite, ())
        if not at_limit and not any(lot["trade_id"] in self._limit_lots for lot in lots):
            account.set_positions(deal, product_type)
            return
        for quantity, lots_at_limit in _pieces(lots, deal["quantity"], self._limit_lots):
            off = [deal["action"].lower()] if at_limit else []
            if lots_at_limit:
                off.append(opposite)
            with _no_slippage(account, product_type, off):
                account.set_positions({**deal, "quantity": quantity}, product_type)


def _pieces(
    lots: Sequence[Mapping[str, Any]], quantity: int, at_limit: set[str]
) -> list[tuple[int, bool]]:
    """A cover of `quantity` cut into runs of the lots it matches that were filled alike (at a
    limit or not), first in first out; what it opens beyond them is a run of its own."""
    pieces: list[list[Any]] = []
    left = quantity
    for lot in lots:
        if not left:
            break
        take = min(int(lot["quantity"]), left)
        kind = lot["trade_id"] in at_limit
        if pieces and pieces[-1][1] == kind:
            pieces[-1][0] += take
        else:
            pieces.append([take, kind])
        left -= take
    if left:
        if pieces and not pieces[-1][1]:
            pieces[-1][0] += left
        else:
            pieces.append([left, False])
    return [(int(size), bool(kind)) for size, kind in pieces]


@contextmanager
def _no_slippage(account: Any, product_type: str, actions: Sequence[str]) -> Iterator[None]:
    """The slippage of `actions` ("buy", "sell") off for one booking, restored after it."""
    family = "stock" if product_type == "Stock" else "future"
    slippage = account.fee_settings[family]["slippage"]
    saved = {action: slippage[action]["tick_count"] for action in actions}
    for action in actions:
        account.update_fee_settings(family, action, tick_count=0)
    try:
        yield
    finally:
        for action, steps in saved.items():
            account.update_fee_settings(family, action, tick_count=steps)
