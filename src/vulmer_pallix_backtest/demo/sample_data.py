"""Seeded sample ticks of a stock, the benchmark ETF and an index future on the bundled calendar."""

from __future__ import annotations

import csv
import functools
import math
import random
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import date, datetime, time, timedelta
from pathlib import Path
from typing import TYPE_CHECKING, Literal
from zoneinfo import ZoneInfo

from .. import market as market_facts  # `market` is the sample market's move below

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

STOCK_CODE = "2330"
BENCHMARK_CODE = market_facts.BENCHMARK_CODE
FUTURE_CODE = "MXF"
_MARKET_ZONE = ZoneInfo(market_facts.MARKET_ZONE)

# Twenty trading days of September 2024: four weekends and the Mid-Autumn Festival (a Tuesday).
SPAN_START = date(2024, 9, 2)
DEFAULT_DAYS = 20
DEFAULT_SEED = 6


@dataclass(frozen=True)
class Size:
    start: date
    days: int
    rate_scale: float  # share of the default tick rates


SIZES = {
    "default": Size(SPAN_START, DEFAULT_DAYS, 1.0),
    # Friday 13 September, the weekend, Monday, the holiday and Wednesday 18 September.
    "small": Size(date(2024, 9, 13), 3, 0.25),
}

STOCK_OPEN = market_facts.STOCK_SESSION.open
STOCK_CONTINUOUS_END = market_facts.STOCK_CONTINUOUS_END  # then the closing call auction
STOCK_CLOSE_AUCTION = market_facts.STOCK_SESSION.close  # where that auction matches
FUTURE_DAY_OPEN = market_facts.FUTURE_DAY_SESSION.open
FUTURE_DAY_CLOSE = market_facts.FUTURE_DAY_SESSION.close
FUTURE_NIGHT_OPEN = market_facts.FUTURE_NIGHT_SESSION.open
FUTURE_NIGHT_CLOSE = market_facts.FUTURE_NIGHT_SESSION.close


@dataclass(frozen=True)
class Instrument:
    code: str
    market_type: Literal["Stock", "Future"]
    price: float  # price at the start of the span
    beta: float  # exposure to the shared market move
    noise: float  # own relative move per minute (standard deviation)
    ticks_per_minute: float  # average tick rate in continuous trading
    mean_qty: float  # average traded quantity of one tick


STOCK = Instrument(STOCK_CODE, "Stock", 940.0, 1.25, 0.0005, 12.0, 3.0)
BENCHMARK = Instrument(BENCHMARK_CODE, "Stock", 183.0, 1.0, 0.0001, 2.5, 4.0)
FUTURE = Instrument(FUTURE_CODE, "Future", 21950.0, 1.0, 0.00008, 10.0, 2.0)
INSTRUMENTS = (STOCK, BENCHMARK, FUTURE)


def load_holidays(path: Path = market_facts.HOLIDAY_FILE) -> frozenset[str]:
    """Closed dates ("%Y-%m-%d") of the bundled exchange calendar."""
    with open(path, newline="", encoding="utf-8") as handle:
        return frozenset(row["Date"] for row in csv.DictReader(handle))


def is_trading_day(day: date, holidays: frozenset[str]) -> bool:
    return day.weekday() < 5 and day.isoformat() not in holidays


def trading_days(start: date, count: int, holidays: frozenset[str] | None = None) -> list[date]:
    """The first `count` trading days from `start` on."""
    if count < 1:
        raise ValueError("count must be at least 1")
    closed = load_holidays() if holidays is None else holidays
    days: list[date] = []
    day = start
    while len(days) < count:
        if is_trading_day(day, closed):
            days.append(day)
        day += timedelta(days=1)
    return days


def tick_size(code: str, price: float) -> float:
    """Price step of the Taiwan stock exchange ladder (ETFs, codes "00...", have their own)."""
    if code.startswith("00") and price < 1000:
        return 0.01 if price < 50 else 0.05
    for bound, step in ((10, 0.01), (50, 0.05), (100, 0.1), (500, 0.5), (1000, 1.0)):
        if price < bound:
            return step
    return 5.0


def _on_grid(instrument: Instrument, price: float) -> float:
    step = 1.0 if instrument.market_type == "Future" else tick_size(instrument.code, price)
    # round() keeps prices such as 183.15 from carrying binary noise into the ticks
    return round(round(price / step) * step, 2)


def _stamp(moment: datetime) -> float:
    """Seconds since 1970 of a naive Taipei time, whatever zone the process is in: the data must
    not change with the machine, nor with whether a run has set the market clock yet."""
    return moment.replace(tzinfo=_MARKET_ZONE).timestamp()


