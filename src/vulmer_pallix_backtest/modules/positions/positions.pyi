"""Quote store, simulated account and reports of the backtest package (compiled module)."""

import copy as copy
import json as json
import math as math
import os as os
import queue as queue
import warnings as warnings
from datetime import datetime as datetime
from datetime import timedelta as timedelta
from typing import Any as Any
from typing import Dict as Dict
from typing import List as List
from typing import Literal as Literal
from typing import TypedDict, overload

import matplotlib as matplotlib
import pandas as pd  # type: ignore[import-untyped, unused-ignore]
import polars as pl
import quantstats_lumi as qs  # type: ignore[import-untyped, unused-ignore]
from jinja2 import Environment as Environment
from jinja2 import FileSystemLoader as FileSystemLoader
from jinja2 import Template
from typing_extensions import NotRequired, TypeAlias

from vulmer_pallix_backtest.constant import BASIC_INFO as BASIC_INFO
from vulmer_pallix_backtest.constant import Action as Action
from vulmer_pallix_backtest.constant import FutureIndexContractValue as FutureIndexContractValue
from vulmer_pallix_backtest.constant import OrderCond as OrderCond
from vulmer_pallix_backtest.utils import console as console
from vulmer_pallix_backtest.utils import make_dir as make_dir

# Shapes of the records the module takes and gives. They exist for type checkers only (there is
# no such name at run time): import them under `if TYPE_CHECKING:`.

_ProductType: TypeAlias = Literal["Stock", "Future"]
_ActionText: TypeAlias = Literal["Buy", "Sell"]
_Unit: TypeAlias = Literal["m", "h", "d", "w", "mo", "q", "y"]

class _Tick(TypedDict):
    """A quote tick as the engine gives it to add_tick and set_current_tick."""

    timestamp: float  # seconds since 1970, read as a local time
    code: str
    market_type: _ProductType
    close: float | None
    qty: int | None
    tick_type: int
    is_simulate: bool

class _Deal(TypedDict):
    """An executed trade as the engine gives it to set_positions; its lots are copies of it."""

    trade_id: str
    code: str
    action: _ActionText
    price: float
    quantity: int  # board lots of 1000 shares, or contracts
    exchange_ts: float  # seconds since 1970
    product_type: _ProductType

class _ProfitRow(TypedDict):
    """One realised piece of a cover; the standard report rewrites its times into texts."""

    code: str
    entry_dt: float | str
    entry_price: float
    entry_origin_price: float
    exit_dt: float | str
    exit_price: float
    exit_origin_price: float
    qty: int
    min_qty: float
    trade_cost: float
    cover_cost: float
    profit: float
    profit_ratio: float

class _AccountTotals(TypedDict):
    """The running totals of one code."""

    entry_times: int
    cover_times: int
    receive_amount: float
    payable_amount: float
    net_profit: float
    extra_fee: float
    profit: float

# What wrote a file: export_trade_records, generate_standard_report, generate_qs_profit_report.
_WrittenKind: TypeAlias = Literal["trade_records", "report", "profit_report_csv", "profit_report"]

class _PositionSummaryRow(TypedDict):
    """The open lots of one code; the last five keys only in a stock view."""

    code: str
    quantity: int
    avg_price: float
    pnl: float
    cond: NotRequired[OrderCond]
    margin_purchase_amount: NotRequired[int]
    collateral: NotRequired[int]
    short_sale_margin: NotRequired[int]
    interest: NotRequired[int]

class _PositionDetailRow(TypedDict):
    """One open lot; the last two keys only in a stock view."""

    date: float
    code: str
    quantity: int
    cost: float
    pnl: float
    fee: int
    trade_id: str
    margin_purchase_amount: NotRequired[int]
    collateral: NotRequired[int]

base_dir: str
static_dir: str
env: Environment
template: Template

class QuoteManager:
    holiday_search_set: set[str]
    ticks: Dict[str, Dict[str, Any]]
    not_trade_times: Dict[str, List[List[Any]]]
    def __init__(self) -> None: ...
    def get_init_ticks_info(self) -> Dict[str, Any]: ...
    def get_empty_tick_df(self) -> pl.DataFrame: ...
    def clear_ticks(self) -> None: ...
    def add_tick(self, tick: _Tick) -> None: ...
    def aggregate_kbar(self, tick_df: pl.DataFrame) -> pl.DataFrame: ...
    def poped_tick_to_df(self, code: str) -> pl.DataFrame: ...
    def poped_old_ticks_to_df(self, code: str) -> pl.DataFrame: ...
    @overload
    def get_kbar(
        self,
        code: str,
        unit: _Unit,
        freq: int,
        exprs: List[pl.Expr] = ...,
        to_pandas_df: Literal[False] = False,
    ) -> pl.DataFrame: ...
    @overload
    def get_kbar(
        self, code: str, unit: _Unit, freq: int, exprs: List[pl.Expr], to_pandas_df: Literal[True]
    ) -> pd.DataFrame: ...
    @overload
    def get_kbar(
        self,
        code: str,
        unit: _Unit,
        freq: int,
        exprs: List[pl.Expr] = ...,
        *,
        to_pandas_df: Literal[True],
    ) -> pd.DataFrame: ...
    @overload
    def get_kbar(
        self,
        code: str,
        unit: _Unit,
        freq: int,
        exprs: List[pl.Expr] = ...,
        to_pandas_df: bool = False,
    ) -> pl.DataFrame | pd.DataFrame: ...

