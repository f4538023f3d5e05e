"""Every method called thousands of times, with good and refused arguments and with errors raised
from inside, leaves the process's memory and the reference counts of its arguments as they were."""

import ctypes
import gc
import os
import sys
import tracemalloc
from datetime import datetime

import polars as pl
import pytest
from support import Bars, QuietConsole, QuietGenerator, QuietTemplate, profit_row

# The sanitizer run sets this: the instrumented build is several times slower.
SANITIZED = os.environ.get("POSITIONS_SANITIZED") == "1"
THIS_FILE = os.path.abspath(__file__)


# --- the probe ----------------------------------------------------------------------------------


def _heap_counter():
    """Bytes in use on the C heap (C++ `new` lands here): the sanitizer's own count when its
    runtime is loaded, glibc's otherwise; None where neither is available."""
    libc = ctypes.CDLL(None)
    if hasattr(libc, "__sanitizer_get_current_allocated_bytes"):
        counter = libc.__sanitizer_get_current_allocated_bytes
        counter.restype = ctypes.c_size_t
        return counter
    if hasattr(libc, "mallinfo2"):
        fields = "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost"

        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in fields.split(" ")]

        libc.mallinfo2.restype = MallInfo2
        return lambda: libc.mallinfo2().uordblks
    return None


HEAP = _heap_counter()


def _direct_bytes(snapshot):
    """Traced bytes allocated while a frame of this file was the innermost one: objects that the
    module's C++ code made itself, with no Python function of a library in between."""
    kept = snapshot.filter_traces([tracemalloc.Filter(True, THIS_FILE)])
    return sum(stat.size for stat in kept.statistics("filename"))


class Growth:
    def __init__(self, n, refs, direct, traced, heap):
        self.n, self.refs, self.direct, self.traced, self.heap = n, refs, direct, traced, heap

    def steady(self):
        # A leak of one object per call is at least 16 bytes a call; the floors absorb the
        # snapshots' own bookkeeping and the allocators' free lists. The sanitizer run puts every
        # Python object on plain malloc, where the host's file objects keep a little more memory
        # from call to call (reachable, as its leak checker confirms); fewer calls there, too.
        floor = 4 if SANITIZED else 1
        return (
            not any(self.refs)
            and self.direct <= max(floor * 8 * 1024, 4 * self.n)
            and self.traced <= max(floor * 128 * 1024, 16 * self.n)
            and (self.heap is None or self.heap <= max(floor * 128 * 1024, 16 * self.n))
        )

    def __repr__(self):
        return (
            f"after {self.n} calls: reference counts {self.refs}, direct {self.direct} B, "
            f"traced {self.traced} B, heap {self.heap} B"
        )


def measure(step, n, watch):
    gc.collect()
    refs = [sys.getrefcount(o) for o in watch]
    direct = _direct_bytes(tracemalloc.take_snapshot())
    traced = tracemalloc.get_traced_memory()[0]
    heap = HEAP() if HEAP else None
    for _ in range(n):
        step()
    gc.collect()
    after = [sys.getrefcount(o) for o in watch]
    return Growth(
        n,
        [a - b for a, b in zip(after, refs)],
        _direct_bytes(tracemalloc.take_snapshot()) - direct,
        tracemalloc.get_traced_memory()[0] - traced,
        HEAP() - heap if HEAP else None,
    )


