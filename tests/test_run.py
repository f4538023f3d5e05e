"""`run`: the user's strategy file on the user's tick files, with parameters and settings."""

import re
import sys
from pathlib import Path

import pytest
from strategy_files import write_holder, write_ticks
from support import run_cli

from vulmer_pallix_backtest.engine import Backtest, FamilyCosts, Fees
from vulmer_pallix_backtest.engine.figures import percent, ratio
from vulmer_pallix_backtest.engine.loading import load_strategy
from vulmer_pallix_backtest.engine.ticks import read_tick_files

silenced_like_the_module = pytest.mark.filterwarnings(
    "ignore::RuntimeWarning", "ignore::FutureWarning"
)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("run")
    return folder, write_holder(folder), write_ticks(folder)


@silenced_like_the_module
def test_a_strategy_file_runs_end_to_end_with_its_settings(mod, console, files, tmp_path):
    _, strategy, ticks = files
    config = tmp_path / "run.toml"
    config.write_text("capital = 3000000\n[future]\nslippage = 2\nper_trade_cost = 5\n")
    out = tmp_path / "data"
    args = ["run", strategy, str(ticks), "--set", "hold=5", "--config", str(config)]
    status, text = run_cli(mod, [*args, "--cost", "future.per_trade_cost=0", "--out", str(out)])
    assert status == 0, text

    fees = Fees(future=FamilyCosts(per_trade_cost=0, slippage_buy=2, slippage_sell=2))
    lone = Backtest(
        load_strategy(strategy), read_tick_files([str(ticks)]), {"hold": 5}, None, 3_000_000, fees
    ).run()
    assert lone.exits == {"held long enough": len(lone.trades) - 1, "end of data": 1}
    net = re.search(r"Net profit\s+│ ([-\d,.]+)", text).group(1)
    assert float(net.replace(",", "")) == round(lone.net_profit, 2)
    assert re.search(r"Initial capital\s+│ 3,000,000.00", text)
    assert list((out / "trade_records").glob("*_trade_records.csv"))
    assert (out / "report" / "MXF-report.html").stat().st_size > 0
    # Only 2330 and MXF are traded: 0050 is the benchmark of the advanced report.
    assert (out / "pallix" / "profit_report" / "MXF-profit_report.csv").exists()
    stats = lone.statistics
    assert re.search(rf"Sharpe\s+│ {ratio(stats.sharpe)}", text)
    assert re.search(rf"Max drawdown\s+│ {re.escape(percent(stats.max_drawdown))}", text)


@pytest.mark.parametrize("when", ["running", "loading"])
def test_a_strategy_that_raises_shows_its_traceback_once_and_writes_nothing(
    mod, files, tmp_path, capsys, when
):
    _, strategy, ticks = files
    if when == "loading":
        broken = tmp_path / "broken.py"
        broken.write_text('raise RuntimeError("the holder gave up")\n')
        args = [f"{broken}:Holder", str(ticks)]
    else:
        args = [strategy, str(ticks), "--set", "fail=true"]
    out = tmp_path / "data"
    status, _ = run_cli(mod, ["run", *args, "--out", str(out)])
    assert status == 1
    # A file that failed to load is not left behind as a module.
    assert not [name for name in sys.modules if name.startswith("_strategy_broken_")]
    error = capsys.readouterr().err
    assert error.count("Traceback") == 1
    assert 'raise RuntimeError("the holder gave up")' in error
    assert error.rstrip().endswith("RuntimeError: the holder gave up")
    assert not out.exists()


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--set", "hold=soon"], "parameter 'hold' takes int: 'soon' is not a whole number"),
        (["--set", "wait=1"], "the parameters are: every (int, default 30), hold (int, default"),
        (["--codes", "TXF"], "code TXF of --codes has no tick in the files"),
        (["--cost", "bond.fee=1"], "FAMILY stock or future"),
    ],
)
def test_bad_input_is_refused_before_anything_runs(mod, files, tmp_path, capsys, extra, message):
    _, strategy, ticks = files
    out = tmp_path / "data"
    status, _ = run_cli(mod, ["run", strategy, str(ticks), *extra, "--out", str(out)])
    assert status == 2
    error = capsys.readouterr().err
    assert error.startswith("error: ") and message in error
    assert not out.exists()