def _minutes(day: date, start: time, end: time) -> Iterator[datetime]:
    """Whole minutes from `start` up to `end` (exclusive); an `end` at or before `start` is on
    the next day."""
    moment = datetime.combine(day, start)
    stop = datetime.combine(day, end)
    if stop <= moment:
        stop += timedelta(days=1)
    while moment < stop:
        yield moment
        moment += timedelta(minutes=1)


def _poisson(rng: random.Random, mean: float) -> int:
    if mean <= 0:
        return 0
    limit, count, product = math.exp(-mean), 0, rng.random()
    while product > limit:
        count += 1
        product *= rng.random()
    return count


def _session_activity(minute: datetime, session_open: datetime, session_end: datetime) -> float:
    """Relative tick rate: busy after the open and before the close, a lull around noon."""
    since_open = (minute - session_open).total_seconds() / 60
    to_close = (session_end - minute).total_seconds() / 60
    activity = 1.0 + 2.0 * math.exp(-since_open / 15) + 1.0 * math.exp(-to_close / 20)
    if time(11, 30) <= minute.time() < time(12, 30):
        activity *= 0.35
    return activity


def _night_activity(minute: datetime) -> float:
    """Relative tick rate of the futures night session: the overseas open is the busy part."""
    clock = minute.time()
    if clock >= time(21, 30) or clock < time(0, 30):
        return 0.6
    if clock < FUTURE_NIGHT_CLOSE:
        return 0.12
    return 0.3


class _Market:
    """The shared market move: a random walk whose drift wanders, so that trends come and go."""

    def __init__(self, rng: random.Random):
        self._rng = rng
        self._drift = 0.0
        self.level = 0.0  # log of the market relative to the start of the span
        self.levels: dict[datetime, float] = {}

    def step(self, minute: datetime, volatility: float) -> None:
        self._drift = 0.998 * self._drift + self._rng.gauss(0.0, 0.0000008)
        self.level += self._drift + self._rng.gauss(0.0, volatility)
        self.levels[minute] = self.level


class _Quotes:
    """Tick maker of one instrument: its own price path on top of the market move."""

    def __init__(self, instrument: Instrument, rng: random.Random):
        self.instrument = instrument
        self._rng = rng
        self._own = 0.0
        self._quiet_left = 0
        self.last_price = instrument.price
        self.cumulative_qty = 0

    def price_at(self, market_level: float) -> float:
        self._own += self._rng.gauss(0.0, self.instrument.noise)
        return self.instrument.price * math.exp(self.instrument.beta * market_level + self._own)

    def _qty(self) -> int:
        return 1 + int(self._rng.expovariate(1.0 / self.instrument.mean_qty))

    def _tick(self, timestamp: float, price: float, qty: int, simulate: bool = False) -> _Tick:
        price = _on_grid(self.instrument, price)
        if simulate:
            tick_type = 0
        elif price != self.last_price:
            tick_type = 1 if price > self.last_price else 2
        else:
            tick_type = self._rng.choice((1, 2))
        if not simulate:
            self.last_price = price
            self.cumulative_qty += qty
        return {
            "timestamp": round(timestamp, 6),
            "code": self.instrument.code,
            "market_type": self.instrument.market_type,
            "close": price,
            "qty": qty,
            "tick_type": tick_type,
            "is_simulate": simulate,
        }

    def minute_ticks(
        self, minute: datetime, start_price: float, end_price: float, rate: float
    ) -> list[_Tick]:
        """The ticks of one minute of continuous trading; quiet spells give minutes without any."""
        if self._quiet_left > 0:
            self._quiet_left -= 1
            return []
        if self._rng.random() < 0.01:
            self._quiet_left = self._rng.randint(1, 4)
        count = _poisson(self._rng, rate)
        offsets = sorted(self._rng.uniform(0.0, 60.0) for _ in range(count))
        log_start, log_end = math.log(start_price), math.log(end_price)
        base = _stamp(minute)
        ticks = []
        for offset in offsets:
            share = offset / 60.0
            price = math.exp(log_start + (log_end - log_start) * share + self._rng.gauss(0, 0.0001))
            ticks.append(self._tick(base + offset, price, self._qty()))
        return ticks

    def auction_tick(self, moment: datetime, price: float, size: int) -> _Tick:
        return self._tick(_stamp(moment), price, size * self._qty())

    def trial_ticks(self, first: datetime, last: datetime, price: float, count: int) -> list[_Tick]:
        """Simulated (trial matching) quotes before an open, drifting toward the opening price."""
        span = (last - first).total_seconds()
        ticks = []
        for index in range(count):
            moment = first + timedelta(seconds=span * (index + self._rng.random()) / count)
            shifted = price * (1 + self._rng.gauss(0.0, 0.001))
            ticks.append(
                self._tick(_stamp(moment), shifted, self._qty() * (index + 1), simulate=True)
            )
        return ticks