def assert_steady(step, n, watch=(), scaled=True):
    """Run `step` n times after a warm-up. A leak grows in every window; a cache or an allocator
    that settles late grows once, so a second window is granted before the run counts as a leak."""
    if SANITIZED and scaled:
        n = max(min(n, 100), n // 8)
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start(1)
    try:
        for _ in range(max(20, n // 10)):
            step()
        windows = []
        for _ in range(2):
            windows.append(measure(step, n, watch))
            if windows[-1].steady():
                return
        pytest.fail(f"memory or references grow: {windows}")
    finally:
        if started:
            tracemalloc.stop()


def calling(fn, *args, raises=None, **kwargs):
    """A step that calls fn and, when `raises` is given, requires exactly that error."""
    if raises is None:
        return lambda: fn(*args, **kwargs)

    def step():
        try:
            fn(*args, **kwargs)
        except raises:
            return
        raise AssertionError(f"{fn} did not raise {raises}")

    return step


def fresh(text):
    """A text object of its own (not interned, not shared with a literal), so that its reference
    count shows only what the module did with it."""
    return "".join(list(text))


class FailingConsole:
    def print(self, text):
        raise RuntimeError("console closed")


class Leaky:
    """Deliberate leaks, to show the probe sees each kind."""

    def __init__(self):
        self.keep = ctypes.pythonapi.Py_IncRef
        self.keep.argtypes = [ctypes.py_object]
        self.new_float = ctypes.pythonapi.PyFloat_FromDouble
        self.new_float.restype = ctypes.c_void_p  # the new reference is dropped on the floor
        self.new_float.argtypes = [ctypes.c_double]
        libc = ctypes.CDLL(None)
        self.malloc = libc.malloc
        self.malloc.restype = ctypes.c_void_p
        self.malloc.argtypes = [ctypes.c_size_t]


@pytest.mark.parametrize("kind", ["reference", "object", "heap"])
def test_the_probe_sees_a_leak_of_each_kind(kind):
    if kind == "heap" and HEAP is None:
        pytest.skip("no heap counter on this platform")
    leaky, target = Leaky(), fresh("target")
    step = {
        "reference": lambda: leaky.keep(target),
        "object": lambda: leaky.new_float(1.5),
        "heap": lambda: leaky.malloc(1024),
    }[kind]
    with pytest.raises(pytest.fail.Exception, match="grow"):
        assert_steady(step, 2000, watch=[target], scaled=False)


# --- fixtures -----------------------------------------------------------------------------------


@pytest.fixture
def quiet(mod, monkeypatch):
    monkeypatch.setattr(mod, "console", QuietConsole())


@pytest.fixture
def failing_console(mod, monkeypatch):
    monkeypatch.setattr(mod, "console", FailingConsole())


def lot(code, price, quantity, product_type="Stock"):
    return {
        "code": code, "action": "Buy", "price": price, "quantity": quantity,
        "exchange_ts": 1_709_514_000, "product_type": product_type, "trade_id": fresh("T1"),
    }  # fmt: skip


def holding(mod, code, with_tick=True, product_type="Stock"):
    account = mod.Positions()
    account.positions[code] = {"buy": [lot(code, 100.0, 2, product_type)], "sell": []}
    account.product_type_mapper[code] = "Stock"
    if with_tick:
        account.set_current_tick({"code": code, "close": 101.5})
    return account


# --- construction and the account -------------------------------------------------------------


@pytest.mark.parametrize("cls, n", [("Positions", 5000), ("QuoteManager", 200)])
def test_construction(mod, cls, n):
    assert_steady(calling(getattr(mod, cls)), n)


def test_quote_store_basics(mod):
    qm = mod.QuoteManager()

    def step():
        qm.ticks[fresh("2330")] = qm.get_init_ticks_info()
        qm.get_empty_tick_df()
        qm.clear_ticks()

    assert_steady(step, 1500, watch=[qm])


def test_fee_settings(mod):
    account = mod.Positions()
    fee, tax, cost, count = float("0.5"), float("0.25"), 10**30, 10**31
    side, direction = fresh("buy"), fresh("down")
    kinds = [fresh("stock"), fresh("future")]

    def step():
        account.reset_fee_settings()
        for kind in kinds:
            account.update_fee_settings(kind, side, fee, tax, cost, count, direction)
        assert account.fee_settings["future"]["fee"] is fee

    assert_steady(step, 5000, watch=[account, fee, tax, cost, count, side, direction, *kinds])


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("Stock",), {"fee": 0.1}, ValueError),  # capitalised settings type
        (("stock",), {"fee": 1}, TypeError),
        (("stock",), {"tax": "0.1"}, TypeError),
        (("stock",), {"per_trade_cost": 10.0}, TypeError),
        (("stock", "buy"), {"tick_count": True}, TypeError),
        (("stock", "buy", None, None, None, None, None, None), {}, TypeError),  # one too many
        (("stock",), {"slippage": 1}, TypeError),
        ((), {}, TypeError),
    ],
)  # fmt: skip
def test_refused_fee_updates(mod, args, kwargs, error):
    account = mod.Positions()
    args = tuple(fresh(a) if isinstance(a, str) else a for a in args)
    watch = [account, *args, *kwargs.values()]
    assert_steady(
        calling(account.update_fee_settings, *args, raises=error, **kwargs), 5000, watch=watch
    )


def test_latest_ticks_and_capital(mod):
    account = mod.Positions()
    tick = {"code": fresh("2330"), "close": float("101.5")}
    capital = 10**40

    def step():
        account.set_current_tick(tick)
        account.set_initial_capital(capital)
        assert account.fetch_account_balance() is capital and account.fetch_margin() is capital

    assert_steady(step, 10000, watch=[account, tick, tick["code"], capital])


