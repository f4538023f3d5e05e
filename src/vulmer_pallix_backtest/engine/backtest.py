"""The backtest loop: every tick to the quote store, the account, the broker and the strategy;
the equity at minute closes; the journal and the reports at the end."""

from __future__ import annotations

import os
import time
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Callable

import polars as pl

from ..market import BENCHMARK_CODE, DEFAULT_CAPITAL, MARGIN_DATE
from ..readers.calendar_range import session_days
from ..readers.columns import TickColumns, tick_columns, timestamps
from ..readers.settlement import Prices, read_settlement_prices
from ..readers.trading_calendar import HolidaysValue, run_calendar
from .bars import BarFeed, declared_bars
from .broker import Broker
from .codes import resolve_codes
from .config import Fees, OrderRules, RollSettings, Sessions, risk_free_rate
from .console import module_console, positions_module, tick_progress, use_market_clock
from .contract_desk import ContractDesk, real_tick
from .desk import UnrealisedProfitDesk
from .figures import contract_notes, report_payload
from .params import as_dict, make_params
from .report_source import ReportSource
from .result import Result
from .rolls import RollPlan, plan_rolls
from .run_loop import NativeLane, checked_loop, native_lane
from .sessions import QuoteWindows, SessionPlan, plan_sessions
from .statistics import since_epoch, statistics
from .strategy import Strategy

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

PROGRESS_STEP = 1000  # ticks between calls of the progress callback
# The kinds of file the account's reports write, and how a result names them.
REPORT_FILES = (
    ("report", "report"),
    ("profit_report", "advanced report"),
    ("profit_report_csv", "profit rows"),
)


class StrategyFailed(Exception):
    """The strategy raised; the run stopped and wrote nothing. `__cause__` is its error."""


def as_tick_list(ticks: Any) -> Sequence[_Tick]:
    """The ticks as a sequence: a polars or Arrow table as TickColumns (no dict per tick until
    the run asks for it), any other sequence as it is."""
    return tick_columns(ticks)


