"""What a sweep worker's start costs: its imports, and a pool's first answers by start method.

    PYTHONPATH=src python benchmarks/worker_start.py [--workers 4] [--rounds 3]

First the imports of a worker (`sweep.worker`, the engine's run and the native module, as a
worker loads them before its first run), from `python -X importtime` in a fresh interpreter:
the total and the largest packages. Then, per start method ("spawn", what each worker paid
before, and the pool's own, `worker_context`), the time from creating a pool of N workers over
a small tick table to the last of N one-tick runs answered, median over the rounds, each round
a fresh parent process (the preloaded server is started once per process, and that first start
is counted).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")
IMPORTS = (
    "import vulmer_pallix_backtest.sweep.worker, vulmer_pallix_backtest.engine.backtest; "
    "from vulmer_pallix_backtest.engine.console import positions_module; positions_module()"
)

# One pool of N workers over a table of one tick, each answering one run.
POOL_CHILD = """
import io, json, multiprocessing, sys, time
import pyarrow as pa
from vulmer_pallix_backtest.engine.config import Fees
from vulmer_pallix_backtest.engine.loading import StrategySpec
from vulmer_pallix_backtest.sweep import executors
from vulmer_pallix_backtest.sweep.worker import RunSettings
method, workers = sys.argv[1], int(sys.argv[2])
if method == "spawn":
    executors.worker_context = lambda: multiprocessing.get_context("spawn")
tick = {"timestamp": 1726448400.0, "code": "MXF", "market_type": "Future", "close": 21000.0,
        "qty": 1, "tick_type": 1, "is_simulate": False}
table = pa.Table.from_pylist([tick])
spec = StrategySpec.parse("vulmer_pallix_backtest.demo.strategy:MovingAverageCross")
settings = RunSettings(spec, {"MXF": "Future"}, 5_000_000, Fees(), {})
seconds = []
for _ in range(2):  # a second pool, as every window of a walk-forward makes one
    started = time.perf_counter()
    pool = executors.ProcessExecutor(table, settings, workers)
    done = list(pool.run([(i, {}) for i in range(1, workers + 1)]))
    seconds.append(time.perf_counter() - started)
    pool.close()
    assert all(outcome["status"] == "ok" for outcome in done), done
print(json.dumps(seconds))
"""


def _env() -> dict[str, str]:
    env = dict(os.environ, TZ="Asia/Taipei")
    env["PYTHONPATH"] = os.pathsep.join([SRC, env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


def import_costs() -> tuple[float, list[tuple[str, float]]]:
    """A worker's imports in a fresh interpreter: the total and the top-level packages, in s."""
    out = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", IMPORTS],
        env=_env(),
        capture_output=True,
        text=True,
        check=True,
    ).stderr
    packages: dict[str, float] = {}
    for line in out.splitlines():
        # The module's own time, summed by top-level package.
        found = re.match(r"import time:\s+(\d+) \|\s+\d+ \| *(\S+)", line)
        if found:
            name = found.group(2).split(".")[0]
            packages[name] = packages.get(name, 0.0) + int(found.group(1)) / 1e6
    ranked = sorted(packages.items(), key=lambda item: -item[1])
    return sum(packages.values()), ranked


def pool_seconds(method: str, workers: int) -> list[float]:
    out = subprocess.run(
        [sys.executable, "-c", POOL_CHILD, method, str(workers)],
        env=_env(),
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    seconds: list[float] = json.loads(out.splitlines()[-1])
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    total, ranked = import_costs()
    shown = ", ".join(f"{name} {seconds:.2f} s" for name, seconds in ranked[:6])
    print(f"a worker's imports: {total:.2f} s ({shown})")
    print("\n| start method | first pool | second pool in the same process |\n|---|---|---|")
    for method in ("spawn", "pool"):
        rounds = [pool_seconds(method, args.workers) for _ in range(args.rounds)]
        cells = []
        for times in zip(*rounds):
            cells.append(f"{statistics.median(times):.2f} s ({min(times):.2f}-{max(times):.2f} s)")
        label = "spawn" if method == "spawn" else "the pool's own (`worker_context`)"
        print(f"| {label} | {' | '.join(cells)} |")
    print(f"\n({args.workers} workers each, to the last first answer; median of {args.rounds})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