@pytest.mark.parametrize(
    "method, args, error",
    [
        ("set_current_tick", ({"close": 1.0},), KeyError),
        ("set_current_tick", ([("code", "2330")],), TypeError),
        ("set_current_tick", (None,), TypeError),
        ("set_initial_capital", (100000.0,), TypeError),
        ("set_initial_capital", (True,), TypeError),
        ("fetch_account_balance", (1,), TypeError),
    ],
)  # fmt: skip
def test_refused_ticks_and_capital(mod, method, args, error):
    account = mod.Positions()
    assert_steady(
        calling(getattr(account, method), *args, raises=error), 5000, watch=[account, *args]
    )


def trade_args(**changes):
    args = {
        "trade_id": fresh("T-1"), "code": fresh("2330"), "action": fresh("Buy"), "quantity": 2**70,
        "price": float("600.5"), "timestamp": 1_714_976_730.25, "trade_status": fresh("Deal"),
    }  # fmt: skip
    args.update(changes)
    return args


def test_trade_journal(mod):
    account = mod.Positions()
    args = trade_args()
    integer_price = trade_args(price=600, timestamp=1_714_976_730)

    def step():
        account.add_trade_record(**args)
        account._Positions__make_trade_record(*integer_price.values())
        account.trade_records.clear()

    watch = [account, *args.values(), *integer_price.values()]
    assert_steady(step, 5000, watch=watch)


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"trade_id": 1}, TypeError),
        ({"code": None}, TypeError),
        ({"quantity": 1.0}, TypeError),
        ({"price": "600"}, TypeError),
        ({"price": 10**400}, OverflowError),
        ({"timestamp": float("nan")}, ValueError),
        ({"timestamp": float("inf")}, OverflowError),
        ({"timestamp": 1e20}, (OverflowError, ValueError, OSError)),
    ],
)  # fmt: skip
def test_refused_trade_records(mod, changes, error):
    account = mod.Positions()
    args = trade_args(**changes)
    step = calling(account.add_trade_record, *args.values(), raises=error)

    def both():
        step()
        calling(account._Positions__make_trade_record, **args, raises=error)()

    assert_steady(both, 3000, watch=[account, *args.values()])
    assert account.trade_records == []


# --- views and queues ---------------------------------------------------------------------------


@pytest.mark.parametrize("detail", [False, True])
def test_views_through_the_queue(mod, detail):
    code = fresh("2330")
    account = holding(mod, code)
    lots = account.positions[code]["buy"]

    def step():
        account.fetch_positions(fresh("Stock"), detail)
        [row] = account.pop_positions()
        assert row["code"] is code

    assert_steady(step, 5000, watch=[account, code, lots[0], lots[0]["trade_id"]])


@pytest.mark.parametrize("view", ["summary", "detail"])
def test_views_when_the_console_raises(mod, failing_console, view):
    code = fresh("2330")
    account = holding(mod, code, with_tick=False)
    build = getattr(account, f"_Positions__format_position_{view}")
    product_type = fresh("Stock")
    step = calling(build, product_type, raises=RuntimeError)
    assert_steady(step, 5000, watch=[account, code, product_type, account.positions[code]])
    assert account.current_tick_infos == {code: None}


@pytest.mark.parametrize(
    "call, args, error",
    [
        ("fetch_positions", ("stock",), Exception),
        ("fetch_positions", (), TypeError),
        ("add_positions_to_queue", (("a", "b"),), Exception),
        ("add_positions_to_queue", ("rows",), Exception),
        ("_Positions__format_position_summary", (None,), TypeError),
        ("_Positions__format_position_detail", (b"Stock",), TypeError),
    ],
)  # fmt: skip
def test_refused_view_requests(mod, quiet, call, args, error):
    account = holding(mod, fresh("2330"))
    step = calling(getattr(account, call), *args, raises=error)
    assert_steady(step, 5000, watch=[account, *args])
    assert account.fetch_position_queue.empty()


def test_unsupported_lot_type_raises_from_inside_the_view(mod):
    code = fresh("2330")
    account = holding(mod, code, product_type="Bond")
    step = calling(account.fetch_positions, "Stock", True, raises=Exception)
    assert_steady(step, 5000, watch=[account, code, account.positions[code]["buy"][0]])
    assert account.fetch_position_queue.empty()


