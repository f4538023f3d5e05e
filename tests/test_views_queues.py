"""Position views of the open lots, and the position-request queues between threads."""

import faulthandler
import inspect
import queue
import threading
import time
from collections import OrderedDict
from contextlib import contextmanager
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support import RecordingConsole, exact

from vulmer_pallix_backtest.constant import FutureIndexContractValue, OrderCond

NO_TICK = "[red]尚未訂閱回測 Tick, 無法計算回測時的即時庫存損益[/red]"
WAIT = 10  # seconds a wait in a test may last before it counts as a fault
TIMED_OUT = ["timed out"]


def lot(code, price, quantity, trade_id="T1", *, product_type="Stock", ts=1_709_514_000):
    return {
        "code": code, "action": "Buy", "price": price, "quantity": quantity,
        "exchange_ts": ts, "product_type": product_type, "trade_id": trade_id,
    }  # fmt: skip


def make_account(mod, book, types, closes=None):
    """An account holding `book` (code -> (long lots, short lots)), ticks closing at `closes`."""
    account = mod.Positions()
    for code, (buy, sell) in book.items():
        account.positions[code] = {"buy": list(buy), "sell": list(sell)}
        account.product_type_mapper[code] = types[code]
    for code, close in (closes or {}).items():
        account.set_current_tick({"code": code, "close": close})
    return account


def summary_row(code, quantity, avg_price, pnl, stock=True):
    row = {"code": code, "quantity": quantity, "avg_price": avg_price, "pnl": pnl}
    if stock:
        row.update(
            cond=OrderCond.CASH, margin_purchase_amount=0, collateral=0, short_sale_margin=0,
            interest=0,
        )  # fmt: skip
    return row


def detail_row(held, pnl, stock=True):
    row = {
        "date": held["exchange_ts"], "code": held["code"], "quantity": held["quantity"],
        "cost": held["price"], "pnl": pnl, "fee": 0, "trade_id": held["trade_id"],
    }  # fmt: skip
    if stock:
        row.update(margin_purchase_amount=0, collateral=0)
    return row


