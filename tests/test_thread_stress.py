"""Thread stress: a quote store or an account shared by unserialised threads, objects handed between
threads, and objects that share nothing; each workload runs in a child process, so a crash fails
its own case. Run directly (`python tests/test_thread_stress.py WORKLOAD THREADS`) it is that child.
"""

from __future__ import annotations

import faulthandler
import os
import random
import signal
import subprocess
import sys
import threading
import time
import traceback
import warnings
from collections import Counter
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from datetime import date, datetime, timedelta
from pathlib import Path
from typing import Any, Callable

import pytest

SANITIZED = os.environ.get("POSITIONS_SANITIZED") == "1"
SCALE = 4 if SANITIZED else 1  # the instrumented builds get a sparser feed and fewer deals
CHILD_TIMEOUT = 600 if SANITIZED else 120  # seconds; the child dumps its threads a little before
FEED_SECONDS = 2.0  # how long the one writing thread of a shared object takes at least
HERE = Path(__file__).resolve()

CODES = {"2330": "Stock", "2317": "Stock", "TXF": "Future"}
# Trading days far enough apart that weeks, months, quarters and years all get several bars.
DAYS = [
    date(2023, 12, 27), date(2023, 12, 28), date(2024, 1, 3), date(2024, 1, 4),
    date(2024, 2, 21), date(2024, 4, 17), date(2024, 7, 10), date(2025, 1, 8),
]  # fmt: skip
KEYS = [("m", 1), ("m", 5), ("m", 3), ("h", 1), ("h", 2), ("d", 1), ("w", 1), ("mo", 1),
        ("q", 1), ("y", 1)]  # fmt: skip
BAR_COLUMNS = ["dt", "code", "Open", "High", "Low", "Close", "Volume"]
STOP = ["stop"]
# First lines of a report that ends a child: sanitizers, then faulthandler's fatal error.
REPORT_STARTS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "Fatal")


# ---------------------------------------------------------------------------------------------
# Inputs


def feed(seed: int) -> list[dict[str, Any]]:
    """Ticks of every code in time order over DAYS: mostly seconds apart, now and then several
    quiet minutes that the store fills with virtual ticks."""
    rng = random.Random(seed)
    ticks = []
    for index, (code, market) in enumerate(CODES.items()):
        close = 100.0 + 50 * index
        for day in DAYS:
            at = datetime.combine(day, datetime.min.time()) + timedelta(hours=9, seconds=index)
            end = at.replace(hour=13, minute=25)
            while at < end:
                ticks.append({
                    "timestamp": at.timestamp(), "code": code, "market_type": market,
                    "close": close, "qty": rng.randint(1, 9), "tick_type": rng.choice((1, 2)),
                    "is_simulate": False,
                })  # fmt: skip
                close = max(10.0, close + rng.choice((-0.5, 0.0, 0.5)))
                roll = rng.random()
                step = rng.uniform(240, 660) if roll < 0.05 else rng.uniform(1, 60 + 90 * roll)
                at += timedelta(seconds=round(step * SCALE, 3))
    return sorted(ticks, key=lambda t: t["timestamp"])


def quiet_days(bundled: set[str]) -> set[str]:
    """The bundled holidays and every other day between the trading days, so the long gaps
    between them make no virtual ticks."""
    assert not {day.isoformat() for day in DAYS} & bundled
    span = (DAYS[-1] - DAYS[0]).days
    between = {DAYS[0] + timedelta(days=n) for n in range(span)} - set(DAYS)
    return bundled | {day.isoformat() for day in between}


