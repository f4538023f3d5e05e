"""Quote-management timings: tick intake, a full one-minute build, per-tick K-bar queries.

    python benchmarks/bench_quotes.py --impl native
    python benchmarks/bench_quotes.py --impl ref --reference-dir ../shared/reference

Each phase prints one line; run both implementations the same way and compare the rates.
"""

import argparse
import gc
import importlib
import os
import random
import sys
import time
from datetime import datetime, timedelta

os.environ["TZ"] = "Asia/Taipei"
time.tzset()

CODE = "2330"
FIRST_DAY = datetime(2024, 3, 4)  # a Monday


class _Silent:
    def print(self, *args, **kwargs):
        pass


def load(impl, reference_dir):
    if impl == "native":
        return importlib.import_module("vulmer_pallix_backtest.modules.positions.positions")
    sys.path.insert(0, reference_dir)
    return importlib.import_module("refpositions.positions")


def trading_days(count):
    days, day = [], FIRST_DAY
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day)
        day += timedelta(days=1)
    return days


def intake_ticks(count, seed=1):
    """Stock ticks over 09:00-13:30 of consecutive weekdays with quiet minutes and a close
    auction in the closed window, so that intake fills gaps and clamps."""
    rng = random.Random(seed)
    days = trading_days(max(count // 5000, 1))
    per_day = count // len(days)
    ticks, price = [], 600.0
    for day in days:
        open_ts = day.replace(hour=9).timestamp()
        active = [m for m in range(270) if rng.random() > 0.15]
        times = sorted(
            open_ts + rng.choice(active) * 60 + rng.random() * 60 for _ in range(per_day)
        )
        for ts in times:
            price = max(price + rng.choice((-1.0, 0.0, 0.0, 1.0)), 100.0)
            ticks.append(
                {
                    "timestamp": ts,
                    "code": CODE,
                    "market_type": "Stock",
                    "close": price,
                    "qty": rng.randint(1, 20),
                    "tick_type": 1,
                    "is_simulate": False,
                }
            )
    return ticks


def history(count, seed=2):
    """Stored tick records of one code, one to a few seconds apart."""
    rng = random.Random(seed)
    at, price, rows = FIRST_DAY.replace(hour=9), 600.0, []
    for _ in range(count):
        at += timedelta(microseconds=rng.randrange(200_000, 3_000_000))
        price = max(price + rng.choice((-1.0, 0.0, 1.0)), 100.0)
        rows.append(
            {
                "dt": at,
                "market_type": "Stock",
                "code": CODE,
                "close": price,
                "qty": rng.randint(1, 20),
                "tick_type": 1,
                "is_simulate": False,
                "is_virtual": False,
            }
        )
    return rows


def report(impl, phase, seconds, count, unit, note):
    print(f"{impl} {phase}: {seconds:.4f} s, {count / seconds:,.0f} {unit}/s ({note})", flush=True)


def phase_intake(mod, impl, ticks, repeats):
    best = float("inf")
    for _ in range(repeats):
        qm = mod.QuoteManager()
        qm.holiday_search_set = set()
        start = time.perf_counter()
        for tick in ticks:
            qm.add_tick(tick)
        best = min(best, time.perf_counter() - start)
    stored = len(qm.ticks[CODE]["ticks"])
    report(impl, "add_tick", best, len(ticks), "ticks", f"{len(ticks)} in, {stored} stored")


def phase_full_build(mod, impl, rows, repeats):
    best = float("inf")
    for _ in range(repeats):
        qm = mod.QuoteManager()
        qm.ticks[CODE] = qm.get_init_ticks_info()
        qm.ticks[CODE]["ticks"] = list(rows)
        start = time.perf_counter()
        bars = qm.get_kbar(CODE, "m", 1)
        best = min(best, time.perf_counter() - start)
    report(impl, "full_1m_build", best, len(rows), "ticks", f"{bars.height} bars")


def phase_per_tick_queries(mod, impl, ticks):
    qm = mod.QuoteManager()
    qm.holiday_search_set = set()
    spent = 0.0
    for tick in ticks:
        qm.add_tick(tick)
        start = time.perf_counter()
        qm.get_kbar(CODE, "m", 1)
        qm.get_kbar(CODE, "m", 5)
        spent += time.perf_counter() - start
    queries = 2 * len(ticks)
    note = f"{queries} queries, {spent / queries * 1e6:.1f} us each"
    report(impl, "get_kbar_per_tick", spent, queries, "queries", note)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--impl", choices=("native", "ref"), default="native")
    parser.add_argument("--reference-dir", default=os.path.join("..", "shared", "reference"))
    parser.add_argument("--phases", default="intake,full,queries")
    args = parser.parse_args()
    mod = load(args.impl, args.reference_dir)
    mod.console = _Silent()
    phases = args.phases.split(",")
    gc.collect()
    if "intake" in phases:
        phase_intake(mod, args.impl, intake_ticks(200_000), 3)
    if "full" in phases:
        phase_full_build(mod, args.impl, history(1_000_000), 3)
    if "queries" in phases:
        phase_per_tick_queries(mod, args.impl, intake_ticks(20_000, seed=3))


if __name__ == "__main__":
    main()
