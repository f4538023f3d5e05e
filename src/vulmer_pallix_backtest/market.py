"""The Taiwan market's facts: zone, sessions, calendar, index futures, benchmark, run defaults."""

# The compiled module keeps its own copies of the zone, the closed windows, the calendar's file
# name, the benchmark, the contract ticks and the account's defaults; tests/test_market.py holds
# them to these values. This module imports nothing of the package: everything stands on it.

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from datetime import time
from pathlib import Path
from types import MappingProxyType
from typing import Final

# The quote store reads time stamps as the process's local time, so runs use this zone.
MARKET_ZONE: Final = "Asia/Taipei"

# The market types of ticks and deals that have session windows.
MARKET_TYPES: Final = ("Stock", "Future")


@dataclass(frozen=True)
class Session:
    """One trading session; a close at or before the open is on the next day."""

    open: time
    close: time


STOCK_SESSION: Final = Session(time(9, 0), time(13, 30))
# Continuous trading ends here; the closing call auction then matches once at the close.
STOCK_CONTINUOUS_END: Final = time(13, 25)
FUTURE_DAY_SESSION: Final = Session(time(8, 45), time(13, 45))
FUTURE_NIGHT_SESSION: Final = Session(time(15, 0), time(5, 0))
SESSIONS: Final[Mapping[str, tuple[Session, ...]]] = MappingProxyType(
    {"Stock": (STOCK_SESSION,), "Future": (FUTURE_DAY_SESSION, FUTURE_NIGHT_SESSION)}
)
# A moment up to this time of day trades in the night session that opened the day before, so it
# counts to that day's holidays and weekday.
SESSION_DAY_END: Final = FUTURE_NIGHT_SESSION.close

# The quote store's closed windows of a fresh QuoteManager (`not_trade_times`), both ends
# included: no virtual ticks in them, and a tick in one is moved to the second before it.
NOT_TRADE_TIMES: Final[Mapping[str, tuple[tuple[time, time], ...]]] = MappingProxyType(
    {
        "Stock": ((time(13, 30), time(23, 59, 59)), (time(0, 0), time(8, 59, 59))),
        "Future": ((time(13, 45), time(14, 59, 59)), (time(5, 0), time(8, 44, 59))),
    }
)

# The futures sessions a run may cover; stocks trade their one session.
FUTURE_SESSION_CHOICES: Final[Mapping[str, tuple[Session, ...]]] = MappingProxyType(
    {
        "day": (FUTURE_DAY_SESSION,),
        "night": (FUTURE_NIGHT_SESSION,),
        "both": (FUTURE_DAY_SESSION, FUTURE_NIGHT_SESSION),
    }
)


