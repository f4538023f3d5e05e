"""A run's closed trades, its equity and its orders as CSV files beside the journal, under the
journal's time stamp, for spreadsheets and other tools."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from datetime import datetime
from pathlib import Path
from typing import Any

import polars as pl

from ..market import MARKET_ZONE
from .result_data import ResultData
from .statistics import drawdown_curve, since_epoch, trade_costs

JOURNAL_SUFFIX = "_trade_records.csv"
# Real date-times in the frames, so that a notebook can filter and plot by time; the files say
# them as ISO 8601 texts with the offset.
MOMENT = pl.Datetime("us", MARKET_ZONE)
TRADES_COLUMNS: dict[str, pl.DataType | type[pl.DataType]] = {
    "code": pl.String,
    "side": pl.String,
    "entry_time": MOMENT,
    "entry_price": pl.Float64,
    "exit_time": MOMENT,
    "exit_price": pl.Float64,
    "quantity": pl.Int64,
    "costs": pl.Float64,
    "slippage": pl.Float64,
    "profit": pl.Float64,
    "exit_reason": pl.String,
    "entry_contract": pl.String,  # the contract month, for futures of the exchange's files
    "exit_contract": pl.String,
}

ORDERS_COLUMNS: dict[str, pl.DataType | type[pl.DataType]] = {
    "id": pl.String,
    "code": pl.String,
    "side": pl.String,
    "quantity": pl.Int64,
    "filled": pl.Int64,
    "limit": pl.Float64,
    "stop": pl.Float64,
    "trail": pl.Float64,
    "tif": pl.String,
    "status": pl.String,
    "reason": pl.String,
    "placed": MOMENT,
    "updated": MOMENT,
}


def write_run_files(journal_path: str, result: ResultData) -> list[tuple[str, str]]:
    """Writes `<stamp>_trades.csv` (one row per closed trade, with the contract months it
    entered and left in), `<stamp>_equity.csv` (one row per equity mark, with the month held)
    and `<stamp>_orders.csv` (one row per order in its final state) beside the journal
    `<stamp>_trade_records.csv`; returns (what, path) for `Result.files`."""
    journal = Path(journal_path)
    name = journal.name
    stamp = name[: -len(JOURNAL_SUFFIX)] if name.endswith(JOURNAL_SUFFIX) else journal.stem
    trades_path = journal.with_name(f"{stamp}_trades.csv")
    equity_path = journal.with_name(f"{stamp}_equity.csv")
    as_text(trades_frame(result)).write_csv(trades_path)
    orders_path = journal.with_name(f"{stamp}_orders.csv")
    as_text(equity_frame(result)).write_csv(equity_path)
    as_text(orders_frame(result)).write_csv(orders_path)
    return [
        ("trades", str(trades_path)),
        ("equity", str(equity_path)),
        ("orders", str(orders_path)),
    ]


def _moment(value: Any) -> datetime:
    if isinstance(value, datetime):  # a row the standard report has rewritten
        value = value.timestamp()
    return since_epoch(float(value))


def as_text(frame: pl.DataFrame) -> pl.DataFrame:
    """The frame with its date-times as Python's ISO 8601 texts: polars' own CSV output writes
    the fraction and the offset otherwise."""
    moments = [name for name, dtype in frame.schema.items() if dtype == MOMENT]
    return frame.with_columns(
        pl.Series(name, [value.isoformat() for value in frame[name].to_list()], pl.String)
        for name in moments
    )


def trades_frame(result: ResultData) -> pl.DataFrame:
    """One row per closed trade: `costs` are the fees, taxes and fixed costs of both sides,
    `slippage` the money the fills lost against the quoted prices."""
    rows: dict[str, list[Any]] = {column: [] for column in TRADES_COLUMNS}
    for trade in result.trades:
        costs, slippage = trade_costs(trade)
        values = {
            "code": trade["code"],
            "side": trade["side"],
            "entry_time": _moment(trade["entry_dt"]),
            "entry_price": trade["entry_price"],
            "exit_time": _moment(trade["exit_dt"]),
            "exit_price": trade["exit_price"],
            "quantity": trade["qty"],
            "costs": costs,
            "slippage": slippage,
            "profit": trade["profit"],
            "exit_reason": trade["exit_reason"],
            "entry_contract": trade.get("contract"),
            "exit_contract": trade.get("exit_contract"),
        }
        for column, value in values.items():
            rows[column].append(value)
    return pl.DataFrame(rows, schema=TRADES_COLUMNS)


def orders_frame(result: ResultData) -> pl.DataFrame:
    """One row per order in its final state, with why it was rejected, expired or cancelled."""
    rows: dict[str, list[Any]] = {column: [] for column in ORDERS_COLUMNS}
    for order in result.order_log:
        for column in ORDERS_COLUMNS:
            value = order[column]
            rows[column].append(_moment(value) if column in ("placed", "updated") else value)
    return pl.DataFrame(rows, schema=ORDERS_COLUMNS)


def equity_frame(result: ResultData) -> pl.DataFrame:
    moments = [moment for moment, _ in result.equity]
    values = [value for _, value in result.equity]
    columns: dict[str, Sequence[Any]] = {
        "time": [_moment(moment) for moment in moments],
        "equity": values,
        "drawdown": drawdown_curve(values, result.initial_capital),
    }
    positions = _positions(result.held, len(moments))
    columns.update(positions)
    held = _contracts(result.contracts)
    columns.update(held)
    kinds: dict[str, pl.DataType | type[pl.DataType]] = {
        "time": MOMENT,
        "equity": pl.Float64,
        "drawdown": pl.Float64,
    }
    overrides = {**kinds, **dict.fromkeys(positions, pl.Int64), **dict.fromkeys(held, pl.String)}
    return pl.DataFrame(columns, schema_overrides=overrides)


def _positions(held: Mapping[str, Sequence[float]], marks: int) -> dict[str, list[int]]:
    if len(held) <= 1:
        values = next(iter(held.values()), [0] * marks)
        return {"position": [int(value) for value in values]}
    return {f"position {code}": [int(value) for value in values] for code, values in held.items()}


def _contracts(held: Mapping[str, Sequence[str | None]]) -> dict[str, list[str | None]]:
    """The contract month held at each mark, named like the position columns; none for a run
    whose ticks carry no months."""
    if not held:
        return {}
    if len(held) == 1:
        return {"contract": list(next(iter(held.values())))}
    return {f"contract {code}": list(values) for code, values in held.items()}
