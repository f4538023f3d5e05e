"""The run loop's native lane: a strategy that is not called per tick has its ticks walked by the
`orders` extension, which calls back here only where a tick does more than be remembered (a
minute mark, a bar closed, a tick the broker must see in full, the progress callback).

Before each call back, what the skipped per-tick work would have left is published: the broker's
clock and latest real tick per code, the account's latest tick per code, and, once the strategy
has read its quote store, the store fed up to the tick. So every callback sees what the
tick-by-tick loop shows it, and a run gives the same results either way."""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from datetime import date, time
from operator import itemgetter
from typing import TYPE_CHECKING, Any, Protocol, cast

import numpy as np

from ..readers.columns import TickColumns
from .bars import BarFeed
from .local_time import local_microseconds, zone_key
from .strategy import Strategy

if TYPE_CHECKING:
    from .broker import Broker
    from .rolls import RollPlan
    from .sessions import QuoteWindows

LOOPS = ("auto", "python", "native")
_EPOCH_DAY = date(1970, 1, 1)
_US = 1_000_000
_MARKET_TYPES = ("Stock", "Future")


class _Marks(Protocol):
    def at(self, timestamp: float) -> None: ...


def checked_loop(loop: Any) -> str:
    """The loop a run asked for; ValueError for anything but one of `LOOPS`."""
    if not isinstance(loop, str) or loop not in LOOPS:
        raise ValueError(f"loop must be one of {', '.join(map(repr, LOOPS))}, not {loop!r}")
    return loop


@dataclass(frozen=True)
class TickArrays:
    """A run's ticks as columns: `code` and `market_type` index `codes` and `market_types`."""

    timestamp: np.ndarray  # float64, seconds since 1970
    code: np.ndarray  # int32
    codes: list[str]
    market_type: np.ndarray  # int8
    market_types: list[str]
    close: np.ndarray  # float64
    qty: np.ndarray  # int64
    is_simulate: np.ndarray  # bool


_COLUMN_NAMES = ("timestamp", "code", "market_type", "close", "qty", "is_simulate")


def tick_arrays(ticks: Sequence[Mapping[str, Any]]) -> TickArrays | str:
    """The columns of `ticks`, or why they have none the native lane can walk: a close that is
    not a float, a quantity that is not an int, a flag that is not a bool (None included)."""
    if all(hasattr(ticks, name) for name in _COLUMN_NAMES):
        return _from_columns(ticks)
    from ..modules.orders.orders import read_tick_columns

    n = len(ticks)
    out = TickArrays(
        timestamp=np.empty(n, dtype=np.float64),
        code=np.empty(n, dtype=np.int32),
        codes=[],
        market_type=np.empty(n, dtype=np.int8),
        market_types=[],
        close=np.empty(n, dtype=np.float64),
        qty=np.empty(n, dtype=np.int64),
        is_simulate=np.empty(n, dtype=np.bool_),
    )
    read = read_tick_columns(
        ticks, out.timestamp, out.code, out.market_type, out.close, out.qty, out.is_simulate
    )
    if isinstance(read, str):
        return read
    if read is not None:
        codes, market_types = cast("tuple[list[str], list[str]]", read)
        out.codes[:], out.market_types[:] = codes, market_types
        return out
    return _from_dicts(ticks)


def _from_dicts(ticks: Sequence[Mapping[str, Any]]) -> TickArrays | str:
    """The columns of a sequence of mappings other than a list of dicts, read with numpy."""
    n = len(ticks)
    values = {}
    for name, allowed in (
        ("timestamp", (float, int)),
        ("close", (float,)),
        ("qty", (int,)),
        ("is_simulate", (bool,)),
        ("code", (str,)),
        ("market_type", (str,)),
    ):
        column = list(map(itemgetter(name), ticks))
        kinds = set(map(type, column))
        if not kinds <= set(allowed):
            odd = next(kind for kind in kinds if kind not in allowed)
            return f"a tick's {name} is of type {odd.__name__}"
        values[name] = column
    codes, code = _indexed(values["code"])
    market_types, market_type = _indexed(values["market_type"])
    close = np.array(values["close"], dtype=np.float64) if n else np.empty(0)
    if not np.isfinite(close).all():
        return "a tick's close is not a finite number"
    return TickArrays(
        timestamp=np.array(values["timestamp"], dtype=np.float64).reshape(n),
        code=code.astype(np.int32),
        codes=codes,
        market_type=market_type.astype(np.int8),
        market_types=market_types,
        close=close.reshape(n),
        qty=np.array(values["qty"], dtype=np.int64).reshape(n),
        is_simulate=np.array(values["is_simulate"], dtype=np.bool_).reshape(n),
    )


