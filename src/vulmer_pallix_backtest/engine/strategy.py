"""The base class of a strategy: the callbacks the backtest calls and what a strategy sees."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ..modules.positions.positions import Positions, QuoteManager, _Tick
    from .broker import Broker


class Strategy:
    """Subclass it and override the callbacks you need; declare the parameters as a nested
    dataclass named `Params` (with defaults and types), read them as `self.params`.

    While the backtest runs, a strategy sees:

    - `self.quotes`: the `QuoteManager` holding every tick so far (`get_kbar` for bars),
    - `self.account`: the `Positions` of the simulated account,
    - `self.broker`: market orders (`buy`, `sell`, `close`), the open quantity (`position`),
      the unrealised profit (`unrealised`) and `log`,
    - `self.products`: the traded codes and their product types ("Stock" or "Future").

    The backtest creates the strategy itself; put set-up work in `on_start`, not `__init__`.
    """

    @dataclass(frozen=True)
    class Params:
        pass

    def __init__(
        self, quotes: QuoteManager, account: Positions, broker: Broker, params: Any
    ) -> None:
        self.quotes = quotes
        self.account = account
        self.broker = broker
        self.params = params
        self.products: dict[str, str] = broker.products

    def on_start(self) -> None:
        """Called once before the first tick."""

    def on_tick(self, tick: _Tick) -> None:
        """Called for every tick in time order (benchmark and simulated ticks too), after the
        quote store and the account have taken it and the broker has filled what it fills. A
        tick of the exchange's daily files also carries its `contract` month, and in an adjusted
        run its month's own price as `real_close` beside the adjusted `close`."""

    def on_finish(self) -> None:
        """Called once after the last tick, when open orders have been cancelled; orders placed
        here fill at once at the last price. Whatever is still held afterwards is closed at the
        last price, so that every trade is in the results."""
