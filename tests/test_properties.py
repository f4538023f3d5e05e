"""Property tests: the price ladder, slippage, trade cost, gap filling and clamping against the
plain-Python baseline on random input, and K-bars built step by step against a full build."""

import math
import os
from datetime import datetime, time, timedelta

import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from polars.testing import assert_frame_equal
from support import QuietConsole, exact

from vulmer_pallix_backtest.constant import FutureIndexContractValue

SANITIZED = os.environ.get("POSITIONS_SANITIZED") == "1"


def examples(n):
    return settings(
        max_examples=max(10, n // 4) if SANITIZED else n,
        deadline=None,
        suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
    )


def outcome(call):
    """A call's result as (repr, type) pairs, nested, so that 10 and 10.0 or -0.0 and 0.0
    differ; or the type and text of the error it raised (the wording of an argument check's
    TypeError is free)."""
    try:
        value = call()
    except TypeError:
        return ("raised", TypeError)
    except Exception as e:  # noqa: BLE001 - compared with the baseline's error
        return ("raised", type(e), str(e))
    return exact(value)


@pytest.fixture
def pair(mod, ref, monkeypatch):
    """One account of each implementation, quiet, with the same contract values."""
    for impl in (mod, ref):
        monkeypatch.setattr(impl, "console", QuietConsole())
    monkeypatch.setattr(ref, "FutureIndexContractValue", dict(mod.FutureIndexContractValue))
    return mod.Positions(), ref.Positions()


# --- price ladder, slippage, trade cost ---------------------------------------------------------

# Codes of the contract-value table move by their product's own tick, which the baseline does not
# know; every other code, futures delivery-month codes included, keeps the stock ladder in both.
codes = st.one_of(
    st.sampled_from(["2330", "0050", "00878", "006208", "TXFL4", "MXF202412", "0", "00", "", "x"]),
    st.text(alphabet="0123456789ABCTXF", max_size=6),
).filter(lambda code: code not in FutureIndexContractValue)
# Band edges and their neighbours one unit in the last place away, grid points, and any float.
EDGES = [0.0, 10.0, 50.0, 100.0, 500.0, 1000.0]
edge_prices = st.sampled_from(EDGES).flatmap(
    lambda e: st.sampled_from([e, math.nextafter(e, -math.inf), math.nextafter(e, math.inf)])
)
grid_prices = st.tuples(st.integers(-2000, 400_000), st.sampled_from([100, 20, 10, 2, 1])).map(
    lambda t: t[0] / t[1]
)
prices = st.one_of(
    edge_prices,
    grid_prices,
    st.floats(min_value=-1e4, max_value=1e4, allow_nan=False),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(10**6), 10**6),
)


@examples(1500)
@given(code=codes, price=prices)
def test_ladder_agrees_with_the_baseline(pair, code, price):
    native, plain = pair
    assert outcome(lambda: native._Positions__ceil_price_by_tick(code, price)) == outcome(
        lambda: plain._Positions__ceil_price_by_tick(code, price)
    )


@examples(1000)
@given(
    code=codes,
    price=st.one_of(edge_prices, grid_prices, st.floats(-1e3, 1e5), st.floats()),
    tick_count=st.integers(-3, 25),
    direction=st.sampled_from(["up", "down", "sideways"]),
)
def test_slippage_agrees_with_the_baseline(pair, code, price, tick_count, direction):
    native, plain = pair
    assert outcome(
        lambda: native._Positions__calculate_slippage_price(code, price, tick_count, direction)
    ) == outcome(
        lambda: plain._Positions__calculate_slippage_price(code, price, tick_count, direction)
    )


fee_families = st.fixed_dictionaries({
    "fee": st.one_of(st.floats(0, 0.01), st.just(0.001425), st.floats()),
    "tax": st.one_of(st.floats(0, 0.01), st.just(0.003)),
    "per_trade_cost": st.one_of(st.integers(0, 100), st.floats(0, 100)),
    "slippage": st.fixed_dictionaries({
        side: st.fixed_dictionaries({
            # a count written into the settings by hand may be no int at all
            "tick_count": st.one_of(st.integers(-1, 6), st.sampled_from([3.0, True, None])),
            "direction": st.sampled_from(["up", "down", "left"]),
        })
        for side in ("buy", "sell")
    }),
})  # fmt: skip


