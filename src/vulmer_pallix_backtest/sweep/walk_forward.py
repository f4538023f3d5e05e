"""A walk-forward: on each training window the grid's best set by the metric, that set run on the
test window after it, and the test runs stitched into one out-of-sample run whose figures stand
beside the in-sample ones."""

from __future__ import annotations

import csv
import dataclasses
import html
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from .sweeper import SweepPlan, run_sweep
from .table import METRIC_COLUMNS, ranked
from .windows import Window, WindowPlan

if TYPE_CHECKING:
    import polars as pl
    from rich.console import Console

    from ..engine.result import Result
    from ..engine.statistics import Statistics
    from ..engine.strategy import Strategy
    from ..modules.positions.positions import _Tick

WINDOWS_FILE = "walk_forward.csv"
EQUITY_FILE = "walk_forward_equity.csv"


def figure_text(value: Any) -> str:
    """A figure as the walk-forward's tables show it."""
    if value is None:
        return "n/a"
    if isinstance(value, float):
        return f"{value:,.4f}" if abs(value) < 100 else f"{value:,.2f}"
    return str(value)


@dataclasses.dataclass
class WindowRow:
    """One window's outcome: its spans, the best set of its training runs, that set's metric in
    the training window and in the test window, and why a window has no figures."""

    window: int
    train: str  # first and last trading day
    test: str
    params: dict[str, Any] | None
    in_sample: float | None
    out_of_sample: float | None
    status: str  # "ok" or "error"
    error: str | None = None

    def as_dict(self) -> dict[str, Any]:
        return {
            "window": self.window,
            "train": self.train,
            "test": self.test,
            "best params": _params_text(self.params),
            "in-sample": self.in_sample,
            "out-of-sample": self.out_of_sample,
            "status": self.status,
            "error": self.error,
        }


def _params_text(params: dict[str, Any] | None) -> str:
    return ", ".join(f"{name}={value}" for name, value in (params or {}).items())


def _span(days: tuple[Any, Any]) -> str:
    return f"{days[0]} to {days[1]}"


