"""Tick intake (gap filling, clamping, the stored records) and tick tables."""

import random
import warnings
from datetime import datetime, time, timedelta

import pytest

CODE = "2330"


def stamp(when):
    """Epoch seconds of a local wall-clock text."""
    return datetime.fromisoformat(when).timestamp()


def tick(when, market="Stock", code=CODE, close=100.0, qty=1, tick_type=1, is_simulate=False):
    return {
        "timestamp": stamp(when) if isinstance(when, str) else when,
        "code": code,
        "market_type": market,
        "close": close,
        "qty": qty,
        "tick_type": tick_type,
        "is_simulate": is_simulate,
    }


def minutes(*runs):
    """Every minute of each (first, last) run of wall-clock texts, both ends included."""
    out = []
    for first, last in runs:
        at, end = datetime.fromisoformat(first), datetime.fromisoformat(last)
        while at <= end:
            out.append(at)
            at += timedelta(minutes=1)
    return out


@pytest.fixture
def qm(mod):
    manager = mod.QuoteManager()
    manager.holiday_search_set = set()
    return manager


# 2024-03-04 is a Monday; 2024-03-09 and 2024-03-10 are the weekend after it.
GAPS = [
    ("Stock", "2024-03-04 09:00:30", "2024-03-04 09:03:10", (),
     minutes(("2024-03-04 09:01", "2024-03-04 09:03"))),
    # The count formula asks for 09:03 as well, but no virtual tick may come after the real one.
    ("Stock", "2024-03-04 09:00:10", "2024-03-04 09:02:50", (),
     minutes(("2024-03-04 09:01", "2024-03-04 09:02"))),
    ("Stock", "2024-03-04 09:58:30", "2024-03-04 10:01:10", (),
     minutes(("2024-03-04 09:59", "2024-03-04 10:00"))),
    ("Stock", "2024-03-04 09:00:30", "2024-03-04 09:01:50", (), []),
    ("Stock", "2024-03-04 09:00:30", "2024-03-04 09:02:30", (),
     minutes(("2024-03-04 09:01", "2024-03-04 09:02"))),
    ("Stock", "2024-03-04 09:10:00", "2024-03-04 09:01:00", (), []),
    ("Stock", "2024-03-04 13:29:59", "2024-03-05 09:00:05", (), []),
    ("Stock", "2024-03-04 09:00:30", "2024-03-04 09:03:10", ("2024-03-04",), []),
    # Friday's night session ends Saturday 05:00; the weekend minutes up to 05:00 belong to the
    # session of the day before.
    ("Future", "2024-03-09 04:59:58", "2024-03-11 08:45:01", (),
     minutes(("2024-03-10 00:00", "2024-03-10 04:59"), ("2024-03-11 00:00", "2024-03-11 04:59"))),
    ("Future", "2024-03-09 04:59:58", "2024-03-11 08:45:01", ("2024-03-09",),
     minutes(("2024-03-11 00:00", "2024-03-11 04:59"))),
    ("Future", "2024-03-09 04:59:58", "2024-03-11 08:45:01", ("2024-03-10",),
     minutes(("2024-03-10 00:00", "2024-03-10 04:59"))),
    ("Future", "2024-03-09 04:59:58", "2024-03-11 08:45:01", ("2024-03-09", "2024-03-10"), []),
    ("Future", "2024-03-05 23:58:30", "2024-03-06 00:02:10", (),
     minutes(("2024-03-05 23:59", "2024-03-06 00:01"))),
    ("Future", "2024-03-05 23:58:30", "2024-03-06 00:02:10", ("2024-03-05",), []),
    ("Future", "2024-03-05 23:58:30", "2024-03-06 00:02:10", ("2024-03-06",),
     minutes(("2024-03-05 23:59", "2024-03-06 00:01"))),
    # Day session into the break and the night session: 13:45-14:59 is closed.
    ("Future", "2024-03-04 13:43:20", "2024-03-04 15:02:30", (),
     minutes(("2024-03-04 13:44", "2024-03-04 13:44"), ("2024-03-04 15:00", "2024-03-04 15:02"))),
    ("Option", "2024-03-09 10:00:30", "2024-03-09 10:03:40", (), []),
    ("Option", "2024-03-04 23:58:30", "2024-03-05 00:01:40", (),
     minutes(("2024-03-04 23:59", "2024-03-05 00:01"))),
]  # fmt: skip


