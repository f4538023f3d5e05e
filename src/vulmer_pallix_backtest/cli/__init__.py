"""The command line: `demo`, `replay`, `run` and `sweep`, one module each over the shared options.

Only the standard library, the package's constants and the option definitions are imported at
the top: the readers, the module and its report stack take seconds to load, which `--help`, an
argument error or an unusable `--out` should not wait for.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING

from . import demo, replay, run, sweep
from .setup import EXIT_INTERRUPTED

if TYPE_CHECKING:
    from rich.console import Console

DESCRIPTION = """\
Backtests on the Taiwan stock and futures markets: of the sample strategy (a cross of two
moving averages of 1-minute bars, traded in the direction of the 5-minute trend) or of your own.

  demo     runs on sample ticks made on the spot from the bundled holiday calendar
           (the stock 2330, the benchmark ETF 0050 and the index future MXF); nothing is
           downloaded
  replay   runs on your own ticks: CSV or Parquet files in our layout, the futures
           exchange's daily tick files, or any tick file by a column mapping
  run      runs your own strategy (a Strategy subclass in a file or module) on your ticks
  sweep    runs your strategy over a grid of parameters on worker processes or Ray

Each run writes, under the data root (--out):
  trade_records/<export time>_trade_records.csv     every order, deal and cancel
  report/<code>-report.html                         chart, trades, fees, account totals
  pallix/profit_report/<code>-profit_report.html    performance against 0050
  pallix/profit_report/<code>-profit_report.csv     one row per closed trade
"""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vulmer-pallix-backtest",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in (demo, replay, run, sweep):
        command.add_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None, console: Console | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        from .. import utils
        from ..engine.console import use_market_clock

        use_market_clock()
        status: int = args.handler(args, console or utils.console)
        return status
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
