"""The command line: `demo` backtests the bundled sample ticks, `replay` the user's own ticks."""

from __future__ import annotations

import argparse
import logging
import os
import sys
import time
import warnings
from datetime import datetime

from rich.console import Console
from rich.table import Table
from rich.text import Text

from .. import constant, utils
from ..engine import cli as engine_cli
from . import sample_data
from .strategy import INITIAL_CAPITAL
from .ticks_file import COLUMNS, TicksFileError, products_of, read_ticks, save_ticks

MARKET_TIME_ZONE = "Asia/Taipei"
EXIT_BAD_INPUT = 2

DESCRIPTION = """\
Backtests of the sample strategy (a cross of two moving averages of 1-minute bars, traded in
the direction of the 5-minute trend) on the Taiwan stock and futures markets.

  demo     runs on sample ticks made on the spot from the bundled holiday calendar
           (the stock 2330, the benchmark ETF 0050 and the index future MXF); nothing is
           downloaded
  replay   runs on your own ticks from a CSV or Parquet file

Each run writes, under the data root (--out):
  trade_records/<export time>_trade_records.csv     every order, deal and cancel
  report/<code>-report.html                         chart, trades, fees, account totals
  pallix/profit_report/<code>-profit_report.html    performance against 0050
  pallix/profit_report/<code>-profit_report.csv     one row per closed trade
"""