# some cases carry a market type without session windows on purpose
@pytest.mark.filterwarnings("ignore:market_type .* has no session windows:UserWarning")
@pytest.mark.parametrize("market, last, new, holidays, expected", GAPS)
def test_gap_filling(qm, market, last, new, holidays, expected):
    qm.holiday_search_set = set(holidays)
    qm.add_tick(tick(last, market, close=101.5))
    qm.add_tick(tick(new, market, close=99.0))
    stored = qm.ticks[CODE]["ticks"]
    assert [t["dt"] for t in stored[1:-1]] == expected
    assert all(t["is_virtual"] for t in stored[1:-1])
    assert [stored[0]["is_virtual"], stored[-1]["is_virtual"]] == [False, False]


def test_virtual_ticks_copy_the_last_tick_and_rules_follow_the_new_one(qm):
    qm.add_tick(tick("2024-03-04 13:20:30", "Stock", close=101.5, qty=5))
    # A futures tick: the futures windows apply, so 13:30-13:44 are trading minutes.
    qm.add_tick(tick("2024-03-04 13:48:40", "Future", close=1.0, qty=7, tick_type=2))
    stored = qm.ticks[CODE]["ticks"]
    virtual = stored[1:-1]
    assert [t["dt"] for t in virtual] == minutes(("2024-03-04 13:21", "2024-03-04 13:44"))
    assert virtual[0] == {"dt": datetime(2024, 3, 4, 13, 21), "market_type": "Stock", "code": CODE,
                          "close": 101.5, "qty": 0, "tick_type": 0, "is_simulate": False,
                          "is_virtual": True}  # fmt: skip
    assert list(virtual[0]) == ["dt", "market_type", "code", "close", "qty", "tick_type",
                                "is_simulate", "is_virtual"]  # fmt: skip
    assert stored[-1]["dt"] == datetime(2024, 3, 4, 13, 44, 59)


def test_calendar_is_read_from_the_instance_on_every_call(qm):
    qm.add_tick(tick("2024-03-04 09:00:30"))
    qm.not_trade_times["Stock"] = [[time(9, 2), time(9, 2, 0, 1)]]
    qm.add_tick(tick("2024-03-04 09:04:10"))
    assert [t["dt"].minute for t in qm.ticks[CODE]["ticks"][1:-1]] == [1, 3, 4]
    qm.holiday_search_set = {"2024-03-04"}
    qm.add_tick(tick("2024-03-04 09:06:30"))
    assert qm.ticks[CODE]["ticks"][-2]["is_virtual"] is False


CLAMPS = [
    ("Stock", "2024-03-04 13:30:00.250", datetime(2024, 3, 4, 13, 29, 59, 250000)),
    ("Stock", "2024-03-04 08:30:00", datetime(2024, 3, 3, 23, 59, 59)),
    ("Stock", "2024-03-04 23:59:59", datetime(2024, 3, 4, 13, 29, 59)),
    ("Stock", "2024-03-04 23:59:59.500", datetime(2024, 3, 4, 23, 59, 59, 500000)),
    ("Stock", "2024-03-04 08:59:59.999999", datetime(2024, 3, 4, 8, 59, 59, 999999)),
    ("Stock", "2024-03-04 09:00:00", datetime(2024, 3, 4, 9, 0)),
    ("Future", "2024-03-04 13:45:00", datetime(2024, 3, 4, 13, 44, 59)),
    ("Future", "2024-03-04 05:00:00", datetime(2024, 3, 4, 4, 59, 59)),
    ("Future", "2024-03-04 08:44:00.125", datetime(2024, 3, 4, 4, 59, 59, 125000)),
    ("Future", "2024-03-04 15:00:00", datetime(2024, 3, 4, 15, 0)),
    ("Option", "2024-03-04 13:30:00", datetime(2024, 3, 4, 13, 30)),
]


# some cases carry a market type without session windows on purpose
@pytest.mark.filterwarnings("ignore:market_type .* has no session windows:UserWarning")
@pytest.mark.parametrize("market, when, stored_at", CLAMPS)
def test_clamping_into_the_last_second_before_a_window(qm, market, when, stored_at):
    qm.add_tick(tick(when, market))
    info = qm.ticks[CODE]
    assert info["ticks"][-1]["dt"] == stored_at
    assert info["last_tick"] is info["ticks"][-1]


