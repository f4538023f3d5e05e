"""The run loop's native lane: a strategy that is not called per tick gives, tick for tick, the
results of the Python loop (trades, deals, journal, equity, statistics, order log, bars, history,
the quote store after the run); the runs it refuses, and why; the local time stamps it computes
against Python's own conversion."""

from __future__ import annotations

import io
import math
from datetime import date, datetime, time, timedelta

import numpy as np
import pytest
from rich.console import Console
from support import exact, tick

from vulmer_pallix_backtest.demo.sample_data import generate
from vulmer_pallix_backtest.engine import Backtest, Strategy
from vulmer_pallix_backtest.engine.local_time import local_microseconds
from vulmer_pallix_backtest.engine.run_loop import NativeLane, tick_arrays
from vulmer_pallix_backtest.engine.running import run_with_progress
from vulmer_pallix_backtest.readers.columns import TickColumns

# Result fields that a run's own timing or file names do not change.
RESULT_FIELDS = (
    "trades", "deals", "profit_rows", "equity", "statistics", "order_log", "exits",
    "final_capital", "net_profit", "orders", "cancels", "totals", "held", "prices", "logs",
    "warnings", "notes", "sessions",
)  # fmt: skip


class Recording(Strategy):
    """Keeps every bar handed to on_bar and, at the end, copies of every key's history."""

    def on_start(self):
        self.seen = []
        self.count = 0

    def on_bar(self, bar):
        self.seen.append(bar)
        self.trade(bar)

    def trade(self, bar):
        pass

    def on_finish(self):
        type(self).record = {
            "bars": list(self.seen),
            "history": {
                key: {name: np.array(view) for name, view in self.history(*key)._asdict().items()}
                for key in self.bars
            },
        }


class NoCallbacks(Strategy):
    pass


class Cross(Recording):
    """The 10/30 moving-average cross of 1-minute closes."""

    bars = [("MXF", "m", 1)]

    def trade(self, bar):
        closes = self.history("MXF", "m", 1).close
        if len(closes) <= 30 or self.broker.has_open_order("MXF"):
            return
        fast, slow = closes[-10:].mean(), closes[-30:].mean()
        before = closes[-11:-1].mean() - closes[-31:-1].mean()
        held = self.broker.position("MXF")
        if fast > slow and before <= 0 and held <= 0:
            self.broker.buy("MXF", 1 - held)
        elif fast < slow and before >= 0 and held >= 0:
            self.broker.sell("MXF", 1 + held)


class Orders(Recording):
    """Every kind of order on 1- and 5-minute bars: limits, stops, trails, attached exits, ROD
    orders far from the market left to expire at the session's end, and closes."""

    bars = [("MXF", "m", 1), ("MXF", "m", 5)]

    def trade(self, bar):
        broker, code = self.broker, "MXF"
        if bar.freq == 5:
            if broker.position(code) and len(self.seen) % 3 == 0:
                broker.close(code)
            return
        self.count += 1
        step = self.count % 10
        if step == 0:
            broker.buy(code, 1, limit=bar.close - 1, tif="IOC")
        elif step == 8:
            broker.sell(code, 2, limit=bar.close + 1, tif="FOK")
        elif step == 1:
            broker.buy(code, 1, limit=bar.close - 2)
        elif step == 3:
            broker.buy(code, 1, take_profit=bar.close + 6, stop_loss=bar.close - 6)
        elif step == 5:
            broker.sell(code, 1, stop=bar.low - 1)
        elif step == 7:
            broker.sell(code, 1, trail=4)
        elif step == 9:
            broker.buy(code, 1, limit=bar.close - 150)


class TwoFutures(Cross):
    """The cross on one future while the other's bars close too, each under its own sessions."""

    bars = [("MXF", "m", 1), ("TXF", "m", 5)]


class StockAndFuture(Recording):
    """A stock and a future together: buys the cash cannot pay for, limits outside the day's
    price band, and the future's cross on 5-minute bars."""

    bars = [("2330", "m", 1), ("MXF", "m", 5)]

    def trade(self, bar):
        broker = self.broker
        if bar.code == "2330":
            self.count += 1
            if self.count % 20 == 1:
                broker.buy("2330", 3 if self.count % 40 == 1 else 1)
            elif self.count % 20 == 11 and broker.position("2330"):
                broker.close("2330")
            elif self.count % 20 == 15:
                broker.buy("2330", 1, limit=round(bar.close * 0.85))
            return
        if not broker.has_open_order("MXF"):
            broker.buy("MXF", 1) if broker.position("MXF") <= 0 else broker.sell("MXF", 2)