def test_finish_notices(mod):
    account = mod.Positions()
    view = [{"code": fresh("2330")}]

    def step():
        account.add_positions_to_queue(view)
        account.add_finish_notify_to_queue()
        assert account.pop_positions() is view
        assert account.pop_finish_notify() is True

    assert_steady(step, 10000, watch=[account, view])


# --- save paths, export and reports ------------------------------------------------------------


def test_save_paths(mod, data_dir):
    account = mod.Positions()
    name, folders = fresh("a.csv"), (fresh("x"), fresh("y"))

    def step():
        account._Positions__generate_save_path(name, *folders)
        account._Positions__generate_save_path()
        calling(account._Positions__generate_save_path, 1, raises=TypeError)()

    assert_steady(step, 3000, watch=[account, name, *folders])


def test_save_path_with_a_root_that_is_not_text(mod, data_dir, monkeypatch):
    account = mod.Positions()
    monkeypatch.setattr(mod.BASIC_INFO, "_data_dir", os.fsencode(str(data_dir)))
    step = calling(account._Positions__generate_save_path, None, raises=TypeError)
    assert_steady(step, 3000, watch=[account])


@pytest.mark.parametrize("console_fails", [False, True])
def test_export(mod, data_dir, monkeypatch, console_fails):
    monkeypatch.setattr(mod, "console", FailingConsole() if console_fails else QuietConsole())
    account = mod.Positions()
    args = trade_args()
    account.add_trade_record(**args)
    error = RuntimeError if console_fails else None
    assert_steady(calling(account.export_trade_records, raises=error), 1000, watch=[account])


class NoBars:
    def get_kbar(self, code, unit, freq):
        raise KeyError(code)


def report_account(mod, code):
    account = mod.Positions()
    other = profit_row(fresh("2317"))
    account._profit_report["rows"] += [profit_row(code), other, profit_row(code, exit=1.7e9)]
    account.get_profit_rows_by_code(code)
    return account


def test_profit_rows(mod):
    code = fresh("2330")
    account = report_account(mod, code)
    rows = account._profit_report["rows"]

    def step():
        assert len(account.get_profit_rows_by_code(code)) == 2
        calling(account.get_profit_rows_by_code, 2330, raises=TypeError)()

    assert_steady(step, 5000, watch=[account, code, *rows])
    rows.append({"qty": 1})
    step = calling(account.get_profit_rows_by_code, code, raises=KeyError)
    assert_steady(step, 5000, watch=[account, code, *rows])


@pytest.mark.parametrize(
    "case", ["written", "console raises", "template raises", "no bars", "bad code", "bad time"]
)
def test_standard_report(mod, data_dir, monkeypatch, case):
    code = fresh("2330") if case != "bad code" else fresh("../2330")
    account = report_account(mod, code)
    quotes = NoBars() if case == "no bars" else Bars()
    monkeypatch.setattr(mod, "template", QuietTemplate(fails=case == "template raises"))
    monkeypatch.setattr(
        mod, "console", FailingConsole() if case == "console raises" else QuietConsole()
    )
    if case == "bad time":
        account._profit_report["rows"][0]["exit_dt"] = float("nan")
    error = {
        "written": None, "console raises": RuntimeError, "template raises": RuntimeError,
        "no bars": KeyError, "bad code": ValueError, "bad time": ValueError,
    }[case]  # fmt: skip
    rows = account._profit_report["rows"]
    watch = [account, code, quotes, *rows, account._fee_settings]
    assert_steady(calling(account.generate_standard_report, code, quotes, raises=error), 500, watch)


@pytest.mark.parametrize("case", ["written", "no rows", "no rows, console raises", "no bars"])
def test_advanced_report(mod, data_dir, monkeypatch, case):
    code = fresh("2330")
    account = report_account(mod, code) if not case.startswith("no rows") else mod.Positions()
    quotes = NoBars() if case == "no bars" else Bars()
    monkeypatch.setattr(mod, "qs", QuietGenerator(mod.qs))
    console = FailingConsole() if case.endswith("raises") else QuietConsole()
    monkeypatch.setattr(mod, "console", console)
    error = {"no bars": KeyError, "no rows, console raises": RuntimeError}.get(case)
    rows = account._profit_report["rows"]
    step = calling(account.generate_qs_profit_report, code, quotes, raises=error)
    assert_steady(step, 20 if rows else 5000, watch=[account, code, quotes, *rows])


# --- quotes -------------------------------------------------------------------------------------

MONDAY_0930 = datetime(2024, 5, 6, 9, 30).timestamp()