@examples(1000)
@given(
    settings_=st.fixed_dictionaries({"stock": fee_families, "future": fee_families}),
    code=codes,
    action=st.sampled_from(["Buy", "Sell", "buy", "SELL", "Hold"]),
    price=st.one_of(grid_prices, st.floats(0.01, 5e4), st.integers(1, 30_000)),
    quantity=st.one_of(st.integers(-5, 500), st.integers(2**60, 2**70)),
    product_type=st.sampled_from(["Stock", "Future", "Future", "Bond"]),
    flags=st.tuples(st.booleans(), st.booleans(), st.sampled_from(["positional", "keyword"])),
)
def test_trade_cost_agrees_with_the_baseline(
    pair, settings_, code, action, price, quantity, product_type, flags
):
    ignore_tax, is_cover, how = flags
    if how == "keyword":
        args, kwargs = (code, action, price, quantity, product_type), {
            "ignore_tax": ignore_tax, "is_cover": is_cover,
        }  # fmt: skip
    else:
        args, kwargs = (code, action, price, quantity, product_type, ignore_tax), {}
    results = []
    for account in pair:
        account._fee_settings = {
            kind: {**family, "slippage": {s: dict(v) for s, v in family["slippage"].items()}}
            for kind, family in settings_.items()
        }  # fmt: skip
        cost = account._Positions__calculate_trade_cost
        results.append(outcome(lambda: cost(*args, **kwargs)))  # noqa: B023 - called at once
    assert results[0] == results[1]


# --- gap filling and clamping -------------------------------------------------------------------

START = datetime(2024, 1, 1)  # a Monday
# Steps between ticks: within a minute, across minutes and hours, across days and weekends,
# and now and then backwards.
steps = st.one_of(
    st.floats(0, 59.999),
    st.integers(60, 3 * 3600),
    st.integers(3600, 4 * 86400),
    st.floats(-600, 0),
)
tick_lists = st.tuples(
    st.floats(0, 360 * 86400),  # the first tick's offset from START
    st.lists(
        st.tuples(steps, st.sampled_from(["Stock", "Stock", "Future", "Future", "OTC"])),
        min_size=1,
        max_size=8,
    ),
    st.booleans(),  # integer time stamps
)


def feed_ticks(first, rest, whole):
    """Engine ticks of one code: (timestamp, market type) pairs turned into input maps."""
    at = START.timestamp() + first
    out = []
    for k, (step, market) in enumerate(rest):
        at += step
        stamp = int(at) if whole else at
        out.append({
            "timestamp": stamp, "code": "2330", "market_type": market, "close": 100.0 + k,
            "qty": k + 1, "tick_type": k % 3, "is_simulate": k % 4 == 3, "extra": "ignored",
        })  # fmt: skip
    return out


def holiday_set(first, draw_days):
    base = (START + timedelta(seconds=first)).date()
    return {(base + timedelta(days=d)).strftime("%Y-%m-%d") for d in draw_days}


def mended(new_ticks):
    """The baseline's ticks of one call without the virtual ticks later than the real tick."""
    real = new_ticks[-1]
    return [t for t in new_ticks[:-1] if t["dt"] <= real["dt"]] + [real]


