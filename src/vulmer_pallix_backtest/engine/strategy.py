"""The base class of a strategy: the callbacks the backtest calls and what a strategy sees."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, ClassVar

if TYPE_CHECKING:
    from ..modules.positions.positions import Positions, QuoteManager, _Tick
    from .bars import Bar, BarFeed, BarHistory
    from .broker import Broker
    from .orders import Fill, Order


class Strategy:
    """Subclass it and override the callbacks you need; declare the parameters as a nested
    dataclass named `Params` (with defaults and types), read them as `self.params`.

    While the backtest runs, a strategy sees:

    - `self.quotes`: the `QuoteManager` holding every tick so far (`get_kbar` for bars),
    - `self.account`: the `Positions` of the simulated account,
    - `self.broker`: orders (`buy`, `sell` with `limit`, `stop`, `tif`, `take_profit`,
      `stop_loss`, `trail`; `close`, `cancel`, `modify`, `orders`), the open quantity
      (`position`), sizing from the equity (`size`), the unrealised profit (`unrealised`) and
      `log`,
    - `self.products`: the traded codes and their product types ("Stock" or "Future").

    The backtest creates the strategy itself; put set-up work in `on_start`, not `__init__`.

    A strategy that works on bars declares them, `bars = [("MXF", "m", 1), ("MXF", "m", 5)]`
    (code, unit and freq as `get_kbar` takes them), gets `on_bar(bar)` as each one closes and
    reads the closed ones with `history(code, unit, freq)`. One that does not override
    `on_tick` is not called per tick at all.
    """

    @dataclass(frozen=True)
    class Params:
        pass

    bars: ClassVar[Sequence[tuple[str, str, int]]] = ()
    # Set by the backtest when the strategy declares bars.
    _bar_feed: BarFeed | None = None
    # Set by a run that does not feed the quote store per tick: called before the store is
    # handed out, to bring it up to the current tick.
    _quotes_read: Callable[[], None] | None = None

    def __init__(
        self, quotes: QuoteManager, account: Positions, broker: Broker, params: Any
    ) -> None:
        self.quotes = quotes
        self.account = account
        self.broker = broker
        self.params = params
        self.products: dict[str, str] = broker.products

    @property
    def quotes(self) -> QuoteManager:
        """The quote store holding every tick so far."""
        read = self._quotes_read
        if read is not None:
            read()
        return self._quotes

    @quotes.setter
    def quotes(self, value: QuoteManager) -> None:
        self._quotes = value

    def on_start(self) -> None:
        """Called once before the first tick."""

    def on_tick(self, tick: _Tick) -> None:
        """Called for every tick in time order (benchmark and simulated ticks too), after the
        quote store and the account have taken it and the broker has filled what it fills. A
        tick of the exchange's daily files also carries its `contract` month, and in an adjusted
        run its month's own price as `real_close` beside the adjusted `close`."""

    def on_bar(self, bar: Bar) -> None:
        """Called once for each bar of `bars` when its interval has ended: at the first tick of
        its code (real, or virtual for a quiet minute) past it, before that tick reaches
        `on_tick`; bars that one tick closes come in the order of `bars`. The last bar of the
        data has no tick past it and stays open."""

    def history(self, code: str, unit: str, freq: int) -> BarHistory:
        """The closed bars of a key of `bars` so far, oldest first: `dt`, `open`, `high`,
        `low`, `close`, `volume` as read-only numpy views (no copy per call). Raises KeyError
        for a key the strategy did not declare."""
        feed = self._bar_feed
        if feed is None:
            raise KeyError(
                f"history({code!r}, {unit!r}, {freq!r}): declare the bar in the strategy's "
                "`bars`; it is read while the backtest runs"
            )
        return feed.history(code, unit, freq)

    def on_order(self, order: Order) -> None:
        """Called at every change of an order's status ("accepted", "partially filled",
        "filled", "cancelled", "expired", "rejected"; a rejection or an expiry says why in
        `order.reason`), at once: a change the tick's matching caused comes before `on_tick`
        of that tick."""

    def on_fill(self, fill: Fill) -> None:
        """Called for every execution, after the `on_order` of the status it brought."""

    def on_finish(self) -> None:
        """Called once after the last tick, when open orders have been cancelled; orders placed
        here fill at once at the last price. Whatever is still held afterwards is closed at the
        last price, so that every trade is in the results."""
