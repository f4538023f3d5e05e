"""Where the module's messages go during a run, and the progress bar over the ticks."""

from __future__ import annotations

import contextlib
import os
import time
from collections.abc import Callable, Iterator
from typing import Any

from rich.console import Console
from rich.progress import (
    BarColumn,
    MofNCompleteColumn,
    Progress,
    TextColumn,
    TimeElapsedColumn,
    TimeRemainingColumn,
)

from .. import utils
from ..market import MARKET_ZONE

# Markup that opens the module's trade lines and their cost details.
TRADE_LINE_MARKUP = ("[bold red]", "[bold yellow]", "[bold pink1]", "[blue]", "[yellow]")


class TradeLineFilter:
    """Stands in for the module's console under --quiet: trade lines are dropped, the other
    messages (reports written, warnings) still reach the console."""

    def __init__(self, console: Any):
        self._console = console

    def print(self, text: Any, *args: Any, **kwargs: Any) -> None:
        if isinstance(text, str) and text.startswith(TRADE_LINE_MARKUP):
            return
        self._console.print(text, *args, **kwargs)


class Silent:
    """The module's console in sweep workers: their output would only interleave."""

    def print(self, *args: Any, **kwargs: Any) -> None:
        pass


def use_market_clock() -> None:
    """The quote store and the journal read time stamps in the host's local time; the sessions
    are those of Taipei."""
    if os.environ.get("TZ") != MARKET_ZONE:
        os.environ["TZ"] = MARKET_ZONE
        if hasattr(time, "tzset"):
            time.tzset()


def positions_module() -> Any:
    from ..modules.positions import positions

    return positions


@contextlib.contextmanager
def module_console(quiet: bool) -> Iterator[Console]:
    """The rich console of the module's messages (shared with the progress bar, so that the
    trade lines scroll above it); under `quiet` the module prints through a TradeLineFilter."""
    positions = positions_module()
    original = positions.console
    if quiet:
        positions.console = TradeLineFilter(original)
    try:
        yield original if isinstance(original, Console) else utils.console
    finally:
        positions.console = original


def progress_bar(console: Console, unit: str, remaining: bool = True) -> Progress:
    """The bar shown over a run's ticks or a sweep's runs, counting `unit`."""
    columns = [
        TextColumn("[progress.description]{task.description}"),
        BarColumn(),
        MofNCompleteColumn(),
        TextColumn(unit),
        TimeElapsedColumn(),
    ]
    if remaining:
        columns.append(TimeRemainingColumn())
    return Progress(*columns, console=console)


@contextlib.contextmanager
def tick_progress(
    screen: Console, description: str, total: int
) -> Iterator[Callable[[int, int], None]]:
    """A bar over a run's ticks on `screen` (in a notebook, rich draws it in the cell), and the
    callback that moves it."""
    with progress_bar(screen, "ticks") as progress:
        task = progress.add_task(description, total=total)

        def advance(done: int, total: int) -> None:
            # The run may leave out ticks outside the sessions it covers.
            progress.update(task, completed=done, total=total)

        yield advance


def quiet_third_parties() -> None:
    # The performance report asks for fonts that are often not installed, and it and its
    # plotting packages warn about their own calls; the charts come out all the same, the
    # warnings only bury the summary.
    import logging
    import warnings

    logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)
    warnings.filterwarnings("ignore", module=r"(quantstats_lumi|seaborn|matplotlib)(\.|$)")
