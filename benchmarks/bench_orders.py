"""The order book's quiet tick: `OrderBook.match` on a tick that reaches none of N resting orders,
against the least a Python call into C++ costs (an empty function with match's argument types),
and the kernel's own match timed in C++; all measured in one process.

    python benchmarks/bench_orders.py [--ticks N] [--rounds N]

run.py calls `measure` for its order book table; alone, this script builds the floor itself.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import time

from vulmer_pallix_backtest.modules.orders import OrderBook

SIZES = (0, 10, 100)
TRAILS = 2  # of the N orders, for every N that holds them


def quiet_orders(resting):
    """(id, side, limit, stop, trail) of `resting` orders that prints between 100 and 102 never
    reach: buy limits below, sell limits above, buy stops above, sell stops below, and trails
    wider than the band."""
    placed = []
    trails = TRAILS if resting >= 2 * TRAILS else 0
    for n in range(resting - trails):
        step = n * 0.25
        side, limit, stop = [
            (1, 90.0 - step, None),
            (-1, 110.0 + step, None),
            (1, None, 115.0 + step),
            (-1, None, 85.0 - step),
        ][n % 4]
        placed.append((n + 1, side, limit, stop, None))
    for n in range(trails):
        placed.append((resting - n, -1 if n % 2 == 0 else 1, None, None, 20.0))
    return placed


def quiet_prices(count):
    return [100.0 + (n % 5) * 0.5 for n in range(count)]


def quiet_book(placed, first_price):
    book = OrderBook()
    for order_id, side, limit, stop, trail in placed:
        assert book.add(order_id, side, 1, limit=limit, stop=stop, trail=trail) is None
    book.match(first_price, 1)  # every order's first eligible tick: from now on all are resting
    return book


def _per_call(fn, prices):
    gc.collect()
    start = time.perf_counter()
    for price in prices:
        fn(price, 1)
    return (time.perf_counter() - start) / len(prices)


def measure(floor, ticks):
    """{N: {"match": s, "floor": s or None, "kernel": s or None}} for one round; seconds per tick."""
    prices = quiet_prices(ticks)
    out = {}
    for resting in SIZES:
        placed = quiet_orders(resting)
        book = quiet_book(placed, prices[0])
        match = book.match
        seconds = _per_call(match, prices)
        assert len(book) == resting and match(prices[0], 1) is None, "a quiet tick reached an order"
        row = {"match": seconds, "floor": None, "kernel": None}
        if floor is not None:
            row["floor"] = _per_call(floor.nothing, prices)
            row["kernel"] = floor.kernel_quiet_match(placed, prices[:1000], max(1, ticks // 1000))
        out[resting] = row
    return out


def summarise(rounds):
    """Medians over rounds, per N: ns per tick of match, the floor and the kernel, and the ratio
    of match over the floor (median of the rounds' ratios)."""
    rows = []
    for resting in SIZES:
        figures = [r[resting] for r in rounds]
        match = [f["match"] for f in figures]
        floors = [f["floor"] for f in figures if f["floor"] is not None]
        kernels = [f["kernel"] for f in figures if f["kernel"] is not None]
        ratios = [f["match"] / f["floor"] for f in figures if f["floor"]]
        rows.append(
            {
                "resting": resting,
                "match_ns": statistics.median(match) * 1e9,
                "floor_ns": statistics.median(floors) * 1e9 if floors else None,
                "kernel_ns": statistics.median(kernels) * 1e9 if kernels else None,
                "ratio": statistics.median(ratios) if ratios else None,
                "ratio_range": (min(ratios), max(ratios)) if ratios else None,
            }
        )
    return rows


def render(rows):
    def ns(value):
        return "n/a" if value is None else f"{value:.1f} ns"

    header = ["resting orders", "match", "empty call", "match/empty", "kernel alone"]
    table = [header]
    for row in rows:
        ratio = "n/a"
        if row["ratio"] is not None:
            low, high = row["ratio_range"]
            ratio = f"{row['ratio']:.2f}× ({low:.2f}–{high:.2f}×)"
        table.append(
            [
                f"{row['resting']:,}",
                ns(row["match_ns"]),
                ns(row["floor_ns"]),
                ratio,
                ns(row["kernel_ns"]),
            ]
        )
    widths = [max(len(line[i]) for line in table) for i in range(len(header))]
    lines = []
    for n, cells in enumerate(table):
        lines.append("| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |")
        if n == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


NOTE = (
    "order book: ns per quiet tick (a tick that reaches no resting order; of N >= 4, two are "
    "trailing stops), median over rounds. empty call: an empty C++ function with match's "
    "argument types, the floor of a Python call; kernel alone: the kernel's match in a C++ loop."
)


def main(argv=None):
    import run  # beside this script: the floor is built the way the main benchmarks build it

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ticks", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args(argv)
    floor = run.build_floor()
    rounds = [measure(floor, args.ticks) for _ in range(args.rounds)]
    print(render(summarise(rounds)))
    print()
    print(NOTE)


if __name__ == "__main__":
    main()
