"""The demo's engine: it feeds every tick to the quote store, the account and the strategy, fills
the strategy's orders, and writes the trade journal and the reports at the end."""

from __future__ import annotations

import contextlib
import os
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Callable

from rich.console import Console
from rich.progress import (
    BarColumn,
    MofNCompleteColumn,
    Progress,
    TextColumn,
    TimeElapsedColumn,
    TimeRemainingColumn,
)

from .. import utils
from ..modules.positions import positions
from .risk import UnrealisedProfitDesk
from .sample_data import BENCHMARK_CODE
from .strategy import INITIAL_CAPITAL, MovingAverageCross, Settings

DAY_TRADE_TAX = 0.0015
SLIPPAGE_TICKS = 1
# A market order that finds no trade of its code within five minutes is cancelled.
ORDER_TIMEOUT = 300.0
PROGRESS_STEP = 1000  # ticks between updates of the progress bar

# Markup that opens the module's trade lines and their cost details.
TRADE_LINE_MARKUP = ("[bold red]", "[bold yellow]", "[bold pink1]", "[blue]", "[yellow]")


class TradeLineFilter:
    """Stands in for the module's console under --quiet: trade lines are dropped, the other
    messages (reports written, warnings) still reach the console."""

    def __init__(self, console):
        self._console = console

    def print(self, text, *args, **kwargs):
        if isinstance(text, str) and text.startswith(TRADE_LINE_MARKUP):
            return
        self._console.print(text, *args, **kwargs)


@dataclass
class _Order:
    trade_id: str
    code: str
    action: str
    quantity: int
    timestamp: float


class SimulatedBroker:
    """Fills market orders at the next real tick of their code, journals each order, deal and
    cancel in the account, and hands every deal to the account's position keeping."""

    def __init__(self, account, products: dict[str, str], timeout: float = ORDER_TIMEOUT):
        self.account = account
        self.products = products
        self.timeout = timeout
        self.on_fill: Callable[[str, str, int], None] = lambda code, action, quantity: None
        self._open: dict[str, _Order] = {}
        self._count = 0

    def has_open_order(self, code: str) -> bool:
        return code in self._open

    def submit(self, code: str, action: str, quantity: int, tick: dict) -> str:
        """A market order placed at `tick`; journalled at its price."""
        self._count += 1
        order = _Order(f"T{self._count:05d}", code, action, quantity, tick["timestamp"])
        self._journal(order, tick["close"], order.timestamp, "Order")
        self._open[code] = order
        return order.trade_id

    def on_tick(self, tick: dict) -> None:
        order = self._open.get(tick["code"])
        if order is None or tick["is_simulate"]:
            return
        if tick["timestamp"] - order.timestamp > self.timeout:
            self._cancel(order)
        else:
            self._fill(order, tick["close"], tick["timestamp"])

    def cancel_open_orders(self) -> None:
        for order in list(self._open.values()):
            self._cancel(order)

    def fill_now(self, code: str, action: str, quantity: int, tick: dict) -> None:
        """An order filled at once at the price of `tick` (the last one of the data)."""
        self.submit(code, action, quantity, tick)
        self._fill(self._open[code], tick["close"], tick["timestamp"])

    def _journal(self, order: _Order, price: float, timestamp: float, status: str) -> None:
        self.account.add_trade_record(
            order.trade_id, order.code, order.action, order.quantity, price, timestamp, status
        )

    def _cancel(self, order: _Order) -> None:
        del self._open[order.code]
        self._journal(order, 0.0, order.timestamp + self.timeout, "Cancel")

    def _fill(self, order: _Order, price: float, timestamp: float) -> None:
        del self._open[order.code]
        self._journal(order, price, timestamp, "Deal")
        product_type = self.products[order.code]
        deal = {
            "code": order.code,
            "action": order.action,
            "price": price,
            "quantity": order.quantity,
            "exchange_ts": timestamp,
            "product_type": product_type,
            "trade_id": order.trade_id,
        }
        self.account.set_positions(deal, product_type)
        self.on_fill(order.code, order.action, order.quantity)


@dataclass
class CodeResult:
    code: str
    product_type: str
    deals: int
    closed_trades: int
    net_profit: float


@dataclass
class BacktestResult:
    """What one run did, as the summary shows it; `quotes` and `account` are the module's
    objects at the end of the run."""

    ticks: int
    initial_capital: int
    final_capital: float
    orders: int
    deals: int
    cancels: int
    closed_trades: int
    net_profit: float
    exits: dict[str, int]  # why positions were closed: reason to count
    codes: list[CodeResult]
    files: list[tuple[str, str]]  # (what, path)
    notes: list[str] = field(default_factory=list)
    seconds: float = 0.0
    quotes: object = None
    account: object = None


def _rich_console(module_console) -> Console:
    if isinstance(module_console, Console):
        return module_console
    return utils.console


@contextlib.contextmanager
def _module_console(quiet: bool) -> Iterator[Console]:
    """The rich console of the module's messages (shared with the progress bar, so that the
    trade lines scroll above it); under `quiet` the module prints through a TradeLineFilter."""
    original = positions.console
    if quiet:
        positions.console = TradeLineFilter(original)
    try:
        yield _rich_console(original)
    finally:
        positions.console = original


