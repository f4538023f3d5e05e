"""The one path of `demo`, `replay` and `run` to a backtest: a checked job, the run on the
console, its summary."""

from __future__ import annotations

import argparse
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from .. import constant
from .setup import EXIT_FAILED, print_strategy_error

if TYPE_CHECKING:
    from rich.console import Console
    from rich.table import Table

    from ..engine import Fees, Strategy
    from ..engine.config import OrderRules, RollSettings, Sessions
    from ..engine.loading import StrategySpec
    from ..engine.running import BacktestResult
    from ..modules.positions.positions import _Tick
    from ..readers.trading_calendar import TradingCalendar


@dataclass
class Job:
    """Everything a run needs, checked before anything is written."""

    strategy_class: type[Strategy]
    ticks: Sequence[_Tick]  # the readers' TickColumns, or the demo's dicts
    products: dict[str, str]
    capital: int
    fees: Fees
    params: dict[str, Any] = field(default_factory=dict)  # the strategy's, by name
    sessions: Sessions | None = None  # None: chosen from the data
    risk_free: float = 0.0  # yearly
    rules: OrderRules | None = None  # None: the defaults
    spec: StrategySpec | None = None  # how sweep workers find the strategy again
    calendar: TradingCalendar | None = None  # None: the bundled holiday calendar
    rolls: RollSettings | None = None  # None: the defaults
    # The final settlement prices, read before the run: (product, month) to price.
    settlement: dict[tuple[str, str], float] | None = None


def summary_table(result: BacktestResult, title: str) -> Table:
    """The figures of the run; the files are listed after it by `print_files`, so that no
    table column ever breaks a path. Every figure's text comes from `engine.figures`, as the
    report page's do."""
    from rich.table import Table
    from rich.text import Text

    from ..engine.figures import cost_lines, money, ratio_rule, rule_lines, run_figures

    table = Table(title=title, show_header=False, title_justify="left")
    table.add_column(style="bold")
    table.add_column(overflow="fold")
    table.add_row("Ticks", f"{result.ticks:,}")
    table.add_row("Trades (deals)", f"{result.deals:,}")
    table.add_row("Orders / cancels", f"{result.orders:,} / {result.cancels:,}")
    exits = ", ".join(f"{count} {reason}" for reason, count in sorted(result.exits.items()))
    table.add_row("Exits", exits or "none")
    table.add_row("Initial capital", money(result.initial_capital), end_section=True)
    details = result.result
    if details is not None:
        for figure in run_figures(details):
            table.add_row(figure.label, figure.text)
        table.add_row("Ratios", Text(ratio_rule(details.statistics)))
        table.add_section()
        for label, text in [
            *cost_lines(details.costs, details.products),
            *rule_lines(details.rules),
        ]:
            table.add_row(label, Text(text))
    for traded, covered in result.sessions.items():
        table.add_row(f"Sessions {traded}", Text(covered))
    for code in result.codes:
        table.add_row(
            f"{code.code} ({code.product_type})",
            f"{code.deals} deals, {code.closed_trades} closed, net profit {money(code.net_profit)}",
        )
    table.add_section()
    for note in result.notes:
        table.add_row("note", Text(note))
    table.add_row("Run time", f"{result.seconds:.1f} s")
    return table


def print_warnings(result: BacktestResult, console: Console) -> None:
    from rich.text import Text

    for warning in result.result.warnings if result.result is not None else ():
        console.print(Text(f"warning: {warning}", style="bold yellow"), soft_wrap=True)


def print_files(result: BacktestResult, console: Console) -> None:
    from rich.text import Text

    console.print(Text("Files", style="bold"))
    width = max((len(what) for what, _ in result.files), default=0)
    for what, path in result.files:
        # Soft wrapping leaves a long path to the terminal, whole, so that it can be copied.
        console.print(Text(f"  {what:<{width}}  {os.path.abspath(path)}"), soft_wrap=True)


