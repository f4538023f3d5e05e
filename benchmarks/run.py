"""Benchmarks of the positions module against the plain-Python baseline, in one process.

    python benchmarks/run.py [--size small|medium|full] [--rounds N] [--json FILE]

Each round runs every workload through the baseline and then through our module; a row's ratio
is the baseline's time over ours in each round, shown as the median and the range over rounds.
Peak memory is measured once per implementation, each in a process of its own. The tick-intake
floor (a C++ loop that only builds the stored Tick dicts) is built on first use under
build/bench-floor; without a compiler the table simply leaves its columns out.
"""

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
from pathlib import Path

import workloads  # beside this script, which puts its folder first on sys.path

os.environ["TZ"] = "Asia/Taipei"
time.tzset()

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

# Row key, workload text, target: ("speed", minimum ratio) or ("memory", maximum ours/baseline).
ROWS = [
    ("add_tick", "add_tick", ("speed", 10.0)),
    ("get_kbar_full", 'get_kbar(code, "m", 1), full build', ("speed", 10.0)),
    ("pattern", "get_kbar m 1 + m 5 after every tick", ("speed", 20.0)),
    ("set_positions", "set_positions", ("speed", 5.0)),
    ("fetch_summary", "fetch_positions, summary", ("speed", 5.0)),
    ("fetch_detail", "fetch_positions, detail", ("speed", 5.0)),
    ("memory", "peak memory, tick history", ("memory", 1.1)),
]
FLOOR_TARGET = 2.5  # our tick intake may take at most this many times the floor's time
# The --only names that produce a row; intake and the full build share one pass.
ROW_SOURCES = {
    "add_tick": {"add_tick", "get_kbar_full"},
    "get_kbar_full": {"add_tick", "get_kbar_full"},
    "fetch_summary": {"fetch_positions"},
    "fetch_detail": {"fetch_positions"},
}
WORKLOADS = ("add_tick", "get_kbar_full", "pattern", "set_positions", "fetch_positions", "memory")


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

    def __init__(self):
        self.rows = {key: {"baseline": [], "ours": [], "floor": []} for key, _, _ in ROWS}
        self.size = {}
        self.unit = {}
        self.memory = None  # what peak_memory.py reported, per implementation

    def add(self, key, who, value):
        self.rows[key][who].append(value)


def run_rounds(args, ref, ours, gen, floor, results):
    cfg = workloads.SIZES[args.size]
    wanted = set(args.only or WORKLOADS)
    impls = (ref, ours)
    available = {name: ours.has(*needs) for name, needs in workloads.NEEDS.items()}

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

    results.size.update(
        add_tick=f"{len(ticks):,} ticks",
        get_kbar_full=f"{len(ticks):,} ticks",
        pattern=f"{len(pattern_ticks):,} ticks",
        set_positions=f"{len(deals):,} deals",
        fetch_summary=f"{book_cfg['view_lots']:,} lots",
        fetch_detail=f"{book_cfg['view_lots']:,} lots",
        memory=f"{len(ticks):,} ticks",
    )
    results.unit.update(pattern="/query", fetch_summary="/call", fetch_detail="/call")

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
                results.add("add_tick", "floor", workloads.floor_intake(floor, ticks))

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


def summarise(results, floor_built, wanted):
    """One dict per row with the medians, ratios and verdict that the table shows."""
    rows = []
    for key, text, (kind, target) in ROWS:
        if not ROW_SOURCES.get(key, {key}) & wanted:
            continue
        figures = results.rows[key]
        base, ours, floor = figures["baseline"], figures["ours"], figures["floor"]
        row = {"key": key, "workload": text, "size": results.size.get(key, ""), "kind": kind}
        row.update(baseline=base, ours=ours, floor=floor, target=target)
        if kind == "speed":
            ratios = [b / o for b, o in zip(base, ours) if o > 0]
            target_text = f"≥ {target:g}×"
        else:
            ratios = [o / b for b, o in zip(base, ours) if b > 0]
            target_text = f"≤ {target:g}× baseline"
        row["ratios"] = ratios
        met = None
        if ratios:
            median = statistics.median(ratios)
            met = median >= target if kind == "speed" else median <= target
        floor_ratios = [o / f for o, f in zip(ours, floor) if f > 0]
        row["floor_ratios"] = floor_ratios
        if key == "add_tick" and floor_built:
            target_text += f", ≤ {FLOOR_TARGET:g}× floor"
            if met is not None and floor_ratios:
                met = met and statistics.median(floor_ratios) <= FLOOR_TARGET
        row["target_text"] = target_text
        row["met"] = met
        rows.append(row)
    return rows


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


def render(rows, results, floor_built):
    header = ["workload", "size", "baseline", "ours", "ratio", "spread", "target", "met"]
    if floor_built:
        header += ["floor", "ours/floor"]
    table = [header]
    for row in rows:
        unit = "MiB" if row["kind"] == "memory" else results.unit.get(row["key"], "")
        ratios = row["ratios"]
        cells = [
            row["workload"],
            row["size"],
            median_text(row["baseline"], unit),
            median_text(row["ours"], unit),
            f"{statistics.median(ratios):.2f}×" if ratios else "n/a",
            spread_text(ratios) if ratios else "n/a",
            row["target_text"],
            {True: "yes", False: "NO", None: "n/a"}[row["met"]],
        ]
        if floor_built:
            floor, floor_ratios = row["floor"], row["floor_ratios"]
            cells += [
                fmt_seconds(statistics.median(floor)) if floor else "",
                (
                    f"{statistics.median(floor_ratios):.2f}× ({spread_text(floor_ratios)})"
                    if floor_ratios
                    else ("n/a" if floor else "")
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
    wants_floor = not args.no_floor and bool(wanted & {"add_tick", "get_kbar_full"})
    floor = build_floor() if wants_floor else None

    results = Results()
    started = time.perf_counter()
    run_rounds(args, ref, ours, gen, floor, results)
    elapsed = time.perf_counter() - started

    rows = summarise(results, floor is not None, wanted)
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    print(
        f"positions benchmarks: size {args.size}, {args.rounds} round(s), {cores} cores "
        f"(os.cpu_count){f', {usable} usable' if usable != cores else ''}, "
        f"Python {platform.python_version()}, {elapsed:.0f} s"
    )
    print()
    print(render(rows, results, floor is not None), flush=True)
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
    if floor is not None:
        print("floor: a C++ loop that only builds and appends the stored Tick dicts.")

    if args.json:
        payload = {
            "size": args.size,
            "rounds": args.rounds,
            "cpu_count": cores,
            "usable_cores": usable,
            "python": platform.python_version(),
            "seconds": elapsed,
            "rows": [{k: row[k] for k in row if k not in ("kind",)} for row in rows],
            "memory": results.memory,
        }
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(payload, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
