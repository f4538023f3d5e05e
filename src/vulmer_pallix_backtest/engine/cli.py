"""The `run` and `sweep` commands: the user's strategy on the user's ticks, once or over a grid
of parameters."""

from __future__ import annotations

import argparse
import os
import sys
import traceback
from typing import TYPE_CHECKING, Any, Callable, TypeVar

from ..arguments import non_negative_int, positive_int, rate

_T = TypeVar("_T")

if TYPE_CHECKING:
    from rich.console import Console
    from rich.table import Table

    from ..sweep.sweeper import SweepPlan, SweepStart

EXIT_FAILED = 1
EXIT_BAD_INPUT = 2

STRATEGY_HELP = "path/to/file.py:ClassName or package.module:ClassName (a Strategy subclass)"

RUN_DESCRIPTION = """\
Runs your strategy (a subclass of vulmer_pallix_backtest.engine.Strategy) over your ticks and
writes the journal and the reports under the data root (--out), like replay.

Parameters are the fields of the strategy's nested Params dataclass: --set fast=10 converts
the text by the declared type. Costs come from the account's defaults, then a TOML file
(--config), then the flags. The tick files are read like replay reads them and merged in time
order. A strategy that raises stops the run with its traceback and exit status 1, and nothing
is written.
"""

CONFIG_HELP = """\
TOML file of run settings, for example:
  capital = 5000000
  day_trade_tax = 0.0015      # stock covers of a lot opened the same day
  [products]                  # the traded codes (default: all but 0050)
  MXF = "Future"
  [stock]                     # also [future]
  fee = 0.001425
  tax = 0.003
  per_trade_cost = 10
  slippage = 1                # price steps, or { buy = 1, sell = 2 }
"""


def _add_run_options(parser: argparse.ArgumentParser) -> None:
    from .. import constant
    from ..readers.options import add_input_options

    parser.add_argument(
        "--out",
        metavar="DIR",
        help=f"data root where the files go (default: ${constant.BASIC_INFO.ENV_DATA_DIR} if "
        "set, else ./data)",
    )
    parser.add_argument(
        "--quiet",
        action="store_true",
        help="keep the per-trade lines out of the console (progress and summary stay)",
    )
    # No default here: a capital from --config must be told apart from a capital not given.
    parser.add_argument(
        "--capital",
        type=positive_int,
        metavar="N",
        help="initial capital in NT$ (default: the config file's, else 5000000)",
    )
    parser.add_argument("strategy", metavar="STRATEGY", help=STRATEGY_HELP)
    parser.add_argument(
        "ticks",
        metavar="TICKS",
        nargs="+",
        help="tick files (CSV, Parquet, the exchange's daily files), zip archives or folders",
    )
    add_input_options(parser)
    parser.add_argument(
        "--set",
        dest="assignments",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a parameter of the strategy (repeatable)",
    )
    parser.add_argument("--config", metavar="FILE", help="TOML file of run settings (see above)")
    parser.add_argument(
        "--codes",
        metavar="CODE[,CODE...]",
        help="codes the strategy trades (default: all but 0050)",
    )
    parser.add_argument(
        "--slippage", type=non_negative_int, metavar="STEPS", help="price steps against every order"
    )
    parser.add_argument("--day-trade-tax", type=rate, metavar="RATE", help="see --config")
    parser.add_argument(
        "--cost",
        action="append",
        default=[],
        metavar="FAMILY.SETTING=VALUE",
        help="one cost, for example stock.fee=0.0005 or future.per_trade_cost=0 (repeatable)",
    )


