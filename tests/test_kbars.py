"""K-bars: argument checks, full builds, cache updates, keys of one code, and the cache lifecycle."""

import copy
import pickle
import random
from datetime import datetime, timedelta

import pytest

CODE = "2330"
BAR_COLUMNS = ["dt", "code", "Open", "High", "Low", "Close", "Volume"]


def tick(when, close=100.0, qty=1, is_simulate=False, code=CODE, market="Stock"):
    return {
        "timestamp": datetime.fromisoformat(when).timestamp(),
        "code": code,
        "market_type": market,
        "close": close,
        "qty": qty,
        "tick_type": 1,
        "is_simulate": is_simulate,
    }


@pytest.fixture
def qm(mod):
    manager = mod.QuoteManager()
    manager.holiday_search_set = set()
    return manager


def feed(qm, *ticks):
    for given in ticks:
        qm.add_tick(given)


def rows(table):
    return [tuple(row) for row in table.iter_rows()]


def full_build(mod, history, unit, freq):
    """The bars of this tick history by the table facility's own steps, each as written."""
    pl = mod.pl
    schema = mod.QuoteManager().get_empty_tick_df().schema
    return (
        pl.DataFrame(list(history), infer_schema_length=None)
        .select([pl.col(name).cast(dtype) for name, dtype in schema.items()])
        .sort("dt", maintain_order=True)
        .with_columns(pl.col("dt").dt.truncate(f"{freq}{unit}").alias("kbar_time"))
        .group_by(["kbar_time", "code"])
        .agg(
            pl.col("close").first().alias("Open"), pl.col("close").max().alias("High"),
            pl.col("close").min().alias("Low"), pl.col("close").last().alias("Close"),
            pl.col("qty").sum().alias("Volume"),
        )
        .rename({"kbar_time": "dt"})
        .sort("dt")
    )  # fmt: skip


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((CODE, "M", 1), {}, TypeError, r"^'unit' must be one of \['m', 'h', 'd', 'w', 'mo', 'q', 'y'\]$"),
        ((CODE, "min", 1), {}, TypeError, "'unit' must be one of"),
        ((CODE, "", 1), {}, TypeError, "'unit' must be one of"),
        ((CODE, "m", 1.0), {}, TypeError, "freq"),
        ((CODE, "m", True), {}, TypeError, "freq"),
        ((CODE, "m", 1), {"exprs": ()}, TypeError, "exprs"),
        ((1, "bad", 1), {}, TypeError, "code"),
        ((CODE, "m", 0), {}, ValueError, "K 線頻率必須為正整數: 0"),
        ((CODE, "m", -5), {}, ValueError, "-5"),
        ((CODE, "bad", 0), {}, TypeError, "'unit' must be one of"),
    ],
)  # fmt: skip
def test_arguments_are_checked_before_any_tick_is_taken(qm, args, kwargs, error, message):
    feed(qm, tick("2024-03-04 09:00:10"))
    with pytest.raises(error, match=message):
        qm.get_kbar(*args, **kwargs)
    assert len(qm.ticks[CODE]["ticks"]) == 1 and qm.ticks[CODE]["cached_kbars"] == {}


def test_code_never_seen_raises_key_error(qm):
    feed(qm, tick("2024-03-04 09:00:10"))
    with pytest.raises(KeyError) as raised:
        qm.get_kbar("2317", "m", 1)
    assert raised.value.args == ("2317",) and list(qm.ticks) == [CODE]


def test_full_build_takes_the_whole_history_sorted_and_cached(qm):
    feed(
        qm,
        tick("2024-03-04 09:00:10", 100.0, 3),
        tick("2024-03-04 09:00:50", 104.0, 2, is_simulate=True),
        tick("2024-03-04 09:03:20", 98.0, 5),  # virtual ticks at 09:01, 09:02 and 09:03
        tick("2024-03-04 09:00:30", 97.0, 1),  # late, still in its bar
    )
    qm.poped_tick_to_df(CODE)  # the history, not only the pending ticks, makes a first build
    bars = qm.get_kbar(CODE, "m", 1)
    assert bars.columns == BAR_COLUMNS
    assert rows(bars) == [
        (datetime(2024, 3, 4, 9, 0), CODE, 100.0, 104.0, 97.0, 104.0, 6),
        (datetime(2024, 3, 4, 9, 1), CODE, 104.0, 104.0, 104.0, 104.0, 0),
        (datetime(2024, 3, 4, 9, 2), CODE, 104.0, 104.0, 104.0, 104.0, 0),
        (datetime(2024, 3, 4, 9, 3), CODE, 104.0, 104.0, 98.0, 98.0, 5),
    ]
    assert qm.ticks[CODE]["cached_kbars"][(CODE, "m", 1)] is bars