class ReadsQuotes(Recording):
    """Asks the quote store for 5-minute bars at every 1-minute bar and trades on them."""

    bars = [("MXF", "m", 1)]

    def trade(self, bar):
        frame = self.quotes.get_kbar("MXF", "m", 5)
        self.seen.append((frame.height, frame["Close"].to_list()[-3:]))
        if frame.height % 7 == 0 and not self.broker.has_open_order("MXF"):
            held = self.broker.position("MXF")
            self.broker.buy("MXF", 1) if held <= 0 else self.broker.sell("MXF", held)


def two_futures(ticks):
    """The sample with a second future, TXF, trading the MXF prints a second later."""
    copies = [
        {**t, "code": "TXF", "timestamp": t["timestamp"] + 1} for t in ticks if t["code"] == "MXF"
    ]
    return sorted([*ticks, *copies], key=lambda t: t["timestamp"])


def day_only(ticks):
    def kept(t):
        clock = datetime.fromtimestamp(t["timestamp"]).time()
        return t["market_type"] != "Future" or time(8, 30) <= clock <= time(13, 45)

    return [t for t in ticks if kept(t)]


def minute_edges(ticks):
    """The sample with each minute's first tick moved onto the minute's first instant and its
    last onto the float just before the next minute: the edges where a minute is decided."""
    out = [dict(t) for t in ticks]
    minutes = [t["timestamp"] // 60 for t in out]
    for i, t in enumerate(out):
        if i == 0 or minutes[i - 1] != minutes[i]:
            t["timestamp"] = minutes[i] * 60.0
        elif i + 1 == len(out) or minutes[i + 1] != minutes[i]:
            t["timestamp"] = math.nextafter((minutes[i] + 1) * 60.0, 0.0)
    return out


@pytest.fixture(scope="module")
def sample():
    # Across the National Day holiday and a weekend; with simulated pre-open ticks, and stock
    # ticks at the closing auction, which the store moves out of the closed hours.
    return generate(days=4, start=date(2024, 10, 8), rate_scale=0.3).ticks


def both_runs(strategy, ticks, **settings):
    """The same backtest through each loop: what each run left, to compare."""
    out = {}
    for loop in ("python", "native"):
        cls = type(f"{strategy.__name__}_{loop}", (strategy,), {})
        progress: list[tuple[int, int]] = []
        backtest = Backtest(cls, ticks, **settings)
        result = backtest.run(loop=loop, progress=lambda *step, seen=progress: seen.append(step))
        out[loop] = {
            "result": {name: exact(getattr(result, name)) for name in RESULT_FIELDS},
            "journal": exact(backtest.account.trade_records),
            "record": exact(getattr(cls, "record", None)),
            "history": getattr(cls, "record", {}).get("history"),
            "progress": progress,
            # The store, fed after a native run when first read.
            "store": {
                code: backtest.quotes.get_kbar(code, "m", 1).rows() for code in backtest.products
            },
        }
    return out["python"], out["native"]


@pytest.mark.parametrize(
    ("strategy", "data", "sessions"),
    [
        (NoCallbacks, "both sessions", None),
        (Cross, "both sessions", None),
        (Cross, "day only", None),
        (Cross, "minute edges", None),
        (Orders, "both sessions", None),
        (Orders, "both sessions", "day"),
        (TwoFutures, "two futures", {"MXF": "day", "TXF": "both"}),
        (StockAndFuture, "both sessions", None),
        (StockAndFuture, "day only", None),
        (ReadsQuotes, "both sessions", None),
        (ReadsQuotes, "both sessions", "day"),
    ],
)
def test_the_native_lane_gives_the_python_loops_results(sample, strategy, data, sessions):
    shaped = {"day only": day_only, "two futures": two_futures, "minute edges": minute_edges}
    ticks = shaped.get(data, list)(sample)
    products = {"MXF": "Future", "2330": "Stock"}
    if data == "two futures":
        products["TXF"] = "Future"
    python, native = both_runs(strategy, ticks, products=products, sessions=sessions)
    for part in ("result", "journal", "record", "progress", "store"):
        assert native[part] == python[part], part
    for key, columns in (python["history"] or {}).items():
        for name, values in columns.items():
            assert np.array_equal(native["history"][key][name], values), (key, name)
    if strategy is not NoCallbacks:
        assert python["result"]["deals"] != exact([]), "the strategy should have traded"


@pytest.mark.parametrize("sessions", [None, "day"])
def test_runs_over_the_same_columns_give_what_fresh_columns_give(sample, sessions):
    # What the columns alone give (local times, sessions, session days) is kept with them for
    # the next run; nothing a run does may reach the next through it.
    class StockBars(Recording):
        bars = [("2330", "m", 1)]  # local times wanted for another code than the cross's

    shared = TickColumns.from_dicts(sample)
    products = {"MXF": "Future", "2330": "Stock"}
    Backtest(StockBars, shared, products=products).run()
    runs = [
        Backtest(Cross, ticks, products=products, sessions=sessions).run()
        for ticks in (shared, shared, TickColumns.from_dicts(sample))
    ]
    pictures = [{name: exact(getattr(run, name)) for name in RESULT_FIELDS} for run in runs]
    assert pictures[0] == pictures[1] == pictures[2]


def test_the_report_page_of_a_native_run_is_the_python_runs(sample):
    # Made after the run from the store, which the native run feeds only now.
    ticks = sample[:4000]
    pages = [
        Backtest(Cross, ticks, products={"MXF": "Future"}).run(loop=loop).plot("MXF").page
        for loop in ("python", "native")
    ]
    assert pages[0] == pages[1]


def test_a_console_run_without_reports_leaves_the_store_unfed_until_asked(sample):
    # The summary of the command line once read the quote store, which made a native run feed
    # every tick into it afterwards, for nothing.
    backtest = Backtest(Cross, sample[:4000], products={"MXF": "Future"})
    summary = run_with_progress(
        backtest, quiet=True, description="x", console=Console(file=io.StringIO()), reports=False
    )
    assert backtest._lane is not None and backtest._lane._fed == 0
    assert "MXF" in summary.quotes.ticks


def test_history_stays_a_view_in_the_native_lane():
    class Views(Strategy):
        bars = [("2330", "m", 1)]

        def on_bar(self, bar):
            first, second = self.history("2330", "m", 1), self.history("2330", "m", 1)
            assert first.close is second.close and not first.close.flags.writeable

    Backtest(Views, [tick(i * 20, 950.0 + i % 3) for i in range(12)]).run(loop="native")


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ("on_tick", "defines on_tick"),
        ("none close", "close is of type NoneType"),
        ("int close", "close is of type int"),
        ("contract", "contract months"),
    ],
)
def test_native_refuses_a_run_it_cannot_walk_and_auto_walks_it_in_python(change, message):
    ticks = [tick(i * 20, 950.0 + i % 3) for i in range(6)]
    strategy = Strategy
    if change == "on_tick":
        strategy = type("PerTick", (Strategy,), {"on_tick": lambda self, t: None})
    elif change == "none close":
        ticks[2]["close"] = None
    elif change == "int close":
        ticks[2]["close"] = 950
    else:
        ticks = [{**t, "code": "MXF", "market_type": "Future", "contract": "202410"} for t in ticks]
    with pytest.raises(ValueError, match=message):
        Backtest(strategy, ticks).run(loop="native")
    Backtest(strategy, ticks).run()


