"""Bad input to every method: wrong types, missing keys, None, NaN and infinite numbers, time
stamps out of range, huge quantities. Each gets a Python error, never a crash, and leaves the state
that the method's rules describe (for refused arguments: untouched)."""

import inspect
import math
import queue
from collections import OrderedDict
from datetime import datetime
from decimal import Decimal
from types import SimpleNamespace

import polars as pl
import pytest
from support import Bars, QuietTemplate, RecordingConsole, RecordingGenerator, profit_row

QUOTE_MANAGER_METHODS = [
    "__init__", "get_init_ticks_info", "get_empty_tick_df", "clear_ticks", "add_tick",
    "aggregate_kbar", "poped_tick_to_df", "poped_old_ticks_to_df", "get_kbar",
]  # fmt: skip
POSITIONS_METHODS = [
    "__init__", "_Positions__init_account_info", "_Positions__generate_save_path",
    "_Positions__make_trade_record", "_Positions__apply_future_contract_value",
    "_Positions__ceil_price_by_tick", "_Positions__calculate_slippage_price",
    "_Positions__calculate_trade_cost", "_Positions__calculate_profit",
    "_Positions__format_position_summary", "_Positions__format_position_detail",
    "reset_fee_settings", "update_fee_settings", "set_current_tick", "add_trade_record",
    "set_positions", "fetch_positions", "add_positions_to_queue", "pop_positions",
    "add_finish_notify_to_queue", "pop_finish_notify", "export_trade_records",
    "get_profit_rows_by_code", "generate_standard_report", "generate_qs_profit_report",
    "set_initial_capital", "fetch_account_balance", "fetch_margin", "profit_rows",
    "profit_row_count", "realised_profit", "account_totals", "written_files",
]  # fmt: skip

TS = 1_714_959_000  # 2024-05-06 09:30:00 local (Asia/Taipei), a Monday


def tick(**changes):
    value = {
        "timestamp": TS, "code": "2330", "market_type": "Stock", "close": 600.0, "qty": 1,
        "tick_type": 1, "is_simulate": False,
    }  # fmt: skip
    value.update(changes)
    return value


def deal(**changes):
    value = {
        "trade_id": "D1", "code": "2330", "action": "Buy", "price": 600.0, "quantity": 1,
        "exchange_ts": TS, "product_type": "Stock",
    }  # fmt: skip
    value.update(changes)
    return value


# Arguments of the right types, by method; the binding checks run before a body, so these only
# have to pass them.
VALID = {
    "add_tick": (tick(),),
    "aggregate_kbar": (None,),
    "poped_tick_to_df": ("2330",),
    "poped_old_ticks_to_df": ("2330",),
    "get_kbar": ("2330", "m", 1, [], False),
    "_Positions__generate_save_path": (None, "a"),
    "_Positions__make_trade_record": ("T1", "2330", "Buy", 1, 600.0, TS, "Deal"),
    "_Positions__apply_future_contract_value": ("TXF",),
    "_Positions__ceil_price_by_tick": ("2330", 600.0),
    "_Positions__calculate_slippage_price": ("2330", 600.0, 3, "up"),
    "_Positions__calculate_trade_cost": ("2330", "Buy", 600.0, 1, "Stock", False, True),
    "_Positions__calculate_profit": (deal(), "Stock"),
    "_Positions__format_position_summary": ("Stock",),
    "_Positions__format_position_detail": ("Stock",),
    "update_fee_settings": ("stock", "buy", 0.1, 0.1, 1, 1, "up"),
    "set_current_tick": (tick(),),
    "add_trade_record": ("T1", "2330", "Buy", 1, 600.0, TS, "Deal"),
    "set_positions": (deal(), "Stock"),
    "fetch_positions": ("Stock", False),
    "add_positions_to_queue": ([],),
    "get_profit_rows_by_code": ("2330",),
    "generate_standard_report": ("2330", None),
    "generate_qs_profit_report": ("2330", None),
    "set_initial_capital": (1,),
    "profit_rows": (0,),
}


class Text(str):
    pass


class Integer(int):
    pass


class Real(float):
    pass


class Rows(list):
    pass


