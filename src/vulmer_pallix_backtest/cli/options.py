"""The options the commands share, declared once: the data root, the console, the capital, the
futures sessions, the order rules, the ticks and how to read them, the traded codes and the
costs."""

from __future__ import annotations

import argparse

from .. import constant
from ..arguments import non_negative_int, number, positive_int
from ..market import BENCHMARK_CODE, DEFAULT_CAPITAL
from ..readers.options import add_input_options

DEFAULT_CAPITAL_TEXT = f"{DEFAULT_CAPITAL:,}"
SAMPLE_CAPITAL_HELP = (
    f"initial capital in NT$, a whole number such as 1e6 (default: {DEFAULT_CAPITAL_TEXT})"
)


STRATEGY_HELP = "path/to/file.py:ClassName or package.module:ClassName (a Strategy subclass)"

CONFIG_HELP = """\
TOML file of run settings, for example:
  capital = 5000000
  day_trade_tax = 0.0015      # stock covers of a lot opened the same day
  risk_free = 0.015           # yearly, for the Sharpe, Sortino and alpha (default 0)
  sessions = "day"            # futures: "day", "night" or "both", or a table
                              # { future = "both", MXF = "day" } (default: from the data)
  holidays = "closures.csv"   # your own calendar, from this file's folder (see --holidays)
  roll = "trades"             # the exchange's files: "trades", "volume" or "adjusted"
  roll_days = 1               # trading days before the last trading day, at the latest
  adjust = "difference"       # an adjusted series: "difference" or "ratio"
  settlement = "final.csv"    # the exchange's final settlement prices, for expiry
  [products]                  # the traded codes (default: all but 0050)
  MXF = "Future"
  [stock]                     # also [future]
  fee = 0.001425
  tax = 0.003
  per_trade_cost = 10
  slippage = 1                # price steps, or { buy = 1, sell = 2 }
  limit_fill = "at"           # or "through": a resting limit fills only beyond its price
  volume_limit = false        # true: a tick fills at most its own quantity
  size_to_cash = false        # true: a stock buy beyond the cash is cut to what it buys
  [margin.MXF]                # NT$ a contract (default: the exchange's table in market.py)
  initial = 84500
  maintenance = 64750
"""


HOLIDAYS_HELP = (
    "your own holiday calendar: a CSV file with a Date column (YYYY-MM-DD) and optionally Name; "
    "its closures add to the bundled calendar's, or, with a line '# mode: replace', take their "
    "place for every year the file has a date in"
)


def add_output_options(parser: argparse.ArgumentParser, *, capital_help: str) -> None:
    """--out, --quiet, --capital, --risk-free, --sessions, --holidays and the order rules, which
    every command takes."""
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
    parser.add_argument("--capital", type=positive_int, metavar="N", help=capital_help)
    # Checked with the file's settings, so that both refuse a value alike.
    parser.add_argument(
        "--risk-free",
        type=number,
        metavar="RATE",
        help="yearly risk-free rate the Sharpe, Sortino and alpha are measured against, such "
        "as 0.015 (default: 0)",
    )
    parser.add_argument(
        "--sessions",
        action="append",
        default=[],
        metavar="[CODE=]SESSIONS",
        help="futures sessions the run covers: day, night or both, for every futures code or "
        "for one (repeatable; default: both when a code's ticks hold a night-session tick, "
        "else day; stocks trade the day session)",
    )
    parser.add_argument("--holidays", metavar="FILE", help=HOLIDAYS_HELP)
    add_rule_options(parser)


def add_rule_options(parser: argparse.ArgumentParser) -> None:
    """How orders fill and what they may spend; the config file's same settings are checked
    alike (`engine.config.option_rules`)."""
    # No choices here: the value is refused with the file's message, so that both say the same.
    parser.add_argument(
        "--limit-fill",
        metavar="{at,through}",
        help="at: a resting limit fills when a print reaches its price; through: only on a "
        "print beyond it (default: at)",
    )
    parser.add_argument(
        "--volume-limit",
        action="store_true",
        help="a tick fills at most its own quantity, in time priority (partial fills)",
    )
    parser.add_argument(
        "--size-to-cash",
        action="store_true",
        help="a stock buy beyond the available cash is cut to the lots the cash buys "
        "(default: rejected)",
    )


def add_futures_options(parser: argparse.ArgumentParser) -> None:
    """How the contract months of the exchange's daily files make one series per product."""
    from ..engine.config import ADJUST_CHOICES, ROLL_CHOICES

    group = parser.add_argument_group("futures contract months (the exchange's daily files)")
    group.add_argument(
        "--roll",
        choices=ROLL_CHOICES,
        help="where the series moves to the next month: trades (a set number of trading days "
        "before the last trading day), volume (after the next month out-traded the front "
        "month) or adjusted (as trades, the strategy's prices back-adjusted; fills stay real) "
        "(default: the config file's, else trades)",
    )
    group.add_argument(
        "--roll-days",
        type=non_negative_int,
        metavar="N",
        help="trading days before a contract's last trading day that the series leaves it, "
        "at the latest (default: 1)",
    )
    group.add_argument(
        "--adjust",
        choices=ADJUST_CHOICES,
        help="with --roll adjusted: earlier months shifted by the spread at each switch "
        "(difference) or scaled by it (ratio) (default: difference)",
    )
    group.add_argument(
        "--settlement",
        metavar="FILE",
        help="the exchange's final settlement prices (CSV): a position still held at its "
        "contract's expiry settles at its price (default: at the contract's last trade)",
    )


def add_ticks_argument(parser: argparse.ArgumentParser, *, help: str) -> None:
    parser.add_argument("ticks", nargs="+", metavar="TICKS", help=help)


def add_codes_option(parser: argparse.ArgumentParser, *, help: str) -> None:
    parser.add_argument("--codes", metavar="CODE[,CODE...]", help=help)


def add_strategy_options(parser: argparse.ArgumentParser) -> None:
    """What `run` and `sweep` take: the user's strategy, its ticks, its parameters and the run
    settings of a file and of the flags."""
    add_output_options(
        parser,
        capital_help=f"initial capital in NT$ (default: the config file's, else {DEFAULT_CAPITAL})",
    )
    parser.add_argument("strategy", metavar="STRATEGY", help=STRATEGY_HELP)
    add_ticks_argument(
        parser,
        help="tick files (CSV, Parquet, the exchange's daily files), zip archives or folders",
    )
    add_input_options(parser)
    add_futures_options(parser)
    parser.add_argument(
        "--set",
        dest="assignments",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a parameter of the strategy (repeatable)",
    )
    parser.add_argument("--config", metavar="FILE", help="TOML file of run settings (see above)")
    add_codes_option(parser, help=f"codes the strategy trades (default: all but {BENCHMARK_CODE})")
    parser.add_argument(
        "--slippage", type=non_negative_int, metavar="STEPS", help="price steps against every order"
    )
    # Only read as a number here: its range is checked with the file's settings, so that both
    # refuse a value alike.
    parser.add_argument("--day-trade-tax", type=number, metavar="RATE", help="see --config")
    parser.add_argument(
        "--cost",
        action="append",
        default=[],
        metavar="FAMILY.SETTING=VALUE",
        help="one cost, for example stock.fee=0.0005 or future.per_trade_cost=0 (repeatable)",
    )