class Backtest:
    """One run of `strategy_class` over `ticks` (dicts with timestamp, code, market_type, close,
    qty, tick_type, is_simulate, in time order; or a polars or Arrow table of them, or the
    `TickColumns` the readers return).

    `params` is a `strategy_class.Params`, a mapping of names to values, or None for the
    defaults; `products` maps each traded code to "Stock" or "Future" (default: every code of
    the ticks but the benchmark 0050); `fees` sets costs beyond the account's defaults;
    `risk_free` is the yearly risk-free rate the ratios are measured against;
    `sessions` chooses the futures sessions the run covers ("day", "night" or "both", or a
    mapping of "future" and codes to those; default: both when a code's ticks hold one of the
    night session, else the day session); `holidays` brings the user's own calendar: the path of
    a CSV file with a Date column (its closures add to the bundled ones, or with a comment line
    `# mode: replace` take their place for the years the file has dates in), an iterable of
    dates that adds closures, or a `TradingCalendar`. The order rules: `limit_fill` "at" (a
    resting limit fills when a print reaches it) or "through" (only beyond it); `volume_limit` (a
    tick fills at most its own quantity); `size_to_cash` (a stock buy beyond the cash is cut to
    what it buys); `margins` ({code: Margin or {"initial": ..., "maintenance": ...}}, over the
    contract table).
    Ticks that carry their `contract` month (the exchange's daily files) trade as one series per
    code: `roll` chooses where it moves to the next month ("trades", "volume" or "adjusted",
    see `engine.rolls`), `roll_days` how many trading days before the last trading day at the
    latest, `adjust` how an adjusted series is shifted ("difference" or "ratio"); a held
    position rolls as two deals. `settlement` (a file of the exchange's final settlement prices,
    or a mapping of (product, month) to price) prices a position still held at its contract's
    expiry; without it the contract's last trade does.
    After `run`, `quotes` and `account` are the module's objects of the run. For one run per
    point of a parameter grid, see `vulmer_pallix_backtest.sweep.Sweep`.
    """

    def __init__(
        self,
        strategy_class: type[Strategy],
        ticks: Any,
        params: Any = None,
        products: Mapping[str, str] | None = None,
        capital: int = DEFAULT_CAPITAL,
        fees: Fees | Mapping[str, Any] | None = None,
        sessions: Sessions | str | Mapping[str, str] | None = None,
        risk_free: float = 0.0,
        holidays: HolidaysValue = None,
        *,
        limit_fill: str = "at",
        volume_limit: bool = False,
        size_to_cash: bool = False,
        margins: Mapping[str, Any] | None = None,
        rules: OrderRules | None = None,
        roll: str | RollSettings | None = None,
        roll_days: int | None = None,
        adjust: str | None = None,
        settlement: str | os.PathLike[str] | Mapping[tuple[str, str], float] | None = None,
    ):
        if not (isinstance(strategy_class, type) and issubclass(strategy_class, Strategy)):
            raise TypeError(f"{strategy_class!r} is not a subclass of Strategy")
        self.strategy_class = strategy_class
        self.ticks = as_tick_list(ticks)
        self.params = make_params(strategy_class.Params, params)
        self.codes = resolve_codes(self.ticks, products, self.params)
        self.ticks = self.codes.ticks(self.ticks)
        if not isinstance(roll, RollSettings):
            roll = RollSettings.checked(roll, roll_days, adjust, "Backtest")
        self.rolls: RollPlan = plan_rolls(self.ticks, roll)
        self.ticks = self.rolls.ticks
        self.settlement = settlement_prices(settlement)
        self.products = dict(self.codes.products)
        self.capital = capital
        if fees is None:
            fees = Fees()
        self.fees = fees if isinstance(fees, Fees) else Fees.from_mapping(fees)
        self.sessions = Sessions.from_value(sessions)
        self.risk_free = risk_free_rate(risk_free, "risk_free")
        self.calendar = run_calendar(holidays)
        held = [self.codes.renames.get(code, code) for code in self.codes.held]
        self.bars = declared_bars(strategy_class.bars, held)
        # `rules` is how the command line hands over what its flags and file settled.
        self.rules = rules or OrderRules.from_values(
            limit_fill, volume_limit, size_to_cash, margins
        )
        self.quotes: Any = None
        self.account: Any = None

    def run(
        self,
        *,
        journal: bool = False,
        reports: bool = False,
        progress: bool | Callable[[int, int], None] | None = None,
        on_log: Callable[[str], None] | None = None,
        loop: str = "auto",
    ) -> Result:
        """Runs the strategy; with `journal` the trade journal, with `reports` also the
        reports are written under the data root (`BASIC_INFO.data_dir`). `progress` True shows
        a bar over the ticks (drawn in the cell in a notebook) and keeps the module's trade
        lines off the screen; a callable is called with (ticks done, total) as the run goes.
        `loop` "python" walks the ticks in Python, "native" in the compiled loop (for a
        strategy without its own on_tick, over ticks without contract months; ValueError says
        why another cannot), "auto" natively where it can; the results are the same.

        Raises StrategyFailed when the strategy raises; nothing is written then.
        """
        if progress is True:
            with (
                module_console(quiet=True) as screen,
                tick_progress(screen, self.strategy_class.__name__, len(self.ticks)) as advance,
            ):
                return self.run(
                    journal=journal, reports=reports, progress=advance, on_log=on_log, loop=loop
                )
        if progress is False:
            progress = None
        checked_loop(loop)
        use_market_clock()
        started = time.perf_counter()
        positions = positions_module()
        quotes = self.quotes = positions.QuoteManager()
        # The store reads its bundled file when made; the run's calendar takes its place.
        quotes.holiday_search_set = self._quote_store_days()
        plan = plan_sessions(self.ticks, self.products, self.sessions)
        windows = QuoteWindows(quotes, plan)
        switch = windows.before if windows.switching else None
        account = self.account = positions.Positions()
        account.set_initial_capital(self.capital)
        self.fees.apply(account)
        account.day_trade_tax = self.fees.day_trade_tax
        ticks, total = plan.ticks, len(plan.ticks)
        equity: list[tuple[float, float]] = []
        with UnrealisedProfitDesk(account) as desk:
            broker = Broker(account, self.products, desk, rules=self.rules, capital=self.capital)
            if on_log is not None:
                broker.on_log = on_log
            strategy = self.strategy_class(quotes, account, broker, self.params)
            broker.on_order = strategy.on_order
            broker.on_fill = strategy.on_fill
            months = None
            if self.rolls.with_contracts:
                months = ContractDesk(self.rolls, broker, ticks, self.settlement)
            marks = _EquityMarks(broker, self.products, equity, months)
            bars = BarFeed(self.bars, quotes, strategy.on_bar) if self.bars else None
            strategy._bar_feed = bars
            # A strategy without its own on_tick is not called per tick at all.
            on_tick = strategy.on_tick if _overrides(strategy, "on_tick") else None
            lane = self._lane = native_lane(
                loop, self.strategy_class, self.rolls, ticks, quotes=quotes, windows=windows,
                account=account, broker=broker, marks=marks, bars=bars, progress=progress,
            )  # fmt: skip
            if lane is not None:
                strategy._quotes_read = lane.quotes_read
            try:
                strategy.on_start()
                # The native lane walks every tick itself and leaves none to this loop.
                for index, tick in enumerate(ticks if lane is None else lane.run()):
                    # The strategy's tick may be adjusted; the broker and the account see the
                    # contract's own price.
                    real = tick if months is None else real_tick(tick)
                    marks.tick(real)
                    if switch is not None:
                        switch(tick["code"])
                    if months is not None:
                        months.before(real)
                    quotes.add_tick(tick)
                    account.set_current_tick(real)
                    broker.on_tick(real)
                    if bars is not None:
                        bars.after_intake(tick["code"], tick["timestamp"])
                    if on_tick is not None:
                        on_tick(tick)
                    if months is not None:
                        months.after(real)
                    if progress is not None and index % PROGRESS_STEP == 0:
                        progress(index, total)
                if progress is not None:
                    progress(total, total)
                broker.end_of_data()
                strategy.on_finish()
            except Exception as error:
                _release(broker, bars)
                raise StrategyFailed(f"{self.strategy_class.__name__} raised {error!r}") from error
            # So that every trade is in the profit report, what is still held is closed.
            if months is not None:
                months.tag()
            broker.close_all()
            if months is not None:
                months.tag()
            marks.finish()
            _release(broker, bars)
            result = self._result(account, broker, marks, equity, plan, months)
            # Written from the result, so that the pages show the figures the summary does.
            if journal or reports:
                # Loaded here: a sweep's workers never write files and never load the writers.
                from .run_files import write_run_files

                journal_path = _export_trade_records(account)
                result.files.append(("trade records", journal_path))
                result.files += write_run_files(journal_path, result)
            if reports:
                _write_reports(account, self.quotes, result, plan)
        result.seconds = time.perf_counter() - started
        result.attach_source(ReportSource(account, quotes, None if lane is None else lane.feed_all))
        return result

    def _result(
        self,
        account: Any,
        broker: Broker,
        marks: _EquityMarks,
        equity: list[tuple[float, float]],
        plan: SessionPlan,
        months: ContractDesk | None,
    ) -> Result:
        statuses = [record["trade_status"] for record in account.trade_records]
        trades = broker.trades
        result = Result(
            strategy=f"{self.strategy_class.__module__}.{self.strategy_class.__qualname__}",
            params=as_dict(self.params),
            products=dict(self.products),
            ticks=len(self.ticks),
            initial_capital=account.initial_capital,
            final_capital=account.fetch_account_balance(),
            net_profit=account.realised_profit(),
            orders=statuses.count("Order"),
            cancels=statuses.count("Cancel"),
            deals=broker.deals,
            trades=trades,
            profit_rows={
                code: [trade_row(t) for t in trades if t["code"] == code] for code in self.products
            },
            totals=Result.named_totals(account.account_totals()),
            exits=dict(broker.exits),
            equity=equity,
            statistics=statistics(
                trades,
                equity,
                self.capital,
                held=marks.held,
                prices=marks.prices,
                risk_free=self.risk_free,
                calendar=self.calendar,
            ),
            held=marks.held,
            prices=marks.prices,
            costs=self.fees.in_force(),
            rules=rules_in_force(self.rules, self.products, broker),
            order_log=[order.row() for order in broker.order_log()],
            logs=broker.logs,
            notes=list(self.codes.notes),
            sessions=dict(plan.texts),
            warnings=[
                *self._calendar_warnings(),
                *self.codes.warnings(len(broker.deals), statuses.count("Order")),
            ],
            contracts=marks.contracts if months is not None else {},
            traded_contracts=dict(months.traded) if months is not None else {},
            rolls=list(months.rolls) if months is not None else [],
            settlements=list(months.settlements) if months is not None else [],
        )
        result.notes += contract_notes(result)
        return result

    _quotes: Any = None
    _lane: NativeLane | None = None

    @property
    def quotes(self) -> Any:
        """The run's quote store, holding every tick (fed on first use after a native run)."""
        if self._lane is not None:
            self._lane.feed_all()
        return self._quotes

    @quotes.setter
    def quotes(self, value: Any) -> None:
        self._quotes = value

    def _calendar_warnings(self) -> list[str]:
        ticks = self.ticks
        if not isinstance(ticks, TickColumns):
            return self.calendar.warnings(self._timestamps())
        # The days the ticks' sessions opened on are the columns' own, kept for the next run.
        days = ticks.derived(("session days",), lambda: session_days(ticks.timestamp))
        return self.calendar.warnings_of_days(days)

    def _timestamps(self) -> Sequence[float] | pl.Series:
        lane = self._lane
        if lane is not None and lane.ticks is self.ticks:
            # A column already: a million ticks need no list of their time stamps.
            return pl.Series(lane.timestamps)
        return timestamps(self.ticks)

    def _quote_store_days(self) -> set[str]:
        ticks = self.ticks
        ends: list[float]
        if isinstance(ticks, TickColumns):
            ends = [float(ticks.timestamp[0]), float(ticks.timestamp[-1])] if len(ticks) else []
        else:
            ends = [ticks[0]["timestamp"], ticks[-1]["timestamp"]] if ticks else []
        years = [since_epoch(moment).year for moment in ends]
        return self.calendar.quote_store_days(min(years, default=0), max(years, default=-1))


