"""The simulated broker: market orders filled at the next real tick of their code, journalled in
the account and booked by its position keeping."""

from __future__ import annotations

from collections import Counter
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Callable, NamedTuple

from ..constant import Action
from .codes import paired_code
from .desk import UnrealisedProfitDesk

BUY, SELL = Action.BUY.value, Action.SELL.value
# A market order that finds no trade of its code within five minutes is cancelled.
ORDER_TIMEOUT = 300.0
END_OF_DATA = "end of data"


class Unrealised(NamedTuple):
    """The open position of one code valued at its latest tick."""

    quantity: int  # of the open lots, unsigned
    pnl: float  # money
    ratio: float  # pnl as a share of the money held in the position


@dataclass
class _Order:
    trade_id: str
    code: str
    action: str
    quantity: int
    timestamp: float
    reason: str | None


class Broker:
    """What a strategy trades through. Orders are market orders: each fills at the next real
    (not simulated) tick of its code at that tick's price, or is cancelled when none comes within
    `timeout` seconds. Orders placed after the data ended fill at once at the last price."""

    def __init__(
        self,
        account: Any,
        products: dict[str, str],
        desk: UnrealisedProfitDesk | None = None,
        timeout: float = ORDER_TIMEOUT,
    ):
        self.account = account
        self.products = products
        self.timeout = timeout
        self.exits: Counter[str] = Counter()  # why positions were closed
        self.deals: list[dict[str, Any]] = []
        # One per matched piece, with its side and exit reason.
        self.trades: list[dict[str, Any]] = []
        self.logs: list[tuple[float, str]] = []
        self.on_log: Callable[[str], None] = lambda text: None
        self._desk = desk
        self._open: dict[str, list[_Order]] = {}
        self._held: dict[str, int] = dict.fromkeys(products, 0)
        self._last: dict[str, Mapping[str, Any]] = {}  # latest real tick per code
        self._now: float | None = None
        self._ended = False
        self._count = 0

    # The strategy's side.

    def buy(self, code: str, quantity: int, reason: str | None = None) -> str:
        """A market buy of `quantity` lots (stock) or contracts (futures); returns its id.
        `reason` is recorded as the exit reason of the trades it closes."""
        return self._submit(code, BUY, quantity, reason)

    def sell(self, code: str, quantity: int, reason: str | None = None) -> str:
        """A market sell; a sell of a code not held opens a short position."""
        return self._submit(code, SELL, quantity, reason)

    def close(self, code: str, reason: str | None = None) -> str | None:
        """An order that leaves `code` flat once it and the open orders have filled; None when
        nothing is to be closed."""
        held = self.position(code) + self._pending(code)
        if not held:
            return None
        return self._submit(code, SELL if held > 0 else BUY, abs(held), reason)

    def position(self, code: str) -> int:
        """The signed filled quantity of `code`: above 0 long, below 0 short."""
        self._check_code(code)
        return self._held[code]

    def has_open_order(self, code: str) -> bool:
        return bool(self._open.get(code))

    def unrealised(self, code: str) -> Unrealised:
        """The open position of `code` valued at its latest tick, as the account's position
        view reports it (asked from the second thread that answers position requests)."""
        self._check_code(code)
        if self._desk is None:
            raise RuntimeError("this broker has no desk answering position requests")
        answer = self._desk.ask(self.products[code]).get(code)
        if answer is None:
            return Unrealised(0, 0.0, 0.0)
        return Unrealised(answer["quantity"], answer["pnl"], answer["ratio"])

    def log(self, *values: object) -> None:
        """A line of the strategy's own, kept in the results with the time of the current tick."""
        text = " ".join(str(value) for value in values)
        self.logs.append((self._now if self._now is not None else 0.0, text))
        self.on_log(text)

    # The backtest's side.

    def on_tick(self, tick: Mapping[str, Any]) -> None:
        self._now = tick["timestamp"]
        if tick["is_simulate"]:
            return
        code = tick["code"]
        self._last[code] = tick
        orders = self._open.get(code)
        if not orders:
            return
        for order in list(orders):
            if tick["timestamp"] - order.timestamp > self.timeout:
                self._cancel(order)
            else:
                self._fill(order, tick["close"], tick["timestamp"])

    def end_of_data(self) -> None:
        """Cancels the open orders; later orders fill at once at the last price."""
        for orders in list(self._open.values()):
            for order in list(orders):
                self._cancel(order)
        self._ended = True

    def close_all(self) -> None:
        """Closes what is still held at the last price, code by code in product order."""
        for code, held in self._held.items():
            if held and code in self._last:
                self._submit(code, SELL if held > 0 else BUY, abs(held), END_OF_DATA)

    def last_prices(self) -> dict[str, float]:
        return {code: tick["close"] for code, tick in self._last.items()}

    # Inside.

    def _check_code(self, code: str) -> None:
        if code not in self._held:
            traded = ", ".join(self.products) or "none"
            hint = ""
            other = paired_code(code)
            if other in self._held:
                hint = (
                    f"; {other} is the same contract: ask for {code} (a `code` parameter, "
                    f"products or --codes) to trade the data's {other} series as {code}"
                )
            raise ValueError(
                f"{code!r} is not traded in this run (the traded codes: {traded}){hint}"
            )

    def _pending(self, code: str) -> int:
        return sum(
            order.quantity if order.action == BUY else -order.quantity
            for order in self._open.get(code, ())
        )

    def _submit(self, code: str, action: str, quantity: int, reason: str | None) -> str:
        self._check_code(code)
        if isinstance(quantity, bool) or not isinstance(quantity, int) or quantity < 1:
            raise ValueError(f"the quantity of an order is a whole number from 1, not {quantity!r}")
        last = self._last.get(code)
        if last is None:
            raise ValueError(f"{code!r} has had no trade yet, so it has no price to order at")
        self._count += 1
        timestamp = self._now if self._now is not None else last["timestamp"]
        if self._ended:
            timestamp = last["timestamp"]
        order = _Order(f"T{self._count:05d}", code, action, quantity, timestamp, reason)
        self._journal(order, last["close"], order.timestamp, "Order")
        self._open.setdefault(code, []).append(order)
        if self._ended:
            self._fill(order, last["close"], last["timestamp"])
        return order.trade_id

    def _journal(self, order: _Order, price: float, timestamp: float, status: str) -> None:
        self.account.add_trade_record(
            order.trade_id, order.code, order.action, order.quantity, price, timestamp, status
        )

    def _cancel(self, order: _Order) -> None:
        self._open[order.code].remove(order)
        self._journal(order, 0.0, order.timestamp + self.timeout, "Cancel")

    def _fill(self, order: _Order, price: float, timestamp: float) -> None:
        self._open[order.code].remove(order)
        self._journal(order, price, timestamp, "Deal")
        product_type = self.products[order.code]
        deal = {
            "code": order.code,
            "action": order.action,
            "price": price,
            "quantity": order.quantity,
            "exchange_ts": timestamp,
            "product_type": product_type,
            "trade_id": order.trade_id,
        }
        held = self._held[order.code]
        covers = held < 0 if order.action == BUY else held > 0
        before = self.account.profit_row_count()
        self.account.set_positions(deal, product_type)
        side = "short" if order.action == BUY else "long"
        # Kept as booked: the standard report later rewrites the account's rows' times into texts.
        for row in self.account.profit_rows(before):
            self.trades.append({"side": side, **row, "exit_reason": order.reason})
        self.deals.append(
            {
                "trade_id": order.trade_id,
                "code": order.code,
                "action": order.action,
                "quantity": order.quantity,
                "price": price,
                "timestamp": timestamp,
                "reason": order.reason,
            }
        )
        self._held[order.code] = held + (order.quantity if order.action == BUY else -order.quantity)
        if order.reason is not None and covers:
            self.exits[order.reason] += 1

    def book_at(
        self, code: str, action: str, quantity: int, price: float, timestamp: float, reason: str
    ) -> str:
        """A deal at a price the run sets instead of the next tick's: each leg of a roll at its
        own month's price, a settlement at expiry. Journalled as an order and its deal, and
        booked, costs and all, like any fill; returns its id."""
        self._check_code(code)
        self._count += 1
        order = _Order(f"T{self._count:05d}", code, action, quantity, timestamp, reason)
        self._journal(order, price, timestamp, "Order")
        self._open.setdefault(code, []).append(order)
        self._fill(order, price, timestamp)
        return order.trade_id
