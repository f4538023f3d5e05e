"""When an index future's contract stops trading: a monthly contract on the third Wednesday of
its month, a weekly one ("202701W2") on the Wednesday of its week of the month, and the next
trading day when that Wednesday is closed."""

from __future__ import annotations

import re
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

from ..market import FUTURE_NIGHT_SESSION, MARKET_ZONE
from .statistics import trading_day

WEDNESDAY = 2
MONTHLY_WEEK = 3  # a monthly contract's Wednesday; its month lists no weekly of that week
CONTRACT_TEXT = re.compile(r"^(\d{4})(\d{2})(?:W(\d))?$")
_ZONE = ZoneInfo(MARKET_ZONE)


class ContractError(ValueError):
    """A contract month that cannot be read as YYYYMM or YYYYMMWn."""


def open_on_or_after(day: date) -> date:
    """The first trading day from `day` on."""
    # The statistics' trading-day rule is the one word on which days trade: the night session
    # that opens on the evening before `day` trades for the first trading day from `day` on.
    evening = datetime.combine(day - timedelta(days=1), FUTURE_NIGHT_SESSION.open, _ZONE)
    return trading_day(evening.timestamp())


def is_trading_day(day: date) -> bool:
    return open_on_or_after(day) == day


def trading_days_before(day: date, count: int) -> date:
    """The trading day `count` trading days before the trading day `day`."""
    for _ in range(count):
        day -= timedelta(days=1)
        while not is_trading_day(day):
            day -= timedelta(days=1)
    return day


def _wednesday(year: int, month: int, week: int) -> date:
    first = date(year, month, 1)
    return first + timedelta(days=(WEDNESDAY - first.weekday()) % 7 + 7 * (week - 1))


def last_trading_day(contract: str) -> date:
    """The last trading day of a contract month such as "202701" or "202701W2"."""
    found = CONTRACT_TEXT.match(contract.strip().upper())
    if found is None or not 1 <= int(found[2]) <= 12:
        raise ContractError(f"{contract!r} is not a contract month (YYYYMM or YYYYMMW1 to W5)")
    year, month = int(found[1]), int(found[2])
    week = MONTHLY_WEEK if found[3] is None else int(found[3])
    wednesday = _wednesday(year, month, week)
    if wednesday.month != month:
        raise ContractError(f"{contract!r}: {year}-{month:02d} has no week {week}")
    return open_on_or_after(wednesday)
