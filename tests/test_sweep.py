"""Sweeps: the grid, runs on worker processes and on Ray equal to lone runs, failed runs and
dead workers kept apart, the files written (also after Ctrl-C), resuming a sweep, and the page
in a browser."""

import io
import json
import math
import os
import re
import sys
import textwrap
from pathlib import Path

import polars as pl
import pytest
from rich.console import Console
from strategy_files import HOLDER, write_holder, write_ticks
from support import find_chromium, run_cli, watched_page

import vulmer_pallix_backtest
from vulmer_pallix_backtest.engine import Backtest, FamilyCosts, Fees
from vulmer_pallix_backtest.engine.loading import StrategySpec
from vulmer_pallix_backtest.engine.params import ParamsError
from vulmer_pallix_backtest.engine.ticks import read_tick_files
from vulmer_pallix_backtest.sweep import page, sweeper
from vulmer_pallix_backtest.sweep.grid import parse_grid, points
from vulmer_pallix_backtest.sweep.page import heatmap, render
from vulmer_pallix_backtest.sweep.sweeper import SweepPlan, run_sweep
from vulmer_pallix_backtest.sweep.table import METRIC_COLUMNS
from vulmer_pallix_backtest.sweep.worker import RunSettings

silenced_like_the_module = pytest.mark.filterwarnings(
    "ignore::RuntimeWarning", "ignore::FutureWarning"
)
FEES = Fees(future=FamilyCosts(slippage_buy=1, slippage_sell=1))
# Two runs that trade, one whose strategy raises.
GRID = {"hold": [4, 9], "fail": [False, True]}
TEMPLATES = Path(vulmer_pallix_backtest.__file__).parent / "static" / "templates"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sweep")
    strategy = write_holder(folder)
    ticks = write_ticks(folder)
    return folder, strategy, ticks, read_tick_files([str(ticks)])


@pytest.fixture(scope="module")
def lone_runs(files):
    """What a lone run gives for each point of GRID that does not fail."""
    _, strategy, _, ticks = files
    from vulmer_pallix_backtest.engine.console import Silent, positions_module

    positions = positions_module()
    saved, positions.console = positions.console, Silent()
    try:
        strategy_class = StrategySpec.parse(strategy).load()
        return {
            hold: Backtest(strategy_class, ticks, {"hold": hold}, None, 4_000_000, FEES)
            .run()
            .to_dict()
            for hold in GRID["hold"]
        }
    finally:
        positions.console = saved


def plan_for(files, folder, **options):
    strategy = files[1]
    settings = RunSettings(
        StrategySpec.parse(strategy),
        {"2330": "Stock", "MXF": "Future"},
        4_000_000,
        FEES,
        {"every": 30},
    )
    return SweepPlan(settings=settings, grid=GRID, workers=2, folder=str(folder), **options)


def without_timing(result):
    return {key: value for key, value in result.items() if key != "seconds"}


@pytest.mark.parametrize(
    "assignment, expected",
    [
        ("hold=3,5,8", [3, 5, 8]),
        ("hold=30:120:30", [30, 60, 90, 120]),
        ("hold=5:5:1", [5]),
        ("hold=1,1,2", [1, 2]),
        ("fail=true,false", [True, False]),
    ],
)
def test_grid_lists_and_ranges(files, assignment, expected):
    holder = StrategySpec.parse(files[1]).load()
    assert parse_grid(holder.Params, [assignment]) == {assignment.split("=")[0]: expected}


def test_grid_float_ranges_and_refusals():
    from dataclasses import dataclass

    @dataclass
    class Params:
        stop: float = 0.1
        n: int = 1
        name: str = "a"

    assert parse_grid(Params, ["stop=0.1:0.5:0.1"])["stop"] == [0.1, 0.2, 0.3, 0.4, 0.5]
    assert points({"n": [1, 2], "stop": [0.5, 1.0]}, {"name": "b"}) == [
        {"name": "b", "n": 1, "stop": 0.5},
        {"name": "b", "n": 1, "stop": 1.0},
        {"name": "b", "n": 2, "stop": 0.5},
        {"name": "b", "n": 2, "stop": 1.0},
    ]
    for assignment, message in [
        ("m=1,2", "unknown parameter 'm'; the parameters are: stop (float, default 0.1)"),
        ("n=1,x", "parameter 'n' takes int: 'x' is not a whole number"),
        ("n=1:2:0.5", "n takes whole numbers"),
        ("n=5:1:1", "stop not below start"),
        ("name=a:c:1", "a range needs an int or float parameter, not str"),
    ]:
        with pytest.raises(ParamsError, match=message.replace("(", r"\(").replace(")", r"\)")):
            parse_grid(Params, [assignment])