def view_cases():
    a1, a2 = lot("2330", 100.0, 2, "A1"), lot("2330", 110.0, 3, "A2", ts=1_709_514_060)
    s1, s2 = lot("2317", 100.0, 1, "S1"), lot("2317", 100.5, 3, "S2")
    z0, z1 = lot("2603", 50.0, 0, "Z0"), lot("2603", 2.675, 2, "Z1")
    i1 = lot("1101", 100, 2, "I1")
    d1 = lot("2002", Decimal("100.10"), 3, "D1")
    b1, b2 = lot("2882", 3, 2**62, "B1"), lot("2882", 3, 2**62, "B2")
    o1, o2 = lot("2454", 10.0, 1, "O1"), lot("1216", 20.0, 1, "O2")
    f1 = lot("TXF", 100.0, 1, "F1", product_type="Future")
    cv = FutureIndexContractValue["TXF"]
    yield pytest.param(
        {"2330": ([a1, a2], [])}, {"2330": "Stock"}, {"2330": 120.0}, "Stock",
        [summary_row("2330", 5, 106.0,
                     0 + (120.0 - 100.0) * 2 * 1000 + (120.0 - 110.0) * 3 * 1000)],
        [detail_row(a1, (120.0 - 100.0) * 2 * 1000), detail_row(a2, (120.0 - 110.0) * 3 * 1000)],
        id="long lots: oldest first, unit 1000",
    )  # fmt: skip
    yield pytest.param(
        {"2317": ([], [s1, s2])}, {"2317": "Stock"}, {"2317": 100.0}, "Stock",
        # the weighted average 401.5 / 4 = 100.375 is an exact tie: to the even digit
        [summary_row("2317", 4, 100.38,
                     0 + -((100.0 - 100.0) * 1 * 1000) + -((100.0 - 100.5) * 3 * 1000))],
        [detail_row(s1, -0.0), detail_row(s2, -((100.0 - 100.5) * 3 * 1000))],
        id="short lots gain on a fall; average ties to even",
    )  # fmt: skip
    yield pytest.param(
        {"2603": ([z0, z1], []), "9999": ([], []), "1234": ([lot("1234", 9.0, 0)], [])},
        {"2603": "Stock", "9999": "Stock", "1234": "Stock"}, {"2603": 3.0}, "Stock",
        # 2.675 is stored just below the tie, so it rounds down
        [summary_row("2603", 2, 2.67, 0 + (3.0 - 2.675) * 2 * 1000)],
        [detail_row(z1, (3.0 - 2.675) * 2 * 1000)],
        id="zero-quantity lots and covered codes give no rows",
    )  # fmt: skip
    yield pytest.param(
        {"1101": ([i1], []), "2002": ([d1], []), "2882": ([b1, b2], [])},
        {"1101": "Stock", "2002": "Stock", "2882": "Stock"},
        {"1101": 120, "2002": Decimal("101.00"), "2882": 4},
        "Stock",
        [
            summary_row("1101", 2, 100.0, 0 + (120 - 100) * 2 * 1000),
            summary_row("2002", 3, Decimal("100.10"),
                        0 + (Decimal("101.00") - Decimal("100.10")) * 3 * 1000),
            summary_row("2882", 2**63, 3.0, 0 + (4 - 3) * 2**62 * 1000 + (4 - 3) * 2**62 * 1000),
        ],
        [
            detail_row(i1, (120 - 100) * 2 * 1000),
            detail_row(d1, (Decimal("101.00") - Decimal("100.10")) * 3 * 1000),
            detail_row(b1, (4 - 3) * 2**62 * 1000),
            detail_row(b2, (4 - 3) * 2**62 * 1000),
        ],
        id="ints stay ints, other numbers keep their own arithmetic",
    )  # fmt: skip
    yield pytest.param(
        {"2454": ([o1], []), "TXF": ([], [f1]), "1216": ([o2], [])},
        {"2454": "Stock", "TXF": "Future", "1216": "Stock"}, {"2454": 11.0, "1216": 19.0}, "Stock",
        [summary_row("2454", 1, 10.0, 0 + (11.0 - 10.0) * 1 * 1000),
         summary_row("1216", 1, 20.0, 0 + (19.0 - 20.0) * 1 * 1000)],
        [detail_row(o1, (11.0 - 10.0) * 1 * 1000), detail_row(o2, (19.0 - 20.0) * 1 * 1000)],
        id="codes in first-deal order, other product types left out",
    )  # fmt: skip
    yield pytest.param(
        {"TXF": ([], [f1]), "2330": ([a1], [])}, {"TXF": "Future", "2330": "Stock"},
        {"TXF": 90.0}, "Future",
        [summary_row("TXF", 1, 100.0, 0 + -((90.0 - 100.0) * 1 * cv), stock=False)],
        [detail_row(f1, -((90.0 - 100.0) * 1 * cv), stock=False)],
        id="future: contract value as unit, no stock keys",
    )  # fmt: skip


@pytest.mark.parametrize("book, types, closes, product_type, summary, detail", list(view_cases()))
def test_views(mod, console, book, types, closes, product_type, summary, detail):
    account = make_account(mod, book, types, closes)
    assert exact(account._Positions__format_position_summary(product_type)) == exact(summary)
    assert exact(account._Positions__format_position_detail(product_type)) == exact(detail)
    account.fetch_positions(product_type)
    account.fetch_positions(product_type, True)
    assert exact(account.pop_positions()) == exact(summary)
    assert exact(account.pop_positions()) == exact(detail)
    assert console.lines == []


def test_no_code_of_the_product_type_gives_empty_views(mod, console):
    account = make_account(mod, {"2330": ([lot("2330", 1.0, 1)], [])}, {"2330": "Stock"})
    assert account._Positions__format_position_summary("Future") == []
    assert account._Positions__format_position_detail("Future") == []
    account.fetch_positions("Future")
    assert account.pop_positions() == []
    assert console.lines == [] and account.current_tick_infos == {}


@pytest.mark.parametrize("view", ["summary", "detail"])
def test_missing_ticks_leave_profit_out_and_print_once_per_lot(mod, console, view):
    book = {
        "2330": ([lot("2330", 100.0, 1), lot("2330", 101.0, 2), lot("2330", 5.0, 0)], []),
        "2317": ([], [lot("2317", 50.0, 1)]),
        "1101": ([lot("1101", 10.0, 1)], []),
    }
    account = make_account(mod, book, dict.fromkeys(book, "Stock"), {"1101": 12.0})
    account.current_tick_infos["2317"] = {}  # an empty tick values nothing either
    rows = getattr(account, f"_Positions__format_position_{view}")("Stock")
    assert console.lines == [NO_TICK] * 3
    if view == "summary":
        assert [(r["code"], r["quantity"], r["avg_price"], r["pnl"]) for r in rows] == [
            ("2330", 3, round(302.0 / 3, 2), 0), ("2317", 1, 50.0, 0), ("1101", 1, 10.0, 2000.0),
        ]  # fmt: skip
    else:
        assert [(r["code"], r["quantity"], r["pnl"]) for r in rows] == [
            ("2330", 1, 0), ("2330", 2, 0), ("2317", 1, 0), ("1101", 1, 2000.0),
        ]  # fmt: skip
    assert all(type(r["pnl"]) is int for r in rows[:-1])
    assert account.current_tick_infos["2330"] is None
    assert account.current_tick_infos["2317"] == {}