def _from_columns(ticks: Any) -> TickArrays | str:
    close = _own(ticks.close, np.float64)
    if not np.isfinite(close).all():
        return "a tick's close is not a finite number"
    return TickArrays(
        timestamp=_own(ticks.timestamp, np.float64),
        code=_own(ticks.code, np.int32),
        codes=list(ticks.codes),
        market_type=_own(ticks.market_type, np.int8),
        market_types=list(ticks.market_types),
        close=close,
        qty=_own(ticks.qty, np.int64),
        is_simulate=_own(ticks.is_simulate, np.bool_),
    )


def _own(column: Any, dtype: Any) -> np.ndarray:
    """A column the native loop may read across its calls into Python: a read-only array of
    the type as it is (the readers' columns are; the buffer lives while the view does and no
    view can resize it), else a copy of the lane's own, which it makes read-only."""
    if (
        isinstance(column, np.ndarray)
        and column.dtype == dtype
        and not column.flags.writeable
        and column.flags.c_contiguous
    ):
        return column
    return np.array(column, dtype=dtype)


def _indexed(texts: list[str]) -> tuple[list[str], np.ndarray]:
    known = list(dict.fromkeys(texts))
    index = {text: i for i, text in enumerate(known)}
    return known, np.fromiter(map(index.__getitem__, texts), np.int64, len(texts))


def refusal(
    strategy_class: type[Strategy], rolls: RollPlan, arrays: TickArrays | str, quotes: Any
) -> str | None:
    """Why a run cannot take the native lane, or None when it can."""
    if strategy_class.on_tick is not Strategy.on_tick:
        return "the strategy defines on_tick, which is called for every tick"
    if rolls.with_contracts:
        return "the ticks carry contract months, which roll tick by tick"
    if isinstance(arrays, str):
        return arrays
    table = quotes.not_trade_times
    for kind in arrays.market_types:
        if kind not in _MARKET_TYPES or kind not in table:
            return f"market type {kind!r} has no closed windows the native lane knows"
    return None


def _window_us(moment: Any) -> int:
    if not isinstance(moment, time) or moment.tzinfo is not None:
        raise TypeError("a not-trade window bound must be a naive datetime.time")
    return ((moment.hour * 60 + moment.minute) * 60 + moment.second) * _US + moment.microsecond


def _holiday_days(holidays: Any) -> list[int]:
    days = []
    for text in holidays:
        if isinstance(text, str) and len(text) == 10:
            try:
                days.append((date.fromisoformat(text) - _EPOCH_DAY).days)
            except ValueError:
                continue
    return days


_ROWS_KEPT = 16


def _needs_broker(
    row: tuple[float, float, float, bool, Any], rewatch: bool, real: bool, moment: float
) -> bool:
    """Whether the native loop would show a tick to the broker or match it on the code's book,
    decided as the loop decides it from the same state."""
    known_from, known_to, session_end, markets, book = row
    if not known_from < moment < known_to or moment >= session_end:
        return True
    return real and (rewatch or (book is not None and len(book) > 0))


