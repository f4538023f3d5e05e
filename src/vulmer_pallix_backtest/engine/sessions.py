"""The sessions a run covers: the choice for each futures code and why, the ticks outside it and
the quote store's closed windows that keep its gap filling inside it."""

from __future__ import annotations

import functools
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from datetime import datetime, time, timedelta
from typing import TYPE_CHECKING, Any, Protocol
from zoneinfo import ZoneInfo

import numpy as np

from ..market import FUTURE_SESSION_CHOICES, MARKET_ZONE, SESSIONS, closed_windows, session_of
from ..readers.columns import TICK_BLOCK, TickColumns
from .config import Sessions
from .local_time import distinct, zone_key, zone_offsets

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ..modules.positions.positions import _Tick

CHOICE_TEXTS = {"day": "day only", "night": "night only", "both": "day and night"}
STOCK_TEXT = "day: stocks trade the day session only"


@dataclass(frozen=True)
class SessionPlan:
    """`choices` maps each futures code of the ticks to "day", "night" or "both"; `texts` says
    for each traded code which sessions the run used and why; `ticks` are those it covers."""

    choices: dict[str, str]
    texts: dict[str, str]
    ticks: Sequence[_Tick]

    def windows(self) -> dict[str, dict[str, list[tuple[time, time]]]]:
        """For each futures code, the quote store's `not_trade_times` while it takes that code's
        ticks: its stock windows as they are, its futures windows those of the code's choice."""
        return {
            code: {"Future": list(closed_windows(FUTURE_SESSION_CHOICES[choice]))}
            for code, choice in self.choices.items()
        }


