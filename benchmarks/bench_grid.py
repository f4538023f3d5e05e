"""A 10x10 grid of the moving-average cross over a million MXF ticks, as a user runs it: the
`sweep` command over a Parquet file of the ticks, timed as a whole process.

    PYTHONPATH=src python benchmarks/bench_grid.py [--ticks 1000000] [--workers 1,2,4]
        [--per-tick-workers 4] [--grid 10] [--json FILE]

The crosses of benchmarks/bench_bars.py decide on closed 1-minute bars: once as a bar strategy
(`OnBar`: `bars`, `on_bar`, `history`), once written per tick (`PerTick`: `get_kbar` at the first
tick of each minute). Each row is one `sweep ... --workers N` command, from its start to its exit:
reading the file, starting the workers, handing them the ticks, the runs, the tables. Linearity
is the one-worker time over N times the row's time; the per-tick grid is the yardstick the bar
grid is measured against.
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