def run_job(
    job: Job,
    args: argparse.Namespace,
    console: Console,
    *,
    headline: str,
    description: str,
    reports: bool = True,
) -> BacktestResult | None:
    """Runs `job` under its headline and prints the summary; None when the strategy raised (its
    traceback is printed, nothing is written)."""
    from rich.text import Text

    from ..engine.backtest import Backtest, StrategyFailed
    from ..engine.console import quiet_third_parties
    from ..engine.running import run_with_progress

    quiet_third_parties()
    traded = ", ".join(f"{code} ({kind})" for code, kind in job.products.items())
    console.print(Text(headline, style="bold"))
    root = os.path.abspath(constant.BASIC_INFO.data_dir)
    console.print(Text(f"Trading {traded}; files go under {root}"), soft_wrap=True)
    backtest = Backtest(
        job.strategy_class,
        job.ticks,
        job.params,
        job.products,
        job.capital,
        job.fees,
        job.sessions,
        risk_free=job.risk_free,
        holidays=job.calendar,
        rules=job.rules,
        roll=job.rolls,
        settlement=job.settlement,
    )
    try:
        result = run_with_progress(
            backtest, quiet=args.quiet, description=description, console=console, reports=reports
        )
    except StrategyFailed as error:
        print_strategy_error(error)
        return None
    console.print(summary_table(result, "Summary"))
    print_warnings(result, console)
    return result


def sample_settings(
    args: argparse.Namespace,
) -> tuple[Sessions, float, TradingCalendar | None, OrderRules]:
    """The --sessions, --risk-free, --holidays and order rules of `demo` and `replay`, checked
    like the same settings of a config file; InputError names a bad one."""
    from ..engine.config import (
        ConfigError,
        OrderRules,
        option_risk_free,
        option_rules,
        option_sessions,
    )
    from .setup import InputError

    try:
        sessions = option_sessions(args.sessions), option_risk_free(args.risk_free, None)
        rules = option_rules(OrderRules(), args.limit_fill, args.volume_limit, args.size_to_cash)
    except ConfigError as error:
        raise InputError(str(error)) from None
    return (*sessions, option_calendar(args.holidays), rules)


def option_calendar(path: str | None) -> TradingCalendar | None:
    """The run's calendar with the user's file, None when none is named (the bundled one);
    InputError names the file and the line of a problem."""
    from ..readers.trading_calendar import CalendarFileError, run_calendar
    from .setup import InputError

    if path is None:
        return None
    try:
        return run_calendar(path)
    except CalendarFileError as error:
        raise InputError(str(error)) from None


def futures_settings(
    args: argparse.Namespace,
    configured: RollSettings | None = None,
    settlement_file: str | None = None,
) -> tuple[RollSettings, dict[tuple[str, str], float] | None]:
    """The roll settings of --roll, --roll-days and --adjust over a config file's, and the
    prices of --settlement (else of the config file's file); InputError names a bad one."""
    from ..engine.config import ConfigError, RollSettings, option_rolls
    from ..readers import TicksFileError
    from ..readers.settlement import read_settlement_prices
    from .setup import InputError

    try:
        rolls = option_rolls(args.roll, args.roll_days, args.adjust, configured or RollSettings())
        path = args.settlement or settlement_file
        return rolls, read_settlement_prices(path) if path else None
    except (ConfigError, TicksFileError) as error:
        raise InputError(str(error)) from None


def sample_job(
    ticks: Sequence[_Tick],
    products: dict[str, str],
    capital: int | None,
    sessions: Sessions | None = None,
    risk_free: float = 0.0,
    calendar: TradingCalendar | None = None,
    rules: OrderRules | None = None,
    rolls: RollSettings | None = None,
    settlement: dict[tuple[str, str], float] | None = None,
) -> Job:
    """The sample strategy with the demo's costs: what `demo` and `replay` run."""
    from ..demo.runner import DEMO_FEES
    from ..demo.strategy import INITIAL_CAPITAL, MovingAverageCross

    capital = capital or INITIAL_CAPITAL
    return Job(
        MovingAverageCross,
        ticks,
        products,
        capital,
        DEMO_FEES,
        sessions=sessions,
        risk_free=risk_free,
        calendar=calendar,
        rules=rules,
        rolls=rolls,
        settlement=settlement,
    )


def run_sample(
    job: Job, args: argparse.Namespace, console: Console, *, headline: str, description: str
) -> int:
    """The run of a sample job and the list of its files; the end of `demo` and `replay`."""
    result = run_job(job, args, console, headline=headline, description=description)
    if result is None:
        return EXIT_FAILED
    print_files(result, console)
    return 0