# Values each binding rule refuses.
REFUSED = {
    "str": [None, 1, b"2330", Text("2330")],
    "str_or_none": [1, b"a.csv", Text("a.csv")],
    "int": [None, True, 1.0, "1", Integer(1)],
    "int_or_none": [True, 1.0, "1", Integer(1)],
    "dict": [None, [], "tick", OrderedDict()],
    "list": [None, (), Rows()],
    "float": [None, "600", [], object(), 1j],
    "float_or_none": [1, True, "0.1", Real(0.1), Decimal("0.1")],
}


def rule(annotation, default):
    """The binding rule an annotation text and a default stand for."""
    base = {"str": "str", "int": "int", "dict": "dict", "Dict[str, Any]": "dict",
            "List[pl.Expr]": "list", "float": "float"}.get(annotation)  # fmt: skip
    if base in ("str", "int", "float") and default is None:
        return base + "_or_none"
    return base


def frozen(value, seen=None):
    """A comparable picture of a value: containers by content, queues by what they hold, tables by
    their rows, everything else by identity and repr."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return ("cycle", id(value))
    if isinstance(value, dict):
        seen = seen | {id(value)}
        return ("dict", id(value), tuple((k, frozen(v, seen)) for k, v in value.items()))
    if isinstance(value, set):
        return ("set", id(value), tuple(sorted(map(repr, value))))
    if isinstance(value, (list, tuple)):
        seen = seen | {id(value)}
        return (type(value).__name__, id(value), tuple(frozen(v, seen) for v in value))
    if isinstance(value, queue.Queue):
        return ("queue", id(value), tuple(frozen(v, seen) for v in list(value.queue)))
    if isinstance(value, pl.DataFrame):
        return ("table", id(value), value.schema, tuple(value.rows()))
    return (type(value), id(value), repr(value))


def state(obj):
    return frozen(vars(obj))


def filled_positions(mod):
    account = mod.Positions()
    account.positions["2330"] = {"buy": [deal()], "sell": []}
    account.product_type_mapper["2330"] = "Stock"
    account.set_current_tick(tick())
    account.add_trade_record(*VALID["add_trade_record"])
    account._profit_report["rows"].append({"code": "2330", "profit": 1.0})
    account.fetch_position_queue.put([{"code": "2330"}])
    return account


def filled_quotes(mod):
    qm = mod.QuoteManager()
    info = qm.get_init_ticks_info()
    info["ticks"].append({"dt": datetime(2024, 5, 6, 9, 30), "code": "2330"})
    qm.ticks["2330"] = info
    return qm


def method_params(cls, name):
    signature = inspect.signature(cls.__dict__[name])
    return [p for p in signature.parameters.values() if p.name != "self"]


def binding_cases():
    for cls_name, names in (("QuoteManager", QUOTE_MANAGER_METHODS),
                            ("Positions", POSITIONS_METHODS)):  # fmt: skip
        for name in names:
            yield pytest.param(cls_name, name, id=f"{cls_name}.{name}")


def owner(mod, cls_name):
    return filled_quotes(mod) if cls_name == "QuoteManager" else filled_positions(mod)


@pytest.mark.parametrize("cls_name, name", list(binding_cases()))
def test_refused_argument_types_change_nothing(mod, cls_name, name):
    cls = getattr(mod, cls_name)
    params = method_params(cls, name)
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    assert not positional or name in VALID, f"no arguments of the right types for {name}"
    valid = VALID.get(name, ())
    obj = owner(mod, cls_name)
    before = state(obj)
    method = getattr(obj, name)
    for index, param in enumerate(positional):
        kind = rule(param.annotation, param.default)
        for bad in REFUSED.get(kind, []):
            args = list(valid)
            args[index] = bad
            with pytest.raises(TypeError, match=f"'{param.name}'"):
                method(*args)
            by_name = {p.name: v for p, v in zip(positional[index:], valid[index:])}
            with pytest.raises(TypeError, match=f"'{param.name}'"):
                method(*valid[:index], **{**by_name, param.name: bad})
    # the count, the keywords and the instance are checked as well
    required = [p for p in positional if p.default is p.empty]
    if required:
        with pytest.raises(TypeError, match=f"'{required[-1].name}'"):
            method(*valid[: len(required) - 1])
    if not any(p.kind is p.VAR_POSITIONAL for p in params):
        with pytest.raises(TypeError, match="positional argument"):
            method(*valid, None)
    for keyword in ("no_such_argument", "\ud800"):
        with pytest.raises(TypeError, match="unexpected keyword"):
            method(*valid, **{keyword: 1})
    if positional:
        with pytest.raises(TypeError, match="multiple values"):
            method(*valid, **{positional[0].name: valid[0]})
    with pytest.raises(TypeError, match="self"):
        cls.__dict__[name]()
    assert state(obj) == before, f"{name} changed the state"


def test_methods_called_on_a_foreign_instance_fail_cleanly(mod):
    stranger = object()
    for name in ("fetch_margin", "reset_fee_settings", "export_trade_records", "clear_ticks"):
        cls = mod.QuoteManager if name == "clear_ticks" else mod.Positions
        with pytest.raises(AttributeError):
            cls.__dict__[name](stranger)
    with pytest.raises(AttributeError):
        mod.Positions.fee_settings.fget(None)


# --- the account --------------------------------------------------------------------------------


def host_error(convert, value):
    """The exception the host's own conversion raises for `value`, or None."""
    try:
        convert(value)
    except (ArithmeticError, ValueError, TypeError, OSError) as e:
        return type(e)
    return None