def settlement_prices(
    value: str | os.PathLike[str] | Mapping[tuple[str, str], float] | None,
) -> Prices | None:
    """The final settlement prices of a file, or of a mapping of (product, month) to price."""
    if value is None:
        return None
    if isinstance(value, (str, os.PathLike)):
        return read_settlement_prices(os.fspath(value))
    return {(str(code).upper(), str(month).upper()): float(p) for (code, month), p in value.items()}


# What the engine adds to the account's profit row of a closed trade.
_TRADE_KEYS = ("side", "exit_reason", "contract", "exit_contract")


def _release(broker: Broker, bars: BarFeed | None) -> None:
    """Once the strategy has had its last callback: see `Broker.release_callbacks`."""
    broker.release_callbacks()
    if bars is not None:
        bars.release()


def _overrides(strategy: Strategy, name: str) -> bool:
    return getattr(type(strategy), name) is not getattr(Strategy, name)


def rules_in_force(
    rules: OrderRules, products: Mapping[str, str], broker: Broker
) -> dict[str, Any]:
    """The order rules of the run, and the margins of its futures codes, for `Result.rules`."""
    return {
        "limit_fill": rules.limit_fill,
        "volume_limit": rules.volume_limit,
        "size_to_cash": rules.size_to_cash,
        "margins": {
            code: {
                "initial": broker.margin(code).initial,
                "maintenance": broker.margin(code).maintenance,
                "source": "config" if code in rules.margins else f"exchange table of {MARGIN_DATE}",
            }
            for code, kind in products.items()
            if kind == "Future"
        },
    }