REPLAY_DESCRIPTION = f"""\
Replays your own ticks through the sample strategy.

The file is CSV (.csv) or Parquet (.parquet) with these {len(COLUMNS)} columns:
  timestamp     seconds since 1970-01-01 UTC (fractions allowed); shown in Taipei time
  code          product code, for example 2330 or MXF
  market_type   Stock or Future
  close         traded price, above 0
  qty           traded quantity, a whole number from 0 (lots of stock, contracts of futures)
  tick_type     the feed's tick kind, a whole number from -128 to 127 (for example 1 for a
                trade at the ask, 2 at the bid)
  is_simulate   true for a simulated (trial matching) quote, else false (1 and 0 also do)

Other columns are ignored and ticks are replayed in time order. Every value is checked first:
a missing column or a bad value is reported with its column and row (rows count from 1 after
the header) and the command exits with status 2 before anything is written. The advanced
report needs ticks of the benchmark 0050 in the file.
"""


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be 1 or more")
    return value


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument(
        "--out",
        metavar="DIR",
        help=f"data root where the files go (default: ${constant.BASIC_INFO.ENV_DATA_DIR} if "
        "set, else ./data)",
    )
    common.add_argument(
        "--quiet",
        action="store_true",
        help="keep the per-trade lines out of the console (progress and summary stay)",
    )
    common.add_argument(
        "--capital",
        type=_positive_int,
        default=INITIAL_CAPITAL,
        metavar="N",
        help="initial capital in NT$ (default: %(default)s)",
    )

    parser = argparse.ArgumentParser(
        prog="vulmer-pallix-backtest",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    demo = commands.add_parser(
        "demo",
        parents=[common],
        help="backtest the bundled sample data",
        description="Backtests sample ticks made on the spot (the same every time for the "
        "same options) from the bundled holiday calendar: the twenty trading days of "
        "September 2024, with four weekends and the Mid-Autumn Festival holiday (--size small "
        "takes three of them, around the holiday).",
    )
    demo.add_argument(
        "--size",
        choices=sorted(sample_data.SIZES),
        default="default",
        help="default: 20 trading days from 2024-09-02; small: 3 trading days from "
        "2024-09-13 with a quarter of the ticks (a run of a few seconds)",
    )
    demo.add_argument(
        "--days",
        type=_positive_int,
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

    replay = commands.add_parser(
        "replay",
        parents=[common],
        help="backtest your own ticks (CSV or Parquet)",
        description=REPLAY_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    replay.add_argument("ticks_file", metavar="TICKS_FILE", help="CSV or Parquet file of ticks")
    replay.add_argument(
        "--codes",
        metavar="CODE[,CODE...]",
        help="codes the strategy trades (default: every code of the file but 0050, which "
        "only serves as the benchmark)",
    )
    engine_cli.add_run_parser(commands)
    engine_cli.add_sweep_parser(commands)
    return parser


def _use_market_clock() -> None:
    """The quote store and the journal read time stamps in the host's local time; the sessions
    are those of Taipei."""
    os.environ["TZ"] = MARKET_TIME_ZONE
    if hasattr(time, "tzset"):
        time.tzset()


def _quiet_third_parties() -> None:
    # The performance report asks for fonts that are often not installed, and it and its
    # plotting packages warn about their own calls; the charts come out all the same, the
    # warnings only bury the summary.
    logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)
    warnings.filterwarnings("ignore", module=r"(quantstats_lumi|seaborn|matplotlib)(\.|$)")


def _money(value: float) -> str:
    return f"{value:,.2f}"


def summary_table(result, title: str) -> Table:
    table = Table(title=title, show_header=False, title_justify="left")
    table.add_column(style="bold")
    table.add_column(overflow="fold")
    table.add_row("Ticks", f"{result.ticks:,}")
    table.add_row("Trades (deals)", f"{result.deals:,}")
    table.add_row("Orders / cancels", f"{result.orders:,} / {result.cancels:,}")
    table.add_row("Closed trades", f"{result.closed_trades:,}")
    exits = ", ".join(f"{count} {reason}" for reason, count in sorted(result.exits.items()))
    table.add_row("Exits", exits or "none")
    table.add_row("Net profit", _money(result.net_profit))
    table.add_row("Initial capital", _money(result.initial_capital))
    table.add_row("Final capital", _money(result.final_capital), end_section=True)
    for code in result.codes:
        table.add_row(
            f"{code.code} ({code.product_type})",
            f"{code.deals} deals, {code.closed_trades} closed, net profit "
            f"{_money(code.net_profit)}",
        )
    table.add_section()
    for what, path in result.files:
        table.add_row(what, Text(os.path.abspath(path)))
    for note in result.notes:
        table.add_row("note", Text(note))
    table.add_row("Run time", f"{result.seconds:.1f} s")
    return table


def _products_to_trade(ticks, codes_option):
    available = products_of(ticks)
    if codes_option:
        wanted = [code.strip() for code in codes_option.split(",") if code.strip()]
        unknown = [code for code in wanted if code not in available]
        if unknown:
            raise TicksFileError(f"code {unknown[0]} of --codes has no tick in the file")
        return {code: available[code] for code in wanted}
    traded = {code: kind for code, kind in available.items() if code != sample_data.BENCHMARK_CODE}
    return traded or available


def _span(ticks) -> str:
    first = datetime.fromtimestamp(ticks[0]["timestamp"])
    last = datetime.fromtimestamp(ticks[-1]["timestamp"])
    return f"{first:%Y-%m-%d %H:%M} to {last:%Y-%m-%d %H:%M}"


def _replay_input(args):
    ticks = read_ticks(args.ticks_file)
    products = _products_to_trade(ticks, args.codes)
    headline = (
        f"Replay of {args.ticks_file}: {len(ticks):,} ticks of "
        f"{', '.join(products_of(ticks))}, {_span(ticks)}"
    )
    return ticks, products, headline


def _demo_input(args):
    size = sample_data.SIZES[args.size]
    data = sample_data.generate(
        days=args.days or size.days, start=size.start, rate_scale=size.rate_scale, seed=args.seed
    )
    if args.save_ticks:
        save_ticks(data.ticks, args.save_ticks)
    products = {sample_data.STOCK_CODE: "Stock", sample_data.FUTURE_CODE: "Future"}
    headline = (
        f"Demo backtest on sample ticks of {sample_data.STOCK_CODE} (stock), "
        f"{sample_data.BENCHMARK_CODE} (benchmark ETF) and {sample_data.FUTURE_CODE} "
        f"(index future): {len(data.days)} trading days, {data.days[0]} to {data.days[-1]}, "
        f"{len(data.ticks):,} ticks"
    )
    return data.ticks, products, headline


def main(argv=None, console: Console | None = None) -> int:
    args = build_parser().parse_args(argv)
    console = console or utils.console
    _use_market_clock()
    if hasattr(args, "handler"):
        return args.handler(args, console)
    if args.command == "replay":
        # Everything is checked before the first file or folder is made.
        try:
            ticks, products, headline = _replay_input(args)
        except TicksFileError as error:
            print(f"error: {error}", file=sys.stderr)
            return EXIT_BAD_INPUT
    else:
        ticks, products, headline = _demo_input(args)

    if args.out is not None:
        constant.BASIC_INFO.data_dir = args.out
    _quiet_third_parties()
    # Imported only now: the extension loads the report packages, which takes a few seconds
    # that --help and a rejected file need not wait for.
    from .runner import run_backtest

    traded = ", ".join(f"{code} ({kind})" for code, kind in products.items())
    console.print(Text(headline, style="bold"))
    console.print(
        Text(f"Trading {traded}; files go under {os.path.abspath(constant.BASIC_INFO.data_dir)}")
    )
    result = run_backtest(
        ticks,
        products,
        quiet=args.quiet,
        capital=args.capital,
        description="Replay" if args.command == "replay" else "Demo",
        console=console,
    )
    console.print(summary_table(result, "Summary"))
    return 0