def test_clamped_tick_is_the_start_of_the_next_gap(qm):
    qm.add_tick(tick("2024-03-04 13:30:00"))  # stored at 13:29:59
    qm.add_tick(tick("2024-03-04 13:32:30"))  # stored at 13:29:59 as well; 13:30-13:32 closed
    assert [t["dt"] for t in qm.ticks[CODE]["ticks"]] == [datetime(2024, 3, 4, 13, 29, 59)] * 2


def test_stored_tick_is_a_new_record_in_key_order(qm):
    given = tick("2024-03-04 09:00:01.500000", close=10, qty=3, tick_type=2, is_simulate=True)
    given["extra"] = "ignored"
    qm.add_tick(given)
    stored = qm.ticks[CODE]["last_tick"]
    assert stored == {"dt": datetime(2024, 3, 4, 9, 0, 1, 500000), "market_type": "Stock",
                      "code": CODE, "close": 10, "qty": 3, "tick_type": 2, "is_simulate": True,
                      "is_virtual": False}  # fmt: skip
    assert list(stored) == ["dt", "market_type", "code", "close", "qty", "tick_type",
                            "is_simulate", "is_virtual"]  # fmt: skip
    assert stored is not given and type(stored["close"]) is int


def fresh(text):
    """An equal text that is another object."""
    return "".join(list(text))


def test_each_stored_tick_holds_its_own_value_objects(qm):
    # In each group one value is a new object every tick and the others are shared, so a record
    # shape reused without that value being the very same object shows another tick's object.
    rng = random.Random(7)
    groups = [
        lambda: {"code": f"C{rng.randrange(90)}"},
        lambda: {"code": "C1", "market": fresh("Stock")},
        lambda: {"code": "C2", "tick_type": float(rng.randrange(3))},
        lambda: {"code": "C3", "is_simulate": float(rng.randrange(2))},
    ]
    given = []
    for i in range(1200):
        expected = tick(f"2024-03-04 09:{i // 60:02d}:{i % 60:02d}", close=rng.choice([10, 10.5]),
                        qty=rng.choice([1, 2, None]), **rng.choice(groups)())  # fmt: skip
        qm.add_tick(dict(expected))
        given.append(expected)
    stored = [t for entry in qm.ticks.values() for t in entry["ticks"] if not t["is_virtual"]]
    stored.sort(key=lambda t: t["dt"])
    assert len(stored) == len(given)
    for want, got in zip(given, stored):
        for key in ("code", "market_type", "close", "qty", "tick_type", "is_simulate"):
            assert got[key] is want[key], (key, want, got)


# a type without session windows on purpose
@pytest.mark.filterwarnings("ignore:market_type .* has no session windows:UserWarning")
@pytest.mark.parametrize(
    "timestamp",
    [1709514000, 1709514000.5, 1709514000.0000005, 1709514000.0000015, 1709514000.9999996,
     -1.5, 0.1234565, 2**31 + 0.25, 253402243199.0],
)  # fmt: skip
def test_time_is_the_hosts_local_date_time(qm, timestamp):
    qm.add_tick({**tick("2024-03-04 09:00:00", market="Other"), "timestamp": timestamp})
    stored = qm.ticks[CODE]["last_tick"]["dt"]
    assert stored == datetime.fromtimestamp(timestamp) and type(stored) is datetime


def test_a_market_type_without_session_windows_warns_once_per_code(qm):
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")  # the module itself must keep it to one per code
        for minute in range(3):
            qm.add_tick(tick(f"2024-03-04 09:0{minute}:00", market="stock"))
        qm.add_tick(tick("2024-03-04 09:05:00", market="stock", code="2317"))
        qm.add_tick(tick("2024-03-04 09:06:00", market="Stock"))  # a known type draws nothing
    tail = (
        " has no session windows (known: ['Stock', 'Future']): its ticks get virtual ticks"
        " around the clock and are never moved out of closed hours"
    )
    assert [(w.category, str(w.message)) for w in warned] == [
        (UserWarning, "market_type 'stock' of code '2330'" + tail),
        (UserWarning, "market_type 'stock' of code '2317'" + tail),
    ]
    assert qm.ticks["2317"]["last_tick"]["market_type"] == "stock"  # still carried as given


@pytest.mark.parametrize("value", [[], None, type("D", (dict,), {})(tick("2024-03-04 09:00"))])
def test_tick_must_be_exactly_a_dict(qm, value):
    with pytest.raises(TypeError, match="tick"):
        qm.add_tick(value)
    assert qm.ticks == {}


