"""One run of a sweep, as a worker process or a Ray task runs it: the ticks are columns over the
shared Arrow table, the result goes back as plain data."""

from __future__ import annotations

import os
import signal
import time
import traceback
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

# Worker processes share the machine with their siblings: a table thread per core each would
# only contend. Set before the table package loads in a fresh worker.
os.environ.setdefault("POLARS_MAX_THREADS", "2")

from ..engine.config import Fees, OrderRules, RollSettings, Sessions
from ..engine.loading import StrategySpec

if TYPE_CHECKING:
    from collections.abc import Sequence
    from multiprocessing.connection import Connection

    from ..engine.backtest import Backtest
    from ..engine.strategy import Strategy
    from ..modules.positions.positions import _Tick
    from ..readers.trading_calendar import TradingCalendar


@dataclass(frozen=True)
class RunSettings:
    """What every run of a sweep shares."""

    spec: StrategySpec
    products: dict[str, str]
    capital: int
    fees: Fees
    fixed: dict[str, Any]  # parameters set with --set, the same for every run
    sessions: Sessions = field(default_factory=Sessions)
    risk_free: float = 0.0  # yearly
    calendar: TradingCalendar | None = None  # None: the bundled holiday calendar
    rules: OrderRules = field(default_factory=OrderRules)
    rolls: RollSettings = field(default_factory=RollSettings)
    settlement: dict[tuple[str, str], float] | None = None  # (product, month): final price


# What a worker keeps between its runs: the ticks and the loaded strategy class.
_state: dict[Any, Any] = {}


def _prepare_process() -> None:
    from ..engine.console import Silent, positions_module, quiet_third_parties, use_market_clock

    use_market_clock()
    quiet_third_parties()
    positions_module().console = Silent()


def error_line(error: BaseException) -> str:
    """The last line of the error's traceback, on one line even when its message is not."""
    text = "".join(traceback.format_exception_only(type(error), error))
    return " ".join(line.strip() for line in text.splitlines() if line.strip())


def backtest_of(
    strategy_class: type[Strategy],
    ticks: Sequence[_Tick],
    settings: RunSettings,
    params: dict[str, Any],
) -> Backtest:
    """The backtest of one parameter set with every setting the sweep's runs share."""
    from ..engine.backtest import Backtest

    return Backtest(
        strategy_class,
        ticks,
        {**settings.fixed, **params},
        settings.products,
        settings.capital,
        settings.fees,
        settings.sessions,
        risk_free=settings.risk_free,
        holidays=settings.calendar,
        rules=settings.rules,
        roll=settings.rolls,
        settlement=settings.settlement,
    )


def run_one(
    ticks: Sequence[_Tick],
    settings: RunSettings,
    index: int,
    params: dict[str, Any],
    strategy_class: type[Strategy] | None = None,
) -> dict[str, Any]:
    """The outcome of run `index`: its parameters and its Result as a dict, or its error. A
    worker finds the class by `settings.spec`; a run in the sweep's own process is handed it."""

    started = time.perf_counter()
    outcome: dict[str, Any] = {"run": index, "params": params}
    try:
        if strategy_class is None:
            strategy_class = _state.get(("class", settings.spec))
        if strategy_class is None:
            strategy_class = _state[("class", settings.spec)] = settings.spec.load()
        result = backtest_of(strategy_class, ticks, settings, params).run()
        outcome.update(status="ok", result=result.to_dict(), error=None)
    # Whatever a run raises is its outcome; the other runs go on.
    except Exception as error:  # noqa: BLE001
        cause = error.__cause__ or error
        text = "".join(traceback.format_exception(type(cause), cause, cause.__traceback__))
        outcome.update(status="error", result=None, error=error_line(cause), traceback=text)
    outcome["seconds"] = time.perf_counter() - started
    return outcome


# Worker processes of the local pool.


def init_process(table_path: str) -> None:
    """The start of a pool worker: the ticks from the memory-mapped Arrow file, once."""
    import pyarrow as pa

    from ..engine.ticks import from_arrow

    # Ctrl-C reaches the whole process group; the sweep's own process stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _prepare_process()
    # The columns are the mapped file's own pages, shared with every sibling through the page
    # cache: the mapping stays open for as long as the worker runs.
    source = _state["mapping"] = pa.memory_map(table_path)
    _state["ticks"] = from_arrow(pa.ipc.open_file(source).read_all())


def process_main(connection: Connection, table_path: str) -> None:
    """A pool worker: one run for every (settings, index, params) that comes down the pipe,
    its outcome sent back, until None comes or the sweep's end of the pipe closes."""
    init_process(table_path)
    while True:
        try:
            job = connection.recv()
        except EOFError:
            return
        if job is None:
            return
        connection.send(run_one(_state["ticks"], *job))


# Ray tasks.


def ray_task(
    table_refs: list[Any], settings: RunSettings, index: int, params: dict[str, Any]
) -> dict[str, Any]:
    """The table arrives as a reference inside a list, so Ray does not resolve it for every
    task: a worker takes the columns over the object store's copy once and keeps them for the
    next tasks."""
    import ray

    from ..engine.ticks import from_arrow

    (ref,) = table_refs
    key = ("ray", ref.hex())
    if key not in _state:
        _prepare_process()
        _state.clear()
        _state[key] = from_arrow(ray.get(ref))
    return run_one(_state[key], settings, index, params)