def _second_before(moment: time) -> time:
    seconds = (moment.hour * 3600 + moment.minute * 60 + moment.second - 1) % 86400
    return time(seconds // 3600, seconds // 60 % 60, seconds % 60)


def closed_windows(sessions: tuple[Session, ...]) -> tuple[tuple[time, time], ...]:
    """The quote store's closed windows (`not_trade_times`) of a market that trades only
    `sessions`: from each close to the second before the next open, split at midnight, since
    the store compares times of day."""
    ordered = sorted(sessions, key=lambda session: session.open)
    windows: list[tuple[time, time]] = []
    for index, session in enumerate(ordered):
        start, end = session.close, _second_before(ordered[(index + 1) % len(ordered)].open)
        if start <= end:
            windows.append((start, end))
        else:
            windows += [(start, time(23, 59, 59)), (time(0, 0), end)]
    return tuple(windows)


def session_of(moment: time, sessions: tuple[Session, ...] = SESSIONS["Future"]) -> Session | None:
    """The session of `sessions` that a tick at this time of day trades in, or None. A close's
    own second counts to its session: the quote store moves it to the second before."""
    second = moment.replace(microsecond=0)
    for session in sessions:
        if session.open <= session.close:
            if session.open <= second <= session.close:
                return session
        elif second >= session.open or second <= session.close:
            return session
    return None


# Closed dates of the exchanges, read by the quote store from the package's static folder.
STATIC_DIR: Final = Path(__file__).resolve().parent / "static"
HOLIDAY_FILE: Final = STATIC_DIR / "holidays_search_from_2017.csv"

# The ETF the advanced report measures a strategy against; the engine does not trade it.
BENCHMARK_CODE: Final = "0050"

BOARD_LOT: Final = 1000  # shares in one lot of a stock
# The stock exchanges' price ladder: (prices below this, step); an ETF's codes start with "00".
STOCK_TICKS: Final = ((10.0, 0.01), (50.0, 0.05), (100.0, 0.1), (500.0, 0.5), (1000.0, 1.0))
ETF_TICKS: Final = ((50.0, 0.01), (1000.0, 0.05))
STOCK_TOP_TICK: Final = 5.0  # from 1000 up, ETFs too


@dataclass(frozen=True)
class Contract:
    """An index future: its product symbol (the exchange's daily files), its quote-feed code,
    the money value of one index point of one contract (NT$), its price step in points, and the
    exchange's initial and maintenance margin of one contract (NT$, as of `MARGIN_DATE`)."""

    symbol: str
    feed: str
    multiplier: int
    tick: float
    initial_margin: int
    maintenance_margin: int


# From the futures exchange's contract specifications: TAIEX Futures, Mini-TAIEX, Micro TAIEX,
# Electronic Sector, Finance Sector, Mini Electronic, Mini Finance, Non-Finance Non-Electronics
# Sub-Index, TPEx Futures, TPEx 200. The margins are the exchange's margining table of index
# futures effective on MARGIN_DATE; the exchange changes them with the market's volatility, so a
# run over older data should override them (config [margin.CODE]). The ticks of MTX, TMF, TF, ZEF and GTF are not yet checked
# against the exchange's own text.
INDEX_FUTURES: Final = (
    Contract("TX", "TXF", 200, 1.0, 338_000, 259_000),
    Contract("MTX", "MXF", 50, 1.0, 84_500, 64_750),
    Contract("TMF", "TMF", 10, 1.0, 16_900, 12_950),
    Contract("TE", "EXF", 4000, 0.05, 473_000, 363_000),
    Contract("TF", "FXF", 1000, 0.2, 150_000, 115_000),
    Contract("ZEF", "ZEF", 500, 0.05, 59_125, 45_375),
    Contract("ZFF", "ZFF", 250, 0.2, 37_500, 28_750),
    Contract("XIF", "XIF", 100, 1.0, 103_000, 79_000),
    Contract("GTF", "GTF", 4000, 0.05, 79_000, 61_000),
    Contract("G2F", "G2F", 50, 1.0, 40_000, 31_000),
)
MARGIN_DATE: Final = "2025-11-04"
# The feed's rolling near-month and next-month codes: TXFR1, TXFR2, ...
ROLLING_SUFFIXES: Final = ("R1", "R2")


def _by_code(contracts: tuple[Contract, ...]) -> dict[str, Contract]:
    table: dict[str, Contract] = {}
    for contract in contracts:
        feed = contract.feed
        for code in (contract.symbol, feed, *(feed + suffix for suffix in ROLLING_SUFFIXES)):
            table[code] = contract
    return table


# Every code the engine may pass for an index future: product symbols, feed codes, rolling codes.
CONTRACTS: Final[Mapping[str, Contract]] = MappingProxyType(_by_code(INDEX_FUTURES))
# Money value of one point of a futures code that the table does not list.
DEFAULT_CONTRACT_VALUE: Final = 2000
# The exchanges' daily price limits: a share of the reference price, the last close of the
# trading day before, either way.
PRICE_LIMIT: Final = 0.10


@dataclass(frozen=True)
class FamilyFees:
    """The costs of one product family: shares of the traded value, and money per trade."""

    fee: float
    tax: float  # on covers
    per_trade_cost: int


# A fresh Positions' settings and capital; the engine starts every run from these.
ACCOUNT_FEES: Final[Mapping[str, FamilyFees]] = MappingProxyType(
    {"stock": FamilyFees(0.001425, 0.003, 10), "future": FamilyFees(0.00002, 0.00002, 10)}
)
DEFAULT_SLIPPAGE_TICKS: Final = 3  # price steps against every buy and sell
ACCOUNT_CAPITAL: Final = 100_000
# A stock cover of lots all opened on its own day pays this rate instead of the stock tax.
STOCK_DAY_TRADE_TAX: Final = 0.0015

# The initial capital of the engine and the command line: enough for a lot of 2330 and a
# contract of MXF at once, since entries are paid in full.
DEFAULT_CAPITAL: Final = 5_000_000