# --- the page ------------------------------------------------------------------------------------


def page_rows(grid, metric="net_profit", values=None):
    """The rows of a sweep of `grid`, numbered in its order but listed as the last run finished
    first; `values` gives the metric of each run, in run order."""
    rows = []
    for run, point in enumerate(points(grid), start=1):
        row = {"run": run, "status": "ok", **point, **dict.fromkeys(METRIC_COLUMNS), "error": None}
        row[metric] = values[run - 1] if values else float(run)
        rows.append(row)
    return rows[::-1]


def header_cells(page_html):
    first_row = re.search(r'<table class="heatmap">.*?<tr>(.*?)</tr>', page_html).group(1)
    return re.findall(r"<th>(.*?)</th>", first_row)[1:]


def cell_colours(page_html):
    return re.findall(r'<td class="cell[^"]*" style="background:(#[0-9a-f]{6})">', page_html)


@pytest.mark.parametrize(
    "declared, shown",
    [
        ([5, 10, 20], ["5", "10", "20"]),  # as text, 10 and 20 would come before 5
        ([10, 5], ["5", "10"]),
        ([0.5, 0.25], ["0.2500", "0.5000"]),
        (["short", "long"], ["short", "long"]),
        ([True, False], ["True", "False"]),
    ],
)
def test_heatmap_axes_follow_the_grid_not_the_order_runs_finished(declared, shown):
    rows = page_rows({"other": [1, 2], "p": declared})
    assert header_cells(heatmap(rows, "net_profit", "p", "other")) == shown
    rows_header = re.findall(r"</tr><tr><th>(.*?)</th>", heatmap(rows, "net_profit", "other", "p"))
    assert rows_header == shown


def test_the_page_takes_the_report_template_colours():
    template = (TEMPLATES / "profit_report.html").read_text(encoding="utf-8")
    colours = dict(re.findall(r"--(up|down):\s*(#[0-9a-fA-F]{6})", template))
    assert (colours["up"].lower(), colours["down"].lower()) == (page.UP, page.DOWN)


def hue(colour):
    red, green = int(colour[1:3], 16), int(colour[3:5], 16)
    return "even" if colour == page.EVEN else "red" if red > green else "green"


@pytest.mark.parametrize(
    "metric, values, hues",
    [
        ("net_profit", [300.0, -100.0, 0.0, 150.0], ["red", "green", "even", "red"]),
        ("sharpe", [1.5, -0.5, 0.0, 0.2], ["red", "green", "even", "red"]),
        ("profit_factor", [3.0, 0.5, 1.0, math.inf], ["red", "green", "even", "red"]),
        ("max_drawdown", [0.05, 0.30, 0.1, 0.2], ["red", "green", "red", "green"]),
    ],
)
def test_heatmap_is_red_where_the_metric_is_good_and_green_where_it_loses(metric, values, hues):
    rows = page_rows({"p": [1, 2, 3, 4]}, metric, values)
    colours = cell_colours(heatmap(rows, metric, "p", None))
    assert [hue(colour) for colour in colours] == hues
    best = colours[values.index(min(values) if metric == "max_drawdown" else max(values))]
    assert best == page.UP
    # The strength is the distance from break-even: the larger profit is the deeper red.
    if metric == "net_profit":
        assert int(colours[3][3:5], 16) > int(colours[0][3:5], 16)