# "OTC" is a market type without session windows on purpose
@pytest.mark.filterwarnings("ignore:market_type .* has no session windows:UserWarning")
@examples(300)
@given(ticks=tick_lists, holidays=st.lists(st.integers(-2, 30), max_size=6))
def test_gap_filling_and_clamping_agree_with_the_mended_baseline(mod, ref, ticks, holidays):
    first, rest, whole = ticks
    native, plain = mod.QuoteManager(), ref.QuoteManager()
    native.holiday_search_set = plain.holiday_search_set = holiday_set(first, holidays)
    for tick in feed_ticks(first, rest, whole):
        info = plain.ticks.get("2330")
        before = len(info["ticks"]) if info else 0
        native_before = len(native.ticks["2330"]["ticks"]) if "2330" in native.ticks else 0
        native.add_tick(tick)
        plain.add_tick(tick)
        got = native.ticks["2330"]["ticks"][native_before:]
        want = mended(plain.ticks["2330"]["ticks"][before:])
        assert exact(got) == exact(want)
        assert exact(native.ticks["2330"]["last_tick"]) == exact(want[-1])
        assert native.ticks["2330"]["last_tick"] is got[-1]


# --- K-bars built step by step ------------------------------------------------------------------

KEYS = [("m", 1), ("m", 5), ("m", 60), ("h", 1), ("h", 2), ("d", 1), ("w", 1), ("mo", 1),
        ("q", 1), ("y", 1)]  # fmt: skip
TRADING = {
    "Stock": [(time(9), time(13, 29, 59, 999999))],
    "Future": [(time(8, 45), time(13, 44, 59, 999999)), (time(15), time(23, 59, 59, 999999)),
               (time(0), time(4, 59, 59, 999999))],
}  # fmt: skip


def in_trading_hours(market, moment):
    return any(start <= moment.time() <= end for start, end in TRADING[market])


# A run: the market of the code, then steps, each either a tick a little later than the last or a
# query of one key.
runs = st.tuples(
    st.sampled_from(["Stock", "Future"]),
    st.lists(
        st.one_of(
            st.tuples(st.just("tick"), st.one_of(st.floats(0.001, 90), st.integers(60, 20_000))),
            st.tuples(st.just("query"), st.sampled_from(KEYS)),
        ),
        min_size=1,
        max_size=30,
    ),
    st.integers(0, 200),  # first trading day, counted from START
)


def full_build(qm, code, unit, freq):
    """The K-bars of the code's whole tick history, built in one go by the table facility."""
    history = qm.poped_old_ticks_to_df(code)
    return (
        history.with_columns(pl.col("dt").dt.truncate(f"{freq}{unit}").alias("kbar_time"))
        .group_by(["kbar_time", "code"])
        .agg(
            pl.col("close").first().alias("Open"),
            pl.col("close").max().alias("High"),
            pl.col("close").min().alias("Low"),
            pl.col("close").last().alias("Close"),
            pl.col("qty").sum().alias("Volume"),
        )
        .rename({"kbar_time": "dt"})
        .sort("dt")
    )


@examples(150)
@given(run=runs)
def test_kbars_built_step_by_step_equal_a_full_build(mod, run):
    market, steps_, first_day = run
    qm = mod.QuoteManager()
    qm.holiday_search_set = set()
    moment = datetime.combine(START.date() + timedelta(days=first_day), time(9, 0, 1))
    queried, last = set(), None
    for kind, value in steps_:
        if kind == "tick":
            moment += timedelta(seconds=value)
            # ticks only in trading hours: nothing is clamped, so the history stays in time order
            if not in_trading_hours(market, moment):
                continue
            qm.add_tick({
                "timestamp": moment.timestamp(), "code": "2330", "market_type": market,
                "close": float(round(100 + 10 * math.sin(moment.timestamp()), 2)),
                "qty": int(moment.timestamp()) % 7, "tick_type": 1, "is_simulate": False,
            })  # fmt: skip
            last = qm.ticks["2330"]["last_tick"]["dt"]
        elif last is not None:
            unit, freq = value
            got = qm.get_kbar("2330", unit, freq)
            queried.add(value)
            assert_frame_equal(got, full_build(qm, "2330", unit, freq))
    history = qm.ticks["2330"]["old_ticks"] + qm.ticks["2330"]["ticks"] if last else []
    assert [t["dt"] for t in history] == sorted(t["dt"] for t in history)
    for unit, freq in queried:
        assert_frame_equal(qm.get_kbar("2330", unit, freq), full_build(qm, "2330", unit, freq))