class NativeLane:
    """One run's native walk over its ticks and the Python work it calls back for."""

    def __init__(
        self,
        arrays: TickArrays,
        ticks: Sequence[Mapping[str, Any]],
        *,
        quotes: Any,
        windows: QuoteWindows,
        account: Any,
        broker: Broker,
        marks: _Marks,
        bars: BarFeed | None,
        progress: Callable[[int, int], None] | None,
    ) -> None:
        # The native loop reads these columns across its calls into Python: nothing may write
        # them meanwhile.
        for column in (arrays.timestamp, arrays.code, arrays.close, arrays.qty, arrays.is_simulate):
            column.flags.writeable = False
        self._arrays = arrays
        self._ticks = ticks
        self._quotes = quotes
        self._windows = windows
        self._switch = windows.before if windows.switching else None
        self._account = account
        self._broker = broker
        self._marks = marks
        self._bars = bars
        self._progress = progress
        self._fed = 0  # ticks the quote store has taken
        self._done = 0  # ticks whose intake the loop has walked
        self._feeding = False
        # The dicts of the ticks called back for lately: a minute's mark, the broker and the
        # account ask for the same few ticks, which columns would make anew each time.
        self._rows: dict[int, Mapping[str, Any]] = {}
        self._seen = -1  # the broker's `lane_changes` when the loop last read its state

    @property
    def ticks(self) -> Sequence[Mapping[str, Any]]:
        return self._ticks

    @property
    def timestamps(self) -> np.ndarray:
        """The time stamps of `ticks`, as a float64 column."""
        return self._arrays.timestamp

    # The run.

    def run(self) -> tuple[()]:
        """Walks every tick; returns the ticks left to walk in Python, none."""
        from ..modules.orders.orders import run_lane

        arrays = self._arrays
        rules, rules_of = self._rules()
        keys = self._keys()
        local = self._local_times([i for i, code_keys in enumerate(keys) if code_keys])
        rules_of.flags.writeable = False
        run_lane(
            self,
            len(arrays.codes),
            rules,
            _holiday_days(self._quotes.holiday_search_set),
            keys,
            arrays.timestamp,
            arrays.code,
            arrays.close,
            arrays.qty,
            arrays.is_simulate,
            local,
            rules_of,
            self._progress is not None,
        )
        return ()

    def _local_times(self, bar_codes: list[int]) -> np.ndarray:
        """The ticks' local times in microseconds, read-only; only the codes with bars need
        theirs (the others hold 0). Kept with the readers' columns for the next run."""
        arrays = self._arrays

        def make() -> np.ndarray:
            if len(bar_codes) == len(arrays.codes):
                local = local_microseconds(arrays.timestamp)
            else:
                local = np.zeros(len(arrays.timestamp), dtype=np.int64)
                if bar_codes:
                    wanted = np.isin(arrays.code, bar_codes)
                    local[wanted] = local_microseconds(arrays.timestamp[wanted])
            local.flags.writeable = False
            return local

        ticks = self._ticks
        if (
            isinstance(ticks, TickColumns)
            and ticks.timestamp is arrays.timestamp
            and ticks.code is arrays.code
        ):
            return ticks.derived(("local microseconds", zone_key(), tuple(bar_codes)), make)
        return make()

    def _rules(self) -> tuple[list[tuple[list[tuple[int, int]], bool]], np.ndarray]:
        """The closed windows each tick is taken under, by (code, market type) as the quote
        store reads them once `QuoteWindows` has switched to the code."""
        arrays = self._arrays
        kinds = max(len(arrays.market_types), 1)
        # In 32 bits: a million ticks' pairs and numbers are 4 MB each.
        pairs = arrays.code * np.int32(kinds)
        pairs += arrays.market_type
        seen = np.bincount(pairs, minlength=len(arrays.codes) * kinds) > 0
        number = (np.cumsum(seen) - 1).astype(np.int32)
        rules = []
        for pair in np.flatnonzero(seen).tolist():
            code = arrays.codes[pair // kinds]
            kind = arrays.market_types[pair % kinds]
            table = self._windows.table_of(code)
            windows = [(_window_us(start), _window_us(end)) for start, end in table.get(kind, [])]
            rules.append((windows, kind == "Future"))
        return rules, number[pairs]

    def _keys(self) -> list[list[tuple[str, int, int]]]:
        keys: list[list[tuple[str, int, int]]] = [[] for _ in self._arrays.codes]
        if self._bars is None:
            return keys
        where = {code: i for i, code in enumerate(self._arrays.codes)}
        for number, (code, unit, freq) in enumerate(self._bars.keys):
            if code in where:
                keys[where[code]].append((unit, freq, number))
        return keys

    # What the native loop calls.

    def call(
        self, kind: str, index: int, real: list[int], latest: list[int], now: int, done: int,
        payload: Any,
    ) -> tuple[Any, ...] | None:  # fmt: skip
        self._publish(real, latest, now, done)
        if kind == "mark":
            # A time stamp is all a mark reads of its tick: no dict for it.
            self._marks.at(self._arrays.timestamp.item(index))
        elif kind == "tick":
            self._broker.on_tick(self._row(index))
        elif kind == "events":
            self._broker.take_matched(self._row(index), payload)
        elif kind == "bars":
            self._closed(payload)
        elif kind == "progress":
            assert self._progress is not None
            self._progress(index, len(self._ticks))
        return self._state()

    def _state(self) -> tuple[bool, list[Any]] | None:
        """The broker's state for the native loop, or None when nothing of it changed since
        the loop last read it."""
        changes = self._broker.lane_changes
        if changes == self._seen:
            return None
        self._seen = changes
        return self._broker.lane_state(self._arrays.codes)

    def mark_and_bars(
        self, index: int, real: list[int], latest: list[int], now: int,
        batches: list[list[tuple[int, int, float, float, float, float, int]]],
        code: int, real_tick: bool, moment: float,
    ) -> tuple[tuple[bool, list[Any]] | None, bool]:  # fmt: skip
        """A minute's mark, then, when the broker's state after it still asks nothing of the
        tick, the tick published and the bars it closed handed over: what the loop would do
        in two calls, in the same order. The loop found the tick asking nothing under the state
        it last read, so only a mark that changed the state makes it ask again. Called for the
        first tick of most minutes of a bar strategy, so it publishes in line."""
        self._publish(real, latest, now, index)
        row = self._row(index)
        self._marks.at(row["timestamp"])
        broker = self._broker
        if broker.lane_changes != self._seen and _needs_broker(
            broker.lane_row(self._arrays.codes[code]), broker.rewatch, real_tick, moment
        ):
            return self._state(), False
        broker.publish([row] if real_tick else [], row["timestamp"])
        self._account.set_current_tick(row)
        self._done = index + 1
        if self._feeding:
            self._feed(index + 1)
        self._closed(batches)
        return self._state(), True

    def _row(self, index: int) -> Mapping[str, Any]:
        row = self._rows.get(index)
        if row is None:
            if len(self._rows) >= _ROWS_KEPT:
                self._rows.clear()
            row = self._rows[index] = self._ticks[index]
        return row

    def _publish(self, real: list[int], latest: list[int], now: int, done: int) -> None:
        row = self._row
        if real or now >= 0:
            self._broker.publish([row(i) for i in real], None if now < 0 else row(now)["timestamp"])
        for i in latest:
            self._account.set_current_tick(row(i))
        self._done = done
        if self._feeding:
            self._feed(done)

    def _closed(
        self, batches: list[list[tuple[int, int, float, float, float, float, int]]]
    ) -> None:
        assert self._bars is not None
        for batch in batches:
            self._bars.closed(batch)

    # The quote store, fed only once someone reads it.

    def quotes_read(self) -> None:
        """The strategy read its quote store: fed up to the current tick, and from now on
        before every call into Python, since the strategy may keep the object."""
        self._feeding = True
        self._feed(self._done)

    def feed_all(self) -> None:
        """Feeds the store every tick walked so far (all of them once the run is over)."""
        self._feed(self._done)

    def _feed(self, done: int) -> None:
        ticks, add, switch = self._ticks, self._quotes.add_tick, self._switch
        for i in range(self._fed, done):
            tick = ticks[i]
            if switch is not None:
                switch(tick["code"])
            add(tick)
            self._fed = i + 1


def native_lane(
    loop: str,
    strategy_class: type[Strategy],
    rolls: RollPlan,
    ticks: Sequence[Mapping[str, Any]],
    **parts: Any,
) -> NativeLane | None:
    """The native lane of a run, or None for the tick-by-tick loop: under "auto" when the run
    can take it, always under "native" (ValueError saying why it cannot)."""
    if loop == "python":
        return None
    arrays: TickArrays | str = "no ticks were read"
    if strategy_class.on_tick is Strategy.on_tick and not rolls.with_contracts:
        arrays = tick_arrays(ticks)
    why = refusal(strategy_class, rolls, arrays, parts["quotes"])
    if why is not None:
        if loop == "native":
            raise ValueError(f"loop='native' cannot run this backtest: {why}")
        return None
    assert not isinstance(arrays, str)
    return NativeLane(arrays, ticks, **parts)
