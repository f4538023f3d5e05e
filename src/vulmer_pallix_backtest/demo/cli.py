"""The command line: `demo` backtests the bundled sample ticks, `replay` the user's own ticks.

Only the standard library, the package's constants and the option definitions are imported at
the top: the readers, the module and its report stack take seconds to load, which `--help`, an
argument error or an unusable `--out` should not wait for.
"""

from __future__ import annotations

import argparse
import contextlib
import difflib
import os
import sys
import tempfile
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from .. import constant
from ..arguments import positive_int
from ..engine import cli as engine_cli
from ..readers.errors import TicksFileError
from ..readers.options import COLUMNS, add_input_options, input_options
from . import sample_data

if TYPE_CHECKING:
    from rich.console import Console
    from rich.table import Table

    from ..modules.positions.positions import _Tick
    from .runner import BacktestResult

    # The ticks, the traded codes with their product types, and the headline of a run.
    _Input = tuple[list[_Tick], dict[str, str], str]
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130  # what a shell reports for a command ended by Ctrl-C
# The sample strategy's own default, shown in --help without importing the strategy.
DEFAULT_CAPITAL_TEXT = "5,000,000"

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
must lie within the years of the bundled holiday calendar or the year after it. The advanced
report needs ticks of the benchmark 0050.
"""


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
        type=positive_int,
        metavar="N",
        help="initial capital in NT$, a whole number such as 1e6 (default: "
        f"{DEFAULT_CAPITAL_TEXT})",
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

    replay = commands.add_parser(
        "replay",
        parents=[common],
        help="backtest your own ticks (our layout, the exchange's daily files, any CSV)",
        description=REPLAY_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    replay.add_argument(
        "ticks",
        nargs="+",
        metavar="TICKS",
        help="tick file (.csv, .parquet), zip archive, folder or glob pattern",
    )
    replay.add_argument(
        "--codes",
        metavar="CODE[,CODE...]",
        help="codes the strategy trades, in any case (default: every code of the ticks but "
        "0050, which only serves as the benchmark)",
    )
    add_input_options(replay)
    engine_cli.add_run_parser(commands)
    engine_cli.add_sweep_parser(commands)
    return parser


def _money(value: float) -> str:
    return f"{value:,.2f}"


def summary_table(result: BacktestResult, title: str) -> Table:
    """The figures of the run; the files are listed after it by `print_files`, so that no
    table column ever breaks a path."""
    from rich.table import Table
    from rich.text import Text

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
    for note in result.notes:
        table.add_row("note", Text(note))
    table.add_row("Run time", f"{result.seconds:.1f} s")
    return table


def print_files(result: BacktestResult, console: Console) -> None:
    from rich.text import Text

    console.print(Text("Files", style="bold"))
    width = max((len(what) for what, _ in result.files), default=0)
    for what, path in result.files:
        # Soft wrapping leaves a long path to the terminal, whole, so that it can be copied.
        console.print(Text(f"  {what:<{width}}  {os.path.abspath(path)}"), soft_wrap=True)


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def _products_to_trade(
    ticks: Sequence[Mapping[str, Any]], codes_option: str | None
) -> dict[str, str]:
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


def _replay_input(args: argparse.Namespace) -> _Input:
    from ..readers import products_of, read_inputs

    ticks = read_inputs(args.ticks, input_options(args))
    products = _products_to_trade(ticks, args.codes)
    given = args.ticks[0] if len(args.ticks) == 1 else f"{len(args.ticks)} paths"
    headline = (
        f"Replay of {given}: {len(ticks):,} ticks of "
        f"{', '.join(products_of(ticks))}, {_span(ticks)}"
    )
    return ticks, products, headline


def _demo_input(args: argparse.Namespace) -> _Input:
    size = sample_data.SIZES[args.size]
    data = sample_data.generate(
        days=args.days or size.days, start=size.start, rate_scale=size.rate_scale, seed=args.seed
    )
    if args.save_ticks:
        from ..readers import save_ticks

        save_ticks(data.ticks, args.save_ticks)
    products = {sample_data.STOCK_CODE: "Stock", sample_data.FUTURE_CODE: "Future"}
    headline = (
        f"Demo backtest on sample ticks of {sample_data.STOCK_CODE} (stock), "
        f"{sample_data.BENCHMARK_CODE} (benchmark ETF) and {sample_data.FUTURE_CODE} "
        f"(index future): {_plural(len(data.days), 'trading day')}, {data.days[0]} to "
        f"{data.days[-1]}, {len(data.ticks):,} ticks"
    )
    return data.ticks, products, headline


def unusable_data_root(root: str) -> str | None:
    """Why files cannot be written under `root`, or None. The folders that are missing are made
    and a file is written and removed, then the folders go again: the permission bits alone do
    not tell (root passes them, and some file systems refuse every new name), and the folders
    are made for good when the first file is written, after the run."""
    root = os.path.abspath(root)
    existing = root
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        return f"--out {root}: {existing} is not a directory"
    if not os.access(existing, os.W_OK | os.X_OK):
        return f"--out {root}: {existing} is not writable"
    made: list[str] = []
    try:
        missing = root
        while missing != existing:
            made.append(missing)
            missing = os.path.dirname(missing)
        made.reverse()
        for index, folder in enumerate(made):
            try:
                os.mkdir(folder)
            except OSError as error:
                del made[index:]
                return f"--out {root}: cannot make {folder}: {error.strerror or error}"
        try:
            descriptor, probe = tempfile.mkstemp(prefix=".write-check-", dir=root)
        except OSError as error:
            return f"--out {root}: cannot write in {root}: {error.strerror or error}"
        os.close(descriptor)
        os.remove(probe)
        return None
    finally:
        for folder in reversed(made):
            with contextlib.suppress(OSError):
                os.rmdir(folder)


def unusable_file(path: str, option: str) -> str | None:
    """Why the file `path` cannot be written, or None; its folder must exist already."""
    path = os.path.abspath(path)
    folder = os.path.dirname(path)
    if os.path.isdir(path):
        return f"{option} {path}: is a directory"
    if not os.path.isdir(folder):
        return f"{option} {path}: the folder {folder} does not exist"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"{option} {path}: the folder {folder} is not writable"
    return None


def _run(args: argparse.Namespace, console: Console | None) -> int:
    from ..engine.console import quiet_third_parties, use_market_clock

    use_market_clock()

    def build() -> _Input:
        # Everything is checked before the first file or folder is made.
        if getattr(args, "save_ticks", None):
            problem = unusable_file(args.save_ticks, "--save-ticks")
            if problem is not None:
                raise engine_cli.InputError(problem)
        try:
            if args.command == "replay":
                return _replay_input(args)
            return _demo_input(args)
        except TicksFileError as error:
            raise engine_cli.InputError(str(error)) from None

    try:
        ticks, products, headline = engine_cli.set_up(args, build)
    except engine_cli.Refused as refused:
        return refused.status

    quiet_third_parties()
    from rich.text import Text

    from .. import utils
    from .runner import run_backtest
    from .strategy import INITIAL_CAPITAL

    console = console or utils.console
    traded = ", ".join(f"{code} ({kind})" for code, kind in products.items())
    console.print(Text(headline, style="bold"))
    root = os.path.abspath(constant.BASIC_INFO.data_dir)
    console.print(Text(f"Trading {traded}; files go under {root}"), soft_wrap=True)
    result = run_backtest(
        ticks,
        products,
        quiet=args.quiet,
        capital=args.capital or INITIAL_CAPITAL,
        description="Replay" if args.command == "replay" else "Demo",
        console=console,
    )
    console.print(summary_table(result, "Summary"))
    print_files(result, console)
    return 0


def main(argv: Sequence[str] | None = None, console: Console | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        if hasattr(args, "handler"):  # run and sweep
            from .. import utils
            from ..engine.console import use_market_clock

            use_market_clock()

            code: int = args.handler(args, console or utils.console)
            return code
        return _run(args, console)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
