"""What a strategy is told of its orders: the `Order` at each change of its status and the `Fill`
of each execution, as frozen records; and the rows of the run's order log."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any

ACCEPTED = "accepted"
PARTIALLY_FILLED = "partially filled"
FILLED = "filled"
CANCELLED = "cancelled"
EXPIRED = "expired"
REJECTED = "rejected"
# The statuses after which an order never changes again.
FINAL = (FILLED, CANCELLED, EXPIRED, REJECTED)

TIFS = ("ROD", "IOC", "FOK")  # rest of day, immediate or cancel, fill or kill

# The exit reasons of the attached exits when the entry named none.
TAKE_PROFIT = "take profit"
STOP_LOSS = "stop loss"
TRAILING_STOP = "trailing stop"
MARGIN_CALL = "margin call"
SESSION_END = "end of session"


@dataclass(frozen=True)
class Order:
    """An order as it stands: `side` "Buy" or "Sell"; `quantity` the lots (stock) or contracts
    (futures) asked for and `filled` those executed; `limit`, `stop` (prices) and `trail`
    (points) as given, None when not; `tif` "ROD", "IOC" or "FOK"; `status` one of "accepted",
    "partially filled", "filled", "cancelled", "expired" or "rejected"; `reason` the strategy's
    reason, or for a rejection, an expiry or a cancel by the broker, why; `parent` the entry
    order of an attached exit, else None; `placed` and `updated` seconds since 1970."""

    id: str
    code: str
    side: str
    quantity: int
    filled: int
    limit: float | None
    stop: float | None
    trail: float | None
    tif: str
    status: str
    reason: str | None
    parent: str | None
    placed: float
    updated: float

    @property
    def open(self) -> int:
        """The quantity still to fill."""
        return self.quantity - self.filled

    def changed(self, **changes: Any) -> Order:
        return replace(self, **changes)

    def row(self) -> dict[str, Any]:
        """The order as a row of the run's order log."""
        return {
            "id": self.id,
            "code": self.code,
            "side": self.side,
            "quantity": self.quantity,
            "filled": self.filled,
            "limit": self.limit,
            "stop": self.stop,
            "trail": self.trail,
            "tif": self.tif,
            "status": self.status,
            "reason": self.reason,
            "placed": self.placed,
            "updated": self.updated,
        }


@dataclass(frozen=True)
class Fill:
    """One execution of an order: `price` the quoted price it filled at (slippage is the
    account's, in the trade's entry and exit prices), `quantity` what this execution filled,
    `time` seconds since 1970, `reason` the order's."""

    order_id: str
    code: str
    side: str
    price: float
    quantity: int
    time: float
    reason: str | None
