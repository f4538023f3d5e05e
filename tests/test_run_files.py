"""The run's trades file and equity file beside the journal: their columns, one row per closed
trade and per equity mark, the tax split of day trades, and the command line's list of files."""

import re
from datetime import datetime
from pathlib import Path

import polars as pl
import pytest
from strategy_files import HOLDER, write_ticks
from support import run_cli

from vulmer_pallix_backtest.engine import Backtest, Fees, Strategy

START = datetime(2024, 9, 16, 10, 0).timestamp()  # a Monday, Taipei time
DAY = 86400
TRADES_COLUMNS = [
    "code", "side", "entry_time", "entry_price", "exit_time", "exit_price", "quantity", "fees",
    "tax", "costs", "profit", "exit_reason",
]  # fmt: skip


def tick(seconds, close, code="2330"):
    return {
        "timestamp": START + seconds,
        "code": code,
        "market_type": "Future" if code == "MXF" else "Stock",
        "close": close,
        "qty": 1,
        "tick_type": 1,
        "is_simulate": False,
    }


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
    assert (trades["fees"] + trades["tax"] - trades["costs"]).abs().max() < 1e-9
    first = result.trades[0]
    assert datetime.fromisoformat(trades["entry_time"][0]).timestamp() == first["entry_dt"]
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


def test_several_codes_get_a_position_column_each_and_no_journal_no_files(mod, console, data_dir):
    ticks = [tick(i * 30, 100.0, code) for i in range(12) for code in ("2330", "MXF")]
    strategy = scripted({2: ("buy", "2330", 1), 5: ("sell", "MXF", 1)})
    _, equity = run_files(Backtest(strategy, ticks).run(journal=True))
    assert equity.columns == ["time", "equity", "drawdown", "position 2330", "position MXF"]
    assert equity.row(-1)[3:] == (0, 0)

    data = Backtest(strategy, ticks).run()
    assert data.files == [] and len(list((data_dir / "trade_records").iterdir())) == 3


def test_a_stock_cover_pays_the_day_trade_tax_only_when_all_its_lots_are_of_its_day(
    mod, console, data_dir
):
    ticks = [tick(i * 60, 100.0 + i) for i in range(10)]
    ticks += [tick(DAY + i * 60, 110.0 - i) for i in range(10)]

    def order(method, quantity):
        return method, "2330", quantity

    script = {0: ("buy", 2), 1: ("buy", 1), 2: ("sell", 1), 3: ("sell", 3), 4: ("buy", 1)}
    script.update({6: ("buy", 2), 10: ("buy", 1), 11: ("sell", 1), 12: ("sell", 2)})
    script.update({14: ("sell", 1), 15: ("buy", 1), 17: ("buy", 1)})
    strategy = scripted({i: order(*step) for i, step in script.items()})
    result = Backtest(strategy, ticks, fees=Fees(day_trade_tax=0.0015)).run(journal=True)
    trades, _ = run_files(result)

    values = [trade["exit_price"] * trade["min_qty"] for trade in result.trades]
    rates = [tax / value for tax, value in zip(trades["tax"], values)]
    # Monday's covers, then Monday's lot sold on Tuesday and a cover of Monday's and Tuesday's
    # lots (both at the full rate), then Tuesday's own.
    assert rates == pytest.approx([0.0015] * 4 + [0.003] * 3 + [0.0015] * 2)
    # What is left of each cover's cost is the fee on its value and the fixed cost.
    for trade, tax, value in zip(result.trades, trades["tax"], values):
        assert trade["cover_cost"] - tax == pytest.approx(0.001425 * value + 10)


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