class Positions:
    positions: Dict[str, Dict[Literal["buy", "sell"], List[_Deal]]]
    trade_records: List[Dict[str, Any]]
    product_type_mapper: Dict[str, _ProductType]
    current_tick_infos: Dict[str, _Tick | None]
    fetch_position_queue: queue.Queue[Any]
    finish_fetch_position_queue: queue.Queue[Any]
    wait_fetch_position_response_flag: bool
    initial_capital: int
    current_capital: float
    # A Stock cover whose matched lots all opened on its own local day pays this rate instead of
    # the stock tax; None: always the stock tax.
    day_trade_tax: float | None
    def __init__(self) -> None: ...
    def _Positions__init_account_info(self) -> Dict[str, Any]: ...
    def _Positions__generate_save_path(
        self, file_name: str | None = None, *sub_folder: str
    ) -> str: ...
    def _Positions__make_trade_record(
        self,
        trade_id: str,
        code: str,
        action: Literal["Buy", "Sell"],
        quantity: int,
        price: float,
        timestamp: float,
        trade_status: Literal["Order", "Deal", "Cancel"],
    ) -> Dict[str, Any]: ...
    def _Positions__apply_future_contract_value(self, code: str) -> float: ...
    def _Positions__ceil_price_by_tick(self, code: str, price: float) -> tuple[Any, Any]: ...
    def _Positions__calculate_slippage_price(
        self, code: str, price: float, tick_count: int, direction: Literal["up", "down"]
    ) -> float: ...
    def _Positions__calculate_trade_cost(
        self,
        code: str,
        action: Literal["Buy", "Sell"],
        price: float,
        quantity: int,
        product_type: Literal["Stock", "Future"],
        ignore_tax: bool = False,
        is_cover: bool = True,
    ) -> Dict[str, float]: ...
    def _Positions__calculate_profit(
        self, cover_position: _Deal, product_type: _ProductType
    ) -> Dict[str, Any]: ...
    def _Positions__format_position_summary(
        self, product_type: str
    ) -> List[_PositionSummaryRow]: ...
    def _Positions__format_position_detail(self, product_type: str) -> List[_PositionDetailRow]: ...
    @property
    def fee_settings(self) -> Dict[str, Any]: ...
    def reset_fee_settings(self) -> None: ...
    def update_fee_settings(
        self,
        setting_type: Literal["stock", "future"],
        action: Literal["buy", "sell"] | None = None,
        fee: float | None = None,
        tax: float | None = None,
        per_trade_cost: int | None = None,
        tick_count: int | None = None,
        direction: Literal["up", "down"] | None = None,
    ) -> None: ...
    def set_current_tick(self, tick: _Tick) -> None: ...
    def add_trade_record(
        self,
        trade_id: str,
        code: str,
        action: Literal["Buy", "Sell"],
        quantity: int,
        price: float,
        timestamp: float,
        trade_status: Literal["Order", "Deal", "Cancel"],
    ) -> None: ...
    def set_positions(self, trade: _Deal, product_type: _ProductType) -> None: ...
    def fetch_positions(
        self, account_type: Literal["Stock", "Future"], fetch_detail: bool = False
    ) -> None: ...
    def add_positions_to_queue(self, positions: object) -> None: ...
    def pop_positions(self) -> Any: ...
    def add_finish_notify_to_queue(self) -> None: ...
    def pop_finish_notify(self) -> Any: ...
    def export_trade_records(self) -> None: ...
    def get_profit_rows_by_code(self, code: str) -> List[_ProfitRow]: ...
    def generate_standard_report(self, code: str, quote_manager: QuoteManager) -> None: ...
    def generate_qs_profit_report(self, code: str, quote_manager: QuoteManager) -> None: ...
    def set_initial_capital(self, capital: int) -> None: ...
    def fetch_account_balance(self) -> Any: ...
    def fetch_margin(self) -> float: ...
    def profit_rows(self, start: int | None = None) -> List[_ProfitRow]: ...
    def profit_row_count(self) -> int: ...
    def realised_profit(self) -> float: ...
    def account_totals(self) -> Dict[str, _AccountTotals]: ...
    def written_files(self) -> Dict[tuple[_WrittenKind, str | None], str]: ...
