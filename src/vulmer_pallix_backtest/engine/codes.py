"""Which series of the data a run trades under which code: the codes a strategy and its run
settings ask for, matched against the codes the ticks hold."""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from ..market import BENCHMARK_CODE, CONTRACTS
from ..readers.columns import TickColumns

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

# The parameters through which a strategy names what it trades.
CODE_PARAMS = ("code", "codes")


def products_of(ticks: Iterable[Mapping[str, Any]]) -> dict[str, str]:
    """Each code with the market type of its first tick, in order of appearance."""
    if isinstance(ticks, TickColumns):
        return ticks.products()
    products: dict[str, str] = {}
    for tick in ticks:
        products.setdefault(tick["code"], tick["market_type"])
    return products


def default_products(ticks: Sequence[Mapping[str, Any]]) -> dict[str, str]:
    """Every code of the ticks but the benchmark, which only serves the advanced report."""
    return _without_benchmark(products_of(ticks))


def _without_benchmark(available: dict[str, str]) -> dict[str, str]:
    traded = {code: kind for code, kind in available.items() if code != BENCHMARK_CODE}
    return traded or available


def paired_code(code: str) -> str | None:
    """The other name of an index future: the quote feed's code of an exchange's product
    symbol, or the symbol of a feed code; None where both are one (TMF) or none is known."""
    contract = CONTRACTS.get(code)
    if contract is None or contract.symbol == contract.feed:
        return None
    if code == contract.symbol:
        return contract.feed
    if code == contract.feed:
        return contract.symbol
    return None  # a rolling code names a month, not the product


def _naming(data_code: str) -> str:
    contract = CONTRACTS[data_code]
    return "the exchange's symbol" if data_code == contract.symbol else "the quote feed's code"


def strategy_codes(params: Any) -> list[str]:
    """The codes named by a strategy's parameters `code` (a text) and `codes` (a text of codes
    parted by commas, or a sequence of texts)."""
    if not dataclasses.is_dataclass(params):
        return []
    found: list[str] = []
    for name in CODE_PARAMS:
        value = getattr(params, name, None)
        if isinstance(value, str):
            values: Iterable[Any] = value.split(",")
        elif isinstance(value, (list, tuple, frozenset, set)):
            values = value
        else:
            continue
        for item in values:
            if isinstance(item, str) and item.strip() and item.strip() not in found:
                found.append(item.strip())
    return found


@dataclass(frozen=True)
class CodePlan:
    """The outcome: the traded codes with their market types, the data's series traded under
    another name of the same contract, and the asked-for codes the data lacks."""

    products: dict[str, str]
    renames: dict[str, str] = field(default_factory=dict)  # the data's code: the code traded
    held: tuple[str, ...] = ()  # the data's codes, in order of appearance
    missing: tuple[str, ...] = ()
    named: tuple[str, ...] = ()  # by the strategy's parameters

    def ticks(self, ticks: Sequence[_Tick]) -> Sequence[_Tick]:
        """The ticks with the renamed series under their traded code; copies, since the caller
        may hand the same ticks to other runs (a sweep does); columns get a new code table over
        the same arrays."""
        if not self.renames:
            return ticks
        renames = self.renames
        if isinstance(ticks, TickColumns):
            return ticks.renamed(renames)
        return [
            {**tick, "code": renames[tick["code"]]} if tick["code"] in renames else tick
            for tick in ticks
        ]

    @property
    def notes(self) -> list[str]:
        return [
            f"{traded}: traded the data's {data} series (the same contract under {_naming(data)})"
            for data, traded in self.renames.items()
        ]

    def warnings(self, deals: int, orders: int) -> list[str]:
        """What the end of a run must say: that it traded nothing, that it was asked for codes
        the data lacks, and in either case which codes the data holds."""
        held = self._held_text()
        if self.missing:
            asked = f"the strategy asked for {', '.join(self.missing)}, the data holds {held}"
            return [f"no trade: {asked}" if not deals else asked]
        if deals:
            return []
        if orders:
            return [
                f"no trade: no order of the strategy filled ({orders} placed); the data holds {held}"
            ]
        return [f"no trade: the strategy placed no order; the data holds {held}"]

    def _held_text(self) -> str:
        if not self.held:
            return "no code"
        parts = []
        for code in self.held:
            other = paired_code(code)
            # Strategies name index futures by their feed codes, so one written for MXF lets
            # the exchange files' MTX ticks go by without a word unless told.
            silent = other is None or other in self.held or CONTRACTS[code].symbol != code
            if silent or code in self.named or code in self.renames:
                parts.append(code)
            else:
                parts.append(f"{code} (the same contract as {other}: ask for {other} to trade it)")
        return ", ".join(parts)


def resolve_codes(
    ticks: Sequence[Mapping[str, Any]],
    products: Mapping[str, str] | None = None,
    params: Any = None,
    codes: Sequence[str] = (),
) -> CodePlan:
    """Matches the codes asked for against those of `ticks`: the `products` given (code to
    market type) or the `codes` given (market type from the data), else every code of the data
    but the benchmark; then the codes of the strategy's parameters. A code the data lacks whose
    other name it holds (MXF asked, MTX held, or the reverse) trades that series under the code
    asked for; one it lacks under both names is missing."""
    available = products_of(ticks)
    explicit = list(products) if products else list(codes)
    named = strategy_codes(params)
    asked = explicit + [code for code in named if code not in explicit]
    renames: dict[str, str] = {}
    missing: list[str] = []
    for code in asked:
        if code in available:
            continue
        other = paired_code(code)
        if other in available and other not in asked and other not in renames:
            renames[other] = code
        elif code not in missing:
            missing.append(code)
    kinds = {renames.get(code, code): kind for code, kind in available.items()}
    chosen: dict[str, str]
    if products:
        chosen = dict(products)
    elif codes:
        chosen = {code: kinds[code] for code in codes if code in kinds}
    else:
        defaults = _without_benchmark(available)
        chosen = {renames.get(code, code): kind for code, kind in defaults.items()}
        # A code the strategy names is traded even where the default leaves it out (0050).
        chosen.update({code: kinds[code] for code in asked if code in kinds and code not in chosen})
    return CodePlan(chosen, renames, tuple(available), tuple(missing), tuple(named))