def test_update_merges_the_last_bar_and_appends_new_bars(qm):
    feed(qm, tick("2024-03-04 09:00:10", 100.0, 3), tick("2024-03-04 09:01:05", 101.0, 1))
    before = qm.get_kbar(CODE, "m", 1)
    feed(
        qm,
        tick("2024-03-04 09:01:20", 105.0, 2),
        tick("2024-03-04 09:01:40", 99.0, 4),
        tick("2024-03-04 09:00:40", 500.0, 9),  # earlier than the last bar: left out
        tick("2024-03-04 09:01:50", 400.0, 9, is_simulate=True),  # simulated: left out
        tick("2024-03-04 09:02:15", 102.0, 6),
    )
    after = qm.get_kbar(CODE, "m", 1)
    assert rows(after) == [
        rows(before)[0],
        (datetime(2024, 3, 4, 9, 1), CODE, 101.0, 105.0, 99.0, 99.0, 7),
        (datetime(2024, 3, 4, 9, 2), CODE, 102.0, 102.0, 102.0, 102.0, 6),
    ]
    # A first build of another key takes every tick of the history.
    assert qm.get_kbar(CODE, "m", 5)["High"].to_list() == [500.0]


def test_update_with_only_simulated_ticks_stores_the_table_again(mod, qm):
    feed(qm, tick("2024-03-04 09:00:10", 100.0, 3))
    first = qm.get_kbar(CODE, "m", 1)
    feed(qm, tick("2024-03-04 09:00:20", 120.0, 5, is_simulate=True))
    doubled = mod.pl.col("Close").mul(2).alias("double")
    again = qm.get_kbar(CODE, "m", 1, [doubled])
    cached = qm.ticks[CODE]["cached_kbars"][(CODE, "m", 1)]
    assert cached is not first and cached.equals(first)
    assert again.columns == BAR_COLUMNS + ["double"] and again["double"].to_list() == [200.0]


def test_exprs_are_never_cached_and_a_query_with_nothing_new_returns_the_cache(mod, qm):
    pl = mod.pl
    feed(qm, tick("2024-03-04 09:00:10", 100.0, 3))
    shared = type(qm).get_kbar.__defaults__[0]
    with_spread = qm.get_kbar(CODE, "m", 1, exprs=[(pl.col("High") - pl.col("Low")).alias("s")])
    assert with_spread.columns == BAR_COLUMNS + ["s"]
    cached = qm.ticks[CODE]["cached_kbars"][(CODE, "m", 1)]
    assert cached.columns == BAR_COLUMNS
    assert qm.get_kbar(CODE, "m", 1, [pl.lit(1).alias("one")]) is cached
    frame = qm.get_kbar(CODE, "m", 1, to_pandas_df=1)
    assert isinstance(frame, mod.pd.DataFrame) and list(frame.columns) == BAR_COLUMNS
    assert frame["Volume"].tolist() == [3]
    feed(qm, tick("2024-03-04 09:01:10", 90.0, 1))
    updated = qm.get_kbar(CODE, "m", 1, [pl.lit(2).alias("two")], True)
    assert list(updated.columns) == BAR_COLUMNS + ["two"] and len(updated) == 2
    assert shared == [] and type(qm).get_kbar.__defaults__[0] is shared


def test_every_key_of_a_code_takes_every_new_tick(mod, qm):
    feed(qm, tick("2024-03-04 09:00:10", 100.0, 1))
    one, five = qm.get_kbar(CODE, "m", 1), qm.get_kbar(CODE, "m", 5)
    feed(qm, tick("2024-03-04 09:01:10", 103.0, 2), tick("2024-03-04 09:02:10", 95.0, 4))
    one = qm.get_kbar(CODE, "m", 1)  # takes the new ticks into the history
    feed(qm, tick("2024-03-04 09:06:10", 101.0, 8))
    five = qm.get_kbar(CODE, "m", 5)
    history = qm.ticks[CODE]["old_ticks"]
    assert rows(five) == rows(full_build(mod, history, "m", 5))
    assert rows(five)[0][2:] == (100.0, 103.0, 95.0, 95.0, 7)
    assert qm.get_kbar(CODE, "m", 5) is five  # nothing new since its own update
    assert rows(qm.get_kbar(CODE, "m", 1)) == rows(full_build(mod, history, "m", 1))
    assert len(one) == 3


