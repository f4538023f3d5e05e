"""The simulated broker: market, limit, stop, stop-limit and trailing orders with attached exits,
matched per code by the native order book on the code's real ticks, checked against the daily
price limits, the cash and the futures margin, journalled in the account and booked by its
position keeping."""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, Callable, Literal, NamedTuple, cast

from ..constant import Action
from .booking import FillBooking
from .codes import paired_code
from .config import Margin, OrderRules
from .desk import UnrealisedProfitDesk, unit_value
from .margin import (
    affordable_lots,
    call_price,
    contract_margin,
    equity,
    size_by_fraction,
    size_by_risk,
    stock_cost,
)
from .orders import (
    ACCEPTED,
    CANCELLED,
    EXPIRED,
    FILLED,
    MARGIN_CALL,
    PARTIALLY_FILLED,
    REJECTED,
    SESSION_END,
    STOP_LOSS,
    TAKE_PROFIT,
    TIFS,
    TRAILING_STOP,
    Fill,
    Order,
)
from .price_limits import DailyLimits
from .sessions import session_close_after

if TYPE_CHECKING:
    from ..modules.orders import OrderBook

BUY, SELL = Action.BUY.value, Action.SELL.value
# A market order that finds no trade of its code within five minutes is cancelled.
ORDER_TIMEOUT = 300.0
END_OF_DATA = "end of data"
ONE_CANCELS_OTHER = "one-cancels-other: another exit of its entry filled"
ENTRY_GONE = "its entry order ended unfilled"
POSITION_GONE = "the position it guarded was closed by another order"
_Tif = Literal["ROD", "IOC", "FOK", "GTC"]
# Book ids of the broker's own margin watches, far above any order's.
_WATCH_BASE = 1 << 40
_NO_SPAN = (math.inf, -math.inf)


class Unrealised(NamedTuple):
    """The open position of one code valued at its latest tick."""

    quantity: int  # of the open lots, unsigned
    pnl: float  # money
    ratio: float  # pnl as a share of the money held in the position


@dataclass
class _Live:
    """An order the broker follows: its record as the strategy last saw it and what only the
    broker needs."""

    order: Order
    number: int  # its id in the code's book
    sign: int  # +1 buy, -1 sell
    market: bool
    exit: bool = False  # an attached exit, waiting on its entry's fill
    group: int = 0
    children: list[int] = field(default_factory=list)


def _ignore(record: Any) -> None:
    pass


