"""`run`: the user's strategy on the user's ticks, with its parameters and run settings."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Any

from .backtest import Job, futures_settings, print_files, run_job
from .options import CONFIG_HELP, add_strategy_options
from .setup import EXIT_FAILED, InputError, Refused, StrategyModuleFailed, set_up

if TYPE_CHECKING:
    from rich.console import Console

RUN_DESCRIPTION = """\
Runs your strategy (a subclass of vulmer_pallix_backtest.engine.Strategy) over your ticks and
writes the journal and the reports under the data root (--out), like replay.

Parameters are the fields of the strategy's nested Params dataclass: --set fast=10 converts
the text by the declared type. Costs come from the account's defaults, then a TOML file
(--config), then the flags. The tick files are read like replay reads them and merged in time
order. A strategy that raises stops the run with its traceback and exit status 1, and nothing
is written.
"""


def add_parser(commands: Any) -> None:
    run = commands.add_parser(
        "run",
        help="backtest your own strategy on your ticks",
        description=RUN_DESCRIPTION + "\n" + CONFIG_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_strategy_options(run)
    run.add_argument(
        "--no-report", action="store_true", help="write only the journal, not the reports"
    )
    run.set_defaults(handler=command)


def prepare(args: argparse.Namespace) -> Job:
    """The job of the options of `add_strategy_options`: the strategy, its parameters, the
    settings and the ticks. Raises InputError, or StrategyModuleFailed when the strategy's
    module raised."""
    from ..engine.bars import BarsError, declared_bars
    from ..engine.codes import resolve_codes
    from ..engine.config import (
        ConfigError,
        RunConfig,
        load_config,
        option_fees,
        option_risk_free,
        option_rules,
        option_sessions,
    )
    from ..engine.loading import StrategyNotFound, StrategySpec
    from ..engine.params import ParamsError, make_params, parse_assignments
    from ..engine.ticks import read_tick_files
    from ..readers import TicksFileError, input_options
    from ..readers.trading_calendar import run_calendar

    try:
        spec = StrategySpec.parse(args.strategy)
        strategy_class = spec.load()
    except StrategyNotFound as error:
        raise InputError(str(error)) from None
    except Exception as error:
        raise StrategyModuleFailed(str(error)) from error
    try:
        values = parse_assignments(strategy_class.Params, args.assignments)
        params = make_params(strategy_class.Params, values)
        config = load_config(args.config) if args.config else RunConfig()
        fees = config.fees.merged(option_fees(args.slippage, args.day_trade_tax, args.cost))
        sessions = config.sessions.merged(option_sessions(args.sessions))
        risk_free = option_risk_free(args.risk_free, config.risk_free)
        rules = option_rules(config.rules, args.limit_fill, args.volume_limit, args.size_to_cash)
        ticks = read_tick_files(args.ticks, input_options(args))
        own = args.holidays or config.holidays
        calendar = None if own is None else run_calendar(own)
    except (ParamsError, ConfigError, TicksFileError) as error:
        raise InputError(str(error)) from None
    rolls, settlement = futures_settings(args, config.rolls, config.settlement)
    wanted = [code.strip() for code in (args.codes or "").split(",") if code.strip()]
    plan = resolve_codes(ticks, None if wanted else config.products, params, wanted)
    for code in wanted:
        if code not in plan.products:
            held = ", ".join(plan.held)
            raise InputError(f"code {code} of --codes has no tick in the files (they hold {held})")
    try:
        declared_bars(strategy_class.bars, [plan.renames.get(code, code) for code in plan.held])
    except BarsError as error:
        raise InputError(f"{spec.class_name}: {error}") from None
    return Job(
        strategy_class=strategy_class,
        ticks=ticks,
        products=plan.products,
        capital=config.capital if args.capital is None else args.capital,
        fees=fees,
        params=values,
        spec=spec,
        sessions=sessions,
        risk_free=risk_free,
        calendar=calendar,
        rules=rules,
        rolls=rolls,
        settlement=settlement,
    )


def command(args: argparse.Namespace, console: Console) -> int:
    try:
        job = set_up(args, lambda: prepare(args))
    except Refused as refused:
        return refused.status
    params = ", ".join(f"{name}={value!r}" for name, value in job.params.items())
    headline = (
        f"Run of {job.strategy_class.__name__}{f' ({params})' if params else ''} on "
        f"{len(job.ticks):,} ticks of {', '.join(args.ticks)}"
    )
    summary = run_job(
        job, args, console, headline=headline, description="Run", reports=not args.no_report
    )
    if summary is None:
        return EXIT_FAILED
    print_files(summary, console)
    return 0