@pytest.mark.parametrize(
    "metric, objective, legend",
    [
        ("net_profit", "net_profit (larger is better)", ["profit", "zero", "loss"]),
        ("profit_factor", "profit_factor (larger is better)", ["above 1", "1, break-even"]),
        ("max_drawdown", "max_drawdown (smaller is better)", ["smallest (best)", "largest"]),
    ],
)
def test_the_page_names_its_objective_and_explains_its_colours(metric, objective, legend):
    rows = page_rows({"p": [1, 2]}, metric)
    text = render(rows, ["p"], metric, ("p", None), "Sweep of Holder")
    title = f"Sweep of Holder, ranked by {objective}"
    assert f"<title>{title}</title>" in text and f"<h1>{title}</h1>" in text
    assert f"<caption>{objective}, the objective, over p</caption>" in text
    after_heatmap = text.split("</table>", 1)[1]
    assert after_heatmap.startswith('<p class="legend">')
    shown = re.sub(r"<[^>]+>", "|", after_heatmap.split("</p>", 1)[0])
    assert all(f"|{part}" in shown for part in legend)


@silenced_like_the_module
def test_process_pool_runs_equal_lone_runs_and_keep_failures_apart(files, lone_runs, tmp_path):
    outcome = run_sweep(plan_for(files, tmp_path), files[3], Console(file=io.StringIO()))
    assert not outcome.interrupted
    by_point = {(o["params"]["hold"], o["params"]["fail"]): o for o in outcome.outcomes.values()}
    for hold in GRID["hold"]:
        assert by_point[(hold, False)]["status"] == "ok"
        assert without_timing(by_point[(hold, False)]["result"]) == without_timing(lone_runs[hold])
        failed = by_point[(hold, True)]
        assert failed["status"] == "error" and failed["result"] is None
        assert "RuntimeError: the holder gave up" in failed["error"]

    frame = pl.read_csv(tmp_path / "runs.csv")
    assert frame.equals(pl.read_parquet(tmp_path / "runs.parquet"), null_equal=True)
    assert frame["run"].to_list() == [1, 2, 3, 4]
    assert frame.select("hold", "fail", "status").rows() == [
        (4, False, "ok"),
        (4, True, "error"),
        (9, False, "ok"),
        (9, True, "error"),
    ]
    ok = frame.filter(pl.col("status") == "ok")
    assert ok["net_profit"].to_list() == [lone_runs[h]["net_profit"] for h in GRID["hold"]]
    assert frame.filter(pl.col("status") == "error")["net_profit"].null_count() == 2
    assert (tmp_path / "sweep.html").stat().st_size > 0


@pytest.fixture(scope="module")
def local_ray():
    if os.environ.get("POSITIONS_SANITIZED") == "1":
        # Ray's own servers inherit the preloaded sanitizer runtime, under which they failed to
        # come up on the CI machine. The plain run covers the Ray path; the lone and
        # worker-process runs stay under the sanitizer.
        pytest.skip("Ray is not started under the sanitizer build")
    ray = pytest.importorskip("ray")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    yield ray
    ray.shutdown()


@silenced_like_the_module
def test_ray_runs_equal_lone_runs(files, lone_runs, local_ray, tmp_path):
    outcome = run_sweep(plan_for(files, tmp_path, ray=True), files[3], Console(file=io.StringIO()))
    results = {
        o["params"]["hold"]: o["result"] for o in outcome.outcomes.values() if o["status"] == "ok"
    }
    assert {hold: without_timing(r) for hold, r in results.items()} == {
        hold: without_timing(r) for hold, r in lone_runs.items()
    }
    assert sorted(row["status"] for row in outcome.rows) == ["error", "error", "ok", "ok"]
    journal = [json.loads(line) for line in (tmp_path / "runs.jsonl").read_text().splitlines()]
    assert sorted(row["run"] for row in journal[1:]) == [1, 2, 3, 4]
    assert local_ray.is_initialized()  # an instance the sweep did not start is left running


def test_ray_missing_says_how_to_install_it(files, tmp_path, monkeypatch):
    from vulmer_pallix_backtest.sweep.executors import RayExecutor, SweepSetupError

    monkeypatch.setitem(sys.modules, "ray", None)
    with pytest.raises(SweepSetupError, match=r"pip install 'vulmer_pallix_backtest\[ray\]'"):
        RayExecutor(None, plan_for(files, tmp_path).settings, 2, None)


