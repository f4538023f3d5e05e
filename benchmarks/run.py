"""Benchmarks of the positions module against the plain-Python baseline, in one process.

    python benchmarks/run.py [--size small|medium|full] [--rounds N] [--json FILE]

Each round runs every workload through the baseline and then through our module; a row's ratio
is the baseline's time over ours in each round, shown as the median and the range over rounds.
Growth rows (a query after a tick on ever longer histories, covers in ever larger books) are
judged against the first row of their group, measured in the same round. Peak memory is
measured once per implementation, each in a process of its own. The floors (C++ loops that only
build the stored Tick dicts, or the detail view's rows) are built on first use under
build/bench-floor; without a compiler the table simply leaves their figures out. The order book
has no baseline: its own table sets its quiet tick against an empty call (bench_orders.py).
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import bench_orders  # beside this script, like workloads
import workloads  # beside this script, which puts its folder first on sys.path

os.environ["TZ"] = "Asia/Taipei"
time.tzset()

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


@dataclass
class Row:
    """One line of the table. `kind` says how it is judged: "speed" (baseline time over ours at
    least `target`), "memory" (our peak over the baseline's at most `target`), "floor" (our time
    over the floor's at most `target`) or "growth" (judged with the other rows of its group)."""

    key: str
    text: str
    kind: str
    target: float | None
    source: str  # the --only workload that produces it
    unit: str = ""
    group: str | None = None
    short: str = ""  # how the row is named when another row of its group is compared with it
    floor_text: str = "floor"  # how a "floor" row names what it is compared with


# Rows that must cost the same whatever the size of the history or book, judged round by round
# against the group's first row: "last" compares the last row with it, "each" every row. A cover
# matching many lots may well cost less per lot than a cover of one, which pays the whole deal's
# fixed cost for its one lot; what must not happen is a lot costing more in a larger cover.
# A whole run's tick with a limit and a stop resting on every code that fill nothing, against the
# same run with none: the resting orders must cost the loop little.
GROUPS = {"kbar_growth": ("last", 1.5), "covers": ("each", 1.5), "orders": ("last", 1.3)}
WORKLOADS = (
    "add_tick",
    "get_kbar_full",
    "pattern",
    "kbar_growth",
    "covers",
    "set_positions",
    "fetch_positions",
    "orders",
    "memory",
    "orders",
)


def make_rows(cfg):
    growth, covers = cfg["growth"], cfg["covers"]
    few, many = covers["open"]
    rows = [
        Row("add_tick", "add_tick", "floor", 1.25, "add_tick"),
        Row("get_kbar_full", 'get_kbar(code, "m", 1), full build', "speed", 10.0, "get_kbar_full"),
        Row("pattern", "get_kbar m 1 + m 5 after every tick", "speed", 50.0, "pattern", "/query"),
    ]
    for bars in growth["bars"]:
        rows.append(
            Row(
                f"kbar_{bars}",
                f"get_kbar m 1 after a tick, {bars:,} bars",
                "growth",
                GROUPS["kbar_growth"][1],
                "kbar_growth",
                "/query",
                "kbar_growth",
                f"{bars:,} bars",
            )
        )
    for key, text, short in (
        ("cover_few", f"cover of 1 lot, {few:,} open lots", f"{few:,} open"),
        ("cover_many", f"cover of 1 lot, {many:,} open lots", f"{many:,} open"),
        ("cover_all", f"one cover matching {covers['matched']:,} lots", "all matched"),
    ):
        rows.append(
            Row(key, text, "growth", GROUPS["covers"][1], "covers", "/lot", "covers", short)
        )
    # Deleting the first item of a list moves every item after it, so a cover in a large book
    # costs what a cover in a small one does plus that move, which no matching can avoid while
    # the book is a plain list in order.
    rows.append(
        Row(
            "floor_cover",
            f"cover of 1 lot, {many:,} open lots, against the floor",
            "floor",
            GROUPS["covers"][1],
            "covers",
            "/lot",
            floor_text=f"{few:,} open + list floor",
        )
    )
    rows += [
        Row("set_positions", "set_positions", "speed", 6.0, "set_positions"),
        Row("fetch_summary", "fetch_positions, summary", "speed", 5.0, "fetch_positions", "/call"),
        Row("fetch_detail", "fetch_positions, detail", "floor", 1.2, "fetch_positions", "/call"),
        Row("run_idle", "whole run, no orders", "growth", None, "orders", "/tick", "orders",
            "no orders"),
        Row("run_resting", "whole run, a limit and a stop resting per code, no fill", "growth",
            GROUPS["orders"][1], "orders", "/tick", "orders", "resting"),
        Row("memory", "peak memory, tick history", "memory", 0.85, "memory", "MiB"),
    ]  # fmt: skip
    return rows


# Intake and the full build share one pass.
SOURCES = {
    "add_tick": {"add_tick", "get_kbar_full"},
    "get_kbar_full": {"add_tick", "get_kbar_full"},
}


def build_floor():
    """The floor extension, built into build/bench-floor by this interpreter; None if it fails."""
    source, build = HERE / "floor", ROOT / "build" / "bench-floor"
    cache = build / "CMakeCache.txt"
    python = sys.executable
    if cache.exists():
        entry = [
            line for line in cache.read_text().splitlines() if line.startswith("Python_EXECUTABLE:")
        ]
        if not entry or entry[0].split("=", 1)[1] != python:
            shutil.rmtree(build)  # configured for another interpreter
    try:
        if not cache.exists():
            configure = [
                "cmake",
                "-S",
                str(source),
                "-B",
                str(build),
                f"-DPython_EXECUTABLE={python}",
            ]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            subprocess.run(configure, check=True, capture_output=True, text=True)
        jobs = str(os.cpu_count() or 2)
        subprocess.run(
            ["cmake", "--build", str(build), "-j", jobs], check=True, capture_output=True, text=True
        )
        sys.path.insert(0, str(build))
        return importlib.import_module("tick_floor")
    except subprocess.CalledProcessError as exc:
        reason = (exc.stdout + exc.stderr).strip().splitlines()[-5:]
        print(
            "The floor did not build (it needs cmake, a C++17 compiler and nanobind):",
            *reason,
            sep="\n  ",
            file=sys.stderr,
        )
    except (OSError, ImportError) as exc:
        print(f"The floor is not available: {exc}", file=sys.stderr)
    return None


def measure_memory(impls, args):
    """{label: result of peak_memory.py}; both processes run side by side."""
    procs = {
        impl.label: subprocess.Popen(
            [sys.executable, str(HERE / "peak_memory.py"), "--impl", impl.label]
            + ["--size", args.size, "--reference", str(args.reference), "--ours", args.ours],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for impl in impls
    }
    results = {}
    for label, proc in procs.items():
        out, err = proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError(f"peak memory of {label} failed:\n{err}")
        results[label] = json.loads(out.strip().splitlines()[-1])
    return results


class Results:
    """Per-round figures of every row: seconds (per unit) of the baseline, ours and the floor."""

    def __init__(self, rows):
        self.rows = {row.key: {"baseline": [], "ours": [], "floor": []} for row in rows}
        self.keyed_floor = []  # the intake floor that builds each dict key by key
        self.cover_floor = []  # the list work alone of a one-lot cover in the large book
        self.lot_read_floor = []  # the detail floor reading each lot from its dict
        self.orders = []  # per round, bench_orders.measure's figures (no baseline has a book)
        self.size = {}
        self.memory = None  # what peak_memory.py reported, per implementation

    def add(self, key, who, value):
        self.rows[key][who].append(value)


class GrowthInputs:
    """The growth workloads' inputs and the books that persist over rounds, made once a run."""

    def __init__(self, cfg, gen, impls, wanted):
        growth, covers = cfg["growth"], cfg["covers"]
        self.histories = {}
        if "kbar_growth" in wanted:
            for bars in growth["bars"]:
                self.histories[bars] = workloads.growth_ticks(gen, bars, growth["queries"])
        # Covers of one lot keep their book's size, so one book per size serves every round.
        self.books = {}
        if "covers" in wanted:
            for impl in impls:
                for key, lots in zip(("cover_few", "cover_many"), covers["open"]):
                    self.books[key, impl.label] = workloads.CoverBook(impl, lots)


def run_rounds(args, cfg, ref, ours, gen, floor, results):
    wanted = set(args.only or WORKLOADS)
    impls = (ref, ours)
    available = {name: ours.has(*needs) for name, needs in workloads.NEEDS.items()}
    for name in ("kbar_growth", "covers"):
        available[name] = available["pattern" if name == "kbar_growth" else "set_positions"]

    ticks = gen.make_ticks(cfg["intake"])
    codes = sorted({tick["code"] for tick in ticks})
    pattern_ticks = gen.make_ticks(cfg["pattern"])
    deals = gen.make_deals({"deals": cfg["deals"]}, ref.constant.Action)
    book_cfg = cfg["book"]
    books = {}
    if "fetch_positions" in wanted:
        for impl in impls:
            if impl is ref or available["fetch_positions"]:
                books[impl.label] = gen.build_book(impl.mod, impl.constant.Action, book_cfg)
    detail_lots, detail_groups = {}, {}
    if floor is not None and "fetch_positions" in wanted:
        account = books[ref.label]
        for kind in ("Stock", "Future"):
            detail_lots[kind] = workloads.detail_floor_lots(ref, account, kind)
            detail_groups[kind] = workloads.detail_floor_groups(ref, account, kind)
    growth_impls = [ref] + [ours] * available["kbar_growth"]
    cover_impls = [ref] + [ours] * available["covers"]
    growth = GrowthInputs(cfg, gen, cover_impls, wanted)
    order_ticks = workloads.order_run_ticks(cfg["orders"]) if "orders" in wanted else []
    if order_ticks:
        workloads.whole_run(order_ticks[:2000], True)  # imports and first calls, untimed

    results.size.update(
        add_tick=f"{len(ticks):,} ticks",
        get_kbar_full=f"{len(ticks):,} ticks",
        pattern=f"{len(pattern_ticks):,} ticks",
        set_positions=f"{len(deals):,} deals",
        fetch_summary=f"{book_cfg['view_lots']:,} lots",
        fetch_detail=f"{book_cfg['view_lots']:,} lots",
        memory=f"{len(ticks):,} ticks",
        cover_few=f"{cfg['covers']['covers']:,} covers",
        cover_many=f"{cfg['covers']['covers']:,} covers",
        cover_all=f"{cfg['covers']['matched']:,} lots",
        floor_cover=f"{cfg['covers']['covers']:,} covers",
        run_idle=f"{len(order_ticks):,} ticks",
        run_resting=f"{len(order_ticks):,} ticks",
    )

    for round_index in range(args.rounds):
        print(f"round {round_index + 1} of {args.rounds}", file=sys.stderr, flush=True)
        if wanted & {"add_tick", "get_kbar_full"}:
            for impl in impls:
                if impl is ours and not available["add_tick"]:
                    continue
                seconds, qm = workloads.tick_intake(impl, ticks)
                results.add("add_tick", impl.label, seconds)
                if impl is ref or available["get_kbar_full"]:
                    seconds, stored = workloads.kbar_full_build(qm, codes)
                    results.add("get_kbar_full", impl.label, seconds)
                    results.size["get_kbar_full"] = f"{stored:,} ticks"
                del qm
                gc.collect()
            if floor is not None:
                results.add("add_tick", "floor", workloads.floor_template_intake(floor, ticks))
                results.keyed_floor.append(workloads.floor_intake(floor, ticks))

        if "pattern" in wanted:
            count, window = len(pattern_ticks), cfg["pattern"]["window"]
            start, stop = workloads.pattern_window(count, window, round_index, args.rounds)
            seconds, queries = workloads.strategy_pattern(ref, pattern_ticks, start, stop)
            results.add("pattern", "baseline", seconds / queries)
            if available["pattern"]:
                seconds, queries = workloads.strategy_pattern(ours, pattern_ticks)
                results.add("pattern", "ours", seconds / queries)
            if stop - start < count:
                results.size["pattern"] = f"{count:,} ticks (baseline: {stop - start:,} a round)"
            else:
                results.size["pattern"] = f"{count:,} ticks"

        if "kbar_growth" in wanted:
            for bars, (history, updates) in growth.histories.items():
                for impl in growth_impls:
                    few = cfg["growth"]["baseline_queries"] if impl is ref else len(updates)
                    seconds, height = workloads.kbar_growth(impl, history, updates[:few])
                    results.add(f"kbar_{bars}", impl.label, seconds)
                    results.size[f"kbar_{bars}"] = f"{height:,} bars"
                gc.collect()

        if "covers" in wanted:
            covers = cfg["covers"]
            for impl in cover_impls:
                count = covers["baseline_covers"] if impl is ref else covers["covers"]
                for key in ("cover_few", "cover_many"):
                    results.add(key, impl.label, growth.books[key, impl.label].cover_one(count))
                results.add("cover_all", impl.label, workloads.cover_all(impl, covers["matched"]))
                gc.collect()
            if floor is not None and available["covers"]:
                few, many = covers["open"]
                list_floor = workloads.cover_floor(floor, many, covers["covers"])
                results.cover_floor.append(list_floor)
                # The row repeats the large book's cover, baseline and ours, for the comparison.
                many_cover = results.rows["cover_many"]
                results.add("floor_cover", "baseline", many_cover["baseline"][-1])
                results.add("floor_cover", "ours", many_cover["ours"][-1])
                few_cover = results.rows["cover_few"]["ours"][-1]
                results.add("floor_cover", "floor", few_cover + list_floor)

        if "orders" in wanted:
            for key, place in (("run_idle", False), ("run_resting", True)):
                seconds, filled = workloads.whole_run(order_ticks, place)
                results.add(key, "ours", seconds)
                if place:
                    results.size[key] = f"{len(order_ticks):,} ticks, {filled} filled"
            gc.collect()

        if "set_positions" in wanted:
            for impl in impls:
                if impl is ref or available["set_positions"]:
                    results.add("set_positions", impl.label, workloads.set_positions(impl, deals))

        if "fetch_positions" in wanted:
            calls = book_cfg["calls"]
            for key, detail in (("fetch_summary", False), ("fetch_detail", True)):
                for impl in impls:
                    if impl.label in books:
                        seconds = workloads.fetch_positions(impl, books[impl.label], calls, detail)
                        results.add(key, impl.label, seconds / calls)
            if detail_lots:
                seconds = workloads.fetch_detail_floor(floor, detail_lots, calls)
                results.add("fetch_detail", "floor", seconds / calls)
                seconds = workloads.fetch_detail_floor(floor, detail_groups, calls, from_lots=True)
                results.lot_read_floor.append(seconds / calls)

        if "orders" in wanted:
            results.orders.append(bench_orders.measure(floor, cfg["orders"]["ticks"]))

    if "memory" in wanted:
        print("peak memory", file=sys.stderr, flush=True)
        measured = [ref] + ([ours] if available["get_kbar_full"] else [])
        memory = measure_memory(measured, args)
        for label, figures in memory.items():
            results.add("memory", label, figures["peak_kib"] / 1024)
        results.memory = memory


def fmt_seconds(value):
    if value >= 1:
        return f"{value:.2f} s"
    if value >= 1e-3:
        return f"{value * 1e3:.2f} ms"
    return f"{value * 1e6:.2f} µs"


def per_round(numerators, denominators):
    return [n / d for n, d in zip(numerators, denominators) if d > 0]


def summarise(rows, results, wanted):
    """One dict per row with the medians, ratios and verdict that the table shows."""
    shown = [row for row in rows if SOURCES.get(row.key, {row.source}) & wanted]
    ours_of = {row.key: results.rows[row.key]["ours"] for row in shown}
    members = {}
    for row in shown:
        if row.group:
            members.setdefault(row.group, []).append(row)
    out = []
    for row in shown:
        figures = results.rows[row.key]
        base, ours, floor = figures["baseline"], figures["ours"], figures["floor"]
        item = {"key": row.key, "workload": row.text, "size": results.size.get(row.key, "")}
        item.update(baseline=base, ours=ours, floor=floor, target=row.target, unit=row.unit)
        # memory: our peak over the baseline's; time: the baseline's over ours
        ratios = per_round(ours, base) if row.kind == "memory" else per_round(base, ours)
        item["ratios"] = ratios
        against, against_label, met, target_text = [], "", None, ""
        if row.kind == "speed":
            target_text = f"≥ {row.target:g}×"
            met = statistics.median(ratios) >= row.target if ratios else None
        elif row.kind == "memory":
            target_text = f"≤ {row.target:g}× baseline"
            met = statistics.median(ratios) <= row.target if ratios else None
        elif row.kind == "floor":
            target_text = f"≤ {row.target:g}× {row.floor_text}"
            against, against_label = floor, row.floor_text
        group = members.get(row.group, [])
        if group and row is not group[0]:
            against, against_label = ours_of[group[0].key], group[0].short
        against_ratios = per_round(ours, against)
        if row.kind == "floor" and against_ratios:
            met = statistics.median(against_ratios) <= row.target
        if group and row is group[-1] and len(group) > 1:
            mode, limit = GROUPS[row.group]
            if mode == "last":
                judged = against_ratios
                target_text = f"≤ {limit:g}× {group[0].short}"
            else:
                series = [ours_of[member.key] for member in group]
                judged = [max(values[1:]) / values[0] for values in zip(*series) if values[0] > 0]
                now = f", now {statistics.median(judged):.2f}×" if judged else ""
                target_text = f"each ≤ {limit:g}× {group[0].short}{now}"
            met = statistics.median(judged) <= limit if judged else None
        item.update(against=against, against_label=against_label, against_ratios=against_ratios)
        item["target_text"] = target_text
        item["met"] = met
        out.append(item)
    return out


def spread_text(values):
    if len(values) < 2:
        return "—"
    return f"{min(values):.1f}–{max(values):.1f}×"


def median_text(series, unit):
    if not series:
        return "n/a"
    median = statistics.median(series)
    if unit == "MiB":
        return f"{median:,.0f} MiB"
    return fmt_seconds(median) + unit


def render(rows):
    header = ["workload", "size", "baseline", "ours", "ratio", "spread", "target", "met"]
    compares = any(row["against_label"] for row in rows)
    if compares:
        header += ["compared with", "ours/that"]
    table = [header]
    for row in rows:
        unit, ratios = row["unit"], row["ratios"]
        cells = [
            row["workload"],
            row["size"],
            median_text(row["baseline"], unit),
            median_text(row["ours"], unit),
            f"{statistics.median(ratios):.2f}×" if ratios else "n/a",
            spread_text(ratios) if ratios else "n/a",
            row["target_text"] or "—",
            {True: "yes", False: "NO", None: "n/a" if row["target_text"] else ""}[row["met"]],
        ]
        if compares:
            against, against_ratios = row["against"], row["against_ratios"]
            cells += [
                f"{row['against_label']} {median_text(against, unit)}" if against else "",
                (
                    f"{statistics.median(against_ratios):.2f}× ({spread_text(against_ratios)})"
                    if against_ratios
                    else ("n/a" if row["against_label"] else "")
                ),
            ]
        table.append(cells)
    widths = [max(len(line[i]) for line in table) for i in range(len(header))]
    lines = []
    for n, cells in enumerate(table):
        lines.append("| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |")
        if n == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=tuple(workloads.SIZES), default="full")
    parser.add_argument("--rounds", type=int, help="rounds (default: the size's own)")
    parser.add_argument(
        "--reference",
        type=Path,
        default=workloads.default_reference(),
        help="folder holding refpositions and bench_workload.py (default: ../shared/reference)",
    )
    parser.add_argument(
        "--ours",
        default=workloads.OURS_MODULE,
        help="the positions module measured as ours (naming the baseline checks the harness)",
    )
    parser.add_argument("--json", type=Path, help="also write the figures to this JSON file")
    parser.add_argument("--no-floor", action="store_true", help="skip building the floor")
    parser.add_argument(
        "--only", action="append", choices=WORKLOADS, help="run only this workload (repeatable)"
    )
    args = parser.parse_args(argv)
    cfg = workloads.SIZES[args.size]
    args.rounds = args.rounds or cfg["rounds"]
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if not (args.reference / "refpositions").is_dir():
        parser.error(f"no refpositions under {args.reference}; pass --reference DIR")

    gen = workloads.load_generators(args.reference)
    ref, ours = workloads.load_impls(args.reference, args.ours)
    wanted = set(args.only or WORKLOADS)
    floored = {"add_tick", "get_kbar_full", "fetch_positions", "covers", "orders"}
    floor = build_floor() if not args.no_floor and wanted & floored else None

    table_rows = make_rows(cfg)
    results = Results(table_rows)
    started = time.perf_counter()
    run_rounds(args, cfg, ref, ours, gen, floor, results)
    elapsed = time.perf_counter() - started

    rows = summarise(table_rows, results, wanted)
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    print(
        f"positions benchmarks: size {args.size}, {args.rounds} round(s), {cores} cores "
        f"(os.cpu_count){f', {usable} usable' if usable != cores else ''}, "
        f"Python {platform.python_version()}, {elapsed:.0f} s"
    )
    print()
    print(render(rows), flush=True)
    print()
    print(
        "ratio: baseline time / our time, median and range over rounds; memory: our peak / "
        "the baseline's."
    )
    window = cfg["pattern"]["window"]
    if any(r["key"] == "pattern" and r["baseline"] for r in rows) and window:
        print(
            f"pattern: the baseline answers the queries of {window:,} ticks a round (windows "
            "spread over the stream); ours answers every query of every round."
        )
    if results.memory:
        held = ", ".join(
            f"{label} {figures['held_kib'] / 1024:,.0f} MiB"
            for label, figures in results.memory.items()
            if figures["held_kib"] is not None
        )
        print(
            "memory: resident memory added to the inputs by add_tick and one query per code, "
            "at its peak" + (f"; still held afterwards: {held}." if held else ".")
        )
    growth = cfg["growth"]
    if any(row["key"].startswith("kbar_") for row in rows):
        print(
            f"get_kbar after a tick: one tick a trading minute, then {growth['queries']:,} "
            f"queries a round, four ticks a minute (the baseline: the first "
            f"{growth['baseline_queries']:,}, as each takes it milliseconds); size: the bars "
            "before them."
        )
    if any(row["key"] == "cover_all" for row in rows):
        print(
            "covers: one-share lots of one stock, µs per matched lot; each cover of one lot is "
            "followed by an untimed entry, so the book keeps its size."
        )
    if floor is not None:
        keyed = results.keyed_floor
        ours_intake = results.rows["add_tick"]["ours"]
        keyed_text = (
            f" Built key by key instead, the floor takes {fmt_seconds(statistics.median(keyed))}"
            f" (ours/that {statistics.median(per_round(ours_intake, keyed)):.2f}×)."
            if keyed and ours_intake
            else ""
        )
        cover_text = (
            f" The list floor of a one-lot cover deletes the first item of a "
            f"{cfg['covers']['open'][1]:,}-item list and appends one: "
            f"{fmt_seconds(statistics.median(results.cover_floor))} a cover; a cover in the large "
            "book is judged against the cover in the small one plus that."
            if results.cover_floor
            else ""
        )
        lot_read = results.lot_read_floor
        ours_detail = results.rows["fetch_detail"]["ours"]
        lot_read_text = (
            f" Reading each lot's values from the lot dict itself, as the view must, it takes"
            f" {fmt_seconds(statistics.median(lot_read))}/call (ours/that"
            f" {statistics.median(per_round(ours_detail, lot_read)):.2f}×)."
            if lot_read and ours_detail
            else ""
        )
        print(
            "floors: C++ loops over the C API. Intake builds and appends the stored Tick dicts as "
            "copies of one template with directly written date-times." + keyed_text + " The "
            "detail floor copies a template row per lot from prepared values and puts the list on "
            "a queue." + lot_read_text + cover_text
        )

    order_rows = bench_orders.summarise(results.orders) if results.orders else []
    if order_rows:
        print()
        print(bench_orders.render(order_rows))
        print()
        print(bench_orders.NOTE)

    if args.json:
        payload = {
            "size": args.size,
            "rounds": args.rounds,
            "cpu_count": cores,
            "usable_cores": usable,
            "python": platform.python_version(),
            "seconds": elapsed,
            "rows": rows,
            "keyed_floor": results.keyed_floor,
            "cover_floor": results.cover_floor,
            "lot_read_floor": results.lot_read_floor,
            "memory": results.memory,
            "order_book": order_rows,
        }
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(payload, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
