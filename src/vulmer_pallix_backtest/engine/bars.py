"""Declared bars: the K-bars a strategy names in its `bars`, each handed to `on_bar` once its
interval has ended, and the closed bars so far as columns (`Strategy.history`).

The bars are folded from the quote store's own tick history (virtual ticks included), bucketed
as `get_kbar` buckets them, so that a strategy's closed bars are the rows `get_kbar` gives for
the same ticks."""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from datetime import datetime, timedelta
from operator import itemgetter
from typing import TYPE_CHECKING, Any, Callable, NamedTuple

import numpy as np

if TYPE_CHECKING:
    from ..modules.positions.positions import QuoteManager

# The units `get_kbar` takes: fixed lengths in microseconds, or calendar months.
UNIT_MICROSECONDS = {"m": 60_000_000, "h": 3_600_000_000, "d": 86_400_000_000, "w": 604_800_000_000}
UNIT_MONTHS = {"mo": 1, "q": 3, "y": 12}
UNITS = (*UNIT_MICROSECONDS, *UNIT_MONTHS)
_INT64_MAX = 2**63 - 1
_EPOCH = datetime(1970, 1, 1)
_MICROSECOND = timedelta(microseconds=1)
# Weeks count from Monday 1970-01-05, as the quote store's buckets do.
_WEEK_ORIGIN_US = 4 * UNIT_MICROSECONDS["d"]
_FIRST_CAPACITY = 256
_by_time = itemgetter("dt")

BarKey = tuple[str, str, int]


class BarsError(ValueError):
    """A strategy's `bars` names a code the run has no ticks of, an unknown unit, a frequency
    that is not a whole number of 1 or more, or one bar twice."""


class Bar(NamedTuple):
    """One closed bar: `dt` is its bucket start, a naive date-time in the market's zone as
    `get_kbar` gives it."""

    code: str
    unit: str
    freq: int
    dt: datetime
    open: float
    high: float
    low: float
    close: float
    volume: int


class BarHistory(NamedTuple):
    """The closed bars of one key, oldest first, as read-only views of the engine's columns
    (no copy): `dt` as datetime64[us] (naive, the market's zone), prices as float64, volume as
    int64. A later bar makes the next `history` call longer; views taken before stay as they
    were."""

    dt: np.ndarray
    open: np.ndarray
    high: np.ndarray
    low: np.ndarray
    close: np.ndarray
    volume: np.ndarray


def declared_bars(declared: Any, codes: Iterable[str]) -> list[BarKey]:
    """The keys of a strategy's `bars`, checked against the codes of the run."""
    if isinstance(declared, (str, bytes)) or not isinstance(declared, Iterable):
        raise BarsError(
            f"bars must be a list of (code, unit, freq), such as [('MXF', 'm', 1)], not {declared!r}"
        )
    known = list(codes)
    keys: list[BarKey] = []
    for entry in declared:
        key = _checked_key(entry, known)
        if key in keys:
            raise BarsError(f"bars: {key!r} is declared twice")
        keys.append(key)
    return keys


def _checked_key(entry: Any, known: Sequence[str]) -> BarKey:
    if not (isinstance(entry, tuple) and len(entry) == 3):
        raise BarsError(f"bars: {entry!r} is not a (code, unit, freq) tuple")
    code, unit, freq = entry
    if not isinstance(code, str) or code not in known:
        held = ", ".join(known) or "no code"
        raise BarsError(
            f"bars: {entry!r} names code {code!r}, which the run has no ticks of; it holds {held}"
        )
    if unit not in UNITS:
        raise BarsError(f"bars: {entry!r} has unit {unit!r}; choose one of {', '.join(UNITS)}")
    if isinstance(freq, bool) or not isinstance(freq, int) or freq < 1:
        raise BarsError(f"bars: {entry!r} has freq {freq!r}; give a whole number of 1 or more")
    if freq * UNIT_MICROSECONDS.get(unit, UNIT_MONTHS.get(unit, 1)) > _INT64_MAX:
        raise BarsError(f"bars: {entry!r}: {freq}{unit} bars are longer than the store can count")
    return (code, unit, freq)


