"""The contract months during a run: a held position moved to the next month at each switch of
the roll plan, a position still held when its contract expires settled, and every deal, trade
and equity mark told which month it was in."""

from __future__ import annotations

from collections import Counter
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from ..constant import Action
from ..market import CONTRACTS
from .broker import Broker
from .rolls import REAL_CLOSE, RollPlan

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

BUY, SELL = Action.BUY.value, Action.SELL.value
ROLL = "roll"
EXPIRY = "expiry"
# Where a settlement's price came from.
SETTLEMENT_PRICE = "final settlement price"
LAST_TRADE = "last trade"


def real_tick(tick: _Tick) -> _Tick:
    """The tick at its contract's own price: an adjusted series' tick carries that price."""
    real = tick.get(REAL_CLOSE)
    if real is None:
        return tick
    return {**tick, "close": real}  # type: ignore[typeddict-item]


class ContractDesk:
    """Works beside the broker through one run: `before` each real tick reaches the broker,
    `after` the strategy has seen it, `tag` after the broker books outside the ticks."""

    def __init__(
        self,
        plan: RollPlan,
        broker: Broker,
        ticks: Sequence[Mapping[str, Any]],
        settlement: Mapping[tuple[str, str], float] | None = None,
    ) -> None:
        self._plan = plan
        self._broker = broker
        self._settlement = settlement
        self._left = Counter(tick["code"] for tick in ticks if tick["code"] in plan.expiring)
        self._current: dict[str, str] = {}
        self._held: dict[str, str | None] = {}
        self._deals = 0
        self._trades = 0
        self.rolls: list[dict[str, Any]] = []
        self.settlements: list[dict[str, Any]] = []
        self.traded: dict[str, list[str]] = {}  # code: the months its deals were in

    def held_contract(self, code: str) -> str | None:
        return self._held.get(code) if self._broker.position(code) else None

    def before(self, tick: Mapping[str, Any]) -> None:
        contract = tick.get("contract")
        if not contract:
            return
        code = tick["code"]
        old = self._current.get(code)
        self._current[code] = contract
        if old is None or old == contract or code not in self._broker.products:
            return
        held = self._broker.position(code)
        if held:
            self._roll(code, old, contract, held, tick)

    def after(self, tick: Mapping[str, Any]) -> None:
        self.tag()
        code = tick["code"]
        if code in self._left:
            self._left[code] -= 1
            if not self._left[code]:
                self._expire(code, tick)

    def tag(self) -> None:
        """Gives the deals and trades booked since the last call their contract months."""
        broker = self._broker
        if len(broker.deals) == self._deals:
            return  # every deal books its trades with it
        for deal in broker.deals[self._deals :]:
            contract = self._current.get(deal["code"])
            deal["contract"] = contract
            if contract is not None:
                months = self.traded.setdefault(deal["code"], [])
                if contract not in months:
                    months.append(contract)
        for trade in broker.trades[self._trades :]:
            code = trade["code"]
            trade["contract"] = self._held.get(code) or self._current.get(code)
            trade["exit_contract"] = self._current.get(code)
        touched = {deal["code"] for deal in broker.deals[self._deals :]}
        for code in touched:
            # A roll empties the old month before the new one opens, so a code's lots are
            # always of one month: the one its position opened in.
            self._held[code] = self._current.get(code) if broker.position(code) else None
        self._deals, self._trades = len(broker.deals), len(broker.trades)

    def _roll(self, code: str, old: str, new: str, held: int, tick: Mapping[str, Any]) -> None:
        switch = self._plan.switch(code, new)
        assert switch is not None  # the plan has a switch at every change of month
        new_price = float(tick.get(REAL_CLOSE, tick["close"]))
        closing, opening = (SELL, BUY) if held > 0 else (BUY, SELL)
        self._current[code] = old
        closed_at = switch.old_price
        if switch.after_expiry:
            # Held to its expiry, the old month settles there rather than at the switch.
            closed_at = self._settle(code, old, held, closed_at, switch.old_time)
        else:
            self._broker.book_at(code, closing, abs(held), closed_at, tick["timestamp"], ROLL)
            self.tag()
        self._current[code] = new
        self._broker.book_at(code, opening, abs(held), new_price, tick["timestamp"], ROLL)
        self.tag()
        self.rolls.append(
            {
                "code": code,
                "quantity": held,
                "old": old,
                "new": new,
                "old_price": closed_at,
                "new_price": new_price,
                "timestamp": tick["timestamp"],
            }
        )

    def _expire(self, code: str, tick: Mapping[str, Any]) -> None:
        held = self._broker.position(code) if code in self._broker.products else 0
        if held:
            last = float(tick.get(REAL_CLOSE, tick["close"]))
            self._settle(code, self._plan.expiring[code], held, last, tick["timestamp"])

    def _settle(self, code: str, contract: str, held: int, last: float, moment: float) -> float:
        """Closes the held position at the contract's final settlement price, else at `last`,
        its last trade; returns the price."""
        price, why = self._settlement_price(code, contract)
        source = SETTLEMENT_PRICE
        if price is None:
            price, source = last, LAST_TRADE
        self._broker.book_at(code, SELL if held > 0 else BUY, abs(held), price, moment, EXPIRY)
        self.tag()
        self.settlements.append(
            {
                "code": code,
                "contract": contract,
                "quantity": held,
                "price": price,
                "source": source,
                "why": why,
                "timestamp": moment,
            }
        )
        return price

    def _settlement_price(self, code: str, contract: str) -> tuple[float | None, str | None]:
        """The file's price of the contract, else None and why the last trade stands in."""
        if self._settlement is None:
            return None, "no settlement price given"
        known = CONTRACTS.get(code)
        for name in (code, known.symbol if known else code, known.feed if known else code):
            price = self._settlement.get((name.upper(), contract))
            if price is not None:
                return price, None
        symbol = known.symbol if known else code
        return None, f"the settlement prices hold none of {symbol} {contract}"
