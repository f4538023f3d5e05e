"""The sessions a run covers: the choice for each futures code and why, the ticks outside it and
the quote store's closed windows that keep its gap filling inside it."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from datetime import datetime, time, timedelta
from typing import TYPE_CHECKING, Any
from zoneinfo import ZoneInfo

from ..market import FUTURE_SESSION_CHOICES, MARKET_ZONE, SESSIONS, closed_windows, session_of
from .config import Sessions

if TYPE_CHECKING:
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
    clock = _Clock()
    futures = {tick["code"] for tick in ticks if tick["market_type"] == "Future"}
    futures.update(code for code, kind in products.items() if kind == "Future")
    chosen = {code: sessions.choice(code) for code in futures}
    night: set[str] = set()
    undecided = {code for code in futures if chosen[code] is None}
    for tick in ticks:
        if not undecided:
            break  # every code's choice is known: the rest of the ticks cannot change one
        code = tick["code"]
        if code in undecided and clock.session(tick["timestamp"]) == "night":
            night.add(code)
            undecided.discard(code)
    choices = {
        code: choice or ("both" if code in night else "day") for code, choice in chosen.items()
    }
    kept: list[_Tick] = []
    left_out = dict.fromkeys(futures, 0)
    narrowed = {code for code, choice in choices.items() if choice != "both"}
    if narrowed:
        for tick in ticks:
            code = tick["code"]
            if code in narrowed and clock.session(tick["timestamp"]) != choices[code]:
                left_out[code] += 1
            else:
                kept.append(tick)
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
    return SessionPlan(choices, texts, kept if narrowed else ticks)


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
