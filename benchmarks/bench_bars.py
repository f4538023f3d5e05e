"""A moving-average cross written per tick and as a bar strategy, against polars building the same
1-minute bars from the same columns, all in one run.

    PYTHONPATH=src python benchmarks/bench_bars.py [--ticks 1000000] [--rounds 3] [--json FILE]

The cross of the 10- and 30-bar averages of 1-minute closes of MXF over about a million ticks of
twenty trading days (both sessions, quiet minutes filled by the quote store), three ways: polling
`get_kbar` at the first tick of each minute (`on_tick`, so the tick-by-tick Python loop), declaring
the bars (`on_bar` and `history`; the run's native lane, and once more through the Python loop),
and a strategy with no callback at all (the native lane's own cost). Each is a whole
`Backtest.run` over the ticks as the readers hand them over (`TickColumns`, fresh for each run,
so that no run reuses what an earlier one kept with the columns); the per-tick cross runs once
more over a list of dicts, the form ticks took before. The anchor is polars grouping
the same typed time, close and quantity columns into 1-minute open, high, low, close and volume,
measured in the same rounds; every row's ratio is its time over the anchor's, median over the
rounds. The crosses must trade alike.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import os
import platform
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Any

os.environ["TZ"] = "Asia/Taipei"
time.tzset()

import numpy as np
import polars as pl
import workloads  # beside this script, which puts its folder first on sys.path

from vulmer_pallix_backtest.engine import Backtest, Strategy
from vulmer_pallix_backtest.engine.console import Silent, positions_module
from vulmer_pallix_backtest.readers.columns import TickColumns

CODE = workloads.BAR_CODE


@dataclass(frozen=True)
class CrossParams:
    fast: int = 10
    slow: int = 30


def cross(strategy: Strategy, closes: np.ndarray) -> None:
    """The one decision both crosses make on the closed bars `closes`, the last just closed."""
    p = strategy.params
    if len(closes) <= p.slow or strategy.broker.has_open_order(CODE):
        return
    fast, slow = closes[-p.fast :].mean(), closes[-p.slow :].mean()
    fast_before, slow_before = closes[-p.fast - 1 : -1].mean(), closes[-p.slow - 1 : -1].mean()
    held = strategy.broker.position(CODE)
    if fast > slow and fast_before <= slow_before and held <= 0:
        strategy.broker.buy(CODE, 1 - held)
    elif fast < slow and fast_before >= slow_before and held >= 0:
        strategy.broker.sell(CODE, 1 + held)


class PerTick(Strategy):
    """Asks for the bars at the first tick of every minute and decides once per bar closed
    since it last asked, as the bar strategy is called once per bar."""

    Params = CrossParams

    def on_start(self) -> None:
        self.minute = -1
        self.decided = 0

    def on_tick(self, tick: Any) -> None:
        minute = int(tick["timestamp"] // 60)
        if minute == self.minute or tick["code"] != CODE:
            return
        self.minute = minute
        closes = self.quotes.get_kbar(CODE, "m", 1)["Close"].to_numpy()[:-1]
        for closed in range(self.decided + 1, len(closes) + 1):
            cross(self, closes[:closed])
        self.decided = len(closes)


class OnBar(Strategy):
    Params = CrossParams
    bars = [(CODE, "m", 1)]

    def on_bar(self, bar: Any) -> None:
        cross(self, self.history(CODE, "m", 1).close)


class NoCallbacks(Strategy):
    pass


class OnBarTimed(OnBar):
    """The bar cross, keeping the time its own decisions take: what no loop can save."""

    spent = 0.0

    def on_bar(self, bar: Any) -> None:
        started = time.perf_counter()
        super().on_bar(bar)
        OnBarTimed.spent += time.perf_counter() - started


def polars_bars(columns: dict[str, Any]) -> pl.DataFrame:
    frame = pl.DataFrame(columns)
    return (
        frame.with_columns(
            pl.from_epoch("timestamp", time_unit="s")
            .dt.replace_time_zone("UTC")
            .dt.convert_time_zone("Asia/Taipei")
            .dt.truncate("1m")
            .alias("minute")
        )
        .group_by("minute", maintain_order=True)
        .agg(
            pl.col("close").first().alias("Open"),
            pl.col("close").max().alias("High"),
            pl.col("close").min().alias("Low"),
            pl.col("close").last().alias("Close"),
            pl.col("qty").sum().alias("Volume"),
        )
    )


def timed(fn: Any, *args: Any) -> tuple[float, Any]:
    gc.collect()
    started = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - started, out


# (row, strategy, loop): the loop the run chooses itself, and the bar strategy once more through
# the tick-by-tick Python loop, which the per-tick strategy always takes.
ROWS = (
    ("per tick (get_kbar at each minute's first tick)", PerTick, "auto"),
    ("per tick, the ticks as a list of dicts", PerTick, "dicts"),
    ("bar strategy (bars, on_bar, history), native lane", OnBar, "auto"),
    ("bar strategy through the Python loop", OnBar, "python"),
    ("no callbacks, native lane", NoCallbacks, "auto"),
)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ticks", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    positions_module().console = Silent()
    dicts = workloads.mxf_ticks(args.ticks)
    # As the readers hand them over; the anchor reads the same typed columns.
    ticks = TickColumns.from_dicts(dicts)
    columns = {"timestamp": ticks.timestamp, "close": ticks.close, "qty": ticks.qty}
    print(
        f"{len(ticks):,} ticks of {CODE}; os.cpu_count() {os.cpu_count()}, "
        f"load {os.getloadavg()[0]:.1f}, Python {platform.python_version()}, "
        f"polars {pl.__version__}",
        flush=True,
    )
    anchor: list[float] = []
    seconds: dict[str, list[float]] = {name: [] for name, _, _ in ROWS}
    trades: dict[str, Any] = {}
    for _ in range(args.rounds):
        anchor.append(timed(polars_bars, columns)[0])
        for name, strategy, loop in ROWS:
            # Fresh columns over the same arrays: nothing a run keeps with its columns (local
            # times, sessions) reaches the next, so each row is a whole first run.
            given = dicts if loop == "dicts" else ticks[:]
            backtest = Backtest(strategy, given, products={CODE: "Future"})
            run = functools.partial(backtest.run, loop="auto" if loop == "dicts" else loop)
            spent, result = timed(run)
            seconds[name].append(spent)
            trades[name] = [
                (t["entry_dt"], t["entry_price"], t["exit_dt"], t["exit_price"])
                for t in result.trades
            ]
    per_tick, per_tick_dicts, on_bar, on_bar_python = (trades[name] for name, _, _ in ROWS[:4])
    if not per_tick == per_tick_dicts == on_bar == on_bar_python:
        raise SystemExit("the per-tick and the bar crosses traded differently")
    base = statistics.median(anchor)
    print("\n| workload | median | ratio to the anchor (range) |\n|---|---|---|")
    print(f"| anchor: polars 1-minute bars from the columns | {base * 1e3:,.1f} ms | 1 |")
    rows = []
    for name, _, _ in ROWS:
        ratios = [s / a for s, a in zip(seconds[name], anchor)]
        median = statistics.median(seconds[name])
        print(
            f"| {name} | {median:,.2f} s ({median / len(ticks) * 1e6:.2f} µs/tick) | "
            f"{statistics.median(ratios):,.1f}× ({min(ratios):,.1f}–{max(ratios):,.1f}×) |"
        )
        rows.append({"workload": name, "seconds": seconds[name], "ratios": ratios})
    per_tick_s, _, native_s, python_s = (statistics.median(seconds[row[0]]) for row in ROWS[:4])
    print(
        f"\nbar strategy (native lane) over per tick: {per_tick_s / native_s:.2f}× faster; "
        f"through the Python loop {per_tick_s / python_s:.2f}×; {len(on_bar)} trades each"
    )
    Backtest(OnBarTimed, ticks[:], products={CODE: "Future"}).run()
    print(
        f"the bar cross's own decisions (history, four means, orders) in one run: "
        f"{OnBarTimed.spent:.2f} s"
    )
    if args.json:
        with open(args.json, "w") as file:
            json.dump({"ticks": len(ticks), "anchor": anchor, "rows": rows}, file, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