def quote(at, **changes):
    value = {
        "timestamp": at, "code": "2330", "market_type": "Stock", "close": float("600.5"),
        "qty": 3, "tick_type": 1, "is_simulate": False,
    }  # fmt: skip
    value.update(changes)
    return value


def test_tick_intake_with_gaps_and_clamping(mod):
    qm = mod.QuoteManager()
    # a gap of five minutes, then a tick in closed hours that is clamped
    ticks = [quote(MONDAY_0930), quote(MONDAY_0930 + 300.5), quote(MONDAY_0930 + 4 * 3600)]

    def step():
        qm.clear_ticks()
        for tick in ticks:
            qm.add_tick(tick)

    assert_steady(step, 3000, watch=[qm, *ticks, ticks[0]["close"]])


@pytest.mark.parametrize(
    "bad, error",
    [
        ({"timestamp": float("nan")}, ValueError),
        ({"timestamp": 1e20}, OverflowError),
        ({"close": None, "timestamp": None}, TypeError),
    ],
)
def test_refused_ticks(mod, bad, error):
    qm = mod.QuoteManager()
    qm.add_tick(quote(MONDAY_0930))
    tick = quote(MONDAY_0930 + 600, **bad)
    missing = {k: v for k, v in quote(MONDAY_0930 + 600).items() if k != "close"}
    step = calling(qm.add_tick, tick, raises=error)

    def both():
        step()
        calling(qm.add_tick, missing, raises=KeyError)()
        calling(qm.add_tick, [tick], raises=TypeError)()

    assert_steady(both, 5000, watch=[qm, tick, missing])
    assert len(qm.ticks["2330"]["ticks"]) == 1


@pytest.mark.parametrize("path", ["full build", "update", "nothing new", "exprs", "pandas"])
def test_kbar_queries(mod, path):
    qm = mod.QuoteManager()
    qm.add_tick(quote(MONDAY_0930))
    qm.get_kbar("2330", "m", 1)
    info = qm.ticks["2330"]
    later = quote(MONDAY_0930 + 20)  # in the same bar, so the cached table keeps one row
    exprs = [pl.col("Close").alias("c2")]
    code, unit = fresh("2330"), fresh("m")

    def step():
        if path == "full build":
            info["cached_kbars"].clear()
        if path != "nothing new":
            qm.add_tick(later)
        kwargs = {"exprs": exprs} if path == "exprs" else {}
        qm.get_kbar(code, unit, 1, to_pandas_df=path == "pandas", **kwargs)
        del info["old_ticks"][1:]  # the history would grow by one tick a query

    n = 300 if path == "pandas" else 1000
    assert_steady(step, n, watch=[qm, code, unit, later, exprs, exprs[0]])


@pytest.mark.parametrize(
    "args, error",
    [
        (("2330", "min", 1), TypeError),
        (("2330", "m", True), TypeError),
        (("2330", "m", 1, ()), TypeError),
        (("9999", "m", 1), KeyError),
        (("2330", "m", 0), Exception),
    ],
)
def test_refused_kbar_queries(mod, args, error):
    qm = mod.QuoteManager()
    qm.add_tick(quote(MONDAY_0930))
    args = tuple(fresh(a) if isinstance(a, str) else a for a in args)
    step = calling(qm.get_kbar, *args, raises=error)
    assert_steady(step, 1000, watch=[qm, *args])


def test_tick_tables_and_aggregation(mod):
    qm = mod.QuoteManager()
    qm.add_tick(quote(MONDAY_0930))
    info = qm.ticks["2330"]
    tick = info["ticks"][0]
    code = fresh("2330")

    def step():
        info["ticks"].append(tick)
        qm.poped_tick_to_df(code)
        table = qm.poped_old_ticks_to_df(code)
        qm.aggregate_kbar(table.with_columns(pl.col("dt").alias("kbar_time")))
        info["old_ticks"].clear()
        qm.poped_old_ticks_to_df(fresh("none"))

    assert_steady(step, 600, watch=[qm, code, tick])


# --- price rules, trade cost and matching ------------------------------------------------------


def test_price_rules_and_trade_cost(mod):
    account = mod.Positions()
    code, price = fresh("2330"), float("600.3")
    huge = 2**70

    def step():
        account._Positions__apply_future_contract_value(fresh("TXF"))
        account._Positions__ceil_price_by_tick(code, price)
        account._Positions__ceil_price_by_tick(code, 1e30)
        account._Positions__calculate_slippage_price(code, price, 3, "up")
        account._Positions__calculate_trade_cost(code, "Buy", price, huge, "Stock")
        account._Positions__calculate_trade_cost(code, "Sell", 900, 1, "Future", True, False)

    assert_steady(step, 5000, watch=[account, code, price, huge])


