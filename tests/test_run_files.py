"""The run's trades, equity and orders files beside the journal: their columns, one row per closed
trade and per equity mark, the command line's list of files, and the same tables as frames."""

import re
from datetime import datetime
from pathlib import Path

import polars as pl
import pytest
from strategy_files import HOLDER, write_ticks
from support import run_cli, tick

from vulmer_pallix_backtest.engine import Backtest, Strategy
from vulmer_pallix_backtest.engine.statistics import since_epoch

DAY = 86400
TRADES_COLUMNS = [
    "code", "side", "entry_time", "entry_price", "exit_time", "exit_price", "quantity", "costs",
    "slippage", "profit", "exit_reason", "entry_contract", "exit_contract",
]  # fmt: skip


def scripted(script):
    """A strategy that places the orders of `script`: tick index to (method, code, arguments)."""

    class Script(Strategy):
        def on_start(self):
            self.seen = 0

        def on_tick(self, tick):
            step = script.get(self.seen)
            self.seen += 1
            if step is not None:
                method, *arguments = step
                getattr(self.broker, method)(*arguments)

    return Script


def run_files(result):
    (journal,) = [path for what, path in result.files if what == "trade records"]
    stamp = Path(journal).name.removesuffix("_trade_records.csv")
    paths = dict(result.files)
    assert paths["trades"] == str(Path(journal).with_name(f"{stamp}_trades.csv"))
    assert paths["equity"] == str(Path(journal).with_name(f"{stamp}_equity.csv"))
    return pl.read_csv(paths["trades"]), pl.read_csv(paths["equity"])


def test_a_run_writes_its_trades_and_equity_beside_the_journal(mod, console, data_dir):
    ticks = [tick(i * 30, 100.0 + i % 7, code="MXF") for i in range(40)]
    script = {
        2: ("buy", "MXF", 1),
        4: ("buy", "MXF", 1),  # a second lot: the close makes two trades
        9: ("close", "MXF", "target"),
        14: ("sell", "MXF", 1),
        21: ("buy", "MXF", 1, "stop"),
        30: ("buy", "MXF", 1),  # still held when the data ends
    }
    result = Backtest(scripted(script), ticks).run(journal=True)
    trades, equity = run_files(result)

    assert trades.columns == TRADES_COLUMNS and trades.height == len(result.trades) == 4
    assert trades["exit_reason"].to_list() == ["target", "target", "stop", "end of data"]
    assert trades["side"].to_list() == ["long", "long", "short", "long"]
    assert trades["profit"].to_list() == [trade["profit"] for trade in result.trades]
    assert trades["costs"].to_list() == [t["trade_cost"] + t["cover_cost"] for t in result.trades]
    # Three ticks of slippage against each fill: one point a tick, 50 units a contract.
    assert trades["slippage"].to_list() == pytest.approx([2 * 3 * 1 * 50] * 4)
    first = result.trades[0]
    assert datetime.fromisoformat(trades["entry_time"][0]).timestamp() == first["entry_dt"]
    assert trades["exit_time"][0] == since_epoch(first["exit_dt"]).isoformat()
    assert trades["exit_time"][0].endswith("+08:00")

    assert equity.columns == ["time", "equity", "drawdown", "position"]
    assert equity.height == len(result.equity)
    assert equity["equity"].to_list() == [value for _, value in result.equity]
    assert equity["drawdown"].max() <= 0 < -equity["drawdown"].min()
    assert equity["position"].to_list() == result.held["MXF"]
    assert equity["position"][-1] == 0 and equity["position"].abs().max() == 2
    assert [datetime.fromisoformat(t).timestamp() for t in equity["time"]] == [
        moment for moment, _ in result.equity
    ]


def test_the_frames_hold_taipei_date_times_and_the_files_their_iso_texts(mod, console, data_dir):
    # A quarter second into each tick: the files keep the fraction as Python's ISO text has it.
    ticks = [tick(i * 30 + 0.25, 100.0 + i % 5, code="MXF") for i in range(20)]
    result = Backtest(scripted({2: ("buy", "MXF", 1), 9: ("close", "MXF", "target")}), ticks).run(
        journal=True
    )
    trades, equity = result.trades_frame(), result.equity_frame()
    moment = pl.Datetime("us", "Asia/Taipei")
    assert trades.columns == TRADES_COLUMNS and trades["exit_reason"].to_list() == ["target"]
    assert (trades.schema["entry_time"], trades.schema["exit_time"]) == (moment, moment)
    assert equity.schema["time"] == moment and equity.height == len(result.equity)
    (first,) = result.trades
    assert trades["entry_time"][0] == since_epoch(first["entry_dt"])
    assert trades["entry_time"][0].microsecond == 250_000
    assert equity["time"].to_list() == [since_epoch(moment) for moment, _ in result.equity]

    table = trades.to_pandas()
    assert str(table["exit_time"].dtype) == "datetime64[us, Asia/Taipei]"
    assert table["exit_time"].iloc[0].timestamp() == first["exit_dt"]
    assert str(equity.to_pandas()["time"].dtype) == "datetime64[us, Asia/Taipei]"

    written_trades, written_equity = run_files(result)
    assert written_trades["entry_time"].to_list() == [since_epoch(first["entry_dt"]).isoformat()]
    assert written_equity["time"].to_list() == [t.isoformat() for t in equity["time"].to_list()]


def test_several_codes_get_a_position_column_each_and_no_journal_no_files(mod, console, data_dir):
    ticks = [tick(i * 30, 100.0, code) for i in range(12) for code in ("2330", "MXF")]
    strategy = scripted({2: ("buy", "2330", 1), 5: ("sell", "MXF", 1)})
    _, equity = run_files(Backtest(strategy, ticks).run(journal=True))
    assert equity.columns == ["time", "equity", "drawdown", "position 2330", "position MXF"]
    assert equity.row(-1)[3:] == (0, 0)

    data = Backtest(strategy, ticks).run()
    assert data.files == [] and len(list((data_dir / "trade_records").iterdir())) == 4


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
def test_the_command_line_lists_both_files(mod, tmp_path):
    strategy = tmp_path / "holder.py"
    strategy.write_text(HOLDER)
    out = tmp_path / "data"
    args = ["run", f"{strategy}:Holder", str(write_ticks(tmp_path)), "--no-report", "--quiet"]
    status, text = run_cli(mod, [*args, "--out", str(out)])
    assert status == 0, text
    (trades,) = (out / "trade_records").glob("*_trades.csv")
    (equity,) = (out / "trade_records").glob("*_equity.csv")
    for what, path in (("trades", trades), ("equity", equity)):
        assert re.search(rf"^  {what} +{re.escape(str(path))}$", text, re.MULTILINE)