class Broker:
    """What a strategy trades through; see `buy` for the kinds of order. Each order is matched
    by its code's book on the real (not simulated) ticks after the one it was placed on. A
    market order fills at the next real tick of its code, or is cancelled when none comes
    within `timeout` seconds; a ROD order rests until the end of its session; orders placed
    after the data ended fill at once at the last price (markets only)."""

    def __init__(
        self,
        account: Any,
        products: dict[str, str],
        desk: UnrealisedProfitDesk | None = None,
        timeout: float = ORDER_TIMEOUT,
        rules: OrderRules | None = None,
        capital: float | None = None,
    ):
        self.account = account
        self.products = products
        self.timeout = timeout
        self.rules = rules or OrderRules()
        self.capital = float(account.initial_capital if capital is None else capital)
        self.exits: Counter[str] = Counter()  # why positions were closed
        self.deals: list[dict[str, Any]] = []
        # One per matched piece, with its side and exit reason.
        self.trades: list[dict[str, Any]] = []
        self.logs: list[tuple[float, str]] = []
        self.on_log: Callable[[str], None] = lambda text: None
        # The strategy's callbacks, called before its on_tick of the tick that caused them.
        self.on_order: Callable[[Order], None] = _ignore
        self.on_fill: Callable[[Fill], None] = _ignore
        self._desk = desk
        self._units = {code: unit_value(code, kind) for code, kind in products.items()}
        # Fixed for the run: the margin call reads them at every minute mark.
        self._future_codes = tuple(code for code, kind in products.items() if kind == "Future")
        self._maintenance: dict[str, float] = {}
        self._books: dict[str, OrderBook] = {}
        self._live: dict[int, _Live] = {}
        self._by_id: dict[str, int] = {}
        self._finished: list[Order] = []
        self._held: dict[str, int] = dict.fromkeys(products, 0)
        self._held_view = MappingProxyType(self._held)
        self._last: dict[str, Mapping[str, Any]] = {}  # latest real tick per code
        self._limits = DailyLimits(products)
        self._session_end: dict[
            str, float
        ] = {}  # the earliest end of a resting ROD order's session
        self._markets: dict[str, int] = {}  # open market orders per code
        # code: book id, call price and the holding it closes
        self._watches: dict[str, tuple[int, float, int]] = {}
        self._rewatch = False  # a deal at a set price moved the margin call's footing
        # Counts the changes of what `lane_state` reports, so that a run loop reads it again
        # only after one: bumped wherever a known span, a session end, a count of market
        # orders, a book or the rewatch flag changes.
        self._lane_changes = 0
        self._now: float | None = None
        self._ended = False
        self._count = 0
        self._watch_count = 0
        # Per code, the margin stop last refused: (price, held, the limits it was refused under).
        self._refused: dict[str, tuple[float, int, Any]] = {}
        self._filled_groups: set[int] = set()  # exit groups one of whose exits filled
        self._fills = FillBooking(account)

    # The strategy's side.

    def buy(
        self,
        code: str,
        quantity: int,
        reason: str | None = None,
        *,
        limit: float | None = None,
        stop: float | None = None,
        tif: str = "ROD",
        take_profit: float | None = None,
        stop_loss: float | None = None,
        trail: float | None = None,
    ) -> str:
        """A buy of `quantity` lots (stock) or contracts (futures); returns its id. Without
        `limit` and `stop` a market order; with `limit` a limit order, with `stop` a stop order
        (a market once a print reaches it), with both a stop-limit. `tif` "ROD" rests until the
        end of the session, "IOC" fills what it can on its first tick, "FOK" all or nothing.
        `take_profit` and `stop_loss` (prices) and `trail` (points from the best price since
        the entry) attach exits that become active once this order has filled; the first to
        fill cancels the others. `reason` is recorded as the exit reason of the trades it
        closes (and of its exits', which else say "take profit", "stop loss" or "trailing
        stop"). A rejected order still gets an id; `on_order` says why."""
        return self._place(
            code, 1, quantity, reason, limit, stop, tif, take_profit, stop_loss, trail
        )

    def sell(
        self,
        code: str,
        quantity: int,
        reason: str | None = None,
        *,
        limit: float | None = None,
        stop: float | None = None,
        tif: str = "ROD",
        take_profit: float | None = None,
        stop_loss: float | None = None,
        trail: float | None = None,
    ) -> str:
        """A sell, as `buy`; a sell of a code not held opens a short position."""
        return self._place(
            code, -1, quantity, reason, limit, stop, tif, take_profit, stop_loss, trail
        )

    def close(self, code: str, reason: str | None = None) -> str | None:
        """A market order that leaves `code` flat once it and the open market orders have
        filled; the code's resting priced orders and attached exits are cancelled first. None
        when nothing is to be closed."""
        self._check_code(code)
        for live in [live for live in self._live.values() if live.order.code == code]:
            if not live.market:
                self._cancel_live(live, reason)
        held = self.position(code) + self._pending(code)
        if not held:
            return None
        return self._submit_market(code, -1 if held > 0 else 1, abs(held), reason)

    def cancel(self, order_id: str) -> bool:
        """Cancels an open order (and its attached exits); False when it is not open."""
        live = self._live_of(order_id)
        if live is None:
            return False
        self._cancel_live(live, None)
        return True

    def modify(
        self,
        order_id: str,
        *,
        limit: float | None = None,
        stop: float | None = None,
        quantity: int | None = None,
    ) -> bool:
        """Changes an open order's limit, stop or quantity; False when it is not open or the
        book refused the change (a price outside the day's limits, a quantity below what has
        filled), which the strategy's log then says."""
        live = self._live_of(order_id)
        if live is None:
            return False
        for name, price in (("limit", limit), ("stop", stop)):
            _check_price(name, price)
        if quantity is not None:
            _check_quantity(quantity)
        refused = self._book(live.order.code).modify(
            live.number, limit=limit, stop=stop, quantity=quantity
        )
        if refused is not None:
            self.log(f"modify of {order_id} refused: {refused[2]}")
            return False
        changes: dict[str, Any] = {"updated": self._moment(live.order.code)}
        for name, value in (("limit", limit), ("stop", stop), ("quantity", quantity)):
            if value is not None:
                changes[name] = value
        live.order = live.order.changed(**changes)
        return True

    def orders(self, code: str | None = None) -> list[Order]:
        """The open orders (of `code`, or of every code), in the order they were placed."""
        if code is not None:
            self._check_code(code)
        return [
            live.order
            for number, live in sorted(self._live.items())
            if number < _WATCH_BASE and (code is None or live.order.code == code)
        ]

    def position(self, code: str) -> int:
        """The signed filled quantity of `code`: above 0 long, below 0 short."""
        self._check_code(code)
        return self._held[code]

    def has_open_order(self, code: str) -> bool:
        """Whether an order of `code` is open, other than the attached exits, which wait on a
        position rather than change one of their own accord."""
        return any(
            live.order.code == code and not live.exit
            for number, live in self._live.items()
            if number < _WATCH_BASE
        )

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

    def equity(self, prices: Mapping[str, float] | None = None) -> float:
        """The capital, plus the realised profit, plus the open lots at their last prices (or
        at `prices`, which `last_prices` gave)."""
        if prices is None:
            prices = self.last_prices()
        return equity(self.account, self.capital, prices, self._units)

    def margin(self, code: str) -> Margin:
        """The initial and maintenance margin of one contract of the futures code `code`."""
        self._check_code(code)
        return contract_margin(code, self.rules.margins)

    def size(
        self,
        code: str,
        *,
        fraction_of_equity: float | None = None,
        risk: float | None = None,
        stop: float | None = None,
    ) -> int:
        """A quantity from the equity: with `fraction_of_equity` the whole lots (stock, at the
        last price × 1000) or contracts (futures, at their initial margin) that share of the
        equity pays for; with `risk` and `stop` the quantity whose loss, were the stop hit
        from the last price, is that share of the equity. ValueError for any other
        combination, a share outside (0, 1], or a stop at the last price."""
        self._check_code(code)
        last = self._last.get(code)
        if last is None:
            raise ValueError(f"{code!r} has had no trade yet, so it has no price to size at")
        price = last["close"]
        kind = self.products[code]
        if fraction_of_equity is not None and risk is None and stop is None:
            share = _share("fraction_of_equity", fraction_of_equity)
            margin = None if kind == "Stock" else self.margin(code)
            return size_by_fraction(kind, price, margin, share * self.equity())
        if fraction_of_equity is None and risk is not None and stop is not None:
            share = _share("risk", risk)
            _check_price("stop", stop)
            if stop == price:
                raise ValueError(f"a stop at the last price {price} risks nothing per unit")
            return size_by_risk(abs(price - stop) * self._units[code], share * self.equity())
        raise ValueError(
            "size takes fraction_of_equity alone, or risk together with stop, not "
            f"fraction_of_equity={fraction_of_equity!r}, risk={risk!r}, stop={stop!r}"
        )

    def log(self, *values: object) -> None:
        """A line of the strategy's own, kept in the results with the time of the current tick."""
        text = " ".join(str(value) for value in values)
        self.logs.append((self._now if self._now is not None else 0.0, text))
        self.on_log(text)

    # The backtest's side.

    def on_tick(self, tick: Mapping[str, Any]) -> None:
        moment = self._now = tick["timestamp"]
        code = tick["code"]
        book = self._books.get(code)
        known = self._limits.known.get(code)
        if known is None or not known[0] < moment < known[1]:
            last = self._last.get(code)
            new_day = self._limits.tick(code, moment, None if last is None else last["close"])
            self._lane_changes += 1
            if new_day and book is not None:
                lower, upper = self._limits.bands[code] or (None, None)
                book.set_limits(lower, upper)
        end = self._session_end.get(code)
        if end is not None and moment >= end:
            self._expire(code)
        if tick["is_simulate"]:
            return
        self._last[code] = tick
        if self._rewatch:
            self._rewatch = False
            self._lane_changes += 1
            self._watch_margin()
        if book is None or not len(book):
            return
        if self._markets.get(code):
            self._time_out_markets(code, moment)
        events = book.match(tick["close"], tick["qty"])
        if events:
            self._apply(code, events, moment)

    def publish(self, last: list[Mapping[str, Any]], now: float | None) -> None:
        """What ticks that needed nothing of the broker leave: each its code's latest real tick,
        and the clock at the latest tick. For a run loop that shows the broker only the ticks
        that reach an order."""
        for tick in last:
            self._last[tick["code"]] = tick
        if now is not None:
            self._now = now

    def take_matched(self, tick: Mapping[str, Any], events: list[tuple[Any, ...]]) -> None:
        """A real tick whose match the run loop made on the code's book itself: what `on_tick`
        does after its own match."""
        code = tick["code"]
        moment = self._now = tick["timestamp"]
        self._last[code] = tick
        self._apply(code, events, moment)

    def lane_state(
        self, codes: list[str]
    ) -> tuple[bool, list[tuple[float, float, float, bool, OrderBook | None]]]:
        """What tells a run loop whether a tick of each code needs `on_tick`: whether the margin
        call is to be placed again, and per code the open span of time stamps whose trading
        day is known (none: an empty span), the earliest end of a resting ROD order's session,
        whether market orders wait, and the code's book."""
        return self._rewatch, [self.lane_row(code) for code in codes]

    def lane_row(self, code: str) -> tuple[float, float, float, bool, OrderBook | None]:
        """One code's row of `lane_state`."""
        start, end = self._limits.known.get(code, _NO_SPAN)
        markets = bool(self._markets.get(code))
        return start, end, self._session_end.get(code, math.inf), markets, self._books.get(code)

    @property
    def lane_changes(self) -> int:
        """How often what `lane_state` reports has changed so far."""
        return self._lane_changes

    @property
    def rewatch(self) -> bool:
        """Whether the margin call is to be placed again at the next real tick."""
        return self._rewatch

    def at_mark(self, equity_now: float) -> None:
        """A minute mark at the equity `equity_now`: the margin calls are placed again at the
        prices of now."""
        if self._watches:
            self._watch_margin(equity_now)
            return
        held = self._held
        for code in self._future_codes:
            if held[code]:
                self._watch_margin(equity_now)
                return

    def end_of_data(self) -> None:
        """Cancels the open orders; later orders fill at once at the last price."""
        for number, live in sorted(self._live.items()):
            if number in self._live:
                self._cancel_live(live, END_OF_DATA)
        self._ended = True

    def close_all(self) -> None:
        """Closes what is still held at the last price, code by code in product order."""
        for code, held in self._held.items():
            if held and code in self._last:
                self._submit_market(code, -1 if held > 0 else 1, abs(held), END_OF_DATA)

    def release_callbacks(self) -> None:
        """Drops the strategy's callbacks at the end of a run: they hold the strategy, which
        holds the broker, and without the cycle the run's quote store and account go as soon
        as nothing else holds them, not at the next full collection."""
        self.on_order = self.on_fill = _ignore
        self.on_log = _ignore

    def holdings(self) -> Mapping[str, int]:
        """The signed filled quantity of every code, as `position` gives it (read-only)."""
        return self._held_view

    def last_prices(self) -> dict[str, float]:
        return {code: tick["close"] for code, tick in self._last.items()}

    def order_log(self) -> list[Order]:
        """Every order the strategy placed, in its final state, by id."""
        still = [live.order for number, live in self._live.items() if number < _WATCH_BASE]
        return sorted([*self._finished, *still], key=lambda order: order.id)

    # Placing.

    def _place(
        self,
        code: str,
        sign: int,
        quantity: int,
        reason: str | None,
        limit: float | None,
        stop: float | None,
        tif: str,
        take_profit: float | None,
        stop_loss: float | None,
        trail: float | None,
    ) -> str:
        self._check_code(code)
        _check_quantity(quantity)
        for name, price in (
            ("limit", limit), ("stop", stop), ("take_profit", take_profit),
            ("stop_loss", stop_loss), ("trail", trail),
        ):  # fmt: skip
            _check_price(name, price)
        if tif not in TIFS:
            raise ValueError(f'tif must be "ROD", "IOC" or "FOK", not {tif!r}')
        exits = take_profit is not None or stop_loss is not None or trail is not None
        if limit is None and stop is None and not exits and tif == "ROD":
            return self._submit_market(code, sign, quantity, reason)
        last = self._last_tick(code)
        if self._ended:
            raise ValueError("the data has ended: only market orders fill now")
        self._expire_if_over(code)
        quantity, refusal = self._money_check(code, sign, quantity, limit or stop or last["close"])
        order = self._new_order(code, sign, quantity, reason, limit, stop, None, tif, None)
        live = _Live(order, self._count, sign, market=limit is None and stop is None)
        if refusal is not None:
            self._reject(live, refusal)
            return order.id
        answer = self._book(code).add(
            live.number, sign, quantity, limit=limit, stop=stop, tif=cast(_Tif, tif)
        )
        if answer is not None:
            self._reject(live, answer[2])
            return order.id
        self._accept(live)
        if exits:
            self._attach(live, reason, take_profit, stop_loss, trail)
        return order.id

    def _submit_market(self, code: str, sign: int, quantity: int, reason: str | None) -> str:
        _check_quantity(quantity)
        last = self._last_tick(code)
        if not self._ended:
            self._expire_if_over(code)
            quantity, refusal = self._money_check(code, sign, quantity, last["close"])
        else:
            refusal = None
        order = self._new_order(code, sign, quantity, reason, None, None, None, "ROD", None)
        live = _Live(order, self._count, sign, market=True)
        if refusal is not None:
            self._reject(live, refusal)
            return order.id
        if self._ended:
            self._accept(live)
            self._fill(live, last["close"], quantity, last["timestamp"])
            return order.id
        answer = self._book(code).add(live.number, sign, quantity)
        if answer is not None:
            self._reject(live, answer[2])
            return order.id
        self._accept(live)
        return order.id

    def _attach(
        self,
        entry: _Live,
        reason: str | None,
        take_profit: float | None,
        stop_loss: float | None,
        trail: float | None,
    ) -> None:
        """The exits of an entry: one group, active once the entry has filled."""
        code, side = entry.order.code, -entry.sign
        entry.group = entry.number
        for kind, default, limit, stop, points in (
            ("take profit", TAKE_PROFIT, take_profit, None, None),
            ("stop loss", STOP_LOSS, None, stop_loss, None),
            ("trail", TRAILING_STOP, None, None, trail),
        ):
            if limit is None and stop is None and points is None:
                continue
            # Good till cancelled: the exits guard the position, which may outlive the session.
            order = self._new_order(
                code, side, entry.order.quantity, reason or default, limit, stop, points, "GTC",
                entry.order.id,
            )  # fmt: skip
            child = _Live(order, self._count, side, market=False, exit=True, group=entry.group)
            answer = self._book(code).add(
                child.number, side, order.quantity, limit=limit, stop=stop, trail=points,
                tif="GTC", group=entry.group, parent=entry.number,
            )  # fmt: skip
            if answer is not None:
                self._reject(child, f"{kind}: {answer[2]}")
                continue
            entry.children.append(child.number)
            self._accept(child)

    def _new_order(
        self,
        code: str,
        sign: int,
        quantity: int,
        reason: str | None,
        limit: float | None,
        stop: float | None,
        trail: float | None,
        tif: str,
        parent: str | None,
    ) -> Order:
        self._count += 1
        moment = self._moment(code)
        return Order(
            f"T{self._count:05d}", code, BUY if sign > 0 else SELL, quantity, 0, limit, stop,
            trail, tif, ACCEPTED, reason, parent, moment, moment,
        )  # fmt: skip

    def _accept(self, live: _Live, price: float | None = None) -> None:
        order = live.order
        if price is None:
            price = order.limit or order.stop or self._last[order.code]["close"]
        self._journal(order, price, order.placed, "Order")
        self._live[live.number] = live
        self._by_id[order.id] = live.number
        if live.market:
            self._markets[order.code] = self._markets.get(order.code, 0) + 1
            self._lane_changes += 1
        if order.tif == "ROD" and not live.market and not self._ended:
            end = session_close_after(order.placed, self.products[order.code])
            self._session_end[order.code] = min(self._session_end.get(order.code, end), end)
            self._lane_changes += 1
        self._emit(live)

    def _reject(self, live: _Live, reason: str) -> None:
        order = live.order = live.order.changed(status=REJECTED, reason=reason)
        price = order.limit or order.stop or self._last[order.code]["close"]
        self._journal(order, price, order.placed, "Order")
        self._journal(order, 0.0, order.placed, "Cancel")
        self._finished.append(order)
        self._emit(live)

    def _money_check(
        self, code: str, sign: int, quantity: int, price: float
    ) -> tuple[int, str | None]:
        """The quantity the order may have and, when none, why it is refused."""
        held = self._held[code]
        covering = min(quantity, max(0, -held if sign > 0 else held))
        opening = quantity - covering
        if not opening:
            return quantity, None
        if self.products[code] == "Stock":
            if sign < 0:
                return quantity, None
            return self._cash_check(code, quantity, covering, price)
        return self._margin_check(code, opening, quantity)

    def _cash_check(
        self, code: str, quantity: int, covering: int, price: float
    ) -> tuple[int, str | None]:
        fee, per_trade = self._stock_fee()
        cash = self.available_cash()
        needs = stock_cost(price, quantity - covering, fee, per_trade)
        if needs <= cash:
            return quantity, None
        if self.rules.size_to_cash:
            lots = affordable_lots(cash, price, fee, per_trade)
            if lots:
                return covering + lots, None
        return quantity, f"not enough cash (needs NT${needs:,.0f}, has NT${cash:,.0f})"

    def available_cash(self) -> float:
        """The account's balance less what the open stock buy orders reserve."""
        fee, per_trade = self._stock_fee()
        reserved = 0.0
        for live in self._live.values():
            order = live.order
            if live.sign > 0 and self.products[order.code] == "Stock" and not live.exit:
                price = order.limit or order.stop or self._last[order.code]["close"]
                reserved += stock_cost(price, order.open, fee, per_trade)
        return float(self.account.fetch_account_balance()) - reserved

    def _stock_fee(self) -> tuple[float, float]:
        setting = self.account.fee_settings["stock"]
        return setting["fee"], setting["per_trade_cost"]

    def _margin_check(self, code: str, opening: int, quantity: int) -> tuple[int, str | None]:
        used = sum(
            abs(self._held[other]) * self.margin(other).initial for other in self._future_codes
        )
        wanted = opening * self.margin(code).initial
        free = self.equity() - used - wanted
        if free >= 0:
            return quantity, None
        return quantity, (
            f"not enough margin (needs NT${wanted:,.0f} initial margin, free NT$"
            f"{free + wanted:,.0f} of equity NT${self.equity():,.0f})"
        )

    # Matching.

    def _apply(self, code: str, events: list[tuple[Any, ...]], moment: float) -> None:
        margin_changed = False
        for event in events:
            kind, number = event[0], event[1]
            if number >= _WATCH_BASE:
                if kind == "fill":
                    self._margin_call(code, event[2], event[3], moment)
                    margin_changed = True
                continue
            live = self._live.get(number)
            if live is None:
                continue
            if kind == "fill":
                self._fill(live, event[2], event[3], moment)
                margin_changed = True
            elif kind == "cancel":
                self._end(live, CANCELLED, self._cancel_reason(live), moment)
            elif kind == "expire":
                # Matching expires only what could not fill at once; sessions end elsewhere.
                tif = live.order.tif
                why = f"{tif}: not filled on its first tick" if tif != "ROD" else SESSION_END
                self._end(live, EXPIRED, why, moment)
        if margin_changed and self._future_codes:
            self._watch_margin()

    def _cancel_reason(self, live: _Live) -> str | None:
        if live.exit:
            return ONE_CANCELS_OTHER if live.group in self._filled_groups else ENTRY_GONE
        if live.order.tif != "ROD":
            return f"{live.order.tif}: not filled on its first tick"
        return live.order.reason

    def _fill(self, live: _Live, price: float, quantity: int, moment: float) -> None:
        order = live.order
        self._journal(order, price, moment, "Deal", quantity)
        self._book_deal(live, price, quantity, moment)
        if live.exit:
            self._filled_groups.add(live.group)
        filled = order.filled + quantity
        status = FILLED if filled >= order.quantity else PARTIALLY_FILLED
        live.order = order.changed(filled=filled, status=status, updated=moment)
        if status == FILLED:
            self._forget(live)
        self._emit(live)
        self.on_fill(Fill(order.id, order.code, order.side, price, quantity, moment, order.reason))
        self._drop_stale_exits(order.code)

    def _drop_stale_exits(self, code: str) -> None:
        """Exits guard the position their entry opened. Once the code is flat or held the other
        way, what is left of them would open a position of its own, so they are cancelled."""
        held = self._held[code]
        for live in list(self._live.values()):
            order = live.order
            if not live.exit or order.code != code or order.parent in self._by_id:
                continue  # not an exit, or one still waiting for its entry
            if held == 0 or (held > 0) == (live.sign > 0):
                self._cancel_live(live, POSITION_GONE)

    def _book_deal(self, live: _Live, price: float, quantity: int, moment: float) -> None:
        order = live.order
        product_type = self.products[order.code]
        deal = {
            "code": order.code,
            "action": order.side,
            "price": price,
            "quantity": quantity,
            "exchange_ts": moment,
            "product_type": product_type,
            "trade_id": order.id,
        }
        held = self._held[order.code]
        covers = held < 0 if live.sign > 0 else held > 0
        before = self.account.profit_row_count()
        self._fills.book(deal, product_type, at_limit=order.limit is not None)
        side = "short" if live.sign > 0 else "long"
        # Kept as booked: the standard report later rewrites the account's rows' times into texts.
        for row in self.account.profit_rows(before):
            self.trades.append({"side": side, **row, "exit_reason": order.reason})
        self.deals.append(
            {
                "trade_id": order.id,
                "code": order.code,
                "action": order.side,
                "quantity": quantity,
                "price": price,
                "timestamp": moment,
                "reason": order.reason,
            }
        )
        self._held[order.code] = held + live.sign * quantity
        if order.reason is not None and covers:
            self.exits[order.reason] += 1

    def _end(self, live: _Live, status: str, reason: str | None, moment: float) -> None:
        self._journal(live.order, 0.0, moment, "Cancel")
        live.order = live.order.changed(status=status, reason=reason, updated=moment)
        self._forget(live)
        self._emit(live)

    def _forget(self, live: _Live) -> None:
        self._live.pop(live.number, None)
        self._by_id.pop(live.order.id, None)
        self._finished.append(live.order)
        if live.market:
            self._markets[live.order.code] -= 1
            self._lane_changes += 1

    def _cancel_live(self, live: _Live, reason: str | None) -> None:
        code = live.order.code
        moment = self._moment(code)
        if self._ended or live.number not in self._live:
            return
        events = self._book(code).cancel(live.number)
        if live.market and not events and live.number in self._live:
            events = [("cancel", live.number)]
        for event in events:
            other = self._live.get(event[1])
            if other is None:
                continue
            why = reason if other is live else (reason or ENTRY_GONE)
            self._end(other, CANCELLED, why, moment)

    def _time_out_markets(self, code: str, moment: float) -> None:
        for live in [live for live in self._live.values() if live.order.code == code]:
            if live.market and moment - live.order.placed > self.timeout:
                ended = live.order.placed + self.timeout
                for event in self._book(code).cancel(live.number):
                    child = self._live.get(event[1])
                    if child is not None and child is not live:
                        self._end(child, CANCELLED, ENTRY_GONE, ended)
                self._end(live, CANCELLED, "no trade within five minutes", ended)

    def _expire(self, code: str) -> None:
        moment = self._moment(code)
        del self._session_end[code]
        self._lane_changes += 1
        for event in self._book(code).expire_session():
            live = self._live.get(event[1])
            if live is not None:
                self._end(live, EXPIRED, SESSION_END, moment)
        # Orders placed in a later session than the ones that expired rest on; exits still
        # waiting on their entry do not expire, so their session's end is no longer theirs.
        for live in self._live.values():
            order = live.order
            if order.code == code and order.tif == "ROD" and not live.market:
                end = session_close_after(order.placed, self.products[code])
                if end > moment:
                    self._session_end[code] = min(self._session_end.get(code, end), end)
                    self._lane_changes += 1

    def _expire_if_over(self, code: str) -> None:
        """Before a new order: the resting orders of a session that ended without a tick of the
        code since expire first, so that the new order does not share their end."""
        end = self._session_end.get(code)
        if end is not None and self._now is not None and self._now >= end:
            self._expire(code)

    def book_at(
        self, code: str, action: str, quantity: int, price: float, timestamp: float, reason: str
    ) -> str:
        """A deal at a price the run sets instead of the book's: each leg of a roll at its own
        month's price, a settlement at expiry. Journalled as an order and its deal, told to the
        strategy, and booked, costs and all, like a market fill; returns its id."""
        self._check_code(code)
        _check_quantity(quantity)
        sign = 1 if action == BUY else -1
        order = self._new_order(code, sign, quantity, reason, None, None, None, "ROD", None)
        live = _Live(order.changed(placed=timestamp, updated=timestamp), self._count, sign, True)
        self._accept(live, price)
        self._fill(live, price, quantity, timestamp)
        # The margin call's price stood on the old month's prices: placed again once the new
        # month's first tick is the code's last price.
        if self.products[code] == "Future":
            self._rewatch = True
            self._lane_changes += 1
        return live.order.id

    # The margin call.

    def _maintenance_of(self, code: str) -> float:
        margin = self._maintenance.get(code)
        if margin is None:
            margin = self._maintenance[code] = self.margin(code).maintenance
        return margin

    def _watch_margin(self, equity_now: float | None = None) -> None:
        """Places, per held futures code, a stop at the price where the equity falls below the
        maintenance margin of every open contract, the other codes at their last prices. With
        several codes held each stop assumes the others stand still, so a move of all at once
        calls later than the true equity would; the minute marks correct it."""
        all_held = self._held
        futures = [code for code in self._future_codes if all_held[code]]
        maintenance = 0.0
        for code in futures:
            maintenance += abs(all_held[code]) * self._maintenance_of(code)
        if equity_now is None:
            equity_now = self.equity()
        if futures and equity_now < maintenance:
            self._call_all(self._moment(futures[0]))
            return
        units, last_ticks, watches = self._units, self._last, self._watches
        for code in self._future_codes:
            held = all_held[code]
            last = last_ticks.get(code)
            watch = watches.get(code)
            price = None
            if held and last is not None:
                price = call_price(held, last["close"], units[code], equity_now, maintenance)
            if watch is not None and (price is None or watch[1:] != (price, held)):
                self._book(code).cancel(watch[0])
                del self._watches[code]
            if price is None or code in self._watches or price <= 0:
                continue
            # Refused only outside the day's price limits, which the price cannot reach today;
            # the same stop under the same limits is refused again, so it is not offered again.
            attempt = (price, held, self._limits.bands.get(code))
            if self._refused.get(code) == attempt:
                continue
            # Counted apart from the orders, whose ids the strategy sees in sequence.
            self._watch_count += 1
            number = _WATCH_BASE + self._watch_count
            answer = self._book(code).add(number, -1 if held > 0 else 1, abs(held), stop=price)
            if answer is None:
                self._watches[code] = (number, price, held)
            else:
                self._refused[code] = attempt

    def _margin_call(self, code: str, price: float, quantity: int, moment: float) -> None:
        self._watches.pop(code, None)
        held = self._held[code]
        sign = -1 if held > 0 else 1
        order = self._new_order(code, sign, quantity, MARGIN_CALL, None, None, None, "ROD", None)
        live = _Live(order, self._count, sign, market=True)
        self._accept(live, price)
        self._fill(live, price, quantity, moment)
        self._call_all(moment)

    def _call_all(self, moment: float) -> None:
        """Closes every futures position at market with the reason "margin call"."""
        for code in self._future_codes:
            watch = self._watches.pop(code, None)
            if watch is not None:
                self._book(code).cancel(watch[0])
            if self._held[code] or any(o.order.code == code for o in self._live.values()):
                self.close(code, MARGIN_CALL)

    # Inside.

    def _book(self, code: str) -> OrderBook:
        book = self._books.get(code)
        if book is None:
            from ..modules.orders import OrderBook

            rules = self.rules
            book = OrderBook(through=rules.limit_fill == "through", volume_limit=rules.volume_limit)
            band = self._limits.bands.get(code)
            if band is not None:
                book.set_limits(*band)
            self._books[code] = book
            self._lane_changes += 1
        return book

    def _live_of(self, order_id: str) -> _Live | None:
        number = self._by_id.get(order_id)
        return None if number is None else self._live.get(number)

    def _moment(self, code: str) -> float:
        last = self._last.get(code)
        if self._ended and last is not None:
            return float(last["timestamp"])
        if self._now is not None:
            return float(self._now)
        return float(last["timestamp"]) if last is not None else 0.0

    def _last_tick(self, code: str) -> Mapping[str, Any]:
        last = self._last.get(code)
        if last is None:
            raise ValueError(f"{code!r} has had no trade yet, so it has no price to order at")
        return last

    def _emit(self, live: _Live) -> None:
        self.on_order(live.order)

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
            live.sign * live.order.open
            for live in self._live.values()
            if live.order.code == code and live.market
        )

    def _journal(
        self, order: Order, price: float, timestamp: float, status: str, quantity: int | None = None
    ) -> None:
        self.account.add_trade_record(
            order.id, order.code, order.side, order.quantity if quantity is None else quantity,
            price, timestamp, status,
        )  # fmt: skip


def _check_quantity(quantity: Any) -> None:
    if isinstance(quantity, bool) or not isinstance(quantity, int) or quantity < 1:
        raise ValueError(f"the quantity of an order is a whole number from 1, not {quantity!r}")


def _check_price(name: str, price: Any) -> None:
    if price is None:
        return
    if (
        isinstance(price, bool)
        or not isinstance(price, (int, float))
        or not math.isfinite(price)
        or price <= 0
    ):
        raise ValueError(f"{name} is a price above 0, not {price!r}")


def _share(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value <= 1:
        raise ValueError(f"{name} is a share of the equity above 0 and up to 1, not {value!r}")
    return float(value)