@pytest.mark.parametrize(
    "method, args, error",
    [
        ("_Positions__ceil_price_by_tick", ("2330", float("nan")), ValueError),
        ("_Positions__ceil_price_by_tick", ("2330", float("inf")), OverflowError),
        ("_Positions__calculate_slippage_price", ("2330", float("-inf"), 2, "up"), OverflowError),
        ("_Positions__calculate_trade_cost", ("2330", "Buy", 1.0, 1, "Bond"), Exception),
        ("_Positions__calculate_trade_cost", ("2330", "Hold", 1.0, 1, "Stock"), KeyError),
        ("_Positions__calculate_trade_cost", ("2330", 1, 1.0, 1, "Stock"), AttributeError),
        ("_Positions__calculate_trade_cost", ("2330", "Buy", 1.0, 1.0, "Stock"), TypeError),
    ],
)  # fmt: skip
def test_refused_prices_and_costs(mod, method, args, error):
    account = mod.Positions()
    args = tuple(fresh(a) if isinstance(a, str) else a for a in args)
    step = calling(getattr(account, method), *args, raises=error)
    assert_steady(step, 5000, watch=[account, *args])


def trade(action, quantity, price=600.0):
    return {
        "trade_id": fresh("D1"), "code": "2330", "action": action, "price": price,
        "quantity": quantity, "exchange_ts": MONDAY_0930, "product_type": "Stock",
    }  # fmt: skip


@pytest.mark.parametrize("console_fails", [False, True])
def test_entries_and_covers(mod, monkeypatch, console_fails):
    monkeypatch.setattr(mod, "console", FailingConsole() if console_fails else QuietConsole())
    account = mod.Positions()
    deals = [trade("Buy", 2), trade("Sell", 3), trade("Buy", 1, 601.0)]  # entry, flip, short cover
    rows = account._profit_report["rows"]

    def step():
        for deal in deals:
            try:
                account.set_positions(deal, "Stock")
            except RuntimeError:
                assert console_fails
        account.positions.clear()
        rows.clear()

    assert_steady(step, 2000, watch=[account, *deals, deals[0]["trade_id"]])


def test_refused_deals(mod, quiet):
    account = mod.Positions()
    account.set_positions(trade("Buy", 1), "Stock")
    no_code = {k: v for k, v in trade("Sell", 1).items() if k != "code"}
    no_price = {k: v for k, v in trade("Sell", 1).items() if k != "price"}
    odd = trade("Sell", 1.0)

    def step():
        calling(account.set_positions, no_code, "Stock", raises=KeyError)()
        calling(account.set_positions, no_price, "Stock", raises=KeyError)()
        calling(account.set_positions, odd, "Stock", raises=TypeError)()
        calling(account.set_positions, [no_code], "Stock", raises=TypeError)()

    assert_steady(step, 3000, watch=[account, no_code, no_price, odd])


def test_order_book_lifecycle():
    """A bracket placed, filled and closed, a quiet tick, rejects and refused arguments: the book
    ends empty every time, and nothing it handed back or was given stays referenced."""
    from vulmer_pallix_backtest.modules.orders import OrderBook

    book = OrderBook(volume_limit=True)
    book.set_limits(90.0, 110.0)
    tif, price = fresh("IOC"), 101.5

    def step():
        assert book.add(1, 1, 2, limit=100.0) is None
        assert book.add(2, -1, 2, limit=108.0, group=3, parent=1) is None
        assert book.add(3, -1, 2, trail=2.0, group=3, parent=1) is None
        assert book.add(4, 1, 1, limit=120.0)[0] == "reject"
        calling(book.add, 1, 1, 1, raises=ValueError)()
        calling(book.add, 5, 1, 1, tif="GTD", raises=ValueError)()
        calling(book.modify, 9, limit=100.0, raises=ValueError)()
        assert book.match(price, 5) is None
        book.match(100.0, 5)
        book.match(107.0, 1)
        book.open_orders()
        book.match(104.5, 5)
        assert book.add(6, 1, 1, limit=95.0, tif=tif) is None
        book.match(price, 1)
        book.cancel(42)
        book.expire_session()
        assert len(book) == 0, book.open_orders()

    assert_steady(step, 3000, watch=[book, tif, price])