class Columns(list):
    """Tick dicts that also hold their values as numpy columns, codes and market types by index."""

    def __init__(self, ticks):
        super().__init__(ticks)
        self.codes = sorted({t["code"] for t in ticks})
        self.market_types = sorted({t["market_type"] for t in ticks})
        self.code = np.array([self.codes.index(t["code"]) for t in ticks], dtype=np.int32)
        self.market_type = np.array(
            [self.market_types.index(t["market_type"]) for t in ticks], dtype=np.int8
        )
        for name in ("timestamp", "close", "qty", "is_simulate"):
            setattr(self, name, np.array([t[name] for t in ticks]))


@pytest.mark.parametrize("shape", ["list", "columns", "tuple"])
def test_the_columns_of_ticks_in_every_shape_they_come_in(sample, shape):
    ticks = sample[:3000]
    given = {"list": list, "columns": Columns, "tuple": tuple}[shape](ticks)
    got = tick_arrays(given)
    for name in ("timestamp", "close", "qty", "is_simulate"):
        assert np.array_equal(getattr(got, name), [t[name] for t in ticks]), name
    assert [got.codes[i] for i in got.code] == [t["code"] for t in ticks]
    assert [got.market_types[i] for i in got.market_type] == [t["market_type"] for t in ticks]


@pytest.mark.parametrize("loop", ["fast", None, "Native"])
def test_an_unknown_loop_is_refused_with_the_choices(loop):
    with pytest.raises(ValueError, match="'auto', 'python', 'native'"):
        Backtest(Strategy, [tick(0, 950.0)]).run(loop=loop)


