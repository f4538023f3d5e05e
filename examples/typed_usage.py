"""The module used as a strategy would use it, written so that `mypy --strict` checks every call
against the stub: ticks, deals, bars of both table kinds, profit rows and position views."""

from __future__ import annotations

import os
import time
from typing import TYPE_CHECKING

import polars as pl
from typing_extensions import assert_type

from vulmer_pallix_backtest.constant import Action
from vulmer_pallix_backtest.modules.positions import positions

if TYPE_CHECKING:
    from vulmer_pallix_backtest.modules.positions.positions import _Deal, _ProfitRow, _Tick


def quiet() -> None:
    """Keeps the module's trade lines off the console."""

    class Silent:
        @staticmethod
        def print(text: str) -> None:
            pass

    positions.console = Silent()  # type: ignore[assignment]


def tick(timestamp: float, close: float, qty: int = 1) -> _Tick:
    return {
        "timestamp": timestamp, "code": "2330", "market_type": "Stock", "close": close,
        "qty": qty, "tick_type": 1, "is_simulate": False,
    }  # fmt: skip


def deal(trade_id: str, action: Action, price: float, at: float) -> _Deal:
    return {
        "trade_id": trade_id, "code": "2330", "action": action.value, "price": price,
        "quantity": 1, "exchange_ts": at, "product_type": "Stock",
    }  # fmt: skip


def main() -> float:
    os.environ["TZ"] = "Asia/Taipei"
    time.tzset()
    quiet()
    quotes, account = positions.QuoteManager(), positions.Positions()
    account.update_fee_settings("stock", "buy", tick_count=1)
    start = 1725845400.0  # 2024-09-09 09:30 in Taipei
    for k, close in enumerate([940.0, 941.0, 945.0]):
        quotes.add_tick(tick(start + 60 * k, close))
        account.set_current_tick(tick(start + 60 * k, close))

    bars = quotes.get_kbar("2330", "m", 1)
    assert_type(bars, pl.DataFrame)
    frame = quotes.get_kbar("2330", "m", 1, to_pandas_df=True)
    either = quotes.get_kbar("2330", "m", 1, to_pandas_df=bool(len(frame)))
    assert len(either) == len(bars)

    account.set_positions(deal("D1", Action.BUY, 940.0, start), "Stock")
    account.set_positions(
        {
            "trade_id": "D2", "code": "2330", "action": Action.SELL.value, "price": 945.0,
            "quantity": 1, "exchange_ts": start + 120, "product_type": "Stock",
        },
        "Stock",
    )  # fmt: skip
    account.add_trade_record("D2", "2330", Action.SELL.value, 1, 945.0, start + 120, "Deal")
    rows: list[_ProfitRow] = account.get_profit_rows_by_code("2330")
    return sum(row["profit"] for row in rows)


if __name__ == "__main__":
    print(f"realised profit: {main():.2f}")
