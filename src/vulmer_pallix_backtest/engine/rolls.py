"""Which contract month of each futures code a run trades on which trading day, and where it
moves to the next month: the series the strategy sees, made from ticks that carry their
contract (the exchange's daily files give every month of a product).

- "trades": the front month up to and including the trading day `roll_days` trading days
  before its last trading day, then the next month (with 0, the front month to its expiry,
  where a held position settles before it moves on);
- "volume": the next month from the first trading day after one on which its volume passed
  the front month's, and at the latest as under "trades";
- "adjusted": switches as under "trades", and the strategy's prices back-adjusted, each earlier
  month shifted by the spread at every later switch ("difference") or scaled by it ("ratio"),
  so that its signals see no jump; its ticks carry the contract's own price as `real_close`,
  at which the broker fills and the account values.
"""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from datetime import date, timedelta
from typing import TYPE_CHECKING, Any, cast

from ..readers.columns import TickColumns
from .config import ConfigError, RollSettings
from .expiry import ContractError, last_trading_day, open_on_or_after, trading_days_before
from .statistics import trading_days_of

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

REAL_CLOSE = "real_close"
# The ticks as this module reads them: beside the module's keys, `contract` and `real_close`.
_Row = Mapping[str, Any]


@dataclass(frozen=True)
class Switch:
    """Where the series of `code` moves from month `old` to `new`: on the first tick of `new`
    in the series (at `time`, price `new_price`), while `old` last traded at `old_price` (at
    `old_time`)."""

    code: str
    old: str
    new: str
    day: date  # the first trading day on the new month
    time: float
    old_price: float
    new_price: float
    old_time: float

    @property
    def after_expiry(self) -> bool:
        """Whether the old month expired before the switch (a roll on its last trading day)."""
        return self.day > last_trading_day(self.old)


@dataclass(frozen=True)
class RollPlan:
    """The strategy's series (`ticks`), the switches in it, and for each code the contract its
    series ends on when that contract's last trading day is in the data (it expires held)."""

    ticks: Sequence[_Tick]
    switches: tuple[Switch, ...] = ()
    expiring: Mapping[str, str] = field(default_factory=dict)
    settings: RollSettings = field(default_factory=RollSettings)
    with_contracts: bool = False  # whether any tick carries its contract month

    def switch(self, code: str, new: str) -> Switch | None:
        return next((s for s in self.switches if s.code == code and s.new == new), None)


def _daily_volumes(
    ticks: Sequence[_Row], days: Sequence[date]
) -> dict[str, dict[tuple[str, date], int]]:
    volumes: dict[str, dict[tuple[str, date], int]] = defaultdict(lambda: defaultdict(int))
    for tick, day in zip(ticks, days):
        contract = tick.get("contract")
        if contract:
            volumes[tick["code"]][contract, day] += int(tick["qty"])
    return volumes


def _volume_switch(
    volumes: Mapping[tuple[str, date], int], front: str, after: str, data_days: Sequence[date]
) -> date | None:
    """The trading day after the first one of the data on which `after` traded more than
    `front`, or None."""
    for before, day in zip(data_days, data_days[1:]):
        if volumes.get((after, before), 0) > volumes.get((front, before), 0):
            return day
    return None


def _switch_days(
    months: Sequence[str],
    settings: RollSettings,
    volumes: Mapping[tuple[str, date], int],
    data_days: Sequence[date],
) -> list[date]:
    """For each month but the last, the first trading day the series holds the next one."""
    days: list[date] = []
    for front, after in zip(months, months[1:]):
        try:
            last_held = trading_days_before(last_trading_day(front), settings.roll_days)
        except ContractError as error:
            raise ConfigError(f"the ticks' contract {error}") from None
        latest = open_on_or_after(last_held + timedelta(days=1))
        day = latest
        if settings.roll == "volume":
            by_volume = _volume_switch(volumes, front, after, data_days)
            if by_volume is not None:
                day = min(day, by_volume)
        # A later month never switches before an earlier one did.
        days.append(max(day, days[-1]) if days else day)
    return days


def _active(months: Sequence[str], switch_days: Sequence[date], day: date) -> str:
    for month, switch_day in zip(months, switch_days):
        if day < switch_day:
            return month
    return months[-1]