@pytest.mark.parametrize(
    "view, with_tick, raises",
    [
        ("summary", True, True), ("summary", False, False),
        ("detail", True, True), ("detail", False, True),
    ],
)  # fmt: skip
def test_unsupported_lot_product_type(mod, console, view, with_tick, raises):
    account = make_account(
        mod, {"2330": ([lot("2330", 10.0, 1, product_type="Bond")], [])}, {"2330": "Stock"},
        {"2330": 11.0} if with_tick else None,
    )  # fmt: skip
    build = getattr(account, f"_Positions__format_position_{view}")
    if raises:
        with pytest.raises(Exception) as info:
            build("Stock")
        assert type(info.value) is Exception
        assert str(info.value) == "不支援的商品類型: Bond"
        with pytest.raises(Exception, match="不支援的商品類型: Bond"):
            account.fetch_positions("Stock", view == "detail")
        assert account.fetch_position_queue.empty()
    else:
        assert [r["pnl"] for r in build("Stock")] == [0]
        assert console.lines == [NO_TICK]


def test_views_refuse_a_product_type_that_is_not_exactly_text(mod):
    class Text(str):
        pass

    account = mod.Positions()
    for value in (None, Text("Stock")):
        for view in ("summary", "detail"):
            with pytest.raises(TypeError, match="product_type"):
                getattr(account, f"_Positions__format_position_{view}")(value)


@pytest.mark.parametrize(
    "account_type, fetch_detail, built_by",
    [
        ("Stock", False, "summary"), ("Stock", True, "detail"),
        ("Future", False, "summary"), ("Future", 1, "detail"), ("Future", [], "summary"),
    ],
)  # fmt: skip
def test_fetch_positions_queues_the_very_view_built(mod, account_type, fetch_detail, built_by):
    account = mod.Positions()
    calls, built = [], []

    def recording(name):
        def build(product_type):
            calls.append((name, product_type))
            built.append([{"view": name}])
            return built[-1]

        return build

    # the views are reached through the instance, so instance attributes stand in for them
    account._Positions__format_position_summary = recording("summary")
    account._Positions__format_position_detail = recording("detail")
    assert account.fetch_positions(account_type, fetch_detail) is None
    assert calls == [(built_by, account_type)]
    assert account.pop_positions() is built[0]
    assert account.fetch_position_queue.empty()


@pytest.mark.parametrize("account_type", ["stock", "FUTURE", None, 1])
def test_fetch_positions_refuses_other_account_types(mod, account_type):
    account = make_account(mod, {"2330": ([lot("2330", 1.0, 1)], [])}, {"2330": "Stock"})
    with pytest.raises(Exception) as info:
        account.fetch_positions(account_type)
    assert type(info.value) is Exception
    assert str(info.value) == f"不支援的帳戶類型: {account_type}"
    assert account.fetch_position_queue.empty()
    assert account.current_tick_infos == {}


class Rows(list):
    pass


@pytest.mark.parametrize(
    "positions", [[], [{"code": "2330"}], {"code": "2330"}, Rows(), OrderedDict()]
)
def test_add_positions_to_queue_passes_the_object_itself(mod, positions):
    account = mod.Positions()
    later = []
    account.add_positions_to_queue(positions)
    account.add_positions_to_queue(later)
    assert account.pop_positions() is positions
    assert account.pop_positions() is later


@pytest.mark.parametrize("positions", [(), ("a",), "rows", None, 1])
def test_add_positions_to_queue_refuses_other_types(mod, positions):
    account = mod.Positions()
    with pytest.raises(Exception) as info:
        account.add_positions_to_queue(positions)
    assert type(info.value) is Exception
    assert str(info.value) == f"不支援的持有部位格式: {type(positions)}"
    assert account.fetch_position_queue.empty()


