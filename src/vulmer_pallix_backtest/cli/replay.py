"""`replay`: the sample strategy on the user's own ticks, the way `run` runs a strategy."""

from __future__ import annotations

import argparse
import difflib
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from ..demo import sample_data
from ..readers.errors import TicksFileError
from ..readers.options import COLUMNS, add_input_options, input_options
from .backtest import Job, futures_settings, run_sample, sample_job, sample_settings
from .options import (
    SAMPLE_CAPITAL_HELP,
    add_codes_option,
    add_futures_options,
    add_output_options,
    add_ticks_argument,
)
from .setup import InputError, Refused, set_up

if TYPE_CHECKING:
    from rich.console import Console


REPLAY_DESCRIPTION = f"""\
Replays your own ticks through the sample strategy. TICKS are files, zip archives, folders or
glob patterns (quote them); every file found is read and the ticks are merged in time order.

Our layout is CSV (.csv) or Parquet (.parquet) with these {len(COLUMNS)} columns:
  timestamp     seconds since 1970-01-01 UTC (fractions allowed); shown in Taipei time
  code          product code, for example 2330 or MXF
  market_type   Stock or Future
  close         traded price, above 0
  qty           traded quantity, a whole number from 0 (lots of stock, contracts of futures)
  tick_type     the feed's tick kind, a whole number from -128 to 127 (for example 1 for a
                trade at the ask, 2 at the bid); 0 when the column is left out
  is_simulate   true for a simulated (trial matching) quote, else false (1 and 0 also do);
                false when the column is left out
Other columns are ignored. Another file is read by naming its columns with --columns (and
--time-format for date-time texts).

The futures exchange's daily tick files (one file a trading day, zipped or not, Big5 or UTF-8)
are recognised by their header. --product chooses the product (needed when a file holds
several); the ticks are the front month of each trading day unless --contract names one; the
code traded is the product symbol; spread trades are dropped; a trade's quantity is half the
file's both-sides count; the opening auction's match has tick_type 3.

Every value is checked first: a problem is reported with its file, column and row (rows count
from 1 after the header) and the command exits with status 2 before anything is written. Ticks
must lie between the first year of the bundled holiday calendar and the year after this one; a
year no calendar covers (bundled or --holidays) is replayed with every weekday a trading day,
and the summary says which days. The advanced report needs ticks of the benchmark 0050.
"""


def add_parser(commands: Any) -> None:
    replay = commands.add_parser(
        "replay",
        help="backtest your own ticks (our layout, the exchange's daily files, any CSV)",
        description=REPLAY_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_output_options(replay, capital_help=SAMPLE_CAPITAL_HELP)
    add_ticks_argument(
        replay, help="tick file (.csv, .parquet), zip archive, folder or glob pattern"
    )
    add_codes_option(
        replay,
        help="codes the strategy trades, in any case (default: every code of the ticks but "
        "0050, which only serves as the benchmark)",
    )
    add_input_options(replay)
    add_futures_options(replay)
    replay.set_defaults(handler=command)


def _products_to_trade(
    ticks: Sequence[Mapping[str, Any]], codes_option: str | None
) -> dict[str, str]:
    from ..engine.codes import paired_code
    from ..readers import products_of

    available = products_of(ticks)
    if not codes_option:
        traded = {
            code: kind for code, kind in available.items() if code != sample_data.BENCHMARK_CODE
        }
        return traded or available
    by_upper = {code.upper(): code for code in available}
    chosen: dict[str, str] = {}
    for wanted in (code.strip() for code in codes_option.split(",")):
        if not wanted:
            continue
        code = by_upper.get(wanted.upper())
        other = paired_code(wanted.upper())
        if code is None and other in available:
            # The run trades the data's series under the code asked for.
            chosen[wanted.upper()] = available[other]
            continue
        if code is None:
            close = difflib.get_close_matches(wanted.upper(), list(by_upper), n=1, cutoff=0.6)
            hint = f"; did you mean {by_upper[close[0]]}?" if close else ""
            held = ", ".join(available)
            raise TicksFileError(
                f"--codes: code {wanted} has no tick in the input (it holds {held}){hint}"
            )
        chosen[code] = available[code]
    return chosen


def _span(ticks: Sequence[Mapping[str, Any]]) -> str:
    from datetime import datetime

    first = datetime.fromtimestamp(ticks[0]["timestamp"])
    last = datetime.fromtimestamp(ticks[-1]["timestamp"])
    return f"{first:%Y-%m-%d %H:%M} to {last:%Y-%m-%d %H:%M}"


def _prepare(args: argparse.Namespace) -> tuple[Job, str]:
    from ..readers import products_of, read_inputs

    sessions, risk_free, calendar, rules = sample_settings(args)
    rolls, settlement = futures_settings(args)
    try:
        ticks = read_inputs(args.ticks, input_options(args))
        products = _products_to_trade(ticks, args.codes)
    except TicksFileError as error:
        raise InputError(str(error)) from None
    given = args.ticks[0] if len(args.ticks) == 1 else f"{len(args.ticks)} paths"
    headline = (
        f"Replay of {given}: {len(ticks):,} ticks of "
        f"{', '.join(products_of(ticks))}, {_span(ticks)}"
    )
    job = sample_job(
        ticks, products, args.capital, sessions, risk_free, calendar, rules, rolls, settlement
    )
    return job, headline


def command(args: argparse.Namespace, console: Console) -> int:
    try:
        job, headline = set_up(args, lambda: _prepare(args))
    except Refused as refused:
        return refused.status
    return run_sample(job, args, console, headline=headline, description="Replay")
