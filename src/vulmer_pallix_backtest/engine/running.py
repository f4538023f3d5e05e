"""A backtest run on the console: the progress bar over the ticks, the module's trade lines above
it, the journal and the reports, summed up the way the command line shows it."""

from __future__ import annotations

from dataclasses import dataclass, field

from rich.console import Console

from .backtest import Backtest
from .console import module_console, tick_progress
from .result import Result


@dataclass
class CodeResult:
    code: str
    product_type: str
    deals: int
    closed_trades: int
    net_profit: float


@dataclass
class BacktestResult:
    """What one run did, as the summary shows it; `result` holds every detail, `quotes` and
    `account` are the module's objects at the end of the run (the quote store is filled when
    first asked for, since a run in the native lane does not feed it)."""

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
    sessions: dict[str, str] = field(default_factory=dict)  # code: the sessions used, and why
    result: Result | None = None
    backtest: Backtest | None = None
    account: object = None

    @property
    def quotes(self) -> object:
        return None if self.backtest is None else self.backtest.quotes


def summarise(result: Result, backtest: Backtest | None = None) -> BacktestResult:
    codes = [
        CodeResult(
            code,
            product_type,
            sum(1 for deal in result.deals if deal["code"] == code),
            len(result.profit_rows[code]),
            sum(row["profit"] for row in result.profit_rows[code]),
        )
        for code, product_type in result.products.items()
    ]
    return BacktestResult(
        ticks=result.ticks,
        initial_capital=result.initial_capital,
        final_capital=result.final_capital,
        orders=result.orders,
        deals=len(result.deals),
        cancels=result.cancels,
        closed_trades=len(result.trades),
        net_profit=result.net_profit,
        exits=result.exits,
        codes=codes,
        files=result.files,
        notes=result.notes,
        seconds=result.seconds,
        sessions=result.sessions,
        result=result,
        backtest=backtest,
        account=None if backtest is None else backtest.account,
    )


def run_with_progress(
    backtest: Backtest,
    *,
    quiet: bool,
    description: str,
    console: Console | None,
    reports: bool = True,
) -> BacktestResult:
    """Runs `backtest` with the progress bar over the ticks, the module's trade lines scrolling
    above it (unless `quiet`), and writes the journal and (with `reports`) the reports under the
    data root (`BASIC_INFO.data_dir`)."""
    with module_console(quiet) as shared:
        screen = console or shared
        with tick_progress(screen, description, len(backtest.ticks)) as advance:
            result = backtest.run(
                journal=True, reports=reports, progress=advance, on_log=screen.print
            )
    return summarise(result, backtest)
