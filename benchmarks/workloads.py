"""Benchmark workloads: inputs from the baseline's own generators, one timed function each.

Every timed function takes the implementation (`Impl`) it drives, so that the harness runs
exactly the same code against the compiled module and against the plain-Python baseline.
"""

import gc
import importlib
import sys
import time
from dataclasses import dataclass
from pathlib import Path

# Workload sizes. "full" is the size the performance targets are stated for; "small" keeps the
# smoke test of the test suite fast. The pattern's `window` is how many of its ticks the
# baseline answers per round (it needs milliseconds per query; ours answers all of them).
SIZES = {
    "small": {
        "rounds": 2,
        "intake": {"days": 6, "stock_ticks": 12_000, "future_ticks": 8_000},
        "pattern": {"days": 2, "stock_ticks": 1_400, "future_ticks": 600, "window": 50},
        "deals": 5_000,
        "book": {"view_codes": 10, "view_lots": 200, "calls": 40},
    },
    "medium": {
        "rounds": 3,
        "intake": {"days": 10, "stock_ticks": 120_000, "future_ticks": 80_000},
        "pattern": {"days": 6, "stock_ticks": 7_000, "future_ticks": 3_000, "window": 200},
        "deals": 20_000,
        "book": {"view_codes": 20, "view_lots": 1_000, "calls": 100},
    },
    "full": {
        "rounds": 5,
        # 20 trading days from a Monday: four weekends, every night session, quiet minutes.
        "intake": {"days": 20, "stock_ticks": 600_000, "future_ticks": 400_000},
        # Six trading days, so that the stream crosses nights and a weekend.
        "pattern": {"days": 6, "stock_ticks": 14_000, "future_ticks": 6_000, "window": 500},
        "deals": 100_000,
        "book": {"view_codes": 20, "view_lots": 1_000, "calls": 200},
    },
}

OURS_MODULE = "vulmer_pallix_backtest.modules.positions.positions"
BASELINE_MODULE = "refpositions.positions"


def default_reference():
    """The baseline's folder beside the repository."""
    return Path(__file__).resolve().parents[2] / "shared" / "reference"


def load_generators(reference):
    """The baseline's workload driver, whose generators make every input here."""
    reference = str(Path(reference).resolve())
    if reference not in sys.path:
        sys.path.insert(0, reference)
    return importlib.import_module("bench_workload")


class SilentConsole:
    def print(self, *args, **kwargs):
        pass


@dataclass
class Impl:
    """One implementation under test: its positions module and its constants."""

    label: str
    mod: object
    constant: object

    def has(self, *names):
        """Whether every "Class.method" in `names` exists."""
        for name in names:
            cls, _, method = name.partition(".")
            if not hasattr(getattr(self.mod, cls, None), method):
                return False
        return True


def load_impl(label, module):
    """The positions module `module` and the constants of its top-level package."""
    package = module.split(".", 1)[0]
    return Impl(
        label, importlib.import_module(module), importlib.import_module(package + ".constant")
    )


def load_impls(reference, ours_module=OURS_MODULE):
    """(baseline, ours), both with their console silenced for the whole process.

    `ours_module` may name the baseline itself, which makes every ratio about 1: a check of the
    harness rather than of the module.
    """
    load_generators(reference)
    ref = load_impl("baseline", BASELINE_MODULE)
    ours = load_impl("ours", ours_module)
    for impl in (ref, ours):
        impl.mod.console = SilentConsole()
    return ref, ours


# The methods each workload calls, so that a row reads "n/a" until they exist.
NEEDS = {
    "add_tick": ("QuoteManager.add_tick",),
    "get_kbar_full": ("QuoteManager.add_tick", "QuoteManager.get_kbar"),
    "pattern": ("QuoteManager.add_tick", "QuoteManager.get_kbar"),
    "set_positions": ("Positions.set_positions", "Positions.set_initial_capital"),
    "fetch_positions": (
        "Positions.set_positions",
        "Positions.set_initial_capital",
        "Positions.set_current_tick",
        "Positions.fetch_positions",
        "Positions.pop_positions",
    ),
}


def _timed(fn, *args):
    gc.collect()
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def _feed(qm, ticks):
    for tick in ticks:
        qm.add_tick(tick)


def tick_intake(impl, ticks):
    """(seconds, quote manager): every tick through add_tick on a new QuoteManager."""
    qm = impl.mod.QuoteManager()
    seconds, _ = _timed(_feed, qm, ticks)
    return seconds, qm


def kbar_full_build(qm, codes):
    """(seconds, ticks aggregated): the first one-minute query of each code, a full build."""

    def build():
        for code in codes:
            qm.get_kbar(code, "m", 1)

    seconds, _ = _timed(build)
    return seconds, sum(len(qm.ticks[code]["old_ticks"]) for code in codes)


def floor_intake(floor, ticks):
    seconds, _ = _timed(floor.build_ticks, ticks)
    return seconds


def pattern_window(count, window, round_index, rounds):
    """The [start, stop) of the ticks whose queries the baseline times in this round.

    Windows of successive rounds are spread evenly over the stream, so that together they
    sample its beginning, middle and end; a window of 0 (or the whole length) means all ticks.
    """
    if window <= 0 or window >= count:
        return 0, count
    centre = (round_index + 0.5) * count / rounds
    start = min(max(int(centre - window / 2), 0), count - window)
    return start, start + window


def strategy_pattern(impl, ticks, start=0, stop=None):
    """(seconds, queries): after every tick of ticks[start:stop], its code's 1- and 5-minute bars.

    The ticks before `start` are fed and each code's two keys queried once, untimed, so that
    the timed queries meet the cache a strategy would have built by then.
    """
    stop = len(ticks) if stop is None else stop
    qm = impl.mod.QuoteManager()
    _feed(qm, ticks[:start])
    for code in list(qm.ticks):
        qm.get_kbar(code, "m", 1)
        qm.get_kbar(code, "m", 5)
    clock = time.perf_counter
    spent = 0.0
    gc.collect()
    for tick in ticks[start:stop]:
        qm.add_tick(tick)
        code = tick["code"]
        begin = clock()
        qm.get_kbar(code, "m", 1)
        qm.get_kbar(code, "m", 5)
        spent += clock() - begin
    return spent, 2 * (stop - start)


def set_positions(impl, deals):
    """Seconds for every deal through set_positions on a new account."""
    account = impl.mod.Positions()
    account.set_initial_capital(10**12)

    def run():
        for deal in deals:
            account.set_positions(deal, deal["product_type"])

    seconds, _ = _timed(run)
    return seconds


def fetch_positions(impl, account, calls, detail):
    """Seconds for `calls` views (stock and futures in turn), each taken off the queue."""
    kinds = ("Stock", "Future")

    def run():
        for i in range(calls):
            account.fetch_positions(kinds[i % 2], detail)
            account.pop_positions()

    seconds, _ = _timed(run)
    return seconds