# the last three: the second after the last local date-time of year 9999, a time whose microseconds
# round up into it, and a second before year 1 begins here
TIMESTAMPS = [
    math.nan, math.inf, -math.inf, 1e20, -1e20, -1e11, 2**100, 253_402_272_000,
    253_402_271_999.9999995, -62_135_625_601,
]  # fmt: skip


@pytest.mark.parametrize("timestamp", TIMESTAMPS)
def test_time_stamps_the_host_cannot_convert_append_nothing(mod, timestamp):
    error = host_error(datetime.fromtimestamp, timestamp)
    assert error is not None
    account = filled_positions(mod)
    before = state(account)
    for method in (account.add_trade_record, account._Positions__make_trade_record):
        with pytest.raises(error):
            method("T2", "2330", "Sell", 1, 600.0, timestamp, "Deal")
    assert state(account) == before


@pytest.mark.parametrize(
    "price, quantity",
    [(math.nan, 1), (math.inf, 2**100), (-math.inf, -3), (Decimal("NaN"), 0), (True, 10**30)],
)
def test_odd_prices_and_huge_quantities_are_journalled_as_given(mod, price, quantity):
    account = mod.Positions()
    account.add_trade_record("T1", "2330", "Buy", quantity, price, TS, "Deal")
    [record] = account.trade_records
    assert record["quantity"] is quantity
    assert type(record["price"]) is float
    assert repr(record["price"]) == repr(float(price))


@pytest.mark.parametrize("price", [10**400, Decimal("sNaN")])
def test_prices_without_a_double_append_nothing(mod, price):
    account = mod.Positions()
    with pytest.raises(host_error(float, price)):
        account.add_trade_record("T1", "2330", "Buy", 1, price, TS, "Deal")
    assert account.trade_records == []


@pytest.mark.parametrize(
    "setting_type, error, message",
    [
        (None, ValueError, "不支援的商品類型: None"),
        ("Stock", ValueError, "不支援的商品類型: Stock"),
        ([], TypeError, "unhashable"),
    ],
)
def test_unknown_settings_types_change_nothing(mod, setting_type, error, message):
    account = mod.Positions()
    before = state(account)
    with pytest.raises(error, match=message):
        account.update_fee_settings(setting_type, "buy", fee=0.5, tick_count=1)
    assert state(account) == before


def test_fee_values_are_stored_as_given(mod):
    account = mod.Positions()
    account.update_fee_settings(
        "future", "sell", fee=math.nan, tax=math.inf, per_trade_cost=10**40, tick_count=-(2**70),
        direction="sideways",
    )  # fmt: skip
    future = account.fee_settings["future"]
    assert math.isnan(future["fee"]) and future["tax"] == math.inf
    assert future["per_trade_cost"] == 10**40
    assert future["slippage"]["sell"] == {"tick_count": -(2**70), "direction": "down"}


@pytest.mark.parametrize(
    "bad_tick, error", [({}, KeyError), ({"code": []}, TypeError), ({"code": {}}, TypeError)]
)
def test_ticks_without_a_usable_code_are_not_stored(mod, bad_tick, error):
    account = filled_positions(mod)
    before = state(account)
    with pytest.raises(error):
        account.set_current_tick(bad_tick)
    assert state(account) == before


