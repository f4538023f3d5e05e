"""`demo`: the sample strategy on sample ticks made on the spot from the bundled holiday
calendar."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Any

from ..arguments import positive_int
from ..demo import sample_data
from .backtest import Job, run_sample, sample_job, sample_settings
from .options import SAMPLE_CAPITAL_HELP, add_output_options
from .setup import InputError, Refused, set_up, unusable_file

if TYPE_CHECKING:
    from rich.console import Console


def add_parser(commands: Any) -> None:
    demo = commands.add_parser(
        "demo",
        help="backtest the bundled sample data",
        description="Backtests sample ticks made on the spot (the same every time for the "
        "same options) from the bundled holiday calendar: the twenty trading days of "
        "September 2024, with four weekends and the Mid-Autumn Festival holiday (--size small "
        "takes three of them, around the holiday).",
    )
    add_output_options(demo, capital_help=SAMPLE_CAPITAL_HELP)
    demo.add_argument(
        "--size",
        choices=sorted(sample_data.SIZES),
        default="default",
        help="default: 20 trading days from 2024-09-02; small: 3 trading days from "
        "2024-09-13 with a quarter of the ticks (a run of a few seconds)",
    )
    demo.add_argument(
        "--days",
        type=positive_int,
        metavar="N",
        help="number of trading days, from the first day of --size",
    )
    demo.add_argument(
        "--seed",
        type=int,
        default=sample_data.DEFAULT_SEED,
        metavar="N",
        help="seed of the sample data (default: %(default)s)",
    )
    demo.add_argument(
        "--save-ticks",
        metavar="FILE",
        help="also write the sample ticks to FILE (.csv or .parquet), in the form that "
        "replay reads",
    )
    demo.set_defaults(handler=command)


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def _prepare(args: argparse.Namespace) -> tuple[Job, str]:
    from ..readers import TicksFileError

    sessions, risk_free, calendar, rules = sample_settings(args)

    # The file is checked before the ticks are made, like every other output.
    if args.save_ticks:
        problem = unusable_file(args.save_ticks, "--save-ticks")
        if problem is not None:
            raise InputError(problem)
    size = sample_data.SIZES[args.size]
    data = sample_data.generate(
        days=args.days or size.days, start=size.start, rate_scale=size.rate_scale, seed=args.seed
    )
    if args.save_ticks:
        from ..readers import save_ticks

        try:
            save_ticks(data.ticks, args.save_ticks)
        except TicksFileError as error:
            raise InputError(str(error)) from None
    products = {sample_data.STOCK_CODE: "Stock", sample_data.FUTURE_CODE: "Future"}
    headline = (
        f"Demo backtest on sample ticks of {sample_data.STOCK_CODE} (stock), "
        f"{sample_data.BENCHMARK_CODE} (benchmark ETF) and {sample_data.FUTURE_CODE} "
        f"(index future): {_plural(len(data.days), 'trading day')}, {data.days[0]} to "
        f"{data.days[-1]}, {len(data.ticks):,} ticks"
    )
    job = sample_job(data.ticks, products, args.capital, sessions, risk_free, calendar, rules)
    return job, headline


def command(args: argparse.Namespace, console: Console) -> int:
    try:
        job, headline = set_up(args, lambda: _prepare(args))
    except Refused as refused:
        return refused.status
    return run_sample(job, args, console, headline=headline, description="Demo")