EPOCH = datetime(1970, 1, 1)


@pytest.mark.parametrize(
    "stamp",
    [
        1_728_352_800.0,
        1_728_352_800.0000005,  # half a microsecond: rounds to even
        1_728_352_800.0000015,
        1_728_352_800.9999996,  # rounds up into the next second
        1_728_352_799.9999999,
        1_728_352_800.123456789,
        0.5,
        -0.0000005,
        -1.9999996,  # before 1970: the fraction borrows from the seconds
        1e10 + 0.25,
        253_402_271_999.75,  # 9999-12-31 07:59:59.75 UTC, the last day Python converts
    ],
)
def test_local_time_stamps_are_pythons_own(stamp):
    want = datetime.fromtimestamp(stamp)
    got = local_microseconds(np.array([stamp]))[0]
    assert EPOCH + timedelta(microseconds=int(got)) == want


def test_local_time_stamps_of_a_run_over_many_hours():
    # More ticks than one block of the conversion takes.
    stamps = 1_728_000_000.0 + np.cumsum(np.full(140_000, 7.3611))
    got = local_microseconds(stamps)
    want = [(datetime.fromtimestamp(s) - EPOCH) // timedelta(microseconds=1) for s in stamps]
    assert got.tolist() == want


@pytest.mark.parametrize(
    ("strategy", "data", "sessions"),
    [
        (Cross, "both sessions", None),
        (Orders, "both sessions", None),
        (Orders, "both sessions", "day"),
        (TwoFutures, "two futures", {"MXF": "day", "TXF": "both"}),
        (StockAndFuture, "day only", None),
    ],
)
def test_the_lane_reads_the_brokers_state_again_whenever_it_changed(
    sample, monkeypatch, strategy, data, sessions
):
    # A missed count leaves the loop deciding from a stale state, which the results need not
    # show when a later change has the state read again in time.
    answered = []
    counted = NativeLane._state

    def checked(lane):
        now = lane._broker.lane_state(lane._arrays.codes)
        answer = counted(lane)
        if answer is None:
            assert now == answered[-1], "the broker's state changed uncounted"
        else:
            answered.append(answer)
        return answer

    monkeypatch.setattr(NativeLane, "_state", checked)
    shaped = {"day only": day_only, "two futures": two_futures, "minute edges": minute_edges}
    ticks = shaped.get(data, list)(sample)
    products = {"MXF": "Future", "2330": "Stock"}
    if data == "two futures":
        products["TXF"] = "Future"
    Backtest(strategy, ticks, products=products, sessions=sessions).run(loop="native")
    assert len(answered) > 1


def test_a_key_that_empties_the_list_while_it_is_read_is_an_error_not_a_crash():
    ticks: list = []

    class Collides:
        # Compared with "timestamp" in the dict's look-up, since the hashes match.
        def __hash__(self):
            return hash("timestamp")

        def __eq__(self, other):
            ticks.clear()
            return False

    row = {"timestamp": 1.7e9, "code": "MXF", "market_type": "Future", "close": 1.0, "qty": 1}
    ticks.extend([{Collides(): 0, **row, "is_simulate": False}, {**row, "is_simulate": False}])
    with pytest.raises(ValueError, match="the list of ticks changed while it was read"):
        tick_arrays(ticks)