@pytest.mark.parametrize("capital", [10**100, -1, 0])
def test_any_integer_capital_is_taken(mod, capital):
    account = mod.Positions()
    account.set_initial_capital(capital)
    assert account.fetch_account_balance() is capital and account.fetch_margin() is capital


# --- views and queues ---------------------------------------------------------------------------


def view_lot(price, quantity, product_type="Stock"):
    return {
        "code": "2330", "action": "Buy", "price": price, "quantity": quantity,
        "exchange_ts": TS, "product_type": product_type, "trade_id": "L1",
    }  # fmt: skip


def outcome(impl, build, monkeypatch):
    """What building both views does in one implementation: rows (by repr, so NaN compares) and
    printed lines, or the type of the error, and the account's state by repr afterwards."""
    console = RecordingConsole()
    monkeypatch.setattr(impl, "console", console)
    account = impl.Positions()
    build(account)
    results = []
    for view in ("summary", "detail"):
        try:
            rows = getattr(account, f"_Positions__format_position_{view}")("Stock")
            results.append(repr(rows))
        except Exception as e:  # noqa: BLE001 - the views raise the base class too
            results.append(type(e))
        try:
            account.fetch_positions("Stock", view == "detail")
        except Exception as e:  # noqa: BLE001
            results.append(type(e))
    return results, console.lines, repr(account.current_tick_infos), account.fetch_position_queue


def book(lots, ticks=None, mapper="Stock", positions=None):
    def build(account):
        account.positions = positions if positions is not None else {"2330": {"buy": lots}}
        if mapper is not None:
            account.product_type_mapper["2330"] = mapper
        account.current_tick_infos = {"2330": {"close": 601.0}} if ticks is None else ticks

    return build


@pytest.mark.parametrize(
    "build",
    [
        book([view_lot(math.nan, 1), view_lot(math.inf, 2**80), view_lot(600.0, math.nan)]),
        book([view_lot(600.0, math.inf), view_lot(-math.inf, -(2**70))]),
        book([view_lot(600.0, 1)], ticks={"2330": {"close": math.nan}}),
        book([view_lot(600.0, 1)], ticks={"2330": {"close": None}}),
        book([view_lot(600.0, 1)], ticks={"2330": {"price": 1.0}}),
        book([view_lot(600.0, 1)], ticks=[]),
        book([view_lot(600.0, None)]),
        book([None]),
        book([{"quantity": 1}]),
        book([view_lot("600", 1)]),
        book([view_lot(600.0, 1, product_type=None)]),
        book([view_lot(600.0, 1)], mapper=None),
        book([], positions={"2330": None}),
        book([], positions={"2330": {"buy": 5}}),
        book([], positions={"2330": []}),
        book([], positions=[("2330", 1)]),
        book([], positions=0),
    ],
    ids=[
        "nan and inf prices, huge quantity", "inf quantity, -inf price", "nan close",
        "None close", "tick without close", "ticks a list", "quantity None", "lot None",
        "lot without keys", "price as text", "lot type None", "code without type", "side None",
        "side not a list", "sides as a list", "positions a list", "positions an int",
    ],
)  # fmt: skip
def test_views_of_broken_books_fail_as_the_baseline_does(mod, ref, monkeypatch, build):
    monkeypatch.setattr(ref, "OrderCond", mod.OrderCond)
    got, want = outcome(mod, build, monkeypatch), outcome(ref, build, monkeypatch)
    assert got[:3] == want[:3]
    errors = [r for r in got[0] if isinstance(r, type)]
    # a failed fetch queues nothing; a successful one queues its view
    assert got[3].qsize() == 2 - len(errors) // 2


@pytest.mark.parametrize("account_type", [[], None, math.nan, "STOCK"])
def test_fetch_positions_refuses_other_account_types(mod, account_type):
    account = filled_positions(mod)
    before = state(account)
    with pytest.raises(Exception, match="不支援的帳戶類型: ") as info:
        account.fetch_positions(account_type)
    assert type(info.value) is Exception
    assert state(account) == before


# --- save paths, exports, reports ---------------------------------------------------------------