def deals(seed: int, count: int) -> list[tuple[dict[str, Any], dict[str, Any]]]:
    """(latest tick, deal) pairs over every code: entries, partial covers and flips."""
    rng = random.Random(seed)
    closes = {code: 100.0 + 50 * i for i, code in enumerate(CODES)}
    out = []
    for n in range(count):
        code = rng.choice(list(CODES))
        closes[code] = max(10.0, closes[code] + rng.choice((-1.0, -0.5, 0.5, 1.0)))
        ts = datetime(2024, 3, 4, 9, 0).timestamp() + 7 * n
        tick = {"code": code, "close": closes[code], "timestamp": ts}
        deal = {
            "trade_id": f"T{n}", "code": code, "action": rng.choice(("Buy", "Sell")),
            "price": closes[code], "quantity": rng.randint(0, 4), "exchange_ts": ts,
            "product_type": CODES[code],
        }  # fmt: skip
        out.append((tick, deal))
    return out


# ---------------------------------------------------------------------------------------------
# What a child reports


@dataclass
class Outcome:
    """What the threads of one workload raised and what the checks found."""

    errors: list[str] = field(default_factory=list)
    problems: Counter[str] = field(default_factory=Counter)
    counts: Counter[str] = field(default_factory=Counter)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def guarded(self, role: str, work: Callable[..., None]) -> Callable[..., None]:
        def run(*args: Any) -> None:
            try:
                work(*args)
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                with self.lock:
                    self.errors.append(f"{role}: {type(e).__name__}: {e}\n{traceback.format_exc()}")

        return run

    def problem(self, text: str) -> None:
        with self.lock:
            self.problems[text] += 1  # one fault tends to repeat in every later query

    def count(self, what: str, n: int = 1) -> None:
        with self.lock:
            self.counts[what] += n


class Litter:
    """Cyclic garbage with a finalizer, as real programs leave: the collector may free it inside
    any native call that allocates, and its finalizer lets other threads run right there."""

    def __init__(self) -> None:
        self.me = self

    def __del__(self) -> None:
        time.sleep(0)


def paced(items: list[Any], seconds: float) -> Iterator[Any]:
    """The items spread over about `seconds`, as a feed sends them: waiting when ahead, so the
    other threads get turns between items, and going straight on when behind, so a busy machine
    or a slow build only makes the run longer by what the work itself takes."""
    start = time.monotonic()
    for n, item in enumerate(items):
        ahead = start + seconds * n / len(items) - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        yield item


def run_threads(threads: list[threading.Thread]) -> None:
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def module() -> Any:
    from vulmer_pallix_backtest.modules.positions import positions

    return positions


def quote_manager() -> Any:
    qm = module().QuoteManager()
    qm.holiday_search_set = quiet_days(qm.holiday_search_set)
    return qm


def account() -> Any:
    from support import QuietConsole

    mod = module()
    mod.console = QuietConsole()
    return mod.Positions()


def bar_problem(table: Any, code: str) -> str | None:
    """What is wrong with a K-bar table of one code, judged from its data (never from the sorted
    flag, which the cache sets itself)."""
    import polars as pl

    if table.columns != BAR_COLUMNS:
        return f"columns {table.columns}"
    step, strangers = table.select(
        pl.col("dt").diff().dt.total_microseconds().min(), (pl.col("code") != code).sum()
    ).row(0)
    if step is not None and step <= 0:
        return f"dt not strictly ascending (smallest step {step} us)"
    if strangers:
        return f"{strangers} rows of another code"
    return None


def final_bars(qm: Any) -> dict[tuple[str, str, int], Any]:
    return {
        (code, unit, freq): qm.get_kbar(code, unit, freq) for code in CODES for unit, freq in KEYS
    }


def compare_bars(outcome: Outcome, got: Any, want: Any, what: str) -> None:
    mine, theirs = final_bars(got), final_bars(want)
    for key, table in mine.items():
        if not table.equals(theirs[key]):
            outcome.problem(f"{what}: bars of {key} differ from a single-thread run")
    for code in CODES:
        held, base = got.ticks[code], want.ticks[code]
        if held["old_ticks"] + held["ticks"] != base["old_ticks"] + base["ticks"]:
            outcome.problem(f"{what}: tick history of {code} differs from a single-thread run")