class WalkForwardResult:
    """Every window of a walk-forward, the stitched out-of-sample run and the files written.
    `windows` is a list of WindowRow; `figures` maps each figure of the sweep's table to its
    (in-sample, out-of-sample) values: in-sample the mean over the windows of the best training
    run's figure, out-of-sample the figure of the stitched test runs."""

    def __init__(
        self,
        plan: SweepPlan,
        windows: WindowPlan,
        rows: list[WindowRow],
        figures: dict[str, tuple[Any, Any]],
        statistics: Statistics | None,
        equity: list[tuple[float, float]],
        interrupted: bool = False,
    ) -> None:
        self.metric = plan.metric
        self.sizes = windows.sizes
        self.unused_days = windows.unused_days
        self.windows = rows
        self.figures = figures
        self.statistics = statistics
        self.equity = equity
        self.interrupted = interrupted
        self.folder = plan.folder
        self.files: list[tuple[str, str]] = []
        self._title = f"Walk-forward of {plan.settings.spec.class_name}"

    @property
    def failed(self) -> list[WindowRow]:
        return [row for row in self.windows if row.status != "ok"]

    @property
    def table(self) -> pl.DataFrame:
        import polars as pl

        return pl.DataFrame([row.as_dict() for row in self.windows], infer_schema_length=None)

    @property
    def figures_table(self) -> pl.DataFrame:
        import polars as pl

        def column(side: int) -> list[float | None]:
            return [
                None if pair[side] is None else float(pair[side]) for pair in self.figures.values()
            ]

        return pl.DataFrame(
            {"figure": list(self.figures), "in-sample": column(0), "out-of-sample": column(1)},
            schema={"figure": pl.String, "in-sample": pl.Float64, "out-of-sample": pl.Float64},
        )

    def _repr_html_(self) -> str:
        heads = ["window", "train", "test", "best params", "in-sample", "out-of-sample"]
        lines = [
            "<div>",
            f"<h3>{html.escape(self._title)}: {html.escape(self.sizes.text)}, "
            f"by {html.escape(self.metric)}</h3>",
            "<table><thead><tr>" + "".join(f"<th>{h}</th>" for h in heads) + "</tr></thead>",
            "<tbody>",
        ]
        for row in self.windows:
            cells = [
                str(row.window),
                row.train,
                row.test,
                _params_text(row.params) or (row.error or ""),
                figure_text(row.in_sample),
                figure_text(row.out_of_sample),
            ]
            lines.append("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in cells) + "</tr>")
        lines += [
            "</tbody></table>",
            "<table><thead><tr><th>figure</th><th>in-sample (mean of the windows)</th>"
            "<th>out-of-sample (stitched)</th></tr></thead><tbody>",
        ]
        for name, (inside, outside) in self.figures.items():
            lines.append(
                f"<tr><td>{html.escape(name)}</td><td>{html.escape(figure_text(inside))}</td>"
                f"<td>{html.escape(figure_text(outside))}</td></tr>"
            )
        lines += ["</tbody></table>", "</div>"]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return (
            f"<WalkForwardResult of {len(self.windows)} windows ({self.sizes.text}) by "
            f"{self.metric}, {len(self.failed)} failed>"
        )


def run_walk_forward(
    plan: SweepPlan,
    ticks: Sequence[_Tick],
    windows: WindowPlan,
    console: Console,
    strategy_class: type[Strategy] | None = None,
) -> WalkForwardResult:
    """Each window's grid runs as a sweep of its own under `plan.folder`/window-NN; its best
    set then runs on the test window in this process. A window whose training runs all fail,
    or whose test run raises, is a row with its error; the others go on."""
    from rich.text import Text

    cls = strategy_class or plan.in_process or plan.settings.spec.load()
    rows: list[WindowRow] = []
    tested: list[Result] = []
    best_rows: list[dict[str, Any]] = []
    interrupted = False
    for window in windows.windows:
        console.print(
            Text(
                f"Window {window.number} of {len(windows.windows)}: train "
                f"{_span(window.train_days)}, test {_span(window.test_days)}",
                style="bold",
            )
        )
        row, best, result, interrupted = _one_window(plan, ticks, window, cls)
        rows.append(row)
        if best is not None:
            best_rows.append(best)
        if result is not None:
            tested.append(result)
        if interrupted:
            break
    stats, equity, figures = _figures(plan, tested, best_rows)
    outcome = WalkForwardResult(plan, windows, rows, figures, stats, equity, interrupted)
    outcome.files = _write(plan.folder, outcome)
    return outcome


def _one_window(
    plan: SweepPlan, ticks: Sequence[_Tick], window: Window, cls: type[Strategy]
) -> tuple[WindowRow, dict[str, Any] | None, Result | None, bool]:
    """The window's row, its best training row, its test run and whether Ctrl-C stopped its
    sweep."""
    import io

    from rich.console import Console

    # Slices: columns share their arrays, a list copies only its references.
    train = ticks[window.train_ticks[0] : window.train_ticks[1]]
    test = ticks[window.test_ticks[0] : window.test_ticks[1]]
    folder = os.path.join(plan.folder, f"window-{window.number:02d}")
    window_plan = dataclasses.replace(plan, folder=folder, reports_top=0, resume=False)
    outcome = run_sweep(window_plan, train, Console(file=io.StringIO()))

    def row(
        params: dict[str, Any] | None,
        in_sample: float | None,
        out_of_sample: float | None = None,
        error: str | None = None,
    ) -> WindowRow:
        status = "ok" if error is None else "error"
        train_span, test_span = _span(window.train_days), _span(window.test_days)
        return WindowRow(
            window.number, train_span, test_span, params, in_sample, out_of_sample, status, error
        )

    found = ranked(outcome.rows, plan.metric)
    if not found:
        failed = outcome.failed
        why = failed[0]["error"] if failed else "no run"
        error = f"no training run ended well (the first failure: {why})"
        return row(None, None, error=error), None, None, outcome.interrupted
    best = found[0]
    params = {name: best[name] for name in plan.grid}
    try:
        result = _test_run(plan, cls, test, params)
    except Exception as error:  # noqa: BLE001 - the window's outcome; the others go on
        from .worker import error_line

        failed_row = row(
            params, best[plan.metric], error=f"test run: {error_line(error.__cause__ or error)}"
        )
        return failed_row, best, None, outcome.interrupted
    done = row(params, best[plan.metric], result.metrics()[plan.metric])
    return done, best, result, outcome.interrupted


def _test_run(
    plan: SweepPlan, cls: type[Strategy], ticks: Sequence[_Tick], params: dict[str, Any]
) -> Result:
    from ..engine.console import Silent, positions_module
    from .worker import backtest_of

    positions = positions_module()
    settings = plan.settings
    saved, positions.console = positions.console, Silent()
    try:
        return backtest_of(cls, ticks, settings, params).run()
    finally:
        positions.console = saved


def _figures(
    plan: SweepPlan, tested: list[Result], best_rows: list[dict[str, Any]]
) -> tuple[Statistics | None, list[tuple[float, float]], dict[str, tuple[Any, Any]]]:
    from ..engine.result_data import metric_row
    from ..engine.statistics import mean_figures, stitched_statistics

    inside = mean_figures(best_rows, METRIC_COLUMNS)
    outside: dict[str, Any] = dict.fromkeys(METRIC_COLUMNS)
    stats = None
    equity: list[tuple[float, float]] = []
    if tested:
        capital = plan.settings.capital
        stats, equity, net = stitched_statistics(tested, capital, plan.settings.risk_free)
        outside = metric_row(stats, net, capital + net)
    return stats, equity, {name: (inside[name], outside[name]) for name in METRIC_COLUMNS}


def _write(folder: str, outcome: WalkForwardResult) -> list[tuple[str, str]]:
    from ..engine.statistics import since_epoch

    os.makedirs(folder, exist_ok=True)
    windows_path = os.path.join(folder, WINDOWS_FILE)
    outcome.table.write_csv(windows_path)
    equity_path = os.path.join(folder, EQUITY_FILE)
    with open(equity_path, "w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file)
        writer.writerow(["time", "equity"])
        writer.writerows(
            (since_epoch(moment).isoformat(), value) for moment, value in outcome.equity
        )
    return [("walk-forward windows", windows_path), ("out-of-sample equity", equity_path)]