def record(dt, close, qty, is_simulate=False):
    """A stored tick, put into the store directly so that no gap is filled."""
    return {"dt": dt, "market_type": "Stock", "code": CODE, "close": close, "qty": qty,
            "tick_type": 1, "is_simulate": is_simulate, "is_virtual": False}  # fmt: skip


@pytest.mark.parametrize("seed", [5, 6])
def test_interleaved_keys_equal_full_builds(mod, qm, seed):
    rng = random.Random(seed)
    keys = [("m", 1), ("m", 5), ("h", 1), ("m", 3), ("d", 1), ("w", 2), ("mo", 1), ("q", 1),
            ("y", 1), ("h", 7)]  # fmt: skip
    qm.ticks[CODE] = qm.get_init_ticks_info()
    at = datetime(2024, 3, 4, 9, 0)
    for _ in range(600):
        at += timedelta(seconds=rng.choice((2.5, 20.0, 45.0, 130.0, 4000.0, 90000.0, 3e6)))
        qm.ticks[CODE]["ticks"].append(record(at, float(rng.randint(90, 110)), rng.randint(0, 5)))
        if rng.random() < 0.3:
            unit, freq = rng.choice(keys)
            bars = qm.get_kbar(CODE, unit, freq)
            assert bars.equals(full_build(mod, qm.ticks[CODE]["old_ticks"], unit, freq))


def test_single_key_queries_match_the_baseline(mod, ref):
    rng = random.Random(9)
    ours, base = mod.QuoteManager(), ref.QuoteManager()
    at = datetime(2024, 3, 4, 9, 0).timestamp()
    for step in range(400):
        at += rng.choice((1.5, 15.0, 70.0, -90.0))
        ours.add_tick({**tick("2024-03-04 09:00:00", float(rng.randint(90, 110)),
                              rng.randint(0, 5), is_simulate=rng.random() < 0.1),
                       "timestamp": at})  # fmt: skip
        if step % 7 == 6:
            # The baseline gets the very ticks ours stored, so only the K-bar steps are compared.
            pending = ours.ticks[CODE]["ticks"]
            base.ticks.setdefault(CODE, base.get_init_ticks_info())["ticks"].extend(pending)
            assert ours.get_kbar(CODE, "m", 2).equals(base.get_kbar(CODE, "m", 2))


@pytest.mark.parametrize("unit", ["m", "h", "d", "w", "mo", "q", "y"])
@pytest.mark.parametrize("freq", [1, 2, 7, 13])
@pytest.mark.parametrize("span", [9e6, 2.5e9])  # about 100 days; 80 years from 1960
def test_buckets_follow_the_facilitys_truncation(mod, qm, unit, freq, span):
    rng = random.Random(freq)
    start = datetime(2023, 12, 20, 9, 0) if span < 1e9 else datetime(1960, 2, 29, 23, 59)
    qm.ticks[CODE] = qm.get_init_ticks_info()
    qm.ticks[CODE]["ticks"] = [
        {"dt": start + timedelta(seconds=rng.random() * span), "market_type": "Stock",
         "code": CODE, "close": float(rng.randint(1, 99)), "qty": rng.randint(1, 9),
         "tick_type": 1, "is_simulate": False, "is_virtual": False}
        for _ in range(200)
    ]  # fmt: skip
    expected = full_build(mod, qm.ticks[CODE]["ticks"], unit, freq)
    assert qm.get_kbar(CODE, unit, freq).equals(expected)


def test_cache_does_not_survive_clear_ticks(qm):
    feed(qm, tick("2024-03-04 09:00:10", 100.0, 1), tick("2024-03-04 09:01:10", 101.0, 1))
    qm.get_kbar(CODE, "m", 1)
    qm.clear_ticks()
    assert qm.ticks == {}
    with pytest.raises(KeyError):
        qm.get_kbar(CODE, "m", 1)
    feed(qm, tick("2024-03-04 10:00:10", 50.0, 2))
    assert rows(qm.get_kbar(CODE, "m", 1)) == [(datetime(2024, 3, 4, 10, 0), CODE, 50.0, 50.0,
                                                 50.0, 50.0, 2)]  # fmt: skip
    feed(qm, tick("2024-03-04 10:00:40", 55.0, 3))
    assert rows(qm.get_kbar(CODE, "m", 1))[-1][2:] == (50.0, 55.0, 50.0, 55.0, 5)