def test_a_sweep_where_every_run_fails_exits_1_with_its_rows(mod, files, tmp_path):
    _, strategy, ticks, _ = files
    args = ["sweep", strategy, str(ticks), "--grid", "hold=3,6", "--set", "fail=true"]
    status, text = run_cli(mod, [*args, "--workers", "1", "--out", str(tmp_path)])
    assert status == 1
    assert "2 of 2 runs failed; the first (run 1): RuntimeError: the holder gave up" in text
    assert pl.read_parquet(tmp_path / "sweep" / "runs.parquet")["status"].to_list() == [
        "error",
        "error",
    ]


DIER = textwrap.dedent(
    """
    import os, signal
    from dataclasses import dataclass

    from vulmer_pallix_backtest.engine import Strategy


    class Dier(Strategy):
        @dataclass
        class Params:
            n: int = 0
            how: str = "raise"  # what n=2 does at its end: raise, exit or kill

        def on_finish(self):
            if self.params.n != 2:
                return
            if self.params.how == "raise":
                raise RuntimeError("run 2 gave up")
            if self.params.how == "exit":
                os._exit(3)
            os.kill(os.getpid(), signal.SIGKILL)
    """
)


@silenced_like_the_module
@pytest.mark.parametrize(
    "executor, how, error",
    [
        ("processes", "raise", "RuntimeError: run 2 gave up"),
        ("processes", "exit", "the worker process of this run died (exited with status 3)"),
        ("processes", "kill", "the worker process of this run died (killed by signal SIGKILL)"),
        ("ray", "raise", "RuntimeError: run 2 gave up"),
        ("ray", "kill", "the worker of this run failed: "),
    ],
)
def test_a_failed_run_is_a_row_with_its_error_and_the_others_are_kept(
    mod, files, tmp_path, request, executor, how, error
):
    if executor == "ray":
        request.getfixturevalue("local_ray")
    (tmp_path / "dier.py").write_text(DIER)
    ticks = tmp_path / "ticks.parquet"
    pl.read_parquet(files[2]).head(500).write_parquet(ticks)
    args = ["sweep", f"{tmp_path / 'dier.py'}:Dier", str(ticks), "--grid", "n=1:4:1"]
    args += ["--set", f"how={how}", "--workers", "2", "--out", str(tmp_path)]
    status, text = run_cli(mod, [*args, *(["--ray"] if executor == "ray" else [])])

    assert status == 1, text
    assert f"1 of 4 runs failed; the first (run 2): {error}" in text
    folder = tmp_path / "sweep"
    frame = pl.read_csv(folder / "runs.csv")
    assert frame.select("run", "status").rows() == [(1, "ok"), (2, "error"), (3, "ok"), (4, "ok")]
    assert frame["error"][1].startswith(error) and frame["error"].null_count() == 3
    assert frame.filter(pl.col("status") == "ok")["final_capital"].null_count() == 0
    (traceback,) = folder.glob("reports/*/traceback.txt")
    assert traceback.relative_to(folder).as_posix() == "reports/run-0002/traceback.txt"
    if how == "raise":
        written = traceback.read_text()
        assert 'raise RuntimeError("run 2 gave up")' in written
        assert written.rstrip().endswith(error)
    page = (folder / "sweep.html").read_text()
    assert error in page and 'href="reports/run-0002/traceback.txt"' in page


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--grid", "hold=1", "--set", "hold=2"], "hold is given with both --set and --grid"),
        (["--grid", "hold=1", "--axes", "every"], "--axes every: give one or two of the swept"),
        (["--grid", "hold=1", "--reports", "best-2"], "give top-K, for example top-3"),
        (["--grid", "hold=1:3:0"], "the step must be above 0"),
    ],
)
def test_bad_sweep_options_are_refused(mod, files, tmp_path, capsys, extra, message):
    _, strategy, ticks, _ = files
    status, _ = run_cli(mod, ["sweep", strategy, str(ticks), *extra, "--out", str(tmp_path)])
    assert status == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "sweep").exists()