def book(acct: Any) -> Any:
    """The account's book as exact values: lots, journal, capital, profit rows and every view."""
    from support import exact

    views = {
        (family, detail): acct._Positions__format_position_detail(family)
        if detail
        else acct._Positions__format_position_summary(family)
        for family in ("Stock", "Future")
        for detail in (False, True)
    }
    return exact({
        "positions": acct.positions, "trade_records": acct.trade_records,
        "capital": acct.current_capital, "ticks": acct.current_tick_infos,
        "profits": {code: acct.get_profit_rows_by_code(code) for code in CODES},
        "views": {f"{family} {detail}": view for (family, detail), view in views.items()},
    })  # fmt: skip


# ---------------------------------------------------------------------------------------------
# Workloads


def bars_shared(threads: int, outcome: Outcome) -> None:
    """One thread adds ticks while the others ask every key of every code of the same store."""
    ticks = feed(1)
    qm = quote_manager()
    for tick in ticks[: len(CODES)]:  # every code known before the readers start
        qm.add_tick(tick)
    done = threading.Event()

    def write() -> None:
        try:
            for tick in paced(ticks[len(CODES) :], FEED_SECONDS):
                qm.add_tick(tick)
        finally:
            done.set()

    def query(code: str, unit: str, freq: int) -> None:
        wrong = bar_problem(qm.get_kbar(code, unit, freq), code)
        if wrong:
            outcome.problem(f"get_kbar{(code, unit, freq)}: {wrong}")
        outcome.count("tables")

    def read(reader: int) -> None:
        keys = [(code, unit, freq) for code in CODES for unit, freq in KEYS]
        n = reader
        while not done.is_set():
            query(*keys[n % len(keys)])
            n += 1
        for key in keys:  # and every key once more after the last tick
            query(*key)

    workers = [threading.Thread(target=outcome.guarded("add_tick", write))]
    workers += [
        threading.Thread(target=outcome.guarded("get_kbar", read), args=(r,))
        for r in range(threads - 1)
    ]
    run_threads(workers)
    single = quote_manager()
    for tick in ticks:
        single.add_tick(tick)
    compare_bars(outcome, qm, single, "shared store")


def lot_rows(view: list[dict[str, Any]]) -> list[tuple[Any, ...]]:
    """The rows of a detail view without their profit and loss, which follows the latest price."""
    return [tuple(kv for kv in row.items() if kv[0] != "pnl") for row in view]


def lots_now(acct: Any) -> set[tuple[Any, ...]]:
    return {
        row
        for family in ("Stock", "Future")
        for row in lot_rows(acct._Positions__format_position_detail(family))
    }


def view_problem(view: list[dict[str, Any]], lots: set[tuple[Any, ...]]) -> str | None:
    """What is wrong with a view taken while another thread booked deals. Rows may come from
    different moments (a collection inside the view may run other threads' code), but each row is
    one lot as it stood after some deal, no lot is shown twice, and one family's codes only."""
    if len({CODES.get(row["code"]) for row in view}) > 1:
        return "a view mixes stock and futures codes"
    if view and "trade_id" in view[0]:
        if len({(row["code"], row["trade_id"]) for row in view}) < len(view):
            return "a detail view shows a lot twice"
        if not set(lot_rows(view)) <= lots:
            return "a detail view shows a lot as it never stood"
    return None