def test_a_replaced_cache_entry_is_updated_from_this_querys_ticks(mod, qm):
    feed(qm, tick("2024-03-04 09:00:10", 100.0, 1))
    qm.get_kbar(CODE, "m", 1)
    feed(qm, tick("2024-03-04 09:00:20", 101.0, 1))
    qm.poped_tick_to_df(CODE)
    seeded = qm.ticks[CODE]["cached_kbars"][(CODE, "m", 1)].clone()
    qm.ticks[CODE]["cached_kbars"][(CODE, "m", 1)] = seeded
    feed(qm, tick("2024-03-04 09:00:30", 102.0, 1))
    assert rows(qm.get_kbar(CODE, "m", 1))[0][2:] == (100.0, 102.0, 100.0, 102.0, 2)


def test_no_bar_from_an_empty_history_is_not_cached(qm):
    bad = tick("2024-03-04 09:00:10")
    del bad["qty"]
    with pytest.raises(KeyError):
        qm.add_tick(bad)
    bars = qm.get_kbar(CODE, "m", 1, to_pandas_df=False)
    assert bars.height == 0 and bars.columns == BAR_COLUMNS
    assert qm.ticks[CODE]["cached_kbars"] == {}


def test_a_tick_no_table_holds_fails_with_the_ticks_already_in_the_history(mod, qm):
    feed(qm, tick("2024-03-04 09:00:10", 100.0))
    qm.get_kbar(CODE, "m", 1)
    cached = qm.ticks[CODE]["cached_kbars"][(CODE, "m", 1)]
    feed(qm, tick("2024-03-04 09:00:20", 100.0, 2**70))  # a quantity past Int64
    try:
        full_build(mod, qm.ticks[CODE]["old_ticks"] + qm.ticks[CODE]["ticks"], "m", 1)
    except Exception as error:  # noqa: BLE001 - the facility's own error type is the expectation
        facility_error = type(error)
    with pytest.raises(facility_error):
        qm.get_kbar(CODE, "m", 1)
    assert qm.ticks[CODE]["ticks"] == [] and len(qm.ticks[CODE]["old_ticks"]) == 2
    assert qm.ticks[CODE]["cached_kbars"][(CODE, "m", 1)] is cached


def test_aggregate_kbar_groups_by_bar_and_code(mod, qm):
    pl = mod.pl
    feed(qm, tick("2024-03-04 09:00:10", 100.0, 1), tick("2024-03-04 09:00:20", 90.0, 2),
         tick("2024-03-04 09:00:30", 95.0, 4, code="2317"))  # fmt: skip
    ticks = qm.poped_tick_to_df(CODE).vstack(qm.poped_tick_to_df("2317"))
    bars = qm.aggregate_kbar(ticks.with_columns(pl.col("dt").dt.truncate("1m").alias("kbar_time")))
    assert bars.columns == BAR_COLUMNS
    assert sorted(rows(bars), key=lambda r: r[1]) == [
        (datetime(2024, 3, 4, 9, 0), "2317", 95.0, 95.0, 95.0, 95.0, 4),
        (datetime(2024, 3, 4, 9, 0), CODE, 100.0, 100.0, 90.0, 90.0, 3),
    ]


def flags(table):
    return [table[name].flags for name in table.columns]


def bucket(at, minutes):
    start = at.replace(second=0, microsecond=0)
    return start - timedelta(minutes=start.minute % minutes)


@pytest.mark.parametrize("seed", [3, 4])
def test_long_interleaved_updates_equal_builds_of_the_ticks_each_key_took(mod, qm, seed):
    # Long enough that the finished bars are kept in several stacked tables, merged as they grow.
    rng = random.Random(seed)
    history, taken, seen = [], {}, {}  # taken: the ticks a key's table is made of
    at = datetime(2024, 3, 4, 9, 0)
    for step in range(1500):
        if step == 900:
            qm.clear_ticks()
            history, taken, seen = [], {}, {}
        at += timedelta(seconds=rng.choice((5.0, 40.0, 61.0, 61.0, 200.0)))
        late = rng.random() < 0.05  # an hour back: before every key's last bar
        given = record(at - timedelta(hours=1) if late else at, float(rng.randint(90, 110)),
                       rng.randint(0, 5), is_simulate=rng.random() < 0.05)  # fmt: skip
        qm.ticks.setdefault(CODE, qm.get_init_ticks_info())["ticks"].append(given)
        history.append(given)
        for minutes in rng.sample((1, 5), rng.choice((1, 2))):
            got = qm.get_kbar(CODE, "m", minutes)
            if minutes not in taken:
                taken[minutes] = list(history)  # a first build takes every tick
            else:
                last = max(bucket(t["dt"], minutes) for t in taken[minutes])
                taken[minutes] += [t for t in history[seen[minutes]:] if not t["is_simulate"]
                                   and bucket(t["dt"], minutes) >= last]  # fmt: skip
            seen[minutes] = len(history)
            if step % 25 == 0 or step > 1480:
                want = full_build(mod, taken[minutes], "m", minutes)
                assert got.equals(want) and flags(got) == flags(want)
    assert qm.get_kbar(CODE, "m", 1).height > 400


