"""The position-request queues under several producing and consuming threads, and views taken while
another thread books deals: every view and every notice arrives exactly once, in queue order per
producer, each view shows a book as it stood between deals, and no wait outlasts its bound."""

import faulthandler
import gc
import os
import random
import sys
import threading
import time
from collections import Counter

import pytest
from support import QuietConsole

SANITIZED = os.environ.get("POSITIONS_SANITIZED") == "1"
PRODUCERS, CONSUMERS, NOTICE_TAKERS = 4, 3, 2
PER_PRODUCER = 250 if SANITIZED else 1500  # half tagged views, half views the account builds
WAIT = 60  # seconds the whole exchange may take before it counts as hung
STOP, TIMED_OUT = ["stop"], ["timed out"]
CLOSES = [100.0 + k / 4 for k in range(40)]


@pytest.fixture
def account(mod, monkeypatch):
    monkeypatch.setattr(mod, "console", QuietConsole())
    account = mod.Positions()
    held = {
        "code": "2330", "action": "Buy", "price": 100.0, "quantity": 2, "exchange_ts": 0,
        "product_type": "Stock", "trade_id": "L1",
    }  # fmt: skip
    account.positions["2330"] = {"buy": [held], "sell": []}
    account.product_type_mapper["2330"] = "Stock"
    account.set_current_tick({"code": "2330", "close": CLOSES[0]})
    return account


class Deadline:
    """After WAIT seconds every waiting taker gets TIMED_OUT, so a lost item fails the test instead
    of hanging it. A wait that held the interpreter lock would stall this timer as well; the
    faulthandler thread then ends the run with every thread's traceback."""

    def __init__(self, account):
        self.account = account
        self.timer = threading.Timer(WAIT, self.expire)
        self.timer.daemon = True

    def expire(self):
        for _ in range(CONSUMERS):
            self.account.fetch_position_queue.put(TIMED_OUT)
        for _ in range(NOTICE_TAKERS):
            self.account.finish_fetch_position_queue.put(TIMED_OUT)

    def __enter__(self):
        faulthandler.dump_traceback_later(3 * WAIT, exit=True)
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.cancel()
        faulthandler.cancel_dump_traceback_later()


def run_all(threads):
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert not any(thread.is_alive() for thread in threads)