def trade_row(trade: dict[str, Any]) -> dict[str, Any]:
    """The account's profit row within a closed trade."""
    return {key: value for key, value in trade.items() if key not in _TRADE_KEYS}


class _EquityMarks:
    """The equity at the end of every minute that had a tick: the capital at the start, plus
    the realised profit, plus the gross profit of the open lots at the codes' last prices; with
    each mark, every traded code's signed holding, last price and the contract month held."""

    def __init__(
        self,
        broker: Broker,
        products: Mapping[str, str],
        out: list[tuple[float, float]],
        months: ContractDesk | None = None,
    ) -> None:
        self._broker = broker
        self._months = months
        self.contracts: dict[str, list[str | None]] = {code: [] for code in products}
        self._codes = tuple(products)
        self._out = out
        self.held: dict[str, list[float]] = {code: [] for code in products}
        self.prices: dict[str, list[float | None]] = {code: [] for code in products}
        self._minute: int | None = None

    def tick(self, tick: Mapping[str, Any]) -> None:
        self.at(tick["timestamp"])

    def at(self, timestamp: float) -> None:
        """A tick at `timestamp`: the end of the minute before it, when it begins a new one."""
        minute = int(timestamp // 60)
        if self._minute is not None and minute != self._minute:
            self._mark()
        self._minute = minute

    def finish(self) -> None:
        if self._minute is not None:
            self._mark()

    def _mark(self) -> None:
        broker = self._broker
        prices = broker.last_prices()
        held = broker.holdings()
        for code in self._codes:
            self.prices[code].append(prices.get(code))
            self.held[code].append(held[code])
            if self._months is not None:
                self.contracts[code].append(self._months.held_contract(code))
        assert self._minute is not None
        # The margin watch places its stops from the same equity the mark records.
        value = broker.equity(prices)
        self._out.append(((self._minute + 1) * 60.0, value))
        broker.at_mark(value)


def _export_trade_records(account: Any) -> str:
    """Exports the journal and returns the file's path (its name carries the export time)."""
    account.export_trade_records()
    path: str = account.written_files()["trade_records", None]
    return path


def _write_reports(account: Any, quotes: Any, result: Result, plan: SessionPlan) -> None:
    from .report_page import fill_report
    from .tear_sheet import daily_returns_count, finish_tear_sheet

    for code in result.products:
        if code not in quotes.ticks:
            continue
        account.generate_standard_report(code, quotes)
        page = account.written_files()["report", code]
        fill_report(page, report_payload(result, code, plan.texts[code]))
        if not account.get_profit_rows_by_code(code):
            result.notes.append(f"{code}: no closed trade, so no advanced report")
        elif BENCHMARK_CODE not in quotes.ticks:
            result.notes.append(
                f"{code}: no ticks of the benchmark {BENCHMARK_CODE}, no advanced report"
            )
        else:
            account.generate_qs_profit_report(code, quotes)
            left_out = finish_tear_sheet(
                account.written_files()["profit_report", code],
                daily_returns_count(account.get_profit_rows_by_code(code)),
            )
            result.notes.extend(f"{code} advanced report: {line}" for line in left_out)
        written = account.written_files()
        result.files.extend(
            (f"{label} {code}", written[kind, code])
            for kind, label in REPORT_FILES
            if (kind, code) in written
        )