def account_shared(threads: int, outcome: Outcome) -> None:
    """One thread books deals while the others build views, read them and pass the queues on."""
    work = deals(2, 600 // SCALE)
    acct = account()
    consumers, takers = max(1, threads // 4), max(1, threads // 6)
    viewers = max(1, threads - 1 - consumers - takers)
    done = threading.Event()
    tagged = set(range(0, len(work), 5))
    lots: set[tuple[Any, ...]] = set()  # only the booking thread changes the book, so it can tell
    seen: list[Any] = []
    profits: list[tuple[str, list[Any]]] = []

    def write() -> None:
        try:
            for n, (tick, deal) in enumerate(paced(work, FEED_SECONDS)):
                acct.set_current_tick(tick)
                acct.set_positions(deal, deal["product_type"])
                lots.update(lots_now(acct))
                if n in tagged:
                    acct.add_positions_to_queue([{"tag": n}])
        finally:
            done.set()

    def view(viewer: int) -> None:
        n = viewer
        while not done.is_set():
            n += 1
            family = ("Stock", "Future")[n % 2]
            kind = n % 5
            if kind < 2:
                acct.fetch_positions(family, kind == 1)
                outcome.count("built")
            elif kind < 4:
                rows = getattr(
                    acct, f"_Positions__format_position_{('summary', 'detail')[kind - 2]}"
                )
                seen.append(rows(family))
            else:
                code = list(CODES)[n % len(CODES)]
                profits.append((code, acct.get_profit_rows_by_code(code)))
                acct.fetch_account_balance()
            if n % 4 == 0:
                Litter()
            # A pause after each call: the booking thread, one of many, would wait long for turns.
            time.sleep(1e-4)
            time.sleep(
                0
            )  # every thread yields after each call, so the booking thread is not starved

    received: list[list[Any]] = [[] for _ in range(consumers)]
    notices: list[list[Any]] = [[] for _ in range(takers)]

    def consume(mine: list[Any]) -> None:
        while (item := acct.pop_positions()) is not STOP:
            mine.append(item)
            acct.add_finish_notify_to_queue()

    def take_notices(mine: list[Any]) -> None:
        while (notice := acct.pop_finish_notify()) is not STOP:
            mine.append(notice)

    producers = [threading.Thread(target=outcome.guarded("set_positions", write))]
    producers += [
        threading.Thread(target=outcome.guarded("views", view), args=(v,)) for v in range(viewers)
    ]
    takers_ = [
        threading.Thread(target=outcome.guarded("pop_positions", consume), args=(m,))
        for m in received
    ]
    takers_ += [
        threading.Thread(target=outcome.guarded("pop_finish_notify", take_notices), args=(m,))
        for m in notices
    ]
    for thread in takers_:
        thread.start()
    run_threads(producers)
    for _ in received:
        acct.fetch_position_queue.put(STOP)
    for thread in takers_[:consumers]:
        thread.join()
    for _ in notices:
        acct.finish_fetch_position_queue.put(STOP)
    for thread in takers_[consumers:]:
        thread.join()

    views = [item for mine in received for item in mine]
    tags = Counter(item[0]["tag"] for item in views if item and "tag" in item[0])
    built = [item for item in views if not (item and "tag" in item[0])]
    if tags != Counter(tagged):
        lost, twice = set(tagged) - set(tags), [t for t, n in tags.items() if n > 1]
        outcome.problem(f"tagged views lost {sorted(lost)[:5]}, taken twice {twice[:5]}")
    if len(built) != outcome.counts["built"] or len({id(v) for v in built}) != len(built):
        outcome.problem(f"{len(built)} built views taken, {outcome.counts['built']} built")
    if sum(map(len, notices)) != len(views) or not all(n is True for m in notices for n in m):
        outcome.problem(f"{sum(map(len, notices))} notices for {len(views)} views")
    if not (acct.fetch_position_queue.empty() and acct.finish_fetch_position_queue.empty()):
        outcome.problem("items left on the queues")
    outcome.count("views", len(views))
    for view in seen + built:
        wrong = view_problem(view, lots)
        if wrong:
            outcome.problem(wrong)
    for code, rows in profits:
        # profit rows are only ever appended
        if rows != acct.get_profit_rows_by_code(code)[: len(rows)]:
            outcome.problem(f"profit rows of {code} were not the ones booked so far")

    single = account()
    for tick, deal in work:
        single.set_current_tick(tick)
        single.set_positions(deal, deal["product_type"])
    if book(acct) != book(single):
        outcome.problem("the book differs from a single-thread run of the same deals")


def script(seed: int) -> list[tuple[str, tuple[Any, ...]]]:
    """Steps over a quote store and an account, as one strategy thread would take them."""
    rng = random.Random(seed)
    ticks = feed(seed)[:: 3 * SCALE]
    trades = iter(deals(seed, len(ticks) // 7 + 1))
    steps: list[tuple[str, tuple[Any, ...]]] = []
    for n, tick in enumerate(ticks):
        steps.append(("add_tick", (tick,)))
        if n % 3 == 0:
            steps.append(("get_kbar", (tick["code"], *rng.choice(KEYS))))
        if n % 7 == 0:
            steps.append(("deal", next(trades)))
        if n % 11 == 0:
            steps.append(("fetch", (rng.choice(("Stock", "Future")), rng.random() < 0.5)))
    return steps


def take(step: tuple[str, tuple[Any, ...]], qm: Any, acct: Any) -> Any:
    """One step of a script, and what it gives back as exact values."""
    from support import exact

    kind, args = step
    if kind == "add_tick":
        return qm.add_tick(*args)
    if kind == "get_kbar":
        table = qm.get_kbar(*args)
        return table.schema, table.rows()
    if kind == "deal":
        tick, deal = args
        acct.set_current_tick(tick)
        acct.set_positions(deal, deal["product_type"])
        return exact(acct.positions)
    acct.fetch_positions(*args)
    view = acct.pop_positions()
    acct.add_finish_notify_to_queue()
    return exact(view), acct.pop_finish_notify()


def single_run(steps: list[tuple[str, tuple[Any, ...]]]) -> tuple[list[Any], Any, Any]:
    qm, acct = quote_manager(), account()
    return [take(step, qm, acct) for step in steps], qm, acct


class Baton:
    """Hands the objects from thread to thread: step n is taken by thread n % threads, each only
    while it holds its lock, which the thread before it released, so every step sees what the one
    before it left."""

    def __init__(self, threads: int) -> None:
        self.locks = [threading.Lock() for _ in range(threads)]
        for lock in self.locks[1:]:
            lock.acquire()

    @contextmanager
    def turns(self, me: int, total: int) -> Iterator[Iterator[int]]:
        def steps() -> Iterator[int]:
            for n in range(me, total, len(self.locks)):
                if not self.locks[me].acquire(timeout=CHILD_TIMEOUT / 4):
                    raise RuntimeError(f"thread {me} waited in vain for step {n}")
                held.append(n)
                yield n
                held.pop()
                self.locks[(me + 1) % len(self.locks)].release()

        held: list[int] = []
        try:
            yield steps()
        finally:
            if held:  # a step raised: the others go on, so the error is the only report
                self.locks[(me + 1) % len(self.locks)].release()


def handed_over(threads: int, outcome: Outcome) -> None:
    """Threads take turns on one store and one account: every step gives what it gives when one
    thread takes them all."""
    steps = script(3)
    want, want_qm, want_acct = single_run(steps)
    qm, acct = quote_manager(), account()
    got: list[Any] = [None] * len(steps)
    baton = Baton(threads)

    def run(me: int) -> None:
        with baton.turns(me, len(steps)) as turns:
            for n in turns:
                got[n] = take(steps[n], qm, acct)

    run_threads([threading.Thread(target=outcome.guarded("turn", run), args=(t,)) for t in range(threads)])  # fmt: skip
    for n, (mine, theirs) in enumerate(zip(got, want)):
        if mine != theirs:
            outcome.problem(f"step {n} {steps[n][0]} gave another result than in one thread")
    compare_bars(outcome, qm, want_qm, "handed over")
    if book(acct) != book(want_acct):
        outcome.problem("handed over: the book differs from a single-thread run")
    outcome.count("steps", len(steps))


def separate(threads: int, outcome: Outcome) -> None:
    """Each thread drives a store and an account of its own through the same script."""
    steps = script(4)
    want, want_qm, want_acct = single_run(steps)
    runs: list[Any] = [None] * threads

    def run(me: int) -> None:
        runs[me] = single_run(steps)

    run_threads([threading.Thread(target=outcome.guarded("own", run), args=(t,)) for t in range(threads)])  # fmt: skip
    for me, result in enumerate(runs):
        if result is None:
            continue
        got, qm, acct = result
        if got != want:
            outcome.problem(f"thread {me}: steps gave other results than in one thread")
        compare_bars(outcome, qm, want_qm, f"thread {me}")
        if book(acct) != book(want_acct):
            outcome.problem(f"thread {me}: the book differs from a single-thread run")


WORKLOADS: dict[str, Callable[[int, Outcome], None]] = {
    w.__name__: w for w in (bars_shared, account_shared, handed_over, separate)
}
# (workload, threads), shared with benchmarks/thread_stress.py
CASES = [
    ("bars_shared", 2),  # a quote thread and a strategy thread
    ("bars_shared", 16),
    ("account_shared", 12),
    ("handed_over", 4),
    ("separate", 4),
]


# ---------------------------------------------------------------------------------------------
# The child


def child(name: str, threads: int) -> int:
    """Runs one workload; exit status 1 when a thread raised or a check failed. No error type is
    let through: one call's work never needs another thread's, so any error is a fault."""
    os.environ["TZ"] = "Asia/Taipei"
    time.tzset()
    faulthandler.enable()
    faulthandler.dump_traceback_later(CHILD_TIMEOUT - 20, exit=True)
    warnings.simplefilter("error")
    sys.setswitchinterval(1e-3)  # threads trade places often, so calls interleave at more points
    outcome = Outcome()
    WORKLOADS[name](threads, outcome)
    counts = ", ".join(f"{what} {n}" for what, n in sorted(outcome.counts.items()))
    print(f"{name} with {threads} threads: {len(outcome.errors)} errors; {counts}")
    for text in outcome.errors[:10]:
        print(f"ERROR {text}", file=sys.stderr)
    for text, times in outcome.problems.most_common(20):
        print(f"PROBLEM {text}" + (f" ({times} times)" if times > 1 else ""), file=sys.stderr)
    return 1 if outcome.errors or outcome.problems else 0


def run_child(name: str, threads: int) -> subprocess.CompletedProcess[str]:
    """The workload in a fresh interpreter, with this environment (a sanitizer preload too)."""
    return subprocess.run(
        [sys.executable, str(HERE), name, str(threads)],
        env={**os.environ, "TZ": "Asia/Taipei"},
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )


def verdict(result: subprocess.CompletedProcess[str]) -> str:
    """How a child ended, with the part of its error output that says why: a sanitizer report
    from its first line, the crashing thread's traceback, else the errors and failed checks."""
    code = result.returncode
    how = f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
    lines = result.stderr.splitlines()
    first = next((i for i, line in enumerate(lines) if any(m in line for m in REPORT_STARTS)), 0)
    shown = lines[first : first + 80]
    current = next((i for i, line in enumerate(lines) if line.startswith("Current thread")), None)
    if current is not None and current > first + 1:
        stack = lines[current:]
        shown = [lines[first], *stack[: stack.index("") if "" in stack else 40]]
    return "\n".join([how, *shown])


@pytest.mark.parametrize("name, threads", CASES)
def test_workload_ends_cleanly_with_single_thread_results(name, threads):
    result = run_child(name, threads)
    ended = result.returncode
    assert ended == 0, verdict(result)


if __name__ == "__main__":
    sys.exit(child(sys.argv[1], int(sys.argv[2])))
