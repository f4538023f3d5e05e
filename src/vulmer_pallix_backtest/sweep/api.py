"""Sweeps from Python: `Sweep(...).run()` takes the strategy class, the ticks and the grid as
objects, as `Backtest` does, runs them as the command line's sweep runs its plan, and gives a
`SweepResult` whose table, best runs and heatmap a notebook shows."""

from __future__ import annotations

import dataclasses
import os
import shutil
import tempfile
import warnings
import weakref
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

from ..engine.backtest import as_tick_list, settlement_prices
from ..engine.bars import declared_bars
from ..engine.codes import resolve_codes
from ..engine.config import Fees, OrderRules, RollSettings, Sessions, risk_free_rate
from ..engine.loading import StrategySpec
from ..engine.params import ParamsError, make_params
from ..engine.result import METRICS
from ..engine.strategy import Strategy
from ..market import DEFAULT_CAPITAL
from ..readers.trading_calendar import HolidaysValue, run_calendar
from .carry import carry
from .executors import usable_cores
from .grid import check_grid, points
from .page import cell
from .sweeper import SweepOutcome, SweepPlan, run_sweep
from .table import ranked, rows_frame
from .walk_forward import WalkForwardResult, run_walk_forward
from .windows import WindowSizes, days_of, plan_windows
from .worker import RunSettings

if TYPE_CHECKING:
    import polars as pl


class SweepResult:
    """Every run of a sweep and the files it wrote. With no folder given, the files live in a
    temporary folder that goes away with this object."""

    def __init__(self, plan: SweepPlan, outcome: SweepOutcome, temporary: bool = False) -> None:
        self._plan = plan
        self._rows = sorted(outcome.rows, key=lambda row: row["run"])
        if temporary:
            # Not a TemporaryDirectory: its clean-up at collection warns, as if forgotten.
            weakref.finalize(self, shutil.rmtree, plan.folder, ignore_errors=True)
        self.interrupted = outcome.interrupted
        self.files = list(outcome.files)
        self.folder = plan.folder
        self.page_path = os.path.join(plan.folder, "sweep.html")
        self.table: pl.DataFrame = rows_frame(self._rows, list(plan.grid))

    @property
    def metric(self) -> str:
        return self._plan.metric

    @property
    def failed(self) -> pl.DataFrame:
        import polars as pl

        return self.table.filter(pl.col("status") != "ok")

    def best(self, metric: str | None = None) -> dict[str, Any] | None:
        """The row of the best run that ended well by `metric` (default: the sweep's), larger or
        smaller being better as the metric has it; None when no run ended well."""
        metric = _checked_metric(metric or self._plan.metric)
        found = ranked(self._rows, metric)
        if not found:
            return None
        return {column: found[0].get(column) for column in self.table.columns}

    def _repr_html_(self) -> str:
        title = f"Sweep of {self._plan.settings.spec.class_name}"
        names = list(self._plan.grid)
        return cell(self._rows, names, self._plan.metric, self._plan.chosen_axes(), title)

    def __repr__(self) -> str:
        failed = self.failed.height
        return (
            f"<SweepResult of {self._plan.settings.spec.class_name}: {self.table.height} runs, "
            f"{failed} failed, page {self.page_path}>"
        )


def _checked_metric(metric: str) -> str:
    if metric not in METRICS:
        raise ValueError(f"unknown metric {metric!r}; choose one of {', '.join(METRICS)}")
    return metric


