"""The windows of a walk-forward: its text ("train=60d,test=20d") read, and the data's trading
days split into consecutive training windows, each followed by its test window."""

from __future__ import annotations

import bisect
import re
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import date
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

EXAMPLE = "train=60d,test=20d"
_DAYS = re.compile(r"\s*([0-9]+)\s*d\s*")


class WindowsError(ValueError):
    """A walk-forward text that does not read, or windows longer than the data."""


@dataclass(frozen=True)
class WindowSizes:
    train: int  # trading days
    test: int

    @property
    def text(self) -> str:
        return f"train={self.train}d,test={self.test}d"


def parse_sizes(text: str) -> WindowSizes:
    """`train=Nd,test=Md`: N and M trading days, both 1 or more, in either order."""
    if not isinstance(text, str):
        raise WindowsError(f"walk-forward: give a text such as {EXAMPLE}, not {text!r}")
    found: dict[str, int] = {}
    for part in text.split(","):
        name, sign, value = part.partition("=")
        name = name.strip()
        if not sign or name not in ("train", "test"):
            raise WindowsError(
                f"walk-forward {text!r}: {part.strip()!r} is not train=Nd or test=Nd "
                f"(for example {EXAMPLE})"
            )
        if name in found:
            raise WindowsError(f"walk-forward {text!r}: {name} is given twice")
        found[name] = days_of(value, f"walk-forward {text!r}: {name}")
    missing = [name for name in ("train", "test") if name not in found]
    if missing:
        raise WindowsError(f"walk-forward {text!r}: give {missing[0]} too (for example {EXAMPLE})")
    return WindowSizes(found["train"], found["test"])


def days_of(value: Any, what: str) -> int:
    """A number of trading days: a whole number, or a text such as "60d"."""
    if isinstance(value, int) and not isinstance(value, bool):
        count = value
    else:
        matched = _DAYS.fullmatch(value) if isinstance(value, str) else None
        if matched is None:
            raise WindowsError(f"{what} {value!r} is not a number of trading days such as 60d")
        count = int(matched.group(1))
    if count < 1:
        raise WindowsError(f"{what} {value!r}: give 1 trading day or more")
    return count


@dataclass(frozen=True)
class Window:
    """One step: the ticks of its training days and of its test days, as index ranges into the
    run's ticks, with the first and last day of each."""

    number: int  # from 1
    train_days: tuple[date, date]
    test_days: tuple[date, date]
    train_ticks: tuple[int, int]
    test_ticks: tuple[int, int]


@dataclass(frozen=True)
class WindowPlan:
    sizes: WindowSizes
    days: tuple[date, ...]  # every trading day of the data, in order
    windows: tuple[Window, ...]

    @property
    def unused_days(self) -> int:
        """Trading days at the end that no test window reaches."""
        if not self.windows:
            return len(self.days)
        last = self.days.index(self.windows[-1].test_days[1])
        return len(self.days) - last - 1


def plan_windows(ticks: Sequence[_Tick], sizes: WindowSizes) -> WindowPlan:
    """Window k trains on the trading days [k*test, k*test + train) and tests on the `test`
    days after them, so that the test windows follow each other without overlap; a last test
    window that would run past the data is left out. Ticks count to the exchange's trading day
    (a night session to the day it opens for). Raises WindowsError when one training window
    and its test window need more days than the data holds."""
    from ..engine.statistics import trading_days_of
    from ..readers.columns import TickColumns

    if isinstance(ticks, TickColumns):
        moments = ticks.timestamp.tolist()
    else:
        moments = [float(tick["timestamp"]) for tick in ticks]
    day_of_tick = trading_days_of(moments)
    for earlier, later in zip(day_of_tick, day_of_tick[1:]):
        if later < earlier:
            raise WindowsError("walk-forward: the ticks are not in time order")
    days = sorted(set(day_of_tick))
    needed = sizes.train + sizes.test
    if len(days) < needed:
        raise WindowsError(
            f"walk-forward {sizes.text} needs {needed} trading days; the data holds {len(days)}"
            + (f" ({days[0]} to {days[-1]})" if days else "")
        )
    windows: list[Window] = []
    start = 0
    while start + needed <= len(days):
        train = days[start : start + sizes.train]
        test = days[start + sizes.train : start + needed]
        windows.append(
            Window(
                number=len(windows) + 1,
                train_days=(train[0], train[-1]),
                test_days=(test[0], test[-1]),
                train_ticks=_span(day_of_tick, train[0], train[-1]),
                test_ticks=_span(day_of_tick, test[0], test[-1]),
            )
        )
        start += sizes.test
    return WindowPlan(sizes, tuple(days), tuple(windows))


def _span(day_of_tick: Sequence[date], first: date, last: date) -> tuple[int, int]:
    return bisect.bisect_left(day_of_tick, first), bisect.bisect_right(day_of_tick, last)
