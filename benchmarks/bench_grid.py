"""A 10x10 grid of the moving-average cross over a million MXF ticks, as a user runs it: the
`sweep` command over a Parquet file of the ticks, timed as a whole process.

    PYTHONPATH=src python benchmarks/bench_grid.py [--ticks 1000000] [--workers 1,2,4]
        [--per-tick-workers 4] [--grid 10] [--json FILE]

The crosses of benchmarks/bench_bars.py decide on closed 1-minute bars: once as a bar strategy
(`OnBar`: `bars`, `on_bar`, `history`), once written per tick (`PerTick`: `get_kbar` at the first
tick of each minute). Each row is one `sweep ... --workers N` command, from its start to its exit:
reading the file, starting the workers, handing them the ticks, the runs, the tables. Linearity
is the one-worker time over N times the row's time; the per-tick grid is the yardstick the bar
grid is measured against. Two rows bound the bar grid from below: a sweep of a single run (what
a sweep costs beside its runs), and the grid's decisions alone, the cross's four numpy means a
bar over the closes of the bars a run hands its strategy, on as many processes and without the
engine.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import polars as pl
import workloads  # beside this script, which puts its folder first on sys.path

HERE = str(Path(__file__).resolve().parent)
PATH = os.environ.get("PYTHONPATH", "").split(os.pathsep)


def grid_values(points: int) -> tuple[str, str]:
    fast = ",".join(str(5 + 2 * i) for i in range(points))
    slow = ",".join(str(40 + 10 * i) for i in range(points))
    return fast, slow


def sweep_seconds(folder: Path, strategy: str, workers: int, points: int) -> float:
    fast, slow = grid_values(points)
    out = folder / f"out-{strategy}-{workers}"
    command = [
        sys.executable,
        "-m",
        "vulmer_pallix_backtest",
        "sweep",
        f"bench_bars:{strategy}",
        str(folder / "ticks.parquet"),
        "--grid",
        f"fast={fast}",
        "--grid",
        f"slow={slow}",
        "--workers",
        str(workers),
        "--codes",
        "MXF",
        "--out",
        str(out),
    ]
    # The crosses of the bar benchmark, found by module name beside this script.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [HERE, *PATH]))}
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(
            f"{' '.join(command)} ended with {done.returncode}:\n{done.stdout[-3000:]}\n{done.stderr}"
        )
    return seconds


def _decisions(job: tuple[Any, int, int]) -> int:
    """The cross's own decisions over closed bars, as `bench_bars.cross` makes them (four numpy
    means a bar on the closes so far), with the position kept here instead of by a broker:
    what a run of the grid costs without the engine. Returns the number of turns."""
    closes, fast, slow = job
    held = turns = 0
    for n in range(slow + 1, len(closes) + 1):
        seen = closes[:n]
        now = seen[-fast:].mean() - seen[-slow:].mean()
        before = seen[-fast - 1 : -1].mean() - seen[-slow - 1 : -1].mean()
        if now > 0 and before <= 0 and held <= 0:
            held, turns = 1, turns + 1
        elif now < 0 and before >= 0 and held >= 0:
            held, turns = -1, turns + 1
    return turns


def decisions_floor(ticks: list[dict[str, Any]], points: int, workers: int) -> float:
    """Seconds the grid's decisions alone take on `workers` processes, over the closes of the
    bars a run hands its strategy: the least any loop can make the grid cost."""
    import multiprocessing

    import bench_bars

    from vulmer_pallix_backtest.engine import Backtest
    from vulmer_pallix_backtest.engine.console import Silent, positions_module

    class Closes(bench_bars.OnBar):
        def on_finish(self) -> None:
            Closes.closes = np.array(self.history(bench_bars.CODE, "m", 1).close)

    positions_module().console = Silent()
    Backtest(Closes, ticks, products={bench_bars.CODE: "Future"}).run()
    fast, slow = (list(map(int, axis.split(","))) for axis in grid_values(points))
    jobs = [(Closes.closes, f, s) for f in fast for s in slow]
    with multiprocessing.get_context("spawn").Pool(workers) as pool:
        started = time.perf_counter()
        pool.map(_decisions, jobs, chunksize=1)
        return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ticks", type=int, default=1_000_000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--per-tick-workers", type=int, default=4)
    parser.add_argument("--grid", type=int, default=10, help="points per axis")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    runs = args.grid * args.grid
    rows = []
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        ticks = workloads.mxf_ticks(args.ticks)
        pl.DataFrame(ticks).write_parquet(folder / "ticks.parquet")
        print(
            f"{args.grid}x{args.grid} grid ({runs} runs) over {len(ticks):,} ticks; "
            f"os.cpu_count() {os.cpu_count()}, load {os.getloadavg()[0]:.1f}, "
            f"Python {platform.python_version()}",
            flush=True,
        )
        one = None
        for workers in counts:
            seconds = sweep_seconds(folder, "OnBar", workers, args.grid)
            one = seconds * workers if one is None else one
            rows.append({"strategy": "bar", "workers": workers, "seconds": seconds})
            print(
                f"bar strategy  {workers:2} workers {seconds:7.1f} s  "
                f"{runs * 3600 / (seconds * workers):8,.0f} runs per core-hour  "
                f"linearity {one / (seconds * workers):.2f}",
                flush=True,
            )
        # The sweep's own start and end: a sweep of one run, less what its run took.
        one_run = sweep_seconds(folder, "OnBar", args.per_tick_workers, 1)
        floor = decisions_floor(ticks, args.grid, args.per_tick_workers)
        rows.append({"strategy": "decisions alone", "workers": args.per_tick_workers,
                     "seconds": floor, "one_run_sweep": one_run})  # fmt: skip
        print(
            f"decisions alone {args.per_tick_workers:2} workers {floor:7.1f} s  "
            f"(a sweep of one run takes {one_run:.1f} s)",
            flush=True,
        )
        per_tick = sweep_seconds(folder, "PerTick", args.per_tick_workers, args.grid)
        rows.append({"strategy": "per tick", "workers": args.per_tick_workers, "seconds": per_tick})
        print(f"per tick      {args.per_tick_workers:2} workers {per_tick:7.1f} s", flush=True)
    same = [r for r in rows if r["strategy"] == "bar" and r["workers"] == args.per_tick_workers]
    if same:
        print(
            f"bar grid over per-tick grid on {args.per_tick_workers} workers: "
            f"{per_tick / same[0]['seconds']:.1f}x faster"
        )
    if args.json:
        Path(args.json).write_text(json.dumps({"ticks": args.ticks, "rows": rows}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