class Sweep:
    """One backtest of `strategy` over `ticks` for every point of `grid` (parameter names to
    lists of values, checked against `strategy.Params` as the command line's --grid is), the
    other settings as `Backtest` takes them and the same for every run; `params` fixes
    parameters that are not swept.

    `workers` None takes the usable cores, at most one per run; 1 runs everything in this
    process. `ray` True runs on a local Ray instance, an address ("auto", "ray://host:10001")
    on that cluster. `folder` None keeps the journal, runs.csv, runs.parquet and sweep.html in a
    temporary folder owned by the result. A strategy's `bars` that the ticks cannot give are
    refused here (BarsError), before any run.
    """

    def __init__(
        self,
        strategy: type[Strategy],
        ticks: Any,
        grid: Mapping[str, Iterable[Any]],
        *,
        params: Mapping[str, Any] | None = None,
        products: Mapping[str, str] | None = None,
        capital: int = DEFAULT_CAPITAL,
        fees: Fees | Mapping[str, Any] | None = None,
        sessions: Sessions | str | Mapping[str, str] | None = None,
        risk_free: float = 0.0,
        holidays: HolidaysValue = None,
        limit_fill: str = "at",
        volume_limit: bool = False,
        size_to_cash: bool = False,
        margins: Mapping[str, Any] | None = None,
        roll: str | RollSettings | None = None,
        roll_days: int | None = None,
        adjust: str | None = None,
        settlement: str | os.PathLike[str] | Mapping[tuple[str, str], float] | None = None,
        metric: str = "net_profit",
        workers: int | None = None,
        ray: bool | str | None = None,
        progress: bool = True,
        folder: str | os.PathLike[str] | None = None,
    ) -> None:
        if not (isinstance(strategy, type) and issubclass(strategy, Strategy)):
            raise TypeError(f"{strategy!r} is not a subclass of Strategy")
        if workers is not None and (isinstance(workers, bool) or workers < 1):
            raise ValueError(f"workers must be 1 or more, not {workers!r}")
        if not (ray is None or ray is True or (isinstance(ray, str) and ray)):
            raise ValueError(f"ray must be None, True or a cluster address, not {ray!r}")
        self.strategy = strategy
        self.grid = check_grid(strategy.Params, grid)
        fixed = dict(params or {})
        both = [name for name in self.grid if name in fixed]
        if both:
            raise ParamsError(f"{both[0]} is given in both params and grid")
        # Every point once here, so that a missing or refused parameter stops the sweep before
        # any run rather than failing every run alike.
        made = [make_params(strategy.Params, point) for point in points(self.grid, fixed)]
        self.params = fixed
        self.ticks = as_tick_list(ticks)
        self.products = dict(products or {})
        # The declared bars too, as each run's Backtest would refuse them.
        plan = resolve_codes(self.ticks, self.products or None, made[0] if made else None)
        declared_bars(strategy.bars, [plan.renames.get(code, code) for code in plan.held])
        self.capital = capital
        self.fees = fees if isinstance(fees, Fees) else Fees.from_mapping(fees or {})
        self.sessions = Sessions.from_value(sessions)
        self.risk_free = risk_free_rate(risk_free, "risk_free")
        self.calendar = None if holidays is None else run_calendar(holidays)
        # Checked here as Backtest checks them, so that a bad rule stops the sweep before a run.
        self.rules = OrderRules.from_values(limit_fill, volume_limit, size_to_cash, margins)
        if not isinstance(roll, RollSettings):
            roll = RollSettings.checked(roll, roll_days, adjust, "Sweep")
        self.rolls = roll
        # Read once here: the workers get the prices, not a path they may not reach.
        self.settlement = settlement_prices(settlement)
        self.metric = _checked_metric(metric)
        self.workers = workers
        self.ray = ray
        self.progress = progress
        self.folder = None if folder is None else os.fspath(folder)

    def _runs(self) -> int:
        runs = 1
        for values in self.grid.values():
            runs *= len(values)
        return runs

    def run(self) -> SweepResult:
        """Raises SweepSetupError when Ray cannot be used; the runs' own errors are rows."""
        folder = self.folder or tempfile.mkdtemp(prefix="sweep-")
        plan = self._plan(folder, self._runs())
        try:
            outcome = run_sweep(plan, self.ticks, self._console())
        except BaseException:
            if self.folder is None:
                shutil.rmtree(folder, ignore_errors=True)
            raise
        return SweepResult(plan, outcome, temporary=self.folder is None)

    def walk_forward(
        self, train: int | str, test: int | str, metric: str | None = None
    ) -> WalkForwardResult:
        """Splits the trading days of the ticks into consecutive windows of `train` trading
        days (a whole number, or a text such as "60d") each followed by `test` days; runs the
        grid on each training window, the best set by `metric` (default: the sweep's) on the
        test window after it, and stitches the test runs into one out-of-sample run.

        Raises WindowsError when the sizes do not read or one window and its test need more
        trading days than the ticks hold; SweepSetupError when Ray cannot be used."""
        sizes = WindowSizes(
            days_of(train, "walk-forward: train"), days_of(test, "walk-forward: test")
        )
        windows = plan_windows(self.ticks, sizes)
        folder = self.folder or tempfile.mkdtemp(prefix="walk-forward-")
        plan = dataclasses.replace(
            self._plan(folder, self._runs()), metric=_checked_metric(metric or self.metric)
        )
        try:
            outcome = run_walk_forward(plan, self.ticks, windows, self._console(), self.strategy)
        except BaseException:
            if self.folder is None:
                shutil.rmtree(folder, ignore_errors=True)
            raise
        if self.folder is None:
            weakref.finalize(outcome, shutil.rmtree, folder, ignore_errors=True)
        return outcome

    def _console(self) -> Any:
        from rich.console import Console

        # Rich finds a notebook's console itself and draws the bar in the cell.
        return Console() if self.progress else Console(quiet=True)

    def _plan(self, folder: str, runs: int) -> SweepPlan:
        in_process = self.workers == 1 and not self.ray
        spec = StrategySpec.of_class(self.strategy) if in_process else None
        if not in_process:
            carried = carry(self.strategy)
            spec = carried.spec
            if spec is None:
                warnings.warn(
                    f"{carried.why_not}: the {runs} runs go one after another in this process",
                    UserWarning,
                    stacklevel=3,
                )
                in_process = True
        workers = self.workers or usable_cores()
        if not self.ray:
            workers = min(workers, runs)
        return SweepPlan(
            settings=RunSettings(
                spec or _named(self.strategy),
                self.products,
                self.capital,
                self.fees,
                self.params,
                self.sessions,
                self.risk_free,
                self.calendar,
                self.rules,
                self.rolls,
                self.settlement,
            ),
            grid=self.grid,
            metric=self.metric,
            workers=workers,
            ray=bool(self.ray) and not in_process,
            ray_address=self.ray if isinstance(self.ray, str) else None,
            folder=folder,
            in_process=self.strategy if in_process else None,
        )


def _named(strategy_class: type[Strategy]) -> StrategySpec:
    """A spec that only names a class that stays in this process, for the journal and titles."""
    module_name = strategy_class.__module__
    return StrategySpec(
        f"{module_name}:{strategy_class.__qualname__}", strategy_class.__name__, module=module_name
    )