@dataclass
class SampleData:
    """The sample ticks in time order and what they span."""

    ticks: list[_Tick]
    days: list[date]


def _future_session(
    market: _Market,
    future: _Quotes,
    minutes: Iterator[datetime],
    rate: float,
    activity: Callable[[datetime], float],
    volatility: float,
) -> list[_Tick]:
    ticks: list[_Tick] = []
    price = future.price_at(market.level)
    for minute in minutes:
        market.step(minute, volatility)
        end_price = future.price_at(market.level)
        ticks.extend(future.minute_ticks(minute, price, end_price, rate * activity(minute)))
        price = end_price
    return ticks


def _stock_day(
    market: _Market, quotes: _Quotes, day: date, rate: float, trial: bool
) -> list[_Tick]:
    session_open = datetime.combine(day, STOCK_OPEN)
    session_end = datetime.combine(day, STOCK_CONTINUOUS_END)
    price = quotes.price_at(market.levels[session_open])
    ticks: list[_Tick] = []
    if trial:
        ticks.extend(
            quotes.trial_ticks(session_open - timedelta(minutes=15), session_open, price, 4)
        )
    ticks.append(quotes.auction_tick(session_open + timedelta(milliseconds=120), price, 20))
    for minute in _minutes(day, STOCK_OPEN, STOCK_CONTINUOUS_END):
        end_price = quotes.price_at(market.levels[minute])
        activity = _session_activity(minute, session_open, session_end)
        ticks.extend(quotes.minute_ticks(minute, price, end_price, rate * activity))
        price = end_price
    # The closing call auction matches once, at 13:30 sharp.
    auction = datetime.combine(day, STOCK_CLOSE_AUCTION)
    ticks.append(quotes.auction_tick(auction, quotes.price_at(market.level), 30))
    return ticks


def generate(
    days: int = DEFAULT_DAYS,
    start: date = SPAN_START,
    rate_scale: float = 1.0,
    seed: int = DEFAULT_SEED,
) -> SampleData:
    """Sample ticks of `days` trading days from `start` on, the same for the same arguments.

    Each trading day has the futures day session (08:45 to 13:45), the stock session (09:00 to
    13:30, with no lunch break, ending in the closing auction at 13:30) and the futures night
    session (15:00 to 05:00 the next morning). From the second day on, the stock and the future
    get a few simulated trial-matching ticks before their open.
    """
    session_days = trading_days(start, days)
    rng = random.Random(seed)
    market = _Market(rng)
    future = _Quotes(FUTURE, rng)
    stocks = [_Quotes(STOCK, rng), _Quotes(BENCHMARK, rng)]
    ticks: list[_Tick] = []
    for index, day in enumerate(session_days):
        # The first day has no trial ticks: they would only add pre-open bars to the first chart.
        trial = index > 0
        day_open = datetime.combine(day, FUTURE_DAY_OPEN)
        day_close = datetime.combine(day, FUTURE_DAY_CLOSE)
        if trial:
            ticks.extend(
                future.trial_ticks(day_open - timedelta(minutes=10), day_open, future.last_price, 3)
            )
        ticks.extend(
            _future_session(
                market,
                future,
                _minutes(day, FUTURE_DAY_OPEN, FUTURE_DAY_CLOSE),
                FUTURE.ticks_per_minute * rate_scale,
                functools.partial(_session_activity, session_open=day_open, session_end=day_close),
                0.0004,
            )
        )
        for quotes in stocks:
            rate = quotes.instrument.ticks_per_minute * rate_scale
            # The benchmark gets no trial ticks: its daily bars would take their prices as the
            # close of the day before, where the quote store moves pre-open stock ticks.
            with_trial = trial and quotes.instrument is STOCK
            ticks.extend(_stock_day(market, quotes, day, rate, with_trial))
        ticks.extend(
            _future_session(
                market,
                future,
                _minutes(day, FUTURE_NIGHT_OPEN, FUTURE_NIGHT_CLOSE),
                FUTURE.ticks_per_minute * rate_scale,
                _night_activity,
                0.00015,
            )
        )
    ticks.sort(key=lambda tick: tick["timestamp"])
    return SampleData(ticks=ticks, days=session_days)