@pytest.mark.parametrize("gap", [False, True])
@pytest.mark.parametrize(
    "key", ["timestamp", "code", "market_type", "close", "qty", "tick_type", "is_simulate"]
)
def test_missing_key_stores_nothing(qm, key, gap):
    qm.add_tick(tick("2024-03-04 09:00:30"))
    before = qm.ticks[CODE]["last_tick"]
    bad = tick("2024-03-04 09:05:10" if gap else "2024-03-04 09:00:40")
    del bad[key]
    with pytest.raises(KeyError) as raised:
        qm.add_tick(bad)
    assert raised.value.args == (key,)
    assert qm.ticks[CODE]["last_tick"] is before and len(qm.ticks[CODE]["ticks"]) == 1


def test_missing_key_of_a_new_code_leaves_only_its_empty_entry(qm):
    bad = tick("2024-03-04 09:00:30", code="2317")
    del bad["close"]
    with pytest.raises(KeyError):
        qm.add_tick(bad)
    assert qm.ticks == {"2317": qm.get_init_ticks_info()}


@pytest.mark.parametrize("timestamp", [1e20, float("nan"), "1709514000"])
def test_timestamp_that_cannot_be_converted_changes_nothing(qm, timestamp):
    qm.add_tick(tick("2024-03-04 09:00:30"))
    with pytest.raises((OverflowError, ValueError, OSError, TypeError)):
        qm.add_tick({**tick("2024-03-04 09:05:00"), "timestamp": timestamp})
    with pytest.raises((OverflowError, ValueError, OSError, TypeError)):
        qm.add_tick({**tick("2024-03-04 09:05:00", code="new"), "timestamp": timestamp})
    assert list(qm.ticks) == [CODE] and len(qm.ticks[CODE]["ticks"]) == 1


def random_feed(seed, count, longest=190000.0):
    """Ticks of a stock and a future with gaps from a fraction of a second to days, some late."""
    rng = random.Random(seed)
    steps = [s for s in (0.4, 7.3, 33.0, 59.9, 61.2, 150.5, 600.0, 5400.0, 50000.0, 190000.0)
             if s <= longest]  # fmt: skip
    start = datetime(2024, 3, 1, 8, 0).timestamp()
    at = {CODE: start, "TXF": start}
    feed = []
    for _ in range(count):
        code = rng.choice((CODE, "TXF"))
        at[code] += rng.choice(steps) * rng.random() * 2 - (30.0 if rng.random() < 0.05 else 0.0)
        market = "Stock" if code == CODE else "Future"
        feed.append(tick(at[code], market, code, close=float(rng.randint(90, 110)),
                         qty=rng.randint(0, 9), is_simulate=rng.random() < 0.05))  # fmt: skip
    return feed


def test_intake_matches_the_baseline_without_future_virtual_ticks(mod, ref):
    ours, base = mod.QuoteManager(), ref.QuoteManager()
    holidays = {"2024-03-06", "2024-03-09", "2024-03-12"}
    ours.holiday_search_set, base.holiday_search_set = set(holidays), set(holidays)
    for given in random_feed(7, 3000):
        code = given["code"]
        start_ours = len(ours.ticks.get(code, {}).get("ticks", []))
        start_base = len(base.ticks.get(code, {}).get("ticks", []))
        ours.add_tick(given)
        base.add_tick(given)
        real_time = datetime.fromtimestamp(given["timestamp"])
        expected = [
            t for t in base.ticks[code]["ticks"][start_base:]
            if not t["is_virtual"] or t["dt"] <= real_time
        ]  # fmt: skip
        assert ours.ticks[code]["ticks"][start_ours:] == expected
        assert ours.ticks[code]["last_tick"] == base.ticks[code]["last_tick"]


# ---------------------------------------------------------------------------------------------
# Tick tables


def literal_table(mod, rows):
    pl = mod.pl
    schema = mod.QuoteManager().get_empty_tick_df().schema
    return (
        pl.DataFrame(rows)
        .select([pl.col(name).cast(dtype) for name, dtype in schema.items()])
        .sort("dt", maintain_order=True)
    )


def test_tables_of_an_unknown_or_drained_code_are_empty(qm):
    empty = qm.get_empty_tick_df()
    for build in (qm.poped_tick_to_df, qm.poped_old_ticks_to_df):
        table = build("none")
        assert table.height == 0 and table.schema == empty.schema
    assert qm.ticks == {}
    qm.add_tick(tick("2024-03-04 09:00:30"))
    assert qm.poped_tick_to_df(CODE).height == 1
    assert qm.poped_tick_to_df(CODE).height == 0
    assert len(qm.ticks[CODE]["old_ticks"]) == 1


