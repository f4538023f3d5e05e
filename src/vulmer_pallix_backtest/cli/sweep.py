"""`sweep`: the user's strategy over a grid of its parameters, on local worker processes or Ray,
the runs ranked."""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING, Any

from .. import constant
from ..arguments import positive_int
from .backtest import Job
from .options import CONFIG_HELP, add_strategy_options
from .run import prepare
from .setup import EXIT_BAD_INPUT, EXIT_FAILED, EXIT_INTERRUPTED, InputError, Refused, set_up

if TYPE_CHECKING:
    from rich.console import Console
    from rich.table import Table

    from ..sweep.sweeper import SweepPlan, SweepStart
    from ..sweep.windows import WindowPlan

SWEEP_DESCRIPTION = """\
Runs your strategy once for every point of a grid of its parameters and ranks the runs.

  --grid fast=5,10,20          a list of values
  --grid slow=30:120:30        a range, the stop included (30, 60, 90, 120)

Every combination of the grids is one run; --set fixes other parameters for all of them. The
runs go to local worker processes (--workers, default: the usable cores) or, with --ray, to Ray
tasks on a local instance started for the sweep or on the cluster at ADDRESS ("auto", or
"ray://host:10001"; the package must be installed on the cluster's nodes). The ticks are read
once and handed to the workers once. A run that raises, or whose worker process dies, is
recorded with its error (its traceback goes to reports/run-NNNN/traceback.txt) and the others
go on. Ctrl-C stops the workers and writes the finished runs.

Each run's row is added to sweep/runs.jsonl as the run ends. --resume goes on with the sweep in
that folder: the runs that ended well are kept, failed and missing ones run again; a folder of
a sweep with another grid, strategy, settings or ticks is refused.

Exit status: 0 when every run ended well, 1 when any run failed, 2 for bad input (nothing
runs), 130 after Ctrl-C.

--walk-forward train=60d,test=20d splits the data's trading days into consecutive windows: the
grid runs on each training window (a sweep of its own under sweep/window-NN/), the best set by
--metric runs on the test window that follows it, and the test runs are stitched into one
out-of-sample run. It prints a table of the windows and the stitched out-of-sample figures
beside the in-sample ones (the mean over the windows of the best training run's figures), and
writes sweep/walk_forward.csv and sweep/walk_forward_equity.csv.

Under the data root (--out), sweep/ receives runs.csv and runs.parquet (every run's parameters
and metrics), sweep.html (a heatmap of the metric over --axes and a sortable table of the runs)
and, with --reports K, reports/run-NNNN/ with the journal and reports of the K best runs.
"""