CLOSES = {
    "ints then a float": [600] * 100 + [600.5],
    "floats then ints": [600.5] + [601] * 100 + [599.5],
    # a stock at 500 and above trades in whole prices, which a JSON feed sends as ints
    "falling through 500": [505 - k // 20 for k in range(110)] + [499.5, 499.0, 498.5],
}


@pytest.mark.parametrize("path", ["native", "facility"])
@pytest.mark.parametrize("closes", list(CLOSES.values()), ids=list(CLOSES))
def test_whole_and_fractional_prices_of_one_code_are_never_cut(mod, qm, closes, path):
    start = datetime(2024, 3, 4, 9, 0)
    for k, close in enumerate(closes):  # the key is built at the first tick, then updated
        qm.add_tick(
            {
                **tick("2024-03-04 09:00", close),
                "timestamp": (start + timedelta(seconds=k)).timestamp(),
            }
        )
        if path == "facility":  # a tick map of other keys goes the table facility's own way
            qm.ticks[CODE]["ticks"][-1]["note"] = ""
        qm.get_kbar(CODE, "m", 1)
    history = qm.poped_old_ticks_to_df(CODE)
    assert history["close"].to_list() == [float(c) for c in closes]
    incremental = qm.get_kbar(CODE, "m", 1)
    qm.ticks[CODE]["cached_kbars"].clear()
    full = qm.get_kbar(CODE, "m", 1)
    assert rows(incremental) == rows(full)
    assert full["Low"].min() == min(closes) and full["High"].max() == max(closes)


@pytest.mark.parametrize(
    "duplicate",
    [copy.deepcopy, lambda qm: pickle.loads(pickle.dumps(qm))],
    ids=["deepcopy", "pickle"],
)
def test_a_store_with_cached_bars_copies_into_an_equal_independent_store(mod, qm, duplicate):
    feed(qm, tick("2024-05-06 09:30:10", 100.0), tick("2024-05-06 09:31:10", 101.0))
    qm.get_kbar(CODE, "m", 1)
    twin = duplicate(qm)
    feed(twin, tick("2024-05-06 09:31:40", 103.0), tick("2024-05-06 09:32:10", 99.0))
    feed(qm, tick("2024-05-06 09:31:40", 102.0))
    assert rows(twin.get_kbar(CODE, "m", 1)) == rows(
        full_build(mod, twin.ticks[CODE]["old_ticks"], "m", 1)
    )
    assert rows(qm.get_kbar(CODE, "m", 1))[-1][2:] == (101.0, 102.0, 101.0, 102.0, 2)


def test_a_query_run_while_another_builds_its_table_leaves_both_whole(mod, qm, monkeypatch):
    # Polars runs while a query builds its table, and may let another thread's query in: here that
    # query runs right inside the build, replacing the key's record under the first one.
    pl = mod.pl
    at = [datetime(2024, 3, 4, 9, 0)]

    def more(n):
        for _ in range(n):
            feed(qm, tick(at[0].isoformat(), close=100.0 + at[0].minute % 7))
            at[0] += timedelta(seconds=50)

    class Reentrant:
        inside = False

        def __getattr__(self, name):
            return getattr(pl, name)

        def DataFrame(self, *args, **kwargs):
            if not Reentrant.inside:
                Reentrant.inside = True
                more(3)
                for minutes in (1, 5):
                    qm.get_kbar(CODE, "m", minutes)
                Reentrant.inside = False
            return pl.DataFrame(*args, **kwargs)

    more(100)
    for minutes in (1, 5):
        qm.get_kbar(CODE, "m", minutes)
    monkeypatch.setattr(mod, "pl", Reentrant())
    for step in range(40):
        more(2)
        got = qm.get_kbar(CODE, "m", 1 + 4 * (step % 2))
        assert got["dt"].is_sorted() and got["dt"].n_unique() == got.height
    monkeypatch.setattr(mod, "pl", pl)
    history = qm.ticks[CODE]["old_ticks"] + qm.ticks[CODE]["ticks"]
    for minutes in (1, 5):
        assert qm.get_kbar(CODE, "m", minutes).equals(full_build(mod, history, "m", minutes))