def test_pending_ticks_move_into_the_history_once(qm):
    times = ["2024-03-04 09:00:30", "2024-03-04 09:00:30", "2024-03-04 09:00:10",
             "2024-03-04 09:03:40"]  # fmt: skip
    for n, when in enumerate(times[:3]):
        qm.add_tick(tick(when, close=float(n)))
    first = qm.poped_tick_to_df(CODE)
    assert first["close"].to_list() == [2.0, 0.0, 1.0]  # stable: equal times keep their order
    assert qm.ticks[CODE]["ticks"] == [] and len(qm.ticks[CODE]["old_ticks"]) == 3
    qm.add_tick(tick(times[3], close=3.0))
    second = qm.poped_tick_to_df(CODE)
    assert second["close"].to_list() == [2.0, 2.0, 2.0, 3.0]  # the last tick's price
    assert second["is_virtual"].to_list() == [True, True, True, False]
    history = qm.poped_old_ticks_to_df(CODE)
    assert history.equals(qm.poped_old_ticks_to_df(CODE)) and history.height == 7
    assert history["dt"].is_sorted()
    assert history.schema == qm.get_empty_tick_df().schema


def outcome(build):
    """The table a build returns, or the type of the error it raises."""
    try:
        return build()
    except Exception as error:  # noqa: BLE001 - the error type is what is compared
        return type(error)


def same(a, b):
    if isinstance(a, type) or isinstance(b, type):
        return a is b
    return a.equals(b) and a.schema == b.schema


def stored_rows(qm, count, seed=3):
    for given in random_feed(seed, count, longest=600.0):
        qm.add_tick({**given, "code": CODE})
    return qm.ticks[CODE]["ticks"]


ODD_VALUES = [
    ("close", lambda i: i),  # ints only: the facility makes integers, then floats
    ("close", lambda i: i if i % 2 else i + 0.5),
    ("qty", lambda i: None if i == 3 else i),
    ("qty", lambda i: 2**63 if i == 5 else i),
    ("tick_type", lambda i: 127 if i % 2 else -128),
    ("is_simulate", lambda i: None),
    ("market_type", lambda i: None if i == 1 else "Stock"),
    ("dt", lambda i: datetime(2024, 3, 4, 9, 0, i % 3, 7)),
    ("extra", lambda i: i),
]


@pytest.mark.parametrize("key, value", ODD_VALUES)
def test_table_equals_the_facilitys_own_reading(mod, qm, key, value):
    rows = stored_rows(qm, 40)
    for i, row in enumerate(rows):
        row[key] = value(i)
    expected = outcome(lambda: literal_table(mod, list(rows)))
    assert same(outcome(lambda: qm.poped_tick_to_df(CODE)), expected)
    assert same(outcome(lambda: qm.poped_old_ticks_to_df(CODE)), expected)


def test_random_tables_equal_the_facilitys_own_reading(mod, qm):
    rows = list(stored_rows(qm, 2000, seed=11))
    assert same(qm.poped_tick_to_df(CODE), literal_table(mod, rows))


@pytest.mark.parametrize("key, bad", [("close", "high"), ("tick_type", 300), ("qty", "many")])
def test_value_of_the_wrong_type_fails_at_every_build(mod, qm, key, bad):
    rows = stored_rows(qm, 10)
    rows[4][key] = bad
    count = len(rows)
    with pytest.raises(Exception) as facility:
        literal_table(mod, list(rows))
    with pytest.raises(type(facility.value)):
        qm.poped_tick_to_df(CODE)
    assert qm.ticks[CODE]["ticks"] == [] and len(qm.ticks[CODE]["old_ticks"]) == count
    with pytest.raises(type(facility.value)):
        qm.poped_old_ticks_to_df(CODE)


@pytest.mark.parametrize("build", ["poped_tick_to_df", "poped_old_ticks_to_df"])
@pytest.mark.parametrize("code", [1, None, type("S", (str,), {})(CODE)])
def test_code_must_be_exactly_a_text(qm, build, code):
    qm.add_tick(tick("2024-03-04 09:00:30"))
    with pytest.raises(TypeError, match="code"):
        getattr(qm, build)(code)
    assert len(qm.ticks[CODE]["ticks"]) == 1