@pytest.mark.parametrize("root, folders", [(None, ("a",)), ("data", (1,)), ("data", (None,))])
def test_save_paths_with_parts_that_are_not_paths(mod, data_dir, monkeypatch, root, folders):
    if root is None:
        monkeypatch.setattr(mod, "BASIC_INFO", SimpleNamespace(data_dir=None))
    with pytest.raises(TypeError):
        mod.Positions()._Positions__generate_save_path("a.csv", *folders)
    assert not data_dir.exists()


def test_profit_rows_that_are_broken(mod, ref):
    for rows, error in (([None], TypeError), ([{"profit": 1}], KeyError), (None, TypeError)):
        for impl in (mod, ref):
            account = impl.Positions()
            account._profit_report["rows"] = rows
            with pytest.raises(error):
                account.get_profit_rows_by_code("2330")


MONDAY = datetime(2024, 5, 6, 9, 30).timestamp()
UNREADABLE_TIMES = [math.nan, math.inf, -math.inf, 1e20, -1e20, 2**70, None, "2024-13-01 09:00:00"]


@pytest.mark.parametrize("bad", UNREADABLE_TIMES)
def test_standard_report_stops_at_a_time_it_cannot_read(mod, data_dir, console, monkeypatch, bad):
    monkeypatch.setattr(mod, "template", QuietTemplate())
    account = mod.Positions()
    good, broken = profit_row("2330", MONDAY, MONDAY + 60), profit_row("2330", MONDAY, bad)
    account._profit_report["rows"] += [good, broken]
    if isinstance(bad, str):
        error = host_error(lambda v: datetime.strptime(v, "%Y-%m-%d %H:%M:%S"), bad)
    else:
        error = host_error(datetime.fromtimestamp, bad)
    with pytest.raises(error):
        account.generate_standard_report("2330", Bars())
    # rows before the failing one keep their converted times; the failing one is untouched
    assert (good["entry_dt"], good["exit_dt"]) == ("2024-05-06 09:30:00", "2024-05-06 09:31:00")
    assert broken["entry_dt"] == MONDAY and repr(broken["exit_dt"]) == repr(bad)
    assert not (data_dir / "report" / "2330-report.html").exists()


@pytest.mark.parametrize("bad", UNREADABLE_TIMES)
def test_advanced_report_leaves_out_exits_it_cannot_read(mod, data_dir, console, monkeypatch, bad):
    generator = RecordingGenerator(mod.qs)
    monkeypatch.setattr(mod, "qs", generator)
    account = mod.Positions()
    account._profit_report["rows"] += [
        profit_row("2330", MONDAY, MONDAY + 60),
        profit_row("2330", MONDAY, bad),
    ]
    account.generate_qs_profit_report("2330", Bars())
    [returns] = [call["returns"] for call in generator.html_calls]
    assert list(returns.index) == [datetime(2024, 5, 6), datetime(2024, 5, 7)]
    assert list(returns) == [100.0 / 100000, 0.0]
    csv = (data_dir / "pallix" / "profit_report" / "2330-profit_report.csv").read_text("utf-8-sig")
    assert csv.splitlines()[2].split(",")[4] == ""  # the unreadable exit is an empty field


def test_advanced_report_without_a_readable_exit(mod, data_dir, console, monkeypatch):
    monkeypatch.setattr(mod, "qs", RecordingGenerator(mod.qs))
    account = mod.Positions()
    account._profit_report["rows"].append(profit_row("2330", MONDAY, math.inf))
    with pytest.raises(IndexError):
        account.generate_qs_profit_report("2330", Bars())


@pytest.mark.parametrize("code", ["", ".", "..", "a/b", "../2330", "/", "23\x0030"])
@pytest.mark.parametrize("report", ["generate_standard_report", "generate_qs_profit_report"])
def test_report_codes_that_are_not_file_names(mod, data_dir, console, monkeypatch, report, code):
    monkeypatch.setattr(mod, "template", QuietTemplate())
    monkeypatch.setattr(mod, "qs", RecordingGenerator(mod.qs))
    account = mod.Positions()
    row = profit_row("2330", MONDAY, MONDAY + 60)
    row["code"] = code
    account._profit_report["rows"].append(row)
    with pytest.raises(ValueError):
        getattr(account, report)(code, Bars())
    assert row["exit_dt"] == MONDAY + 60  # refused before any row was touched
    assert not any(p.is_file() for p in data_dir.rglob("*")) if data_dir.exists() else True


