"""A sweep from start to end: the runs on an executor with a progress bar, each row journalled
as its run ends (and the traceback of a failed run kept in its folder), the reports of the best
runs, and the rows written as CSV, Parquet and the HTML page, also after Ctrl-C."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from rich.console import Console

from ..engine.console import progress_bar
from .grid import points
from .table import ranked, row_of, write_rows
from .worker import RunSettings

if TYPE_CHECKING:
    from ..engine.strategy import Strategy
    from ..modules.positions.positions import _Tick
    from .executors import InProcessExecutor, ProcessExecutor, RayExecutor


@dataclass(frozen=True)
class SweepPlan:
    settings: RunSettings
    grid: dict[str, list[Any]]
    metric: str = "net_profit"
    axes: tuple[str, str | None] | None = None  # default: the first two swept parameters
    workers: int = 1
    ray: bool = False
    ray_address: str | None = None  # None with `ray`: a local instance for the sweep
    reports_top: int = 0
    folder: str = "sweep"
    resume: bool = False  # keep the rows of the runs that ended well in the folder's journal
    # Given: every run goes in this process with this class, whatever `workers` says.
    in_process: type[Strategy] | None = None

    def chosen_axes(self) -> tuple[str, str | None]:
        if self.axes is not None:
            return self.axes
        names = [name for name, values in self.grid.items() if len(values) > 1] or list(self.grid)
        return (names[0], names[1] if len(names) > 1 else None)


TRACEBACK_NAME = "traceback.txt"


@dataclass
class SweepOutcome:
    rows: list[dict[str, Any]]  # also those a resumed sweep kept from before
    # Run number to what the worker returned, its Result as a dict; runs of this sweep only.
    outcomes: dict[int, dict[str, Any]]
    interrupted: bool = False
    files: list[tuple[str, str]] = field(default_factory=list)

    @property
    def failed(self) -> list[dict[str, Any]]:
        return sorted((row for row in self.rows if row["status"] != "ok"), key=lambda r: r["run"])


def run_folder(plan: SweepPlan, run: int) -> str:
    return os.path.join(plan.folder, "reports", f"run-{run:04d}")


def _executor(
    plan: SweepPlan, table: Any, ticks: Sequence[_Tick]
) -> InProcessExecutor | ProcessExecutor | RayExecutor:
    from .executors import InProcessExecutor, ProcessExecutor, RayExecutor

    if plan.in_process is not None:
        return InProcessExecutor(ticks, plan.settings, plan.in_process)
    if plan.ray:
        return RayExecutor(table, plan.settings, plan.workers, plan.ray_address)
    return ProcessExecutor(table, plan.settings, plan.workers)


def _write_reports(plan: SweepPlan, ticks: Sequence[_Tick], rows: list[dict[str, Any]]) -> None:
    """Runs the best `reports_top` again here with the journal and the reports, each under a
    folder of its own, and links them from its row."""
    from ..engine.console import Silent, positions_module
    from .worker import backtest_of

    positions = positions_module()
    strategy_class = plan.in_process or plan.settings.spec.load()
    saved_root, saved_console = positions.BASIC_INFO._data_dir, positions.console
    positions.console = Silent()
    try:
        for row in ranked(rows, plan.metric)[: plan.reports_top]:
            folder = run_folder(plan, row["run"])
            positions.BASIC_INFO.data_dir = folder
            params = {name: row[name] for name in plan.grid}
            backtest = backtest_of(strategy_class, ticks, plan.settings, params)
            result = backtest.run(journal=True, reports=True)
            row["reports"] = [
                (what.removeprefix("report "), os.path.relpath(path, plan.folder))
                for what, path in result.files
                if what.startswith("report ")
            ]
    finally:
        positions.BASIC_INFO._data_dir, positions.console = saved_root, saved_console


def _keep_traceback(plan: SweepPlan, done: dict[str, Any], row: dict[str, Any]) -> None:
    """The whole error of a failed run goes to its folder and is linked from its row; a run
    that ends well takes away the file that an earlier try of it left."""
    folder = run_folder(plan, done["run"])
    path = os.path.join(folder, TRACEBACK_NAME)
    if row["status"] == "ok":
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
            with contextlib.suppress(OSError):
                os.rmdir(folder)
        return
    os.makedirs(folder, exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(done.get("traceback") or f"{done['error']}\n")
    row["reports"] = [("traceback", os.path.relpath(path, plan.folder))]


@dataclass(frozen=True)
class SweepStart:
    """What a sweep finds before it runs anything: the tick table, what the sweep is, and the
    rows of the runs that a resumed sweep keeps."""

    table: Any
    identity: dict[str, Any]
    kept: list[dict[str, Any]]
    # The runs in this process see what a worker sees: the columns over `table`.
    ticks: Sequence[_Tick] = ()


def start_sweep(plan: SweepPlan, ticks: Sequence[_Tick]) -> SweepStart:
    """Raises ResumeRefused when `plan.resume` and the folder holds another sweep."""
    from ..engine.ticks import from_arrow, to_arrow
    from .journal import finished_rows, identity

    table = to_arrow(ticks)
    wanted = identity(plan.settings, plan.grid, table)
    kept = finished_rows(plan.folder, wanted) if plan.resume else []
    return SweepStart(table, wanted, sorted(kept, key=lambda row: row["run"]), from_arrow(table))


def run_sweep(
    plan: SweepPlan, ticks: Sequence[_Tick], console: Console, begun: SweepStart | None = None
) -> SweepOutcome:
    """Raises SweepSetupError (ResumeRefused among them, unless `begun` is given) before
    anything is written."""
    from .journal import Journal
    from .page import render

    begun = begun or start_sweep(plan, ticks)
    table, kept, ticks = begun.table, begun.kept, begun.ticks
    names = list(plan.grid)
    finished = {row["run"] for row in kept}
    jobs = [job for job in enumerate(points(plan.grid), start=1) if job[0] not in finished]
    outcome = SweepOutcome(rows=list(kept), outcomes={})
    executor = _executor(plan, table, ticks) if jobs else None
    try:
        journal = Journal(plan.folder, begun.identity, kept)
    except BaseException:
        if executor is not None:
            executor.close()
        raise
    try:
        with progress_bar(console, "runs", remaining=False) as progress:
            task = progress.add_task("Sweep", total=len(jobs) + len(kept), completed=len(kept))
            for done in executor.run(jobs) if executor is not None else ():
                outcome.outcomes[done["run"]] = done
                row = row_of(done, names)
                journal.add(row)
                _keep_traceback(plan, done, row)
                outcome.rows.append(row)
                progress.advance(task)
    except KeyboardInterrupt:
        if executor is not None:
            executor.interrupt()
        outcome.interrupted = True
    finally:
        journal.close()
        if executor is not None:
            executor.close(wait=not outcome.interrupted)
    if plan.reports_top and not outcome.interrupted:
        _write_reports(plan, ticks, outcome.rows)
    csv_path, parquet_path = write_rows(outcome.rows, names, plan.folder)
    page_path = os.path.join(plan.folder, "sweep.html")
    title = f"Sweep of {plan.settings.spec.class_name}"
    with open(page_path, "w", encoding="utf-8") as file:
        file.write(render(outcome.rows, names, plan.metric, plan.chosen_axes(), title))
    outcome.files = [
        ("runs (CSV)", csv_path),
        ("runs (Parquet)", parquet_path),
        ("journal (for --resume)", journal.path),
        ("page", page_path),
    ]
    return outcome
