"""Sweeps from Python: `Sweep(...).run()` equal to lone runs in a pool, in this process and on
Ray, the best run by either direction of a metric, failed runs kept apart, the notebook view,
refusals in the command line's words, classes of a notebook and the run's own calendar carried
to the workers."""

import gc
import os
import re
import sys
import textwrap
from datetime import date

import pytest
from strategy_files import HOLDER, write_holder, write_ticks

from vulmer_pallix_backtest.engine import Backtest
from vulmer_pallix_backtest.engine.loading import StrategySpec, load_strategy
from vulmer_pallix_backtest.engine.params import ParamsError
from vulmer_pallix_backtest.engine.ticks import read_tick_files
from vulmer_pallix_backtest.sweep import Sweep, executors
from vulmer_pallix_backtest.sweep.carry import carry
from vulmer_pallix_backtest.sweep.grid import parse_grid
from vulmer_pallix_backtest.sweep.table import METRIC_COLUMNS

GRID = {"hold": [4, 9], "every": [20, 30]}
POINTS = [(hold, every) for hold in GRID["hold"] for every in GRID["every"]]


@pytest.fixture(scope="module")
def holder(tmp_path_factory):
    """The holder strategy as a user's file loads it, and its ticks."""
    folder = tmp_path_factory.mktemp("sweep-api")
    strategy_class = load_strategy(write_holder(folder))
    return strategy_class, read_tick_files([str(write_ticks(folder))])


@pytest.fixture(scope="module")
def main_holder():
    """The same strategy as a notebook cell defines it: its classes belong to `__main__`."""
    namespace = {"__name__": "__main__"}
    exec(HOLDER, namespace)
    assert namespace["Holder"].__module__ == namespace["Holder"].Params.__module__ == "__main__"
    return namespace["Holder"]


@pytest.fixture(scope="module")
def lone_metrics(holder):
    from vulmer_pallix_backtest.engine.console import Silent, positions_module

    strategy_class, ticks = holder
    positions = positions_module()
    saved, positions.console = positions.console, Silent()
    try:
        return {
            (hold, every): Backtest(strategy_class, ticks, {"hold": hold, "every": every})
            .run()
            .metrics()
            for hold, every in POINTS
        }
    finally:
        positions.console = saved


@pytest.fixture(scope="module")
def pool_sweep(holder, tmp_path_factory):
    strategy_class, ticks = holder
    folder = tmp_path_factory.mktemp("pool-sweep")
    return Sweep(strategy_class, ticks, GRID, workers=2, progress=False, folder=folder).run()


def metrics_by_point(result, names=("hold", "every")):
    return {
        tuple(row[name] for name in names): {column: row[column] for column in METRIC_COLUMNS}
        for row in result.table.iter_rows(named=True)
        if row["status"] == "ok"
    }