# --- quotes -------------------------------------------------------------------------------------


def quotes_with_a_tick(mod):
    qm = mod.QuoteManager()
    qm.add_tick(tick())
    return qm


@pytest.mark.parametrize("timestamp", TIMESTAMPS)
def test_ticks_at_times_the_host_cannot_convert_store_nothing(mod, timestamp):
    error = host_error(datetime.fromtimestamp, timestamp)
    qm = quotes_with_a_tick(mod)
    before = state(qm)
    with pytest.raises(error):
        qm.add_tick(tick(timestamp=timestamp))
    assert state(qm) == before


@pytest.mark.parametrize("key", ["timestamp", "code", "market_type", "close", "qty", "tick_type"])
def test_ticks_missing_a_key_store_nothing(mod, key):
    qm = quotes_with_a_tick(mod)
    before = state(qm)
    broken = tick(timestamp=TS + 600)  # a gap, so the market type is read for virtual ticks too
    del broken[key]
    with pytest.raises(KeyError):
        qm.add_tick(broken)
    assert state(qm) == before


@pytest.mark.parametrize(
    "close, qty, error",
    [
        (math.nan, 2**62, None),  # stored and aggregated as given
        (math.inf, 0, None),
        (600.0, 2**70, Exception),  # no Int64
        (None, None, None),  # nulls are values of every column type
    ],
)
def test_odd_tick_values_fail_only_when_the_table_is_made(mod, ref, close, qty, error):
    results = []
    for impl in (mod, ref):
        qm = impl.QuoteManager()
        qm.add_tick(tick(close=close, qty=qty))
        if error is None:
            results.append(repr(qm.get_kbar("2330", "m", 1).rows()))
            continue
        with pytest.raises(error) as info:
            qm.get_kbar("2330", "m", 1)
        results.append(type(info.value))
        # the ticks moved into the history before the table failed, and nothing was cached
        assert qm.ticks["2330"]["ticks"] == [] and len(qm.ticks["2330"]["old_ticks"]) == 1
        assert qm.ticks["2330"]["cached_kbars"] == {}
    assert results[0] == results[1]


@pytest.mark.parametrize(
    "key, value, message",
    [
        ("close", "six hundred", "tick 'close' must be int, float or None, not str: 'six hundred'"),
        ("close", Decimal("600.5"), "tick 'close' must be int, float or None, not decimal.Decimal"),
        ("qty", 1.0, "tick 'qty' must be int or None, not float: 1.0"),
        ("qty", "1", "tick 'qty' must be int or None, not str: '1'"),
    ],
)
def test_tick_values_no_table_can_hold_are_refused_before_anything_is_stored(
    mod, key, value, message
):
    qm = quotes_with_a_tick(mod)
    before = state(qm)
    with pytest.raises(TypeError) as info:
        qm.add_tick(tick(timestamp=TS + 600, **{key: value}))  # a gap: virtual ticks were due
    assert str(info.value).startswith(message)
    assert state(qm) == before


@pytest.mark.parametrize("freq", [0, -1, -(10**30)])
def test_frequencies_below_one_fail_and_change_no_cache(mod, freq):
    qm = quotes_with_a_tick(mod)
    qm.get_kbar("2330", "m", 1)
    qm.add_tick(tick(timestamp=TS + 30))
    before = repr(qm.ticks["2330"]["cached_kbars"])
    with pytest.raises((ValueError, pl.exceptions.PolarsError)):
        qm.get_kbar("2330", "m", freq)
    assert repr(qm.ticks["2330"]["cached_kbars"]) == before