def add_parser(commands: Any) -> None:
    from ..engine.result import METRICS

    sweep = commands.add_parser(
        "sweep",
        help="run your strategy over a grid of parameters, on local processes or Ray",
        description=SWEEP_DESCRIPTION + "\n" + CONFIG_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_strategy_options(sweep)
    sweep.add_argument(
        "--grid",
        action="append",
        default=[],
        required=True,
        metavar="NAME=VALUES",
        help="values of one parameter: a,b,c or start:stop:step (repeatable)",
    )
    sweep.add_argument(
        "--metric",
        choices=list(METRICS),
        default="net_profit",
        help="what ranks the runs (default: %(default)s; max_drawdown: smaller is better)",
    )
    sweep.add_argument(
        "--workers",
        type=positive_int,
        metavar="N",
        help="worker processes or Ray CPUs (default: cores)",
    )
    sweep.add_argument(
        "--ray",
        nargs="?",
        const="local",
        metavar="ADDRESS",
        help="run on Ray: a local instance, or the cluster at ADDRESS",
    )
    sweep.add_argument(
        "--axes", metavar="X,Y", help="the heatmap's parameters (default: first two)"
    )
    sweep.add_argument(
        "--reports",
        metavar="top-K",
        help="also write the journal and the reports of the K best runs (for example top-3)",
    )
    sweep.add_argument(
        "--top", type=positive_int, default=10, metavar="N", help="rows of the ranked table"
    )
    sweep.add_argument(
        "--resume",
        action="store_true",
        help="go on with the interrupted sweep under --out: keep its runs that ended well, run "
        "the others (refused if it is a sweep of another grid, strategy, settings or ticks)",
    )
    sweep.add_argument(
        "--walk-forward",
        metavar="train=Nd,test=Md",
        help="walk forward over the data's trading days: the grid on each training window of N "
        "days, its best set on the M days after it, the test runs stitched",
    )
    sweep.set_defaults(handler=command)


def _plan(args: argparse.Namespace, job: Job, folder: str) -> SweepPlan:
    from ..engine.config import OrderRules, RollSettings, Sessions
    from ..engine.params import ParamsError
    from ..sweep.executors import usable_cores
    from ..sweep.grid import parse_grid
    from ..sweep.sweeper import SweepPlan
    from ..sweep.worker import RunSettings

    params_class = job.strategy_class.Params
    try:
        grid = parse_grid(params_class, args.grid)
    except ParamsError as error:
        raise InputError(str(error)) from None
    both = [name for name in grid if name in job.params]
    if both:
        raise InputError(f"{both[0]} is given with both --set and --grid")
    axes = None
    if args.axes:
        chosen = [name.strip() for name in args.axes.split(",") if name.strip()]
        unknown = [name for name in chosen if name not in grid]
        if not 1 <= len(chosen) <= 2 or unknown:
            raise InputError(
                f"--axes {args.axes}: give one or two of the swept parameters ({', '.join(grid)})"
            )
        axes = (chosen[0], chosen[1] if len(chosen) > 1 else None)
    top = 0
    if args.reports:
        kind, _, count = args.reports.partition("-")
        if kind != "top" or not count.isdigit() or int(count) < 1:
            raise InputError(f"--reports {args.reports}: give top-K, for example top-3")
        top = int(count)
    runs = 1
    for values in grid.values():
        runs *= len(values)
    workers = args.workers or usable_cores()
    assert job.spec is not None  # `prepare` names the strategy for the workers
    if args.ray is None:
        workers = min(workers, runs)
    return SweepPlan(
        settings=RunSettings(
            job.spec,
            job.products,
            job.capital,
            job.fees,
            job.params,
            job.sessions or Sessions(),
            job.risk_free,
            job.calendar,
            job.rules or OrderRules(),
            job.rolls or RollSettings(),
            job.settlement,
        ),
        grid=grid,
        metric=args.metric,
        axes=axes,
        workers=workers,
        ray=args.ray is not None,
        ray_address=None if args.ray in (None, "local") else args.ray,
        reports_top=top,
        folder=folder,
        resume=args.resume,
    )


def _ranked_table(outcome: Any, plan: Any, top: int) -> Table:
    from rich.table import Table

    from ..sweep.table import ranked

    names = list(plan.grid)
    table = Table(title=f"Best runs by {plan.metric}", title_justify="left")
    for column in [
        "run",
        *names,
        "net_profit",
        "sharpe",
        "max_drawdown",
        "profit_factor",
        "trades",
    ]:
        table.add_column(column, justify="right")

    def shown(value: Any) -> str:
        if value is None:
            return "n/a"
        if isinstance(value, float):
            return f"{value:,.4f}" if abs(value) < 100 else f"{value:,.2f}"
        return str(value)

    for row in ranked(outcome.rows, plan.metric)[:top]:
        table.add_row(
            *(str(row[c]) for c in ["run", *names]),
            *(shown(row[c]) for c in ["net_profit", "sharpe", "max_drawdown", "profit_factor"]),
            str(row["trades"]),
        )
    return table


def _failed_table(failed: list[dict[str, Any]], plan: Any, top: int) -> Table:
    from rich.table import Table

    names = list(plan.grid)
    shown = f" (the first {top})" if len(failed) > top else ""
    table = Table(title=f"Failed runs{shown}", title_justify="left")
    for column in ["run", *names]:
        table.add_column(column, justify="right")
    table.add_column("error", overflow="fold")
    for row in failed[:top]:
        table.add_row(*(str(row[c]) for c in ["run", *names]), row["error"] or "")
    return table


def command(args: argparse.Namespace, console: Console) -> int:
    from rich.text import Text

    from ..sweep.executors import start_worker_server, usable_cores

    def build() -> tuple[Job, SweepPlan, SweepStart | WindowPlan]:
        from ..sweep.journal import ResumeRefused
        from ..sweep.sweeper import start_sweep

        job = prepare(args)
        folder = os.path.join(args.out or constant.BASIC_INFO.data_dir, "sweep")
        plan = _plan(args, job, folder)
        if args.walk_forward is not None:
            return job, plan, _windows(args, job)
        try:
            return job, plan, start_sweep(plan, job.ticks)
        except ResumeRefused as error:
            raise InputError(str(error)) from None

    if args.ray is None and (args.workers or usable_cores()) > 1:
        start_worker_server()
    try:
        job, plan, begun = set_up(args, build)
    except Refused as refused:
        return refused.status
    from ..engine.console import quiet_third_parties
    from ..sweep.executors import SweepSetupError
    from ..sweep.sweeper import run_sweep
    from ..sweep.windows import WindowPlan

    quiet_third_parties()
    if isinstance(begun, WindowPlan):
        return _walk_forward(args, console, job, plan, begun)
    runs = 1
    for values in plan.grid.values():
        runs *= len(values)
    resumed = f" ({len(begun.kept)} ended well before, {runs - len(begun.kept)} to run)"
    if not plan.ray:
        where = f"{plan.workers} worker processes"
    elif plan.ray_address is None:
        where = f"a local Ray instance of {plan.workers} CPUs"
    else:
        where = f"the Ray cluster at {plan.ray_address}"
    console.print(
        Text(
            f"Sweep of {job.strategy_class.__name__}: {runs} runs"
            f"{resumed if plan.resume else ''} on {where}, "
            f"{len(job.ticks):,} ticks of {', '.join(args.ticks)}",
            style="bold",
        )
    )
    try:
        outcome = run_sweep(plan, job.ticks, console, begun)
    except SweepSetupError as error:
        print(f"error: {error}", file=sys.stderr)
        return EXIT_BAD_INPUT
    console.print(_ranked_table(outcome, plan, args.top))
    for what, path in outcome.files:
        console.print(Text(f"{what}: {os.path.abspath(path)}"))
    failed = outcome.failed
    if failed:
        console.print(_failed_table(failed, plan, args.top))
        console.print(
            Text(
                f"{len(failed)} of {len(outcome.rows)} runs failed; the first (run "
                f"{failed[0]['run']}): {failed[0]['error'] or 'unknown error'}",
                style="red",
            )
        )
    if outcome.interrupted:
        console.print(
            Text(
                f"Interrupted: {len(outcome.rows)} of {runs} runs finished and written; "
                "--resume goes on with the others",
                style="red",
            )
        )
        return EXIT_INTERRUPTED
    return EXIT_FAILED if failed else 0


def _windows(args: argparse.Namespace, job: Job) -> WindowPlan:
    from ..sweep.windows import WindowsError, parse_sizes, plan_windows

    if args.resume:
        raise InputError("--resume goes on with a sweep; it does not apply to --walk-forward")
    if args.reports:
        raise InputError("--reports writes the best runs of one sweep; not with --walk-forward")
    try:
        return plan_windows(job.ticks, parse_sizes(args.walk_forward))
    except WindowsError as error:
        raise InputError(f"--walk-forward: {error}") from None


def _walk_forward(
    args: argparse.Namespace, console: Console, job: Job, plan: SweepPlan, windows: WindowPlan
) -> int:
    from rich.text import Text

    from ..sweep.executors import SweepSetupError
    from ..sweep.walk_forward import run_walk_forward

    runs = 1
    for values in plan.grid.values():
        runs *= len(values)
    console.print(
        Text(
            f"Walk-forward of {job.strategy_class.__name__} ({windows.sizes.text}, by "
            f"{plan.metric}): {len(windows.windows)} windows of {runs} runs on "
            f"{len(windows.days)} trading days, {len(job.ticks):,} ticks of {', '.join(args.ticks)}",
            style="bold",
        )
    )
    try:
        outcome = run_walk_forward(plan, job.ticks, windows, console)
    except SweepSetupError as error:
        print(f"error: {error}", file=sys.stderr)
        return EXIT_BAD_INPUT
    console.print(_windows_table(outcome))
    console.print(_figures_table(outcome))
    if outcome.unused_days:
        days = "day fills" if outcome.unused_days == 1 else "days fill"
        console.print(Text(f"The last {outcome.unused_days} trading {days} no whole test window."))
    for what, path in outcome.files:
        console.print(Text(f"{what}: {os.path.abspath(path)}"))
    if outcome.interrupted:
        console.print(Text("Interrupted: the windows finished so far are written", style="red"))
        return EXIT_INTERRUPTED
    for row in outcome.failed:
        console.print(Text(f"window {row.window}: {row.error}", style="red"))
    return EXIT_FAILED if outcome.failed else 0


def _windows_table(outcome: Any) -> Table:
    from rich.table import Table

    from ..sweep.walk_forward import figure_text

    table = Table(title=f"Walk-forward windows by {outcome.metric}", title_justify="left")
    for column in ("window", "train", "test", "best params", "in-sample", "out-of-sample"):
        table.add_column(column, justify="right" if column in ("window",) else "left")
    for row in outcome.windows:
        params = ", ".join(f"{name}={value}" for name, value in (row.params or {}).items())
        table.add_row(
            str(row.window),
            row.train,
            row.test,
            params or "n/a",
            figure_text(row.in_sample),
            figure_text(row.out_of_sample),
        )
    return table


def _figures_table(outcome: Any) -> Table:
    from rich.table import Table

    from ..sweep.walk_forward import figure_text

    table = Table(title="Out-of-sample (stitched) beside in-sample", title_justify="left")
    table.add_column("figure")
    table.add_column("in-sample (mean of the windows)", justify="right")
    table.add_column("out-of-sample (stitched)", justify="right")
    for name, (inside, outside) in outcome.figures.items():
        table.add_row(name, figure_text(inside), figure_text(outside))
    return table