def add_run_parser(commands: Any) -> None:
    run = commands.add_parser(
        "run",
        help="backtest your own strategy on your ticks",
        description=RUN_DESCRIPTION + "\n" + CONFIG_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_run_options(run)
    run.add_argument(
        "--no-report", action="store_true", help="write only the journal, not the reports"
    )
    run.set_defaults(handler=run_command)


class InputError(Exception):
    """Bad input found before anything ran; exit status 2."""


class StrategyModuleFailed(Exception):
    """The strategy's own module raised while it was loaded; `__cause__` is its error."""


def prepare(args: argparse.Namespace) -> dict[str, Any]:
    """Everything a run needs, checked before anything is written: the strategy, its
    parameters, the settings and the ticks. Raises InputError."""
    from ..readers import TicksFileError, input_options
    from .backtest import default_products, products_of
    from .config import ConfigError, FamilyCosts, Fees, RunConfig, load_config, parse_cost
    from .console import use_market_clock
    from .loading import StrategyNotFound, StrategySpec
    from .params import ParamsError, make_params, parse_assignments
    from .ticks import read_tick_files

    use_market_clock()
    try:
        spec = StrategySpec.parse(args.strategy)
        strategy_class = spec.load()
    except StrategyNotFound as error:
        raise InputError(str(error)) from None
    except Exception as error:
        raise StrategyModuleFailed(str(error)) from error
    try:
        values = parse_assignments(strategy_class.Params, args.assignments)
        make_params(strategy_class.Params, values)
        config = load_config(args.config) if args.config else RunConfig()
        fees = config.fees
        if args.slippage is not None:
            steps = FamilyCosts(slippage_buy=args.slippage, slippage_sell=args.slippage)
            fees = fees.merged(Fees(steps, steps))
        if args.day_trade_tax is not None:
            fees = fees.merged(Fees(day_trade_tax=args.day_trade_tax))
        for assignment in args.cost:
            fees = fees.merged(parse_cost(assignment))
        ticks = read_tick_files(args.ticks, input_options(args))
    except (ParamsError, ConfigError, TicksFileError) as error:
        raise InputError(str(error)) from None
    available = products_of(ticks)
    if args.codes:
        wanted = [code.strip() for code in args.codes.split(",") if code.strip()]
        for code in wanted:
            if code not in available:
                raise InputError(f"code {code} of --codes has no tick in the files")
        products = {code: available[code] for code in wanted}
    elif config.products is not None:
        products = config.products
    else:
        products = default_products(ticks)
    capital = config.capital if args.capital is None else args.capital
    return {
        "spec": spec,
        "strategy_class": strategy_class,
        "params": values,
        "products": products,
        "capital": capital,
        "fees": fees,
        "ticks": ticks,
    }


def print_strategy_error(error: BaseException) -> None:
    """The strategy's own traceback, once, on the error stream."""
    cause = error.__cause__ or error
    print("error: the strategy raised; nothing was written", file=sys.stderr)
    traceback.print_exception(type(cause), cause, cause.__traceback__, file=sys.stderr)


def _statistics_table(result: Any) -> Table:
    from rich.table import Table

    stats = result.statistics
    table = Table(title="Statistics", show_header=False, title_justify="left")
    table.add_column(style="bold")
    table.add_column()

    def shown(value: Any, percent: bool = False) -> str:
        if value is None:
            return "n/a"
        return f"{value:.2%}" if percent else f"{value:,.2f}"

    table.add_row(
        "Max drawdown", f"{shown(stats.max_drawdown, True)} ({shown(stats.max_drawdown_money)})"
    )
    table.add_row("Sharpe (daily)", shown(stats.sharpe))
    table.add_row("Win rate", shown(stats.win_rate, True))
    table.add_row("Profit factor", shown(stats.profit_factor))
    table.add_row("Expectancy", shown(stats.expectancy))
    return table


def _unusable_out(args: argparse.Namespace) -> str | None:
    """Why the data root cannot take the run's files, checked before any tick is read."""
    from .. import constant
    from ..demo.cli import unusable_data_root

    # An empty --out would be the current folder, which nobody means.
    if args.out is not None and not args.out.strip():
        return "--out is empty: give the folder where the files go"
    return unusable_data_root(args.out or constant.BASIC_INFO.data_dir)


class Refused(Exception):
    """The command ends before it starts, with this exit status; the reason is printed."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


def set_up(args: argparse.Namespace, build: Callable[[], _T]) -> _T:
    """`build()` once the data root is known to be usable; a bad input or a strategy that cannot
    be loaded is reported and refused, and only then does the data root become the run's. Every
    command starts here."""
    from .. import constant

    problem = _unusable_out(args)
    if problem is not None:
        print(f"error: {problem}", file=sys.stderr)
        raise Refused(EXIT_BAD_INPUT)
    try:
        made = build()
    except InputError as error:
        print(f"error: {error}", file=sys.stderr)
        raise Refused(EXIT_BAD_INPUT) from None
    except StrategyModuleFailed as error:
        print_strategy_error(error)
        raise Refused(EXIT_FAILED) from None
    if args.out is not None:
        constant.BASIC_INFO.data_dir = args.out
    return made


def run_command(args: argparse.Namespace, console: Console) -> int:
    from rich.text import Text

    from .. import constant

    try:
        job = set_up(args, lambda: prepare(args))
    except Refused as refused:
        return refused.status
    from ..demo.cli import summary_table
    from ..demo.runner import run_with_progress
    from .backtest import Backtest, StrategyFailed
    from .console import quiet_third_parties

    quiet_third_parties()
    ticks = job["ticks"]
    traded = ", ".join(f"{code} ({kind})" for code, kind in job["products"].items())
    params = ", ".join(f"{name}={value!r}" for name, value in job["params"].items())
    console.print(
        Text(
            f"Run of {job['strategy_class'].__name__}"
            f"{f' ({params})' if params else ''} on {len(ticks):,} ticks of "
            f"{', '.join(args.ticks)}",
            style="bold",
        )
    )
    console.print(
        Text(f"Trading {traded}; files go under {os.path.abspath(constant.BASIC_INFO.data_dir)}")
    )
    backtest = Backtest(
        job["strategy_class"], ticks, job["params"], job["products"], job["capital"], job["fees"]
    )
    try:
        summary = run_with_progress(
            backtest,
            quiet=args.quiet,
            description="Run",
            console=console,
            reports=not args.no_report,
        )
    except StrategyFailed as error:
        print_strategy_error(error)
        return EXIT_FAILED
    console.print(summary_table(summary, "Summary"))
    console.print(_statistics_table(summary.result))
    return 0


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

Under the data root (--out), sweep/ receives runs.csv and runs.parquet (every run's parameters
and metrics), sweep.html (a heatmap of the metric over --axes and a sortable table of the runs)
and, with --reports K, reports/run-NNNN/ with the journal and reports of the K best runs.
"""


def add_sweep_parser(commands: Any) -> None:
    from .result import METRICS

    sweep = commands.add_parser(
        "sweep",
        help="run your strategy over a grid of parameters, on local processes or Ray",
        description=SWEEP_DESCRIPTION + "\n" + CONFIG_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_run_options(sweep)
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
    sweep.set_defaults(handler=sweep_command)


def _plan(args: argparse.Namespace, job: dict[str, Any], folder: str) -> SweepPlan:
    from ..sweep.executors import usable_cores
    from ..sweep.grid import parse_grid
    from ..sweep.sweeper import SweepPlan
    from ..sweep.worker import RunSettings
    from .params import ParamsError

    params_class = job["strategy_class"].Params
    try:
        grid = parse_grid(params_class, args.grid)
    except ParamsError as error:
        raise InputError(str(error)) from None
    both = [name for name in grid if name in job["params"]]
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
    if args.workers is not None and args.workers < 1:
        raise InputError("--workers must be 1 or more")
    workers = args.workers or usable_cores()
    if args.ray is None:
        workers = min(workers, runs)
    return SweepPlan(
        settings=RunSettings(
            job["spec"], job["products"], job["capital"], job["fees"], job["params"]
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


def sweep_command(args: argparse.Namespace, console: Console) -> int:
    from rich.text import Text

    from .. import constant

    def build() -> tuple[dict[str, Any], SweepPlan, SweepStart]:
        from ..sweep.journal import ResumeRefused
        from ..sweep.sweeper import start_sweep

        job = prepare(args)
        folder = os.path.join(args.out or constant.BASIC_INFO.data_dir, "sweep")
        plan = _plan(args, job, folder)
        try:
            return job, plan, start_sweep(plan, job["ticks"])
        except ResumeRefused as error:
            raise InputError(str(error)) from None

    try:
        job, plan, begun = set_up(args, build)
    except Refused as refused:
        return refused.status
    from ..sweep.executors import SweepSetupError
    from ..sweep.sweeper import run_sweep
    from .console import quiet_third_parties

    quiet_third_parties()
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
            f"Sweep of {job['strategy_class'].__name__}: {runs} runs"
            f"{resumed if plan.resume else ''} on {where}, "
            f"{len(job['ticks']):,} ticks of {', '.join(args.ticks)}",
            style="bold",
        )
    )
    try:
        outcome = run_sweep(plan, job["ticks"], console, begun)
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
        return 130
    return EXIT_FAILED if failed else 0