# The holder, telling a file which runs it made.
COUNTED = HOLDER + textwrap.dedent(
    """

    class Counted(Holder):
        @dataclass
        class Params(Holder.Params):
            log: str = ""

        def on_finish(self):
            with open(self.params.log, "a") as log:
                log.write(f"{self.params.hold} {self.params.every}\\n")
    """
)


@pytest.fixture(scope="module")
def finished_sweep(mod, files, tmp_path_factory):
    """A sweep of four runs that ended well, with the arguments that made it."""
    root = tmp_path_factory.mktemp("finished")
    (root / "counted.py").write_text(COUNTED)
    log = root / "log.txt"
    args = ["sweep", f"{root / 'counted.py'}:Counted", str(files[2]), "--workers", "2"]
    args += ["--grid", "hold=4,9", "--grid", "every=20,30", "--set", f"log={log}"]
    status, text = run_cli(mod, [*args, "--out", str(root / "done")])
    assert status == 0, text
    return root, args, log


def without_seconds(folder):
    return pl.read_csv(folder / "sweep" / "runs.csv").drop("seconds")


@silenced_like_the_module
def test_resume_runs_only_what_an_interrupted_sweep_left_and_ends_with_the_same_table(
    mod, finished_sweep, tmp_path
):
    root, args, log = finished_sweep
    journal = (root / "done" / "sweep" / "runs.jsonl").read_text().splitlines()
    header, rows = journal[0], {json.loads(line)["run"]: json.loads(line) for line in journal[1:]}
    # Killed after run 1 ended, run 2 failed and run 3 was half written.
    failed = {**rows[2], "status": "error", "net_profit": None, "error": "worker died"}
    cut = json.dumps(rows[3])
    (tmp_path / "sweep").mkdir()
    (tmp_path / "sweep" / "runs.jsonl").write_text(
        f"{header}\n{json.dumps(rows[1])}\n{json.dumps(failed)}\n{cut[: len(cut) // 2]}"
    )
    log.write_text("")

    status, text = run_cli(mod, [*args, "--out", str(tmp_path), "--resume"])
    assert status == 0, text
    assert "4 runs (1 ended well before, 3 to run)" in text
    assert sorted(log.read_text().splitlines()) == ["4 30", "9 20", "9 30"]
    assert without_seconds(tmp_path).equals(without_seconds(root / "done"), null_equal=True)
    kept = pl.read_parquet(tmp_path / "sweep" / "runs.parquet").filter(pl.col("run") == 1)[
        "seconds"
    ]
    assert kept.to_list() == [rows[1]["seconds"]]

    # Resumed once more, a finished sweep runs nothing and writes the same table.
    status, text = run_cli(mod, [*args, "--out", str(tmp_path), "--resume"])
    assert (status, len(log.read_text().splitlines())) == (0, 3)
    assert without_seconds(tmp_path).equals(without_seconds(root / "done"), null_equal=True)


def files_of(folder):
    return {path: (path.stat().st_mtime_ns, path.read_bytes()) for path in folder.rglob("*.*")}


@pytest.mark.parametrize("part", ["grid", "grid order", "settings", "strategy", "ticks"])
def test_resume_refuses_the_folder_of_another_sweep(mod, files, finished_sweep, capsys, part):
    root, args, log = finished_sweep
    args = list(args)
    if part == "grid":
        args += ["--grid", "fail=false"]
    elif part == "grid order":
        # The same points, numbered otherwise.
        hold, every = args.index("hold=4,9"), args.index("every=20,30")
        args[hold], args[every] = args[every], args[hold]
    elif part == "settings":
        args += ["--capital", "3000000"]
    elif part == "strategy":
        (root / "edited.py").write_text(COUNTED + "\n# tuned\n")
        args[1] = f"{root / 'edited.py'}:Counted"
    else:
        ticks = pl.read_parquet(files[2])
        ticks.head(ticks.height - 10).write_parquet(root / "fewer.parquet")
        args[2] = str(root / "fewer.parquet")
    folder = root / "done" / "sweep"
    before, lines = files_of(folder), log.read_text()
    status, _ = run_cli(mod, [*args, "--out", str(root / "done"), "--resume"])
    error = capsys.readouterr().err
    assert status == 2
    what = part.split()[0]
    assert error.startswith(f"error: --resume: {folder} holds a sweep with another {what}")
    assert error.count("\n") == 1
    assert files_of(folder) == before and log.read_text() == lines


