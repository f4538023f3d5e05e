"""Walk-forward: the text of its windows, the data's trading days split into training and test
windows, the best set of each training window run on its test window, the test runs stitched,
and the command line's tables and refusals."""

import pytest
from strategy_files import write_holder
from support import run_cli

from vulmer_pallix_backtest.demo import sample_data
from vulmer_pallix_backtest.engine import Backtest
from vulmer_pallix_backtest.engine.console import Silent, positions_module
from vulmer_pallix_backtest.engine.loading import load_strategy
from vulmer_pallix_backtest.engine.statistics import (
    stitched_equity,
    stitched_statistics,
    trading_day,
)
from vulmer_pallix_backtest.readers import save_ticks
from vulmer_pallix_backtest.sweep import Sweep, WindowsError
from vulmer_pallix_backtest.sweep.table import ranked
from vulmer_pallix_backtest.sweep.windows import WindowSizes, parse_sizes, plan_windows

GRID = {"hold": [4, 9], "every": [20, 30]}


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """Six trading days of sample ticks (a weekend among them) and the night session after
    them, which counts to a seventh; the holder strategy's file."""
    folder = tmp_path_factory.mktemp("walk-forward")
    ticks = sample_data.generate(days=6, rate_scale=0.1).ticks
    path = folder / "ticks.parquet"
    save_ticks(ticks, str(path))
    return ticks, path, write_holder(folder)


@pytest.mark.parametrize(
    ("text", "sizes"),
    [("train=60d,test=20d", (60, 20)), (" test = 5d , train=10d ", (10, 5))],
)
def test_window_sizes_read(text, sizes):
    assert parse_sizes(text) == WindowSizes(*sizes)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("train=60,test=20d", "train '60' is not a number of trading days such as 60d"),
        ("train=60d", "give test too (for example train=60d,test=20d)"),
        ("train=0d,test=20d", "train '0d': give 1 trading day or more"),
        ("train=5d,test=5d,train=6d", "train is given twice"),
        ("window=5d,test=2d", "'window=5d' is not train=Nd or test=Nd"),
        ("", "'' is not train=Nd or test=Nd"),
    ],
)
def test_window_sizes_refused(text, message):
    with pytest.raises(WindowsError) as refused:
        parse_sizes(text)
    assert message in str(refused.value)


def test_windows_follow_each_other_over_the_trading_days(data):
    ticks = data[0]
    plan = plan_windows(ticks, WindowSizes(train=3, test=1))
    days = plan.days
    assert len(days) == 7 and len(plan.windows) == 4 and plan.unused_days == 0
    for k, window in enumerate(plan.windows):
        assert window.train_days == (days[k], days[k + 2])
        assert window.test_days == (days[k + 3], days[k + 3])
        for (begin, end), (first, last) in (
            (window.train_ticks, window.train_days),
            (window.test_ticks, window.test_days),
        ):
            # every tick of the span's trading days, a night session's to the day it opens for
            inside = [
                i for i, t in enumerate(ticks) if first <= trading_day(t["timestamp"]) <= last
            ]
            assert (begin, end) == (inside[0], inside[-1] + 1)
    assert plan_windows(ticks, WindowSizes(train=2, test=3)).unused_days == 2
    with pytest.raises(WindowsError, match="needs 8 trading days; the data holds 7 "):
        plan_windows(ticks, WindowSizes(train=5, test=3))


def test_stitched_equity_carries_each_run_on_from_the_last():
    curves = [[(60.0, 100.0), (120.0, 110.0)], [(180.0, 100.0), (240.0, 95.0)], []]
    assert stitched_equity(curves, 100.0) == [
        (60.0, 100.0),
        (120.0, 110.0),
        (180.0, 110.0),
        (240.0, 105.0),
    ]


def lone(strategy_class, ticks, params):
    positions = positions_module()
    saved, positions.console = positions.console, Silent()
    try:
        return Backtest(strategy_class, ticks, params).run()
    finally:
        positions.console = saved


def test_each_window_tests_the_best_training_set_and_the_tests_are_stitched(data, tmp_path):
    ticks, _, strategy = data
    holder = load_strategy(strategy)
    sweep = Sweep(holder, ticks, GRID, metric="net_profit", workers=1, progress=False)
    outcome = sweep.walk_forward(train="2d", test=2, metric="sharpe")
    windows = plan_windows(ticks, WindowSizes(2, 2)).windows
    assert [row.status for row in outcome.windows] == ["ok", "ok"]
    tested = []
    for row, window in zip(outcome.windows, windows):
        train = ticks[window.train_ticks[0] : window.train_ticks[1]]
        best = ranked(Sweep(holder, train, GRID, workers=1, progress=False).run()._rows, "sharpe")[
            0
        ]
        assert row.params == {name: best[name] for name in GRID}
        assert row.in_sample == best["sharpe"]
        test = lone(holder, ticks[window.test_ticks[0] : window.test_ticks[1]], row.params)
        assert row.out_of_sample == test.metrics()["sharpe"]
        assert (row.train, row.test) == (
            f"{window.train_days[0]} to {window.train_days[1]}",
            f"{window.test_days[0]} to {window.test_days[1]}",
        )
        tested.append(test)
    stats, equity, net = stitched_statistics(tested, tested[0].initial_capital)
    assert outcome.statistics == stats and outcome.equity == equity
    assert outcome.figures["net_profit"][1] == net == sum(t.net_profit for t in tested)
    assert outcome.figures["sharpe"] == (
        sum(row.in_sample for row in outcome.windows) / 2,
        stats.sharpe,
    )
    assert outcome.table.height == 2 and outcome.figures_table.height == len(outcome.figures)
    page = outcome._repr_html_()
    assert all(row.train in page and row.test in page for row in outcome.windows)


def test_walk_forward_on_the_command_line(mod, data, tmp_path):
    _, path, strategy = data
    args = ["sweep", strategy, str(path), "--grid", "hold=4,9", "--grid", "every=20,30"]
    args += ["--walk-forward", "train=2d,test=2d", "--metric", "sharpe", "--workers", "1"]
    status, out = run_cli(mod, args + ["--out", str(tmp_path), "--quiet"])
    assert status == 0, out
    assert "Walk-forward windows by sharpe" in out and "out-of-sample (stitched)" in out
    assert (tmp_path / "sweep" / "walk_forward.csv").is_file()
    assert (tmp_path / "sweep" / "window-02" / "runs.csv").is_file()


@pytest.mark.parametrize(
    ("option", "message"),
    [
        ("train=2d,test=", "test '' is not a number of trading days such as 60d"),
        ("train=5d,test=3d", "train=5d,test=3d needs 8 trading days; the data holds 7"),
    ],
)
def test_walk_forward_refusals_on_the_command_line(mod, data, tmp_path, capsys, option, message):
    _, path, strategy = data
    args = ["sweep", strategy, str(path), "--grid", "hold=4,9", "--walk-forward", option]
    status, _ = run_cli(mod, args + ["--out", str(tmp_path)])
    assert status == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "sweep").exists()


def test_a_window_whose_training_runs_all_fail_is_a_row_with_its_error(data):
    ticks, _, strategy = data
    holder = load_strategy(strategy)
    sweep = Sweep(holder, ticks, {"fail": [True]}, workers=1, progress=False)
    outcome = sweep.walk_forward(train=2, test=2)
    assert [row.status for row in outcome.windows] == ["error", "error"]
    assert outcome.windows[0].error == (
        "no training run ended well (the first failure: RuntimeError: the holder gave up)"
    )
    assert outcome.statistics is None and outcome.figures["net_profit"] == (None, None)