def bucket(unit: str, freq: int, moment: datetime) -> tuple[datetime, datetime]:
    """The start and end of the bar of `unit` and `freq` that holds `moment` (naive, local),
    counted as `get_kbar` counts them: fixed lengths from 1970-01-01 00:00 (weeks from Monday
    1970-01-05), months, quarters and years in months from January 1970."""
    months = UNIT_MONTHS.get(unit)
    if months is None:
        every = UNIT_MICROSECONDS[unit] * freq
        origin = _WEEK_ORIGIN_US if unit == "w" else 0
        start = origin + ((moment - _EPOCH) // _MICROSECOND - origin) // every * every
        return _EPOCH + start * _MICROSECOND, _after(start + every)
    every = months * freq
    first = ((moment.year - 1970) * 12 + moment.month - 1) // every * every
    return _month_start(first), _month_start(first + every)


def _after(microseconds: int) -> datetime:
    try:
        return _EPOCH + microseconds * _MICROSECOND
    except OverflowError:  # a bar reaching past year 9999 never ends within the data
        return datetime.max


def _month_start(months: int) -> datetime:
    year, month = divmod(months, 12)
    if year + 1970 > datetime.max.year:
        return datetime.max
    return datetime(year + 1970, month + 1, 1)


class _Columns:
    """Preallocated columns of one key's closed bars, doubled when full."""

    __slots__ = ("dt", "open", "high", "low", "close", "volume", "size", "_views", "_read_only")

    def __init__(self) -> None:
        self.dt = np.empty(_FIRST_CAPACITY, dtype=np.int64)  # naive microseconds since 1970
        self.open = np.empty(_FIRST_CAPACITY, dtype=np.float64)
        self.high = np.empty(_FIRST_CAPACITY, dtype=np.float64)
        self.low = np.empty(_FIRST_CAPACITY, dtype=np.float64)
        self.close = np.empty(_FIRST_CAPACITY, dtype=np.float64)
        self.volume = np.empty(_FIRST_CAPACITY, dtype=np.int64)
        self.size = 0
        self._views: BarHistory | None = None
        self._read_only = self._full_views()

    def append(self, bar: Bar) -> None:
        self.put(
            (bar.dt - _EPOCH) // _MICROSECOND, bar.open, bar.high, bar.low, bar.close, bar.volume
        )

    def put(
        self, start: int, open_: float, high: float, low: float, close: float, volume: int
    ) -> None:
        """Appends a bar starting `start` microseconds after 1970-01-01 (naive, local)."""
        i = self.size
        if i == len(self.dt):
            self._grow()
        self.dt[i] = start
        self.open[i] = open_
        self.high[i] = high
        self.low[i] = low
        self.close[i] = close
        self.volume[i] = volume
        self.size = i + 1
        self._views = None

    def _grow(self) -> None:
        for name in ("dt", "open", "high", "low", "close", "volume"):
            old = getattr(self, name)
            new = np.empty(2 * len(old), dtype=old.dtype)
            new[: self.size] = old[: self.size]
            setattr(self, name, new)
        # Views handed out before keep the old buffers, which nothing writes again.
        self._read_only = self._full_views()

    def _full_views(self) -> tuple[np.ndarray, ...]:
        # Made once per buffer, so that a new bar's views are only slices of them: a slice of
        # a read-only view is read-only.
        views = (
            self.dt.view("datetime64[us]"),
            self.open[:],
            self.high[:],
            self.low[:],
            self.close[:],
            self.volume[:],
        )
        for view in views:
            view.flags.writeable = False
        return views

    def views(self) -> BarHistory:
        # Made once per new bar: a strategy reading history on every tick pays a lookup.
        if self._views is None:
            n = self.size
            dt, open_, high, low, close, volume = self._read_only
            self._views = BarHistory(dt[:n], open_[:n], high[:n], low[:n], close[:n], volume[:n])
        return self._views


class _OpenBar:
    """One key's bar under way: its bucket and where its ticks start in the code's history."""

    __slots__ = ("key", "code", "unit", "freq", "start", "end", "first", "columns")

    def __init__(self, key: BarKey) -> None:
        self.key = key
        self.code, self.unit, self.freq = key
        self.start = self.end = datetime.min  # no bar yet: the first tick opens one
        self.first = -1
        self.columns = _Columns()


class _CodeFeed:
    """The declared keys of one code, fed from the code's tick history in the quote store: the
    ticks already taken into bars (`old_ticks`) followed by the pending ones (`ticks`), which
    `get_kbar` moves from the one list to the other without changing their order."""

    __slots__ = ("code", "keys", "seen", "next_close")

    def __init__(self, code: str, keys: list[_OpenBar]) -> None:
        self.code = code
        self.keys = keys
        self.seen = 0  # ticks of the history already looked at
        # The earliest end of the keys' open bars, in seconds since 1970. The store never puts
        # a tick later than the real tick that brought it (virtual ticks fill the minutes
        # before it, a tick of closed hours moves back), so a real tick before this moment
        # closes nothing and its ticks can wait for the tick that does.
        self.next_close = -math.inf

    def take(self, entry: Mapping[str, Any], on_bar: Callable[[Bar], Any]) -> None:
        """Hands `on_bar` the bars that the ticks stored since the last call closed: tick by
        tick, and for one tick in the order of declaration, each already in its history."""
        old, pending = entry["old_ticks"], entry["ticks"]
        n_old = len(old)
        total = n_old + len(pending)
        seen = self.seen
        if total <= seen:
            return
        self.seen = total
        fresh = _between(old, pending, seen, total)
        for i, tick in enumerate(fresh, start=seen):
            moment = tick["dt"]
            closed: list[Bar] | None = None
            for bar in self.keys:
                if moment < bar.end:
                    continue
                if bar.first >= 0:
                    # Read again: an on_bar before may have had get_kbar move the pending ticks.
                    ticks = _between(entry["old_ticks"], entry["ticks"], bar.first, i)
                    done = _folded(self.code, bar, ticks)
                    bar.columns.append(done)
                    if closed is None:
                        closed = []
                    closed.append(done)
                bar.start, bar.end = bucket(bar.unit, bar.freq, moment)
                bar.first = i
            if closed is not None:
                for done in closed:
                    on_bar(done)
        self.next_close = min(_seconds(bar.end) for bar in self.keys)


def _seconds(moment: datetime) -> float:
    # Naive local times, read in the process's zone, which a run sets to the market's. A
    # stored date-time is its time stamp rounded to the microsecond, so the one just before a
    # bar's end may land on it: the time stamp is held a microsecond short.
    return math.inf if moment == datetime.max else moment.timestamp() - 1e-6


def _between(old: list[Any], pending: list[Any], begin: int, end: int) -> list[Any]:
    n_old = len(old)
    if begin >= n_old:
        return pending[begin - n_old : end - n_old]
    if end <= n_old:
        return old[begin:end]
    return old[begin:] + pending[: end - n_old]


def _folded(code: str, bar: _OpenBar, ticks: list[Any]) -> Bar:
    """The bar of `ticks` as the store's aggregation makes it: first, highest, lowest and last
    close, summed quantity; a missing close or quantity counts as the table's null does."""
    # Ticks of a closed window are stored at one second before it opens with their fractions
    # kept, so they can stand out of order within that second; the store's build sorts them
    # (stably), and no bucket boundary falls inside a second.
    ticks.sort(key=_by_time)
    closes = [tick["close"] for tick in ticks]
    volume = sum(qty for tick in ticks if (qty := tick["qty"]) is not None)
    if None in closes:
        prices = [price for price in closes if price is not None]
        return Bar(
            code,
            bar.unit,
            bar.freq,
            bar.start,
            _or_nan(closes[0]),
            max(prices) if prices else float("nan"),
            min(prices) if prices else float("nan"),
            _or_nan(closes[-1]),
            volume,
        )
    return Bar(
        code, bar.unit, bar.freq, bar.start, closes[0], max(closes), min(closes), closes[-1], volume
    )


def _or_nan(price: Any) -> float:
    return float("nan") if price is None else price


def _no_bar(bar: Bar) -> None:
    pass


class BarFeed:
    """Every declared key of a run: after each tick's intake, the bars it closed go to
    `on_bar`; `history` answers with the closed bars of one key."""

    def __init__(
        self, keys: Sequence[BarKey], quotes: QuoteManager, on_bar: Callable[[Bar], Any]
    ) -> None:
        self._quotes = quotes
        self._on_bar = on_bar
        self._open: dict[BarKey, _OpenBar] = {key: _OpenBar(key) for key in keys}
        self._declared = list(self._open.values())
        by_code: dict[str, list[_OpenBar]] = {}
        for key, bar in self._open.items():
            by_code.setdefault(key[0], []).append(bar)
        self._feeds = {code: _CodeFeed(code, bars) for code, bars in by_code.items()}

    def after_intake(self, code: str, timestamp: float) -> None:
        feed = self._feeds.get(code)
        if feed is None or timestamp < feed.next_close:
            return
        feed.take(self._quotes.ticks[code], self._on_bar)

    def release(self) -> None:
        """Drops the strategy's on_bar at the end of a run (see `Broker.release_callbacks`)."""
        self._on_bar = _no_bar

    @property
    def keys(self) -> list[BarKey]:
        """The declared keys, in declaration order."""
        return list(self._open)

    def closed(self, batch: Sequence[tuple[int, int, float, float, float, float, int]]) -> None:
        """Bars that one stored tick closed, folded elsewhere (the native run loop), each as
        (key number in declaration order, start in microseconds since 1970-01-01, open, high,
        low, close, volume): each goes into its history, then each to `on_bar`, as
        `after_intake` hands them over."""
        declared = self._declared
        bars = []
        for number, start, open_, high, low, close, volume in batch:
            found = declared[number]
            found.columns.put(start, open_, high, low, close, volume)
            # A product of timedeltas, not timedelta(microseconds=...): half the cost per bar.
            moment = _EPOCH + _MICROSECOND * start
            bars.append(
                Bar(found.code, found.unit, found.freq, moment, open_, high, low, close, volume)
            )
        on_bar = self._on_bar
        for bar in bars:
            on_bar(bar)

    def history(self, code: str, unit: str, freq: int) -> BarHistory:
        found = self._open.get((code, unit, freq))
        if found is None:
            declared = ", ".join(map(repr, self._open)) or "none"
            raise KeyError(
                f"history({code!r}, {unit!r}, {freq!r}): not among the strategy's bars "
                f"(declared: {declared})"
            )
        return found.columns.views()