@pytest.fixture
def no_pool(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a worker pool was started")

    monkeypatch.setattr(executors, "ProcessExecutor", refuse)


@pytest.fixture
def no_in_process(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the runs stayed in this process")

    monkeypatch.setattr(executors, "InProcessExecutor", refuse)


def test_a_pool_sweep_equals_lone_runs_and_keeps_its_files_in_the_folder(pool_sweep, lone_metrics):
    assert pool_sweep.table["run"].to_list() == [1, 2, 3, 4]
    assert pool_sweep.table.select("hold", "every").rows() == POINTS
    assert metrics_by_point(pool_sweep) == lone_metrics
    assert pool_sweep.failed.height == 0
    folder = pool_sweep.folder
    assert sorted(os.listdir(folder)) == ["runs.csv", "runs.jsonl", "runs.parquet", "sweep.html"]
    assert pool_sweep.page_path == os.path.join(folder, "sweep.html")


def test_the_runs_own_calendar_reaches_the_pool_s_workers(holder, lone_metrics):
    from vulmer_pallix_backtest.engine.console import Silent, positions_module

    strategy_class, ticks = holder
    monday = [date(2024, 9, 16)]  # the middle day of the holder's ticks, closed for this test
    grid = {"hold": GRID["hold"], "every": GRID["every"][:1]}
    swept = Sweep(strategy_class, ticks, grid, holidays=monday, workers=2, progress=False).run()
    positions = positions_module()
    saved, positions.console = positions.console, Silent()
    try:
        lone = {
            (hold, every): Backtest(
                strategy_class, ticks, {"hold": hold, "every": every}, holidays=monday
            )
            .run()
            .metrics()
            for hold, every in metrics_by_point(swept)
        }
    finally:
        positions.console = saved
    assert len(lone) == 2 and metrics_by_point(swept) == lone
    assert any(lone[point] != lone_metrics[point] for point in lone)


@pytest.mark.parametrize("metric", ["net_profit", "sharpe", "max_drawdown", "profit_factor"])
def test_best_is_the_largest_or_smallest_as_the_metric_has_it(pool_sweep, lone_metrics, metric):
    values = {point: figures[metric] for point, figures in lone_metrics.items()}
    assert len(set(values.values())) > 1, "a grid whose runs tie cannot tell the directions apart"
    pick = min if metric == "max_drawdown" else max
    expected = pick(values, key=values.__getitem__)
    best = pool_sweep.best(metric)
    assert (best["hold"], best["every"]) == expected
    assert best[metric] == values[expected] and best["status"] == "ok"
    assert list(best) == pool_sweep.table.columns


def test_best_defaults_to_the_sweeps_metric_and_refuses_an_unknown_one(holder, pool_sweep):
    assert pool_sweep.best() == pool_sweep.best("net_profit")
    with pytest.raises(ValueError, match="unknown metric 'calmar'; choose one of net_profit"):
        pool_sweep.best("calmar")


def test_repr_html_shows_the_heatmap_over_the_grid_and_the_best_runs_first(pool_sweep):
    cell = pool_sweep._repr_html_()
    # The first swept parameter across, the second down, each in the grid's order.
    heatmap = re.search(r'<table class="heatmap">.*?</table>', cell).group(0)
    header, *rows = re.findall(r"<tr>(.*?)</tr>", heatmap)
    assert re.findall(r"<th>(.*?)</th>", header) == ["every \\ hold", "4", "9"]
    assert [re.match(r"<th>(.*?)</th>", row).group(1) for row in rows] == ["20", "30"]
    shown = [re.findall(r'<td class="cell[^"]*"[^>]*>(.*?)</td>', row) for row in rows]
    table = {(h, e): p for h, e, p in pool_sweep.table.select("hold", "every", "net_profit").rows()}
    assert shown == [[f"{table[(h, e)]:,.2f}" for h in GRID["hold"]] for e in GRID["every"]]
    # The best runs, best first, from the page's own runs table.
    best_runs = re.search(r'<table class="runs">.*?</table>', cell).group(0)
    runs = [int(run) for run in re.findall(r'<tr><td data-value="(\d+)">', best_runs)]
    assert runs[0] == pool_sweep.best()["run"] and sorted(runs) == [1, 2, 3, 4]
    # A notebook's page keeps its own look: no script and no page-wide style.
    assert "<script" not in cell and "body {" not in cell


def test_a_failing_point_is_in_failed_and_the_other_runs_go_on(holder, lone_metrics, no_pool):
    strategy_class, ticks = holder
    grid = {"hold": [4], "fail": [False, True]}
    result = Sweep(strategy_class, ticks, grid, params={"every": 20}, workers=1).run()
    assert result.table.select("run", "status").rows() == [(1, "ok"), (2, "error")]
    (failed,) = result.failed.iter_rows(named=True)
    assert (failed["run"], failed["fail"]) == (2, True)
    assert "RuntimeError: the holder gave up" in failed["error"]
    assert metrics_by_point(result, ("hold",)) == {(4,): lone_metrics[(4, 20)]}
    assert "1 of 2 runs failed" in result._repr_html_()


def test_a_sweep_where_no_run_ends_well_has_no_best(holder, no_pool):
    strategy_class, ticks = holder
    result = Sweep(strategy_class, ticks, {"fail": [True]}, workers=1, progress=False).run()
    assert result.best() is None and result.failed.height == 1
    assert 'class="cell empty"' in result._repr_html_()


def test_the_temporary_folder_lives_as_long_as_the_result(holder):
    strategy_class, ticks = holder
    result = Sweep(strategy_class, ticks, {"hold": [4]}, workers=1, progress=False).run()
    folder = result.folder
    assert os.path.isfile(os.path.join(folder, "runs.parquet"))
    del result
    gc.collect()
    assert not os.path.exists(folder)


@pytest.mark.parametrize("progress", [True, False])
def test_progress_shows_the_bar_or_nothing(holder, capsys, progress):
    strategy_class, ticks = holder
    Sweep(strategy_class, ticks, {"hold": [4, 9]}, workers=1, progress=progress).run()
    out, err = capsys.readouterr()
    if progress:
        assert re.search(r"Sweep .* 2/2 runs", out)
    else:
        assert out == err == ""


@pytest.mark.parametrize(
    "grid, options, error, message",
    [
        ({"holdd": [1]}, {}, ParamsError, None),  # the command line's own words
        ({"hold": [2.5]}, {}, ParamsError, "parameter 'hold' takes int: '2.5' is not a whole"),
        ({"fail": [True, 3]}, {}, ParamsError, "parameter 'fail' takes bool: '3' is not true"),
        ({"hold": "4,9"}, {}, ParamsError, "grid hold: give a list of values, not '4,9'"),
        ({"hold": []}, {}, ParamsError, "grid hold: no values"),
        ({"hold": [4]}, {"params": {"hold": 5}}, ParamsError, "hold is given in both params"),
        ({"hold": [4]}, {"params": {"evry": 5}}, ParamsError, "unknown parameter 'evry'"),
        ({"hold": [4]}, {"metric": "calmar"}, ValueError, "unknown metric 'calmar'"),
        ({"hold": [4]}, {"workers": 0}, ValueError, "workers must be 1 or more"),
        ({"hold": [4]}, {"ray": ""}, ValueError, "ray must be None, True or a cluster address"),
    ],
)
def test_bad_sweeps_are_refused_before_anything_runs(holder, grid, options, error, message):
    strategy_class, ticks = holder
    if message is None:
        with pytest.raises(ParamsError) as cli_refusal:
            parse_grid(strategy_class.Params, ["holdd=1"])
        message = str(cli_refusal.value)
    with pytest.raises(error, match=re.escape(message)):
        Sweep(strategy_class, ticks, grid, **options)


def test_grid_values_are_converted_as_the_command_line_converts_them(holder):
    strategy_class, ticks = holder
    sweep = Sweep(strategy_class, ticks, {"hold": ["4", 9, 9], "fail": ["no", True]})
    assert sweep.grid == {"hold": [4, 9], "fail": [False, True]}


def test_how_a_class_finds_its_way_to_new_processes(holder, main_holder, tmp_path):
    from vulmer_pallix_backtest.demo.strategy import MovingAverageCross

    file_class, _ = holder
    assert StrategySpec.of_class(file_class).load() is file_class  # the same module, by its file
    package = StrategySpec.of_class(MovingAverageCross)
    assert package.module == "vulmer_pallix_backtest.demo.strategy" and package.path is None

    def local():
        class Inner(file_class):
            pass

        return Inner

    assert StrategySpec.of_class(main_holder) is None
    assert StrategySpec.of_class(local()) is None
    # A file changed since its class was loaded would load another class in the workers.
    changed = tmp_path / "changed.py"
    changed.write_text(textwrap.dedent(HOLDER))
    loaded = load_strategy(f"{changed}:Holder")
    changed.write_text(HOLDER + "\nEDITED = True\n")
    assert StrategySpec.of_class(loaded) is None
    assert carry(loaded).spec.pickled is not None


def test_a_notebook_class_runs_in_the_pool_pickled_by_value(
    holder, main_holder, lone_metrics, no_in_process
):
    spec = carry(main_holder).spec
    assert spec.pickled is not None and spec.load().__name__ == "Holder"
    result = Sweep(main_holder, holder[1], GRID, workers=2, progress=False).run()
    assert metrics_by_point(result) == lone_metrics


def test_without_cloudpickle_a_notebook_class_warns_once_and_runs_here(
    holder, main_holder, lone_metrics, monkeypatch, no_pool
):
    monkeypatch.setitem(sys.modules, "cloudpickle", None)
    monkeypatch.setitem(sys.modules, "ray", None)  # nor the copy Ray ships
    sweep = Sweep(main_holder, holder[1], {"hold": [4], "every": [20, 30]}, workers=2)
    with pytest.warns(UserWarning) as caught:
        result = sweep.run()
    assert len(caught) == 1
    message = str(caught[0].message)
    assert "Holder is defined in a notebook or __main__" in message
    assert "cloudpickle" in message and "vulmer_pallix_backtest[notebook]" in message
    assert "the 2 runs go one after another in this process" in message
    assert caught[0].filename == __file__
    assert metrics_by_point(result) == {point: lone_metrics[point] for point in [(4, 20), (4, 30)]}


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
def test_ray_runs_equal_lone_runs(holder, lone_metrics):
    if os.environ.get("POSITIONS_SANITIZED") == "1":
        # As for the command line's Ray test: Ray's servers do not come up under the sanitizer.
        pytest.skip("Ray is not started under the sanitizer build")
    ray = pytest.importorskip("ray")
    strategy_class, ticks = holder
    result = Sweep(strategy_class, ticks, GRID, workers=2, ray=True, progress=False).run()
    assert metrics_by_point(result) == lone_metrics
    assert not ray.is_initialized()  # the instance the sweep started is shut down
