"""Speed-up of a parameter sweep with more workers, on local processes and on local Ray.

    PYTHONPATH=src python benchmarks/bench_sweep.py [--size default|small] [--workers 1,2,4]
        [--executors processes,ray] [--json FILE]

Sixteen runs of the demo's moving-average cross (fast 10/20/30/40 by slow 50/60/80/100) on the
demo's sample ticks. A row's time is the whole sweep as the command runs it: starting the
workers (a fresh local Ray instance for each row), handing over the ticks, the runs, and
collecting the results; nothing is written but the sweep's own tables. The speed-up is the
one-worker time of the same executor over the row's time; the target is 0.7 x the workers.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import platform
import sys
import tempfile
import time

os.environ["TZ"] = "Asia/Taipei"
time.tzset()
os.environ.setdefault("POLARS_MAX_THREADS", "2")

from rich.console import Console

from vulmer_pallix_backtest.demo import sample_data
from vulmer_pallix_backtest.demo.runner import DEMO_FEES
from vulmer_pallix_backtest.engine.loading import StrategySpec
from vulmer_pallix_backtest.sweep.executors import usable_cores
from vulmer_pallix_backtest.sweep.sweeper import SweepPlan, run_sweep
from vulmer_pallix_backtest.sweep.worker import RunSettings

GRID = {"fast": [10, 20, 30, 40], "slow": [50, 60, 80, 100]}
TARGET_EFFICIENCY = 0.7


def sweep_seconds(ticks, executor: str, workers: int, folder: str) -> float:
    settings = RunSettings(
        StrategySpec.parse("vulmer_pallix_backtest.demo.strategy:MovingAverageCross"),
        {sample_data.STOCK_CODE: "Stock", sample_data.FUTURE_CODE: "Future"},
        5_000_000,
        DEMO_FEES,
        {},
    )
    plan = SweepPlan(
        settings=settings, grid=GRID, workers=workers, ray=executor == "ray", folder=folder
    )
    started = time.perf_counter()
    outcome = run_sweep(plan, ticks, Console(file=io.StringIO()))
    seconds = time.perf_counter() - started
    failed = outcome.failed
    if failed:
        raise SystemExit(f"{len(failed)} runs failed:\n{failed[0]['error']}")
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", choices=sorted(sample_data.SIZES), default="default")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--executors", default="processes,ray")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    size = sample_data.SIZES[args.size]
    ticks = sample_data.generate(size.days, size.start, size.rate_scale).ticks
    counts = [int(n) for n in args.workers.split(",")]
    executors = args.executors.split(",")
    print(
        f"{len(GRID['fast']) * len(GRID['slow'])} runs on {len(ticks):,} ticks ({args.size}); "
        f"os.cpu_count() {os.cpu_count()}, usable cores {usable_cores()}, "
        f"load {os.getloadavg()[0]:.1f}, Python {platform.python_version()}",
        flush=True,
    )
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for executor in executors:
            base = None
            for workers in counts:
                seconds = sweep_seconds(ticks, executor, workers, folder)
                base = base if base is not None else seconds * counts[0]
                speedup = base / seconds
                target = TARGET_EFFICIENCY * workers
                rows.append(
                    {
                        "executor": executor,
                        "workers": workers,
                        "seconds": seconds,
                        "speedup": speedup,
                        "target": target,
                        "met": speedup >= target if workers > 1 else None,
                    }
                )
                print(
                    f"{executor:10} {workers:2} workers {seconds:7.1f} s  speed-up "
                    f"{speedup:4.2f}x  (target {target:.1f}x)",
                    flush=True,
                )
    if args.json:
        with open(args.json, "w") as file:
            json.dump({"cpu_count": os.cpu_count(), "rows": rows}, file, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