@pytest.mark.parametrize(
    "unit, freq",
    [
        ("m", 2**63 // 60_000_000 + 1),
        ("w", 2**63 // (7 * 86_400_000_000) + 1),
        ("y", 2**63),
        ("mo", 10**30),
    ],
)
def test_frequencies_whose_bucket_length_overflows_are_refused(mod, unit, freq):
    qm = quotes_with_a_tick(mod)
    qm.get_kbar("2330", "m", 1)
    before = state(qm)
    with pytest.raises(ValueError, match=f"K 線頻率過大: {freq}$"):
        qm.get_kbar("2330", unit, freq)
    assert state(qm) == before  # not even the pending ticks moved


@pytest.mark.parametrize("unit, freq", [("m", 10**6), ("d", 4000), ("mo", 10**15)])
def test_huge_frequencies_give_the_facilitys_buckets(mod, unit, freq):
    qm = mod.QuoteManager()
    for k in range(3):
        qm.add_tick(tick(timestamp=TS + 7919.5 * k, close=600.0 + k))
    got = qm.get_kbar("2330", unit, freq)
    history = qm.poped_old_ticks_to_df("2330")
    buckets = history.select(pl.col("dt").dt.truncate(f"{freq}{unit}").unique().sort())
    assert got["dt"].to_list() == buckets["dt"].to_list()


# --- price rules, trade cost and matching ------------------------------------------------------


def matching_outcome(impl, deals, product_type, monkeypatch):
    monkeypatch.setattr(impl, "console", RecordingConsole())
    account = impl.Positions()
    errors = []
    for d in deals:
        try:
            account.set_positions(d, product_type)
        except Exception as e:  # noqa: BLE001 - compared with the baseline's error
            errors.append((type(e), str(e)))
    account.fetch_position_queue = account.finish_fetch_position_queue = None
    state = vars(account).copy()
    capital = state.pop("current_capital")
    # after a cover the capital is mended (it moves by the realised profit), so it is compared
    # only while every deal was an entry
    covered = any(info["cover_times"] for info in account._account_infos.values())
    return errors, repr(state), None if covered else repr(capital)


@pytest.mark.parametrize(
    "deals, product_type",
    [
        ([deal(price=math.nan)], "Stock"),
        ([deal(price=math.inf)], "Future"),
        ([deal(quantity=2**70), deal(action="Sell", quantity=2**69)], "Stock"),
        ([deal(quantity=-3)], "Stock"),
        ([deal(quantity=0), deal(action="Sell", quantity=0)], "Stock"),
        ([deal(price=1e300), deal(action="Sell", price=1e300)], "Stock"),
        ([deal(), deal(action="Sell", price=math.nan)], "Stock"),
        ([deal(), deal(action="Sell", quantity=True)], "Stock"),
        ([deal(), deal(action="Sell", quantity=1.0)], "Stock"),
        ([deal(product_type="Bond")], "Bond"),
        ([deal(), deal(action="Sell")], "Bond"),
        ([{k: v for k, v in deal().items() if k != "code"}], "Stock"),
        ([{k: v for k, v in deal().items() if k != "price"}], "Stock"),
        ([deal(), {k: v for k, v in deal(action="Sell").items() if k != "exchange_ts"}], "Stock"),
    ],
    ids=[
        "nan price", "inf price", "huge quantities", "negative quantity", "zero quantities",
        "huge price", "nan cover price", "bool cover quantity", "float cover quantity",
        "unknown type entry", "unknown type cover", "no code", "no price",
        "cover without time",
    ],
)  # fmt: skip
def test_odd_deals_end_as_in_the_baseline(mod, ref, monkeypatch, deals, product_type):
    """Entries and long covers only: of the mended parts of matching, only the capital after a
    cover is reached, and it is left out."""
    monkeypatch.setattr(ref, "FutureIndexContractValue", dict(mod.FutureIndexContractValue))
    monkeypatch.setattr(ref, "copy", mod.copy)
    got = matching_outcome(mod, deals, product_type, monkeypatch)
    want = matching_outcome(ref, deals, product_type, monkeypatch)
    assert got == want


@pytest.mark.parametrize("action", ["buy", "BUY", "sell", "Hold", "", None, 1])
def test_a_deal_whose_action_is_neither_buy_nor_sell_is_refused(mod, action):
    account = filled_positions(mod)
    before = state(account)
    with pytest.raises(ValueError) as info:
        account.set_positions(deal(action=action, quantity=3), "Stock")
    assert str(info.value) == f"不支援的買賣方向 (只接受 Buy 或 Sell): {action}"
    assert state(account) == before


@pytest.mark.parametrize("bad", [None, [], "deal", OrderedDict(deal())])
def test_deals_that_are_not_dicts_change_nothing(mod, bad):
    account = filled_positions(mod)
    before = state(account)
    with pytest.raises(TypeError, match="'trade'"):
        account.set_positions(bad, "Stock")
    assert state(account) == before