STALLER = textwrap.dedent(
    """
    import os, signal, time
    from dataclasses import dataclass

    from vulmer_pallix_backtest.engine import Strategy


    class Staller(Strategy):
        @dataclass
        class Params:
            stall: bool = False
            marker: str = ""
            sweep_pid: int = 0

        def on_finish(self):
            if not self.params.stall:
                return
            # Once the sweep holds the quick run's row, Ctrl-C reaches it while this one runs.
            while not os.path.exists(self.params.marker):
                time.sleep(0.05)
            time.sleep(0.5)
            # The sweep's process, which a worker forked from the preloaded server is no child of.
            os.kill(self.params.sweep_pid, signal.SIGINT)
            time.sleep(60)
    """
)


@silenced_like_the_module
def test_ctrl_c_stops_the_workers_and_writes_the_finished_rows(files, tmp_path, monkeypatch):
    (tmp_path / "staller.py").write_text(STALLER)
    collected = tmp_path / "quick-collected"
    row_of = sweeper.row_of

    def row_then_mark(done, names):
        # Marked where the sweep takes a result in, not where the worker finishes: on a loaded
        # machine the quick run's result can take seconds to arrive.
        row = row_of(done, names)
        collected.touch()
        return row

    monkeypatch.setattr(sweeper, "row_of", row_then_mark)
    settings = RunSettings(
        StrategySpec.parse(f"{tmp_path / 'staller.py'}:Staller"),
        {"MXF": "Future"},
        4_000_000,
        Fees(),
        {"marker": str(collected), "sweep_pid": os.getpid()},
    )
    plan = SweepPlan(
        settings=settings, grid={"stall": [False, True]}, workers=2, folder=str(tmp_path / "out")
    )
    outcome = run_sweep(plan, files[3][:500], Console(file=io.StringIO()))
    assert outcome.interrupted
    assert [(row["run"], row["status"]) for row in outcome.rows] == [(1, "ok")]
    assert pl.read_csv(tmp_path / "out" / "runs.csv")["stall"].to_list() == [False]


@silenced_like_the_module
def test_the_page_shows_the_heatmap_sorts_and_links_reports(mod, files, tmp_path):
    executable = find_chromium()
    if executable is None:
        pytest.skip("no chromium executable on PATH")
    from playwright.sync_api import sync_playwright

    _, strategy, ticks, _ = files
    args = ["sweep", strategy, str(ticks), "--grid", "hold=4,9", "--grid", "every=20:40:20"]
    args += ["--reports", "top-1", "--axes", "every,hold", "--workers", "2", "--quiet"]
    status, text = run_cli(mod, [*args, "--out", str(tmp_path)])
    assert status == 0, text
    page_path = tmp_path / "sweep" / "sweep.html"
    with sync_playwright() as pw:
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        browser = pw.chromium.launch(executable_path=executable, env=env)
        page, errors, requests = watched_page(browser)
        page.goto(page_path.as_uri())
        assert page.locator("table.heatmap td.cell").count() == 4
        assert page.locator("table.heatmap td.empty").count() == 0
        net_column = 1 + 2 + 1  # run, the two parameters, net_profit
        header = page.locator("table.runs th").nth(net_column - 1)
        header.click()
        header.click()  # descending: the best run first
        first = page.locator("table.runs tbody tr").first
        links = first.locator("a")
        assert links.count() == 2  # the standard reports of 2330 and MXF
        href = links.first.get_attribute("href")
        assert (page_path.parent / href).is_file()
        values = page.locator(f"table.runs tbody td:nth-child({net_column})").evaluate_all(
            "cells => cells.map(c => Number(c.dataset.value))"
        )
        assert values == sorted(values, reverse=True)
        browser.close()
    assert not errors
    assert all(url.startswith("file://") for url in requests)
