"""Benchmark workloads: inputs from the baseline's own generators, one timed function each.

Every timed function takes the implementation (`Impl`) it drives, so that the harness runs
exactly the same code against the compiled module and against the plain-Python baseline.
"""

import gc
import importlib
import random
import sys
import time
from dataclasses import dataclass
from datetime import datetime, timedelta
from pathlib import Path
from queue import Queue

# Workload sizes. "full" is the size the performance targets are stated for; "small" keeps the
# smoke test of the test suite fast. The pattern's `window` is how many of its ticks the
# baseline answers per round (it needs milliseconds per query; ours answers all of them).
GROWTH_BARS = (1_000, 10_000, 100_000, 250_000)
SIZES = {
    "small": {
        "rounds": 2,
        "intake": {"days": 6, "stock_ticks": 12_000, "future_ticks": 8_000},
        "pattern": {"days": 2, "stock_ticks": 1_400, "future_ticks": 600, "window": 50},
        "deals": 5_000,
        "book": {"view_codes": 10, "view_lots": 200, "calls": 40},
        "growth": {"bars": (200, 2_000), "queries": 40, "baseline_queries": 10},
        "covers": {"open": (10, 2_000), "covers": 50, "baseline_covers": 50, "matched": 2_000},
        "orders": {"days": 2, "rate_scale": 0.2, "ticks": 20_000},
    },
    "medium": {
        "rounds": 3,
        "intake": {"days": 10, "stock_ticks": 120_000, "future_ticks": 80_000},
        "pattern": {"days": 6, "stock_ticks": 7_000, "future_ticks": 3_000, "window": 200},
        "deals": 20_000,
        "book": {"view_codes": 20, "view_lots": 1_000, "calls": 100},
        "growth": {"bars": GROWTH_BARS, "queries": 200, "baseline_queries": 20},
        "covers": {
            "open": (10, 100_000),
            "covers": 300,
            "baseline_covers": 100,
            "matched": 100_000,
        },
        "orders": {"days": 3, "rate_scale": 0.25, "ticks": 100_000},
    },
    "full": {
        "rounds": 5,
        # 20 trading days from a Monday: four weekends, every night session, quiet minutes.
        "intake": {"days": 20, "stock_ticks": 600_000, "future_ticks": 400_000},
        # Six trading days, so that the stream crosses nights and a weekend.
        "pattern": {"days": 6, "stock_ticks": 14_000, "future_ticks": 6_000, "window": 500},
        "deals": 100_000,
        "book": {"view_codes": 20, "view_lots": 1_000, "calls": 200},
        # Queries after single ticks on histories of these many one-minute bars; the baseline
        # needs milliseconds a query at every size, so it answers fewer.
        "growth": {"bars": GROWTH_BARS, "queries": 500, "baseline_queries": 40},
        # Covers of one lot in books of these many open lots, and one cover matching `matched`.
        "covers": {
            "open": (10, 100_000),
            "covers": 1_000,
            "baseline_covers": 200,
            "matched": 100_000,
        },
        # The whole runs: the demo's sample ticks of these many trading days at this share of
        # its tick rates; the order book alone: quiet ticks per book size, through the binding
        # and in the kernel.
        "orders": {"days": 20, "rate_scale": 1.0, "ticks": 200_000},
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


# ---------------------------------------------------------------------------
# Growth workloads: costs that must not rise with the history or the book.

GROWTH_CODE = "TXF"
GROWTH_FIRST_DAY = datetime(2024, 1, 1)  # a Monday
# A futures trading day as (hour, minute, minutes): the day session and the night session.
FUTURE_SESSIONS = ((8, 45, 300), (15, 0, 840))


def future_minutes(count):
    """(epoch seconds, traded) of the first `count` one-minute bars of a futures history from
    GROWTH_FIRST_DAY on, with no holidays.

    A weekend's gap is filled with quiet bars for 00:00-04:59 of Sunday and Monday, the hours a
    night session would hold, so those minutes count as bars but get no tick.
    """
    minutes, day = [], GROWTH_FIRST_DAY
    while len(minutes) < count:
        if day.weekday() in (6, 0) and day > GROWTH_FIRST_DAY:
            start = day.timestamp()
            minutes.extend((start + 60 * i, False) for i in range(300))
        if day.weekday() < 5:
            for hour, minute, length in FUTURE_SESSIONS:
                start = day.replace(hour=hour, minute=minute).timestamp()
                minutes.extend((start + 60 * i, True) for i in range(length))
        day += timedelta(days=1)
    return minutes[:count]


def growth_ticks(gen, bars, queries, per_minute=4):
    """(history, updates): ticks making `bars` one-minute bars, one tick to a traded minute, then
    `queries` ticks, `per_minute` to a minute, so that most updates extend the last bar and some
    open a new one."""
    rng = random.Random(bars)
    price = 18000.0

    def tick(ts):
        nonlocal price
        price += rng.choice((-1.0, 0.0, 1.0))
        return gen.make_tick(ts, GROWTH_CODE, "Future", price, rng.randint(1, 10))

    # The history ends on a traded minute, and the updates' minutes follow it.
    minutes = future_minutes(bars + queries // per_minute + 602)
    while not minutes[bars - 1][1]:
        bars += 1
    history = [tick(ts + 30) for ts, traded in minutes[:bars] if traded]
    later = [ts for ts, traded in minutes[bars:] if traded]
    step = 60 / per_minute
    updates = [tick(later[i // per_minute] + step * (i % per_minute) + 1) for i in range(queries)]
    return history, updates


def kbar_growth(impl, history, updates):
    """(seconds per query, bars before the first): a one-minute query after each single new
    tick, on a history whose key was queried once beforehand."""
    qm = impl.mod.QuoteManager()
    qm.holiday_search_set = set()
    _feed(qm, history)
    before = qm.get_kbar(GROWTH_CODE, "m", 1).height
    clock = time.perf_counter
    spent = 0.0
    gc.collect()
    for tick in updates:
        qm.add_tick(tick)
        begin = clock()
        qm.get_kbar(GROWTH_CODE, "m", 1)
        spent += clock() - begin
    return spent / len(updates), before


COVER_CODE = "2330"


class CoverBook:
    """An account holding `lots` open one-share buy lots of one stock, and the deals that
    cover its oldest lot and re-open one at the end, so the book keeps its size."""

    def __init__(self, impl, lots):
        self.impl, self.count = impl, 0
        self.buy, self.sell = impl.constant.Action.BUY.value, impl.constant.Action.SELL.value
        self.account = impl.mod.Positions()
        self.account.set_initial_capital(10**12)
        for _ in range(lots):
            self.deal(self.buy, 1)

    def deal(self, action, quantity):
        self.account.set_positions(self.make(action, quantity), "Stock")

    def make(self, action, quantity):
        self.count += 1
        return {
            "trade_id": f"C{self.count:08d}",
            "code": COVER_CODE,
            "action": action,
            "price": 600.0 + self.count % 7,
            "quantity": quantity,
            "exchange_ts": 1_709_514_000.0 + self.count,
            "product_type": "Stock",
        }

    def cover_one(self, covers):
        """Seconds per cover of one lot, each followed by an untimed entry of a new lot."""
        clock = time.perf_counter
        spent = 0.0
        gc.collect()
        set_positions = self.account.set_positions
        for _ in range(covers):
            deal = self.make(self.sell, 1)
            begin = clock()
            set_positions(deal, "Stock")
            spent += clock() - begin
            self.deal(self.buy, 1)
        return spent / covers


def cover_all(impl, lots):
    """Seconds per matched lot of one sell deal that covers all `lots` open one-share lots."""
    book = CoverBook(impl, lots)
    seconds, _ = _timed(book.account.set_positions, book.make(book.sell, lots), "Stock")
    return seconds / lots


def cover_floor(floor, lots, covers):
    """Seconds per one-lot cover of the floor: the first item of a list of `lots` deleted and one
    appended, as a first-in first-out cover and the next entry do to the book's list."""
    items = [{"quantity": 1} for _ in range(lots)]
    seconds, _ = _timed(floor.rotate_front, items, covers)
    return seconds / covers


def detail_floor_groups(impl, account, kind):
    """The dict-reading detail floor's input for one view kind: per code and side (code, the open
    lot dicts, unit value signed by the side, close of the code's latest tick), in view order."""
    groups = []
    for code, book in account.positions.items():
        if account.product_type_mapper[code] != kind:
            continue
        unit = 1000.0 if kind == "Stock" else impl.constant.FutureIndexContractValue.get(code, 2000)
        close = account.current_tick_infos[code]["close"]
        for side, sign in (("buy", 1.0), ("sell", -1.0)):
            lots = [lot for lot in book[side] if lot["quantity"]]
            groups.append((code, lots, sign * float(unit), close))
    return groups


def detail_floor_lots(impl, account, kind):
    """The detail floor's input for one view kind: per open lot (date, code, quantity, cost,
    trade_id, unit value signed by the side, close of the code's latest tick), in view order."""
    return [
        (lot["exchange_ts"], code, lot["quantity"], lot["price"], lot["trade_id"], unit, close)
        for code, lots, unit, close in detail_floor_groups(impl, account, kind)
        for lot in lots
    ]


# Keys and fixed values of a detail row, in the view's order; the floor copies one per lot.
_DETAIL_FUTURE = {
    "date": 0.0,
    "code": "",
    "quantity": 0,
    "cost": 0.0,
    "pnl": 0.0,
    "fee": 0,
    "trade_id": "",
}
DETAIL_TEMPLATES = {
    "Future": _DETAIL_FUTURE,
    "Stock": {**_DETAIL_FUTURE, "margin_purchase_amount": 0, "collateral": 0},
}


def fetch_detail_floor(floor, lots_by_kind, calls, from_lots=False):
    """Seconds for `calls` detail views of the floor, taken off a queue like the module's;
    `from_lots`: the inputs are detail_floor_groups, each lot read from its dict."""
    kinds = ("Stock", "Future")
    queue = Queue()
    put, get = queue.put, queue.get
    view = floor.detail_view_from_lots if from_lots else floor.detail_view
    inputs = [(DETAIL_TEMPLATES[kind], lots_by_kind[kind]) for kind in kinds]

    def run():
        for i in range(calls):
            view(put, *inputs[i % 2])
            get()

    seconds, _ = _timed(run)
    return seconds


def floor_template_intake(floor, ticks):
    seconds, _ = _timed(floor.build_ticks_from_template, ticks)
    return seconds


# ---------------------------------------------------------------------------
# Bar strategies: one futures code over both sessions, made here (the baseline is not needed).

BAR_CODE = "MXF"


def mxf_ticks(count=1_000_000, days=20, seed=20240902):
    """About `count` ticks of MXF over `days` trading days of the bundled calendar from Monday
    2 September 2024: the day session (08:45-13:45, a tenth of its minutes quiet) and the night
    session (15:00-05:00, a third quiet, a fifth of the ticks), prices on a random walk of whole
    points; dicts in time order as the engine takes them."""
    from vulmer_pallix_backtest.demo.sample_data import trading_days

    rng = random.Random(seed)
    per_day = count // days
    price, ticks = 21000.0, []
    for day in trading_days(datetime(2024, 9, 2).date(), days):
        midnight = datetime(day.year, day.month, day.day).timestamp()
        day_times = _session_times(rng, midnight + 8.75 * 3600, 300, per_day * 4 // 5, 0.1)
        night_times = _session_times(rng, midnight + 15 * 3600, 840, per_day // 5, 1 / 3)
        for ts in day_times + night_times:
            price += rng.choice((-1.0, 0.0, 0.0, 1.0))
            ticks.append(
                {
                    "timestamp": ts,
                    "code": BAR_CODE,
                    "market_type": "Future",
                    "close": price,
                    "qty": rng.randint(1, 10),
                    "tick_type": rng.choice((1, 2)),
                    "is_simulate": False,
                }
            )
    return ticks


def _session_times(rng, start, minutes, count, quiet_share):
    active = [m for m in range(minutes) if rng.random() >= quiet_share] or [0]
    times = [
        start + rng.choice(active) * 60 + rng.randrange(60_000_000) / 1e6 for _ in range(count)
    ]
    times.sort()
    return times


def order_run_ticks(cfg):
    """The demo's sample ticks for the whole-run rows."""
    from vulmer_pallix_backtest.demo import sample_data

    return sample_data.generate(days=cfg["days"], rate_scale=cfg["rate_scale"]).ticks


def _resting_strategy(place):
    """A strategy that, with `place`, keeps a buy limit 8% below and a buy stop 8% above the
    price resting on every traded code, placing them again when they expire with their session;
    without, it does the same checks and places nothing."""
    from vulmer_pallix_backtest.engine import Strategy

    class Resting(Strategy):
        def on_start(self):
            self.resting = dict.fromkeys(self.products, 0)
            self.filled = 0

        def on_order(self, order):
            if order.status in ("expired", "cancelled", "rejected"):
                self.resting[order.code] -= 1
            elif order.status == "filled":
                self.filled += 1
                self.resting[order.code] -= 1

        def on_tick(self, tick):
            code = tick["code"]
            if tick["is_simulate"] or self.resting.get(code, 1) or not place:
                return
            price = tick["close"]
            self.resting[code] += 2
            self.broker.buy(code, 1, limit=round(price * 0.92))
            self.broker.buy(code, 1, stop=round(price * 1.08))

    return Resting


def whole_run(ticks, place):
    """Seconds per tick of a whole backtest run, and how many of its orders filled."""
    from vulmer_pallix_backtest.engine import Backtest
    from vulmer_pallix_backtest.engine.console import module_console

    products = {"2330": "Stock", "MXF": "Future"}
    backtest = Backtest(_resting_strategy(place), ticks, products=products)
    with module_console(quiet=True):
        started = time.perf_counter()
        result = backtest.run()
        seconds = time.perf_counter() - started
    filled = sum(1 for row in result.order_log if row["filled"])
    return seconds / len(ticks), filled