def _progress(console: Console) -> Progress:
    return Progress(
        TextColumn("[progress.description]{task.description}"),
        BarColumn(),
        MofNCompleteColumn(),
        TextColumn("ticks"),
        TimeElapsedColumn(),
        TimeRemainingColumn(),
        console=console,
    )


def _export_trade_records(account) -> str:
    """Exports the journal and returns the file's path (its name carries the export time)."""
    folder = os.path.join(positions.BASIC_INFO.data_dir, "trade_records")
    before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    account.export_trade_records()
    written = [name for name in os.listdir(folder) if name.endswith("_trade_records.csv")]
    fresh = [name for name in written if name not in before] or written
    # A second export within the same second rewrites the same name: the newest file is it.
    newest = max(fresh, key=lambda name: os.path.getmtime(os.path.join(folder, name)))
    return os.path.join(folder, newest)


def _write_reports(account, quotes, products: dict[str, str], notes: list[str]):
    files = [("trade records", _export_trade_records(account))]
    root = positions.BASIC_INFO.data_dir
    for code in products:
        if code not in quotes.ticks:
            continue
        account.generate_standard_report(code, quotes)
        files.append((f"report {code}", os.path.join(root, "report", f"{code}-report.html")))
        if not account.get_profit_rows_by_code(code):
            notes.append(f"{code}: no closed trade, so no advanced report")
        elif BENCHMARK_CODE not in quotes.ticks:
            notes.append(f"{code}: no ticks of the benchmark {BENCHMARK_CODE}, no advanced report")
        else:
            account.generate_qs_profit_report(code, quotes)
            folder = os.path.join(root, "pallix", "profit_report")
            files.append(
                (f"advanced report {code}", os.path.join(folder, f"{code}-profit_report.html"))
            )
            files.append((f"profit rows {code}", os.path.join(folder, f"{code}-profit_report.csv")))
    return files


def _summarise(account, strategy, ticks, files, notes, seconds, quotes) -> BacktestResult:
    statuses = [record["trade_status"] for record in account.trade_records]
    codes = []
    for code, product_type in strategy.products.items():
        rows = account.get_profit_rows_by_code(code)
        deals = sum(
            1
            for record in account.trade_records
            if record["code"] == code and record["trade_status"] == "Deal"
        )
        profit = sum(row["profit"] for row in rows)
        codes.append(CodeResult(code, product_type, deals, len(rows), profit))
    return BacktestResult(
        ticks=ticks,
        initial_capital=account.initial_capital,
        final_capital=account.fetch_account_balance(),
        orders=statuses.count("Order"),
        deals=statuses.count("Deal"),
        cancels=statuses.count("Cancel"),
        closed_trades=len(account._profit_report["rows"]),
        net_profit=account._profit_report["profit"],
        exits=dict(strategy.exits),
        codes=codes,
        files=files,
        notes=notes,
        seconds=seconds,
        quotes=quotes,
        account=account,
    )


def run_backtest(
    ticks: Sequence[dict],
    products: dict[str, str],
    *,
    quiet: bool = False,
    capital: int = INITIAL_CAPITAL,
    settings: Settings | None = None,
    description: str = "Backtest",
    console: Console | None = None,
) -> BacktestResult:
    """Runs the sample strategy over `ticks` (in time order), trading the codes of `products`
    (code to "Stock" or "Future"), and writes the journal and the reports under the data root
    (`BASIC_INFO.data_dir`)."""
    started = time.perf_counter()
    quotes = positions.QuoteManager()
    account = positions.Positions()
    account.set_initial_capital(capital)
    # The strategy closes every stock position on the day it opened it: day trades pay half
    # the securities transaction tax.
    account.update_fee_settings("stock", tax=DAY_TRADE_TAX)
    # Market orders in liquid products: one price step of slippage on either side.
    for family in ("stock", "future"):
        for side in ("buy", "sell"):
            account.update_fee_settings(family, side, tick_count=SLIPPAGE_TICKS)
    last_ticks: dict[str, dict] = {}
    notes: list[str] = []
    with _module_console(quiet) as module_console, UnrealisedProfitDesk(account) as desk:
        broker = SimulatedBroker(account, products)
        strategy = MovingAverageCross(quotes, desk, broker, products, settings or Settings())
        broker.on_fill = strategy.on_fill
        with _progress(console or module_console) as progress:
            task = progress.add_task(description, total=len(ticks))
            for index, tick in enumerate(ticks):
                quotes.add_tick(tick)
                account.set_current_tick(tick)
                broker.on_tick(tick)
                strategy.on_tick(tick)
                if not tick["is_simulate"]:
                    last_ticks[tick["code"]] = tick
                if index % PROGRESS_STEP == 0:
                    progress.update(task, completed=index)
            progress.update(task, completed=len(ticks))
        # The data ends: so that every trade is in the profit report, what is still held is
        # closed at the last price.
        broker.cancel_open_orders()
        strategy.close_out(last_ticks)
        files = _write_reports(account, quotes, products, notes)
    seconds = time.perf_counter() - started
    return _summarise(account, strategy, len(ticks), files, notes, seconds, quotes)