def test_finish_notices_clear_the_flag(mod):
    account = mod.Positions()
    assert account.add_finish_notify_to_queue() is None
    account.add_finish_notify_to_queue()
    for _ in range(2):
        account.wait_fetch_position_response_flag = True
        assert account.pop_finish_notify() is True
        assert account.wait_fetch_position_response_flag is False
    assert account.finish_fetch_position_queue.empty()


def test_queues_are_looked_up_on_every_call(mod):
    account = mod.Positions()
    old_views, old_notices = account.fetch_position_queue, account.finish_fetch_position_queue
    account.fetch_position_queue, account.finish_fetch_position_queue = queue.Queue(), queue.Queue()
    view = []
    account.add_positions_to_queue(view)
    account.add_finish_notify_to_queue()
    assert account.fetch_position_queue.qsize() == 1 and old_views.empty()
    assert account.finish_fetch_position_queue.qsize() == 1 and old_notices.empty()
    assert account.pop_positions() is view and account.pop_finish_notify() is True


@contextmanager
def deadline(account):
    """Bound every wait on the account's queues: after WAIT seconds each queue gets TIMED_OUT, so a
    hand-off that never happens fails the test. A wait that kept the interpreter lock would stall
    that timer too; faulthandler's own thread then ends the run with every thread's traceback."""

    def expire():
        account.fetch_position_queue.put(TIMED_OUT)
        account.finish_fetch_position_queue.put(TIMED_OUT)

    timer = threading.Timer(WAIT, expire)
    timer.daemon = True
    faulthandler.dump_traceback_later(3 * WAIT, exit=True)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        faulthandler.cancel_dump_traceback_later()


def test_views_and_notices_cross_threads(mod, console):
    account = make_account(mod, {"2330": ([lot("2330", 100.0, 2)], [])}, {"2330": "Stock"})
    account.set_current_tick({"code": "2330", "close": 101.5})
    expected = account._Positions__format_position_summary("Stock")
    started, received = threading.Event(), []

    def answering_side():
        started.set()
        view = account.pop_positions()
        received.append((view, threading.get_ident()))
        account.add_finish_notify_to_queue()

    worker = threading.Thread(target=answering_side, daemon=True)
    with deadline(account):
        worker.start()
        assert started.wait(WAIT)
        time.sleep(0.05)  # long enough for the worker to be waiting on the empty queue
        assert worker.is_alive() and received == []
        account.wait_fetch_position_response_flag = True
        account.fetch_positions("Stock")
        notice = account.pop_finish_notify()
        worker.join(WAIT)
    assert notice is True and account.wait_fetch_position_response_flag is False
    assert not worker.is_alive()
    [(view, ident)] = received
    assert ident == worker.ident and view is not TIMED_OUT
    assert exact(view) == exact(expected)
    assert account.fetch_position_queue.empty() and account.finish_fetch_position_queue.empty()


def test_pop_finish_notify_waits_for_a_notice_from_another_thread(mod):
    account = mod.Positions()
    account.wait_fetch_position_response_flag = True
    sender = threading.Timer(0.05, account.add_finish_notify_to_queue)
    with deadline(account):
        sender.start()
        notice = account.pop_finish_notify()
        sender.join(WAIT)
    assert notice is True and account.wait_fetch_position_response_flag is False


def test_methods_carry_their_table(mod):
    pos = mod.Positions
    expected = {
        "_Positions__format_position_summary": (
            "(self, product_type: 'str') -> 'List[Dict[str, Any]]'",
            "格式化庫存資訊(總計)：股票或期貨", ["product_type (str): 商品類型"],
        ),
        "_Positions__format_position_detail": (
            "(self, product_type: 'str') -> 'List[Dict[str, Any]]'",
            "格式化庫存資訊(明細)：股票或期貨", ["product_type (str): 商品類型"],
        ),
        "fetch_positions": (
            (
                "(self, account_type: \"Literal['Stock', 'Future']\", fetch_detail: 'bool' = False)"
                " -> 'Dict[str, Any]'"
            ),
            "取得持有部位",
            ["account_type (str): 帳戶類型", "fetch_detail (bool): 是否取得明細庫存"],
        ),
        "add_positions_to_queue": (
            "(self, positions: 'object')", "將持有部位加入 Queue",
            ["positions (list | dict): 持有部位 (多筆紀錄的 list 或單筆紀錄)"],
        ),
        "pop_positions": ("(self)", "取得盤中未實現損益的請求", []),
        "add_finish_notify_to_queue": ("(self)", "將盤中未實現損益計算完成的通知加入 Queue", []),
        "pop_finish_notify": ("(self)", "取得盤中未實現損益計算完成的通知", []),
    }  # fmt: skip
    for name, (signature, first_line, args) in expected.items():
        method = pos.__dict__[name]
        assert str(inspect.signature(method)) == signature, name
        lines = [line.strip() for line in method.__doc__.splitlines()]
        assert lines[0] == first_line
        assert [line for line in lines if "): " in line] == args
    assert pos.fetch_positions.__defaults__ == (False,)
    assert not hasattr(pos, "__format_position_summary")