def test_views_and_notices_between_many_threads(account):
    errors, built = [], Counter()
    received = [[] for _ in range(CONSUMERS)]
    notices = [[] for _ in range(NOTICE_TAKERS)]

    def guarded(work):
        def run(*args):
            try:
                work(*args)
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                errors.append(e)

        return run

    def produce(producer):
        for seq in range(PER_PRODUCER):
            if seq % 2:
                # the latest tick changes under the other producers' views
                close = CLOSES[(producer + seq) % len(CLOSES)]
                account.set_current_tick({"code": "2330", "close": close})
                account.fetch_positions("Stock", seq % 4 == 1)
                built[producer] += 1
            else:
                account.add_positions_to_queue([{"producer": producer, "seq": seq}])

    def consume(mine):
        while True:
            view = account.pop_positions()
            if view is STOP or view is TIMED_OUT:
                mine.append(view)
                return
            mine.append(view)
            account.add_finish_notify_to_queue()

    def take_notices(mine):
        while True:
            account.wait_fetch_position_response_flag = True
            notice = account.pop_finish_notify()
            mine.append(notice)
            if notice is STOP or notice is TIMED_OUT:
                return

    producers = [threading.Thread(target=guarded(produce), args=(p,)) for p in range(PRODUCERS)]
    consumers = [threading.Thread(target=guarded(consume), args=(r,)) for r in received]
    takers = [threading.Thread(target=guarded(take_notices), args=(n,)) for n in notices]
    with Deadline(account):
        for thread in (*consumers, *takers):
            thread.start()
        run_all(producers)
        for _ in consumers:
            account.fetch_position_queue.put(STOP)
        for thread in consumers:
            thread.join(WAIT)
        for _ in takers:
            account.finish_fetch_position_queue.put(STOP)
        for thread in takers:
            thread.join(WAIT)
    assert not errors, errors
    assert not any(t.is_alive() for t in (*consumers, *takers))
    assert all(r[-1] is STOP for r in received) and all(n[-1] is STOP for n in notices)

    views = [view for mine in received for view in mine[:-1]]
    tagged = [view[0] for view in views if "producer" in view[0]]
    made = [view for view in views if "producer" not in view[0]]
    # every tagged view exactly once
    assert Counter((t["producer"], t["seq"]) for t in tagged) == Counter(
        (p, s) for p in range(PRODUCERS) for s in range(0, PER_PRODUCER, 2)
    )
    # queue order per producer, as each consumer saw it
    for mine in received:
        for producer in range(PRODUCERS):
            seqs = [v[0]["seq"] for v in mine[:-1] if v[0].get("producer") == producer]
            assert seqs == sorted(seqs)
    # every built view once, each a list of its own, valued at one of the closes that were set
    assert len(made) == sum(built.values()) == PRODUCERS * (PER_PRODUCER // 2)
    assert len({id(view) for view in made}) == len(made)
    pnls = {(close - 100.0) * 2 * 1000 for close in CLOSES}
    for view in made:
        [row] = view
        assert row["code"] == "2330" and row["quantity"] == 2 and row["pnl"] in pnls
    # one notice per view, each true, and the flag cleared by the last take
    assert [n for mine in notices for n in mine[:-1]] == [True] * len(views)
    assert account.wait_fetch_position_response_flag is False
    assert account.fetch_position_queue.empty() and account.finish_fetch_position_queue.empty()


def booking_deals(count):
    """Buys of one to three shares and sells of up to three more than the open lots, so that some
    turn the position over, in two codes, the second first met halfway."""
    rng, held, deals = random.Random(7), {"2330": 0, "0050": 0}, []
    for i in range(count):
        code = "2330" if i < count // 2 or i % 2 else "0050"
        if held[code] > 0 and rng.random() < 0.3:
            action, quantity = "Sell", rng.randint(1, held[code] + 3)
        else:
            action, quantity = "Buy", rng.randint(1, 3)
        held[code] += quantity if action == "Buy" else -quantity
        deals.append({
            "trade_id": f"D{i}", "code": code, "action": action, "price": 100.0 + i % 9,
            "quantity": quantity, "exchange_ts": float(i), "product_type": "Stock",
        })  # fmt: skip
    return deals


def yield_interpreter(phase, info):
    time.sleep(0)


def lots_by_code(rows):
    """A detail view as {code: ((trade_id, quantity), ...)}."""
    found = {}
    for row in rows:
        found.setdefault(row["code"], []).append((row["trade_id"], row["quantity"]))
    return {code: tuple(lots) for code, lots in found.items()}


def test_views_beside_a_thread_that_books_deals(mod, monkeypatch):
    """One thread books deals while others take views and pass them through the queues: no error,
    every view and notice taken once, each view showing every code's lots as they stood between
    two deals, and the account left as a serial run of the same deals leaves it."""
    monkeypatch.setattr(mod, "console", QuietConsole())
    deals = booking_deals(150 if SANITIZED else 600)
    ticks = [{"code": code, "close": 101.0} for code in ("2330", "0050")]

    serial = mod.Positions()
    states = {"2330": {()}, "0050": {()}}  # each code's lots after each deal
    for deal in deals:
        serial.set_positions(dict(deal), "Stock")
        for tick in ticks:
            serial.set_current_tick(tick)
        view = lots_by_code(serial._Positions__format_position_detail("Stock"))
        states[deal["code"]].add(view.get(deal["code"], ()))

    account = mod.Positions()
    for tick in ticks:
        account.set_current_tick(tick)
    errors, views, notices = [], [], []
    booking = threading.Event()
    booking.set()
    # The booking starts when both lookers are there, so that the views overlap the deals.
    together = threading.Barrier(3, timeout=WAIT)

    def guarded(work):
        def run():
            try:
                work()
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                errors.append(e)

        return run

    def book():
        try:
            together.wait()
            for deal in deals:
                account.set_positions(dict(deal), "Stock")
        finally:
            booking.clear()

    def look(detail):
        together.wait()
        while True:  # at least one view, even if the booking was over first
            account.fetch_positions("Stock", detail)
            if not booking.is_set():
                return

    def consume():
        while (view := account.pop_positions()) is not STOP:
            views.append(view)
            account.add_finish_notify_to_queue()

    def take_notices():
        while (notice := account.pop_finish_notify()) is not STOP:
            notices.append(notice)

    lookers = [threading.Thread(target=guarded(lambda d=d: look(d))) for d in (True, False)]
    takers = [threading.Thread(target=guarded(f)) for f in (consume, take_notices)]
    switch, threshold = sys.getswitchinterval(), gc.get_threshold()
    sys.setswitchinterval(1e-6)  # hand the interpreter over as often as it goes
    # A collection that runs Python code (a finalizer, a callback) can hand the interpreter to
    # another thread from inside any allocation: here every few allocations do.
    gc.set_threshold(20)
    gc.callbacks.append(yield_interpreter)
    try:
        with Deadline(account):
            for thread in takers:
                thread.start()
            run_all([threading.Thread(target=guarded(book)), *lookers])
            account.fetch_position_queue.put(STOP)
            takers[0].join(WAIT)
            account.finish_fetch_position_queue.put(STOP)
            takers[1].join(WAIT)
    finally:
        gc.callbacks.remove(yield_interpreter)
        gc.set_threshold(*threshold)
        sys.setswitchinterval(switch)

    assert not errors, errors
    assert not any(t.is_alive() for t in takers)
    assert views and notices == [True] * len(views)
    for view in views:
        if view and "avg_price" in view[0]:  # a summary: one row per code with open lots
            for row in view:
                assert row["quantity"] in {sum(q for _, q in s) for s in states[row["code"]]}
        else:
            for code, lots in lots_by_code(view).items():
                assert lots in states[code]
    for name in ("positions", "_profit_report", "_account_infos", "current_capital"):
        assert repr(getattr(account, name)) == repr(getattr(serial, name))