def _series(
    ticks: Sequence[_Row], days: Sequence[date], settings: RollSettings
) -> tuple[list[_Row], list[date]]:
    """The ticks of each code's active month of each trading day; codes without contracts as
    they are."""
    months: dict[str, list[str]] = defaultdict(list)
    for tick in ticks:
        contract = tick.get("contract")
        if contract and contract not in months[tick["code"]]:
            months[tick["code"]].append(contract)
    volumes = _daily_volumes(ticks, days) if settings.roll == "volume" else {}
    data_days = sorted(set(days))
    plans = {}
    for code, listed in months.items():
        ordered = sorted(listed)
        plans[code] = (ordered, _switch_days(ordered, settings, volumes.get(code, {}), data_days))
    active: dict[tuple[str, date], str] = {}
    kept: list[_Row] = []
    kept_days: list[date] = []
    for tick, day in zip(ticks, days):
        contract = tick.get("contract")
        if contract:
            code = tick["code"]
            key = (code, day)
            if key not in active:
                active[key] = _active(*plans[code], day)
            if contract != active[key]:
                continue
        kept.append(tick)
        kept_days.append(day)
    return kept, kept_days


def _switches(
    ticks: Sequence[_Row], series: Sequence[_Row], series_days: Sequence[date]
) -> list[Switch]:
    """Each change of month in the series, with the old month's last trade at or before it."""
    # By identity: the series holds the very tick objects, and equal ticks of two months can
    # share a time and a price.
    day_of = {id(tick): day for tick, day in zip(series, series_days)}
    latest: dict[tuple[str, str], Mapping[str, Any]] = {}
    current: dict[str, str] = {}
    switches: list[Switch] = []
    for tick in ticks:
        contract = tick.get("contract")
        if not contract:
            continue
        code = tick["code"]
        day = day_of.get(id(tick))
        if day is not None:
            old = current.get(code)
            if old is not None and old != contract:
                last = latest[code, old]
                switches.append(
                    Switch(
                        code, old, contract, day, tick["timestamp"], last["close"],
                        tick["close"], last["timestamp"],
                    )
                )  # fmt: skip
            current[code] = contract
        latest[code, contract] = tick
    return switches


def _adjusted(series: Sequence[_Row], switches: Sequence[Switch], adjust: str) -> list[_Row]:
    """The series with every month before a code's last switch moved onto the later months'
    prices; ticks of the last month (and of codes without switches) are the same objects."""
    later: dict[str, list[Switch]] = defaultdict(list)
    for switch in switches:
        later[switch.code].append(switch)
    shifts: dict[tuple[str, str], float] = {}
    for code, ordered in later.items():
        total = 0.0 if adjust == "difference" else 1.0
        for switch in reversed(ordered):
            if adjust == "difference":
                total += switch.new_price - switch.old_price
            else:
                total *= switch.new_price / switch.old_price
            shifts[code, switch.old] = total
    out: list[_Row] = []
    for tick in series:
        shift = shifts.get((tick["code"], tick.get("contract") or ""))
        if shift is None:
            out.append(tick)
            continue
        real = tick["close"]
        close = real + shift if adjust == "difference" else real * shift
        out.append({**tick, "close": close, REAL_CLOSE: real})
    return out


def _expiring(series: Sequence[_Row], series_days: Sequence[date]) -> dict[str, str]:
    """Each code whose series ends on a contract on or after that contract's last trading day."""
    last: dict[str, tuple[str, date]] = {}
    for tick, day in zip(series, series_days):
        contract = tick.get("contract")
        if contract:
            last[tick["code"]] = (contract, day)
    expiring = {}
    for code, (contract, day) in last.items():
        try:
            ends = last_trading_day(contract)
        except ContractError as error:
            raise ConfigError(f"the ticks' contract {error}") from None
        if day >= ends:
            expiring[code] = contract
    return expiring


def plan_rolls(ticks: Sequence[_Tick], settings: RollSettings | None = None) -> RollPlan:
    """The strategy's series of `ticks` (in time order) under `settings`; ticks without a
    contract pass as they are, and without any the plan is the ticks themselves."""
    settings = settings or RollSettings()
    rows: Sequence[_Row] = ticks
    if isinstance(ticks, TickColumns):
        if ticks.contract is None:
            return RollPlan(ticks, settings=settings)
        # Ticks with months (the exchange's files, a few hundred thousand trades a month) are
        # planned as dicts: the series is picked by tick identity and an adjusted tick is a new
        # dict with its real close beside it.
        rows = list(ticks)
    if not any(row.get("contract") for row in rows):
        return RollPlan(ticks, settings=settings)
    days = trading_days_of([row["timestamp"] for row in rows])
    series, series_days = _series(rows, days, settings)
    switches = _switches(rows, series, series_days)
    expiring = _expiring(series, series_days)
    if settings.roll == "adjusted":
        series = _adjusted(series, switches, settings.adjust)
    # The module's keys are untouched: an adjusted tick changes only its close.
    strategy_ticks = cast("list[_Tick]", series)
    return RollPlan(strategy_ticks, tuple(switches), expiring, settings, with_contracts=True)