# Differential check against the plain-Python baseline on random stock books: every value, its
# type and its bits, the printed lines and the None entries must agree.
_numbers = st.one_of(
    st.floats(min_value=0.01, max_value=5000, allow_nan=False).map(lambda x: round(x, 2)),
    st.integers(min_value=1, max_value=5000),
)
_lots = st.lists(st.tuples(_numbers, st.integers(min_value=0, max_value=9)), max_size=4)
_ticks = st.one_of(st.none(), st.just("absent"), st.just({}), _numbers.map(lambda c: {"close": c}))
_books = st.dictionaries(
    st.sampled_from(["1101", "2330", "2317", "2603", "3008"]), st.tuples(_lots, _lots, _ticks),
    max_size=5,
)  # fmt: skip


@settings(max_examples=150, deadline=None)
@given(book=_books)
def test_views_agree_with_the_baseline(mod, ref, book):
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ref, "OrderCond", mod.OrderCond)
        results = []
        for impl in (mod, ref):
            console = RecordingConsole()
            patch.setattr(impl, "console", console)
            account = impl.Positions()
            for i, (code, (buy, sell, tick)) in enumerate(book.items()):
                account.positions[code] = {
                    side: [lot(code, p, q, f"{side}{k}", ts=i) for k, (p, q) in enumerate(lots)]
                    for side, lots in (("buy", buy), ("sell", sell))
                }  # fmt: skip
                account.product_type_mapper[code] = "Stock"
                if tick != "absent":
                    account.current_tick_infos[code] = tick and {"code": code, **tick}
            summary = account._Positions__format_position_summary("Stock")
            detail = account._Positions__format_position_detail("Stock")
            results.append(
                (exact(summary), exact(detail), console.lines, account.current_tick_infos)
            )
        assert results[0] == results[1]


@pytest.mark.parametrize("view", ["summary", "detail"])
@pytest.mark.parametrize("override", [False, True])
def test_units_follow_each_lots_product_type(mod, console, override, view):
    """A code's lots may carry different product types; a Python contract value is asked per
    future lot and may answer differently each time."""
    answers = iter(range(10, 100, 10))
    asked = []

    class Counted(mod.Positions):
        def _Positions__apply_future_contract_value(self, code):
            asked.append(code)
            return next(answers)

    held = [lot("TXF", 100.0, q, f"L{q}", product_type=kind)
            for q, kind in zip(range(1, 7), ["Future", "Stock", "Future", "Future", "Stock",
                                             "Future"])]  # fmt: skip
    account = make_account(mod, {}, {}) if not override else Counted()
    account.positions["TXF"] = {"buy": held[:4], "sell": held[4:]}
    account.product_type_mapper["TXF"] = "Future"
    account.set_current_tick({"code": "TXF", "close": 103.0})
    rows = getattr(account, f"_Positions__format_position_{view}")("Future")
    if override:
        units = [10, 1000, 20, 30, 1000, 40]
    else:
        cv = mod.FutureIndexContractValue.get("TXF", 2000)
        units = [1000 if lot["product_type"] == "Stock" else cv for lot in held]
    signs = [1, 1, 1, 1, -1, -1]
    pnls = [s * ((103.0 - 100.0) * q * u) for s, q, u in zip(signs, range(1, 7), units)]
    if view == "summary":
        (row,) = rows
        assert row["pnl"] == sum(pnls) and row["quantity"] == sum(range(1, 7))
    else:
        want = [detail_row(held_lot, pnl, stock=False) for held_lot, pnl in zip(held, pnls)]
        assert exact(rows) == exact(want)
    assert asked == (["TXF"] * 4 if override else [])