class _Clock:
    """The futures session of a moment; the local time of day is worked out once per minute,
    the session once per second of the day, since a run has millions of ticks."""

    def __init__(self) -> None:
        self._minute_starts: dict[int, int] = {}
        self._by_second: dict[int, str | None] = {}

    def session(self, timestamp: float) -> str | None:
        minute = int(timestamp // 60)
        start = self._minute_starts.get(minute)
        if start is None:
            local = datetime.fromtimestamp(minute * 60)
            start = self._minute_starts[minute] = local.hour * 3600 + local.minute * 60
        second = start + int(timestamp - minute * 60)
        if second not in self._by_second:
            moment = time(second // 3600, second // 60 % 60, second % 60)
            self._by_second[second] = next(
                (
                    name
                    for name in ("day", "night")
                    if session_of(moment, FUTURE_SESSION_CHOICES[name]) is not None
                ),
                None,
            )
        return self._by_second[second]


def plan_sessions(
    ticks: Sequence[_Tick], products: Mapping[str, str], sessions: Sessions
) -> SessionPlan:
    """The sessions of every futures code: the chosen ones, else both when the code's ticks
    hold one of the night session, else the day session. Under "day" or "night" the ticks of
    the code outside that session are left out (the quote store would move them into it).
    Reads time stamps in local time: call it under the market's clock."""
    look: _Ticks = _ColumnTicks(ticks) if isinstance(ticks, TickColumns) else _DictTicks(ticks)
    futures = look.futures()
    futures.update(code for code, kind in products.items() if kind == "Future")
    chosen = {code: sessions.choice(code) for code in futures}
    night = look.night({code for code in futures if chosen[code] is None})
    choices = {
        code: choice or ("both" if code in night else "day") for code, choice in chosen.items()
    }
    narrowed = {code: choice for code, choice in choices.items() if choice != "both"}
    left_out = dict.fromkeys(futures, 0)
    kept = ticks
    if narrowed:
        kept, outside = look.inside(narrowed)
        left_out.update(outside)
    return SessionPlan(choices, _texts(products, chosen, choices, left_out), kept)


def _texts(
    products: Mapping[str, str],
    chosen: Mapping[str, str | None],
    choices: Mapping[str, str],
    left_out: Mapping[str, int],
) -> dict[str, str]:
    texts: dict[str, str] = {}
    for code, kind in products.items():
        if kind != "Future":
            texts[code] = STOCK_TEXT
            continue
        choice = choices[code]
        if chosen[code] is not None:
            why = "chosen by the sessions setting"
        elif choice == "both":
            why = f"the data holds night-session ticks of {code}"
        else:
            why = f"the data holds no night-session tick of {code}"
        if left_out[code]:
            why += f"; {left_out[code]:,} ticks outside the {choice} session left out"
        texts[code] = f"{CHOICE_TEXTS[choice]}: {why}"
    return texts


class _Ticks(Protocol):
    def futures(self) -> set[str]: ...
    def night(self, undecided: set[str]) -> set[str]: ...
    def inside(self, narrowed: Mapping[str, str]) -> tuple[Sequence[_Tick], dict[str, int]]: ...


class _DictTicks:
    """The questions of the plan asked of tick dicts, one tick at a time."""

    def __init__(self, ticks: Sequence[_Tick]) -> None:
        self._ticks = ticks
        self._clock = _Clock()

    def futures(self) -> set[str]:
        return {tick["code"] for tick in self._ticks if tick["market_type"] == "Future"}

    def night(self, undecided: set[str]) -> set[str]:
        night: set[str] = set()
        for tick in self._ticks:
            code = tick["code"]
            undecided_yet = code in undecided and code not in night
            if undecided_yet and self._clock.session(tick["timestamp"]) == "night":
                night.add(code)
        return night

    def inside(self, narrowed: Mapping[str, str]) -> tuple[Sequence[_Tick], dict[str, int]]:
        kept: list[_Tick] = []
        left_out = dict.fromkeys(narrowed, 0)
        for tick in self._ticks:
            code = tick["code"]
            if code in narrowed and self._clock.session(tick["timestamp"]) != narrowed[code]:
                left_out[code] += 1
            else:
                kept.append(tick)
        return kept, left_out


# The session numbers of the columns' questions: 0 for a moment outside both.
_SESSION_NUMBERS = {"day": 1, "night": 2}


@functools.lru_cache(maxsize=1)
def _session_by_second() -> NDArray[np.int8]:
    """The futures session of every second of the day, as `_Clock.session` names it: the day
    session first where both hold a second."""
    table = np.zeros(24 * 3600, dtype=np.int8)
    for name in ("night", "day"):  # the day session written last, so that it wins
        for session in FUTURE_SESSION_CHOICES[name]:
            opens, closes = _second_of(session.open), _second_of(session.close)
            if opens <= closes:
                table[opens : closes + 1] = _SESSION_NUMBERS[name]
            else:
                table[opens:] = table[: closes + 1] = _SESSION_NUMBERS[name]
    return table


def _second_of(moment: time) -> int:
    return moment.hour * 3600 + moment.minute * 60 + moment.second


class _ColumnTicks:
    """The questions of the plan asked of the columns at once: the local time of day is worked
    out once per distinct minute, the session looked up per second of the day."""

    def __init__(self, ticks: TickColumns) -> None:
        self._ticks = ticks
        self._index = {code: i for i, code in enumerate(ticks.codes)}
        self._sessions: NDArray[np.int8] | None = None

    def sessions(self) -> NDArray[np.int8]:
        """The session of every tick, kept with the columns for the next run (read-only)."""
        if self._sessions is None:
            self._sessions = self._ticks.derived(("sessions", zone_key()), self._worked_out)
        return self._sessions

    def _worked_out(self) -> NDArray[np.int8]:
        stamps = self._ticks.timestamp
        by_second = _session_by_second()
        sessions = np.empty(len(stamps), dtype=np.int8)
        # By blocks: a minute's start depends on the minute alone, and a block's temporaries
        # stay small beside a million ticks.
        for start in range(0, len(stamps), TICK_BLOCK):
            block = stamps[start : start + TICK_BLOCK]
            minutes = _minutes(block)
            present, which = distinct(minutes)
            starts = _minute_starts(present)
            within = (block - minutes * 60).astype(np.int64)
            sessions[start : start + len(block)] = by_second[starts[which.reshape(-1)] + within]
        sessions.flags.writeable = False
        return sessions

    def futures(self) -> set[str]:
        ticks = self._ticks
        if "Future" not in ticks.market_types:
            return set()
        future = ticks.market_types.index("Future")
        present = _present(ticks.code[ticks.market_type == future], len(ticks.codes))
        return {ticks.codes[i] for i in present.tolist()}

    def night(self, undecided: set[str]) -> set[str]:
        wanted = [self._index[code] for code in undecided if code in self._index]
        if not wanted:
            return set()
        ticks = self._ticks
        at_night = _present(
            ticks.code[self.sessions() == _SESSION_NUMBERS["night"]], len(ticks.codes)
        )
        return {self._ticks.codes[i] for i in at_night.tolist() if i in wanted}

    def inside(self, narrowed: Mapping[str, str]) -> tuple[Sequence[_Tick], dict[str, int]]:
        keep = np.ones(len(self._ticks), dtype=np.bool_)
        left_out = dict.fromkeys(narrowed, 0)
        for code, choice in narrowed.items():
            if code not in self._index:
                continue
            outside = (self._ticks.code == self._index[code]) & (
                self.sessions() != _SESSION_NUMBERS[choice]
            )
            left_out[code] = int(np.count_nonzero(outside))
            keep &= ~outside
        return self._ticks.masked(keep), left_out


def _minutes(stamps: NDArray[np.float64]) -> NDArray[np.int64]:
    """`stamps // 60` as integers: from 1970 on through the whole seconds, which divide faster."""
    if len(stamps) and stamps.min() >= 0 and stamps.max() < 2.0**53:
        whole: NDArray[np.int64] = stamps.astype(np.int64) // 60
        return whole
    return np.floor_divide(stamps, 60).astype(np.int64)


def _present(codes: NDArray[np.int32], known: int) -> NDArray[np.intp]:
    """The code numbers that occur in `codes`, in order: a count per code, which takes no sort."""
    return np.flatnonzero(np.bincount(codes, minlength=known))


def _minute_starts(minutes: NDArray[np.int64]) -> NDArray[np.int64]:
    """The local second of the day each minute since 1970 starts at, its seconds dropped."""
    seconds = minutes * 60
    local = seconds + zone_offsets(seconds)
    start: NDArray[np.int64] = local % 86_400 // 60 * 60
    return start


class QuoteWindows:
    """Sets the quote store's closed windows of the run's futures choices. With one choice for
    every code, once; else `before` switches the table to the code of the next tick."""

    def __init__(self, quotes: Any, plan: SessionPlan) -> None:
        self._quotes = quotes
        base = {kind: list(windows) for kind, windows in quotes.not_trade_times.items()}
        self._tables = {code: {**base, **table} for code, table in plan.windows().items()}
        self.switching = len({tuple(table["Future"]) for table in self._tables.values()}) > 1
        self._current: object = None
        if self._tables and not self.switching:
            quotes.not_trade_times = next(iter(self._tables.values()))

    def table_of(self, code: str) -> Mapping[str, Sequence[tuple[time, time]]]:
        """The store's `not_trade_times` while it takes the ticks of `code`."""
        return self._tables.get(code) or self._quotes.not_trade_times

    def before(self, code: str) -> None:
        table = self._tables.get(code)
        if table is not None and table is not self._current:
            self._quotes.not_trade_times = self._current = table


def session_close_after(moment: float, product_type: str) -> float:
    """The first moment (seconds since 1970) past the session that trades at `moment`, or past
    the next one to open when none does: the end of a rest-of-day order placed then. A close's
    own second still counts to its session, as `session_of` counts it."""
    local = datetime.fromtimestamp(moment, ZoneInfo(MARKET_ZONE))
    ends = []
    for session in SESSIONS[product_type]:
        for days in (-1, 0, 1, 2):
            opened = local.date() + timedelta(days=days)
            closes = opened + timedelta(days=1) if session.close <= session.open else opened
            end = datetime.combine(closes, session.close, local.tzinfo) + timedelta(seconds=1)
            if end.timestamp() > moment:
                ends.append(end.timestamp())
    return min(ends)