DAY_TRADE_TAX_REFUSAL = (
    "the day-trade tax must be a rate from 0 to 0.003 (day trades pay at most the stock tax of "
    "0.3%), not 5.0\n"
)


@pytest.mark.parametrize("where", ["flag", "config"])
def test_a_day_trade_tax_above_the_stock_tax_is_refused_alike_by_flag_and_file(
    mod, files, tmp_path, capsys, where
):
    _, strategy, ticks = files
    config = tmp_path / "run.toml"
    config.write_text("day_trade_tax = 5\n")
    given = {"flag": ["--day-trade-tax", "5"], "config": ["--config", str(config)]}[where]
    out = tmp_path / "data"
    status, _ = run_cli(mod, ["run", strategy, str(ticks), *given, "--out", str(out)])
    source = {"flag": "--day-trade-tax", "config": str(config)}[where]
    assert (status, capsys.readouterr().err) == (2, f"error: {source}: {DAY_TRADE_TAX_REFUSAL}")
    assert not out.exists()


@pytest.mark.parametrize(
    "spec, message",
    [
        ("nowhere.py:Holder", "nowhere.py: No such file"),
        ("{folder}/holder.py:Missing", "no Missing in"),
        ("vulmer_pallix_backtest.constant:Action", "Action is not a subclass of"),
        ("vulmer_pallix_backtest.nothing:Holder", "cannot import vulmer_pallix_backtest.nothing"),
        ("holder", "give path/to/file.py:ClassName or package.module:ClassName"),
    ],
)
def test_a_strategy_that_cannot_be_found_is_named(mod, files, capsys, spec, message):
    folder, _, ticks = files
    status, _ = run_cli(mod, ["run", spec.format(folder=folder), str(ticks)])
    assert status == 2
    assert message in capsys.readouterr().err


def test_tick_files_are_merged_in_time_order(files, tmp_path):
    _, _, ticks = files
    import polars as pl

    table = pl.read_parquet(ticks)
    table.filter(pl.col("code") == "MXF").write_parquet(tmp_path / "futures.parquet")
    table.filter(pl.col("code") != "MXF").write_csv(tmp_path / "stocks.csv")
    merged = read_tick_files([str(tmp_path / "futures.parquet"), str(tmp_path / "stocks.csv")])
    whole = read_tick_files([str(ticks)])
    assert sorted(merged, key=lambda t: (t["timestamp"], t["code"])) == sorted(
        whole, key=lambda t: (t["timestamp"], t["code"])
    )
    assert [t["timestamp"] for t in merged] == sorted(t["timestamp"] for t in merged)


README = Path(__file__).resolve().parents[1] / "README.md"
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def readme_strategy():
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Write your own strategy") :]
    return re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)


@pytest.mark.parametrize(
    "source, spec",
    [
        (readme_strategy, "channel.py:Channel"),
        (
            lambda: (EXAMPLES / "opening_range_breakout.py").read_text(),
            "orb.py:OpeningRangeBreakout",
        ),
    ],
)
def test_the_documented_strategies_run_and_trade_mxf(mod, console, files, tmp_path, source, spec):
    name, class_name = spec.split(":")
    (tmp_path / name).write_text(source())
    strategy_class = load_strategy(f"{tmp_path / name}:{class_name}")
    ticks = read_tick_files([str(files[2])])
    result = Backtest(strategy_class, ticks, products={"MXF": "Future"}).run()
    assert result.trades and {deal["code"] for deal in result.deals} == {"MXF"}
    assert sum(result.exits.values()) == len(result.trades)
