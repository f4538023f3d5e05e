"""The position-request queues under several producing and consuming threads: every view and every
notice arrives exactly once, in queue order per producer, and no wait outlasts its bound."""

import faulthandler
import os
import threading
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
