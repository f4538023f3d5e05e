"""Bar strategies: declared bars closed into on_bar in time and declaration order, before the tick
that ends them reaches on_tick; their history equal to get_kbar's bars; no per-tick call for a
strategy without on_tick; the declarations refused with their reasons."""

from __future__ import annotations

from datetime import datetime, time

import numpy as np
import pytest
from support import tick

from vulmer_pallix_backtest.demo.sample_data import generate
from vulmer_pallix_backtest.engine import Backtest, Strategy
from vulmer_pallix_backtest.engine.bars import BarsError

KEYS = [
    ("MXF", "m", 1),
    ("MXF", "m", 5),
    ("MXF", "m", 45),
    ("MXF", "h", 2),
    ("MXF", "d", 1),
    ("2330", "m", 1),
    ("2330", "m", 7),
    ("2330", "d", 1),
    ("2330", "w", 1),
]


class Recorder(Strategy):
    """Keeps copies of every declared key's history at the end of the run."""

    bars = KEYS

    def on_finish(self):
        type(self).kept = {
            key: {name: np.array(view) for name, view in self.history(*key)._asdict().items()}
            for key in self.bars
        }


def day_only(ticks):
    """The sample's ticks without the futures night session, as most vendors' files are."""

    def kept(t):
        clock = datetime.fromtimestamp(t["timestamp"]).time()
        return t["market_type"] != "Future" or time(8, 30) <= clock <= time(13, 45)

    return [t for t in ticks if kept(t)]


@pytest.fixture(scope="module")
def sample():
    return generate(days=6, rate_scale=0.5).ticks  # across a weekend


@pytest.mark.parametrize(
    ("data", "sessions"),
    [("both sessions", None), ("both sessions", "day"), ("day only", None)],
)
def test_history_holds_the_bars_get_kbar_gives(sample, data, sessions):
    ticks = day_only(sample) if data == "day only" else sample
    backtest = Backtest(type("Keeps", (Recorder,), {}), ticks, sessions=sessions)
    backtest.run()
    kept = backtest.strategy_class.kept
    for key in KEYS:
        # Queried once, after the run: the store's whole history built afresh.
        frame = backtest.quotes.get_kbar(*key)[:-1]  # the last bar has no tick past it
        got = kept[key]
        assert len(got["dt"]) == frame.height > 0, key
        assert np.array_equal(got["dt"], frame["dt"].to_numpy()), key
        for column in ("Open", "High", "Low", "Close", "Volume"):
            assert np.array_equal(got[column.lower()], frame[column].to_numpy()), (key, column)


class Ordered(Strategy):
    bars = [("2330", "m", 5), ("2330", "m", 1)]

    def on_start(self):
        self.events = type(self).events = []

    def on_bar(self, bar):
        history = self.history(bar.code, bar.unit, bar.freq)
        assert history.dt[-1] == np.datetime64(bar.dt) and history.close[-1] == bar.close
        self.events.append((f"{bar.freq}{bar.unit}", bar.dt.strftime("%H:%M")))

    def on_tick(self, tick):
        self.events.append(("tick", datetime.fromtimestamp(tick["timestamp"]).strftime("%M:%S")))


def test_bars_close_before_the_tick_that_ends_them_in_declaration_order():
    ticks = [tick(5, 950.0), tick(30, 952.0), tick(70, 951.0), tick(260, 949.0), tick(301, 953.0)]
    Backtest(Ordered, ticks).run()
    assert Ordered.events == [
        ("tick", "00:05"),
        ("tick", "00:30"),
        ("1m", "10:00"),
        ("tick", "01:10"),
        # closed by the virtual ticks of the quiet minutes 10:02, 10:03 and 10:04
        ("1m", "10:01"),
        ("1m", "10:02"),
        ("1m", "10:03"),
        ("tick", "04:20"),
        ("5m", "10:00"),
        ("1m", "10:04"),
        ("tick", "05:01"),
    ]


def test_a_tick_stored_on_the_end_of_a_bar_by_rounding_closes_it():
    # 10:00:59.9999996 is stored as 10:01:00, the start of the next bar
    Backtest(Ordered, [tick(1, 950.0), tick(59.9999996, 951.0)]).run()
    assert Ordered.events == [("tick", "00:01"), ("1m", "10:00"), ("tick", "01:00")]


def test_a_bar_carries_its_key_and_prices():
    seen = []
    strategy = type(
        "Seen",
        (Strategy,),
        {"bars": [("MXF", "m", 1)], "on_bar": lambda self, bar: seen.append(bar)},
    )
    ticks = [
        tick(1, 100.0, "MXF"),
        tick(20, 104.0, "MXF"),
        tick(40, 98.0, "MXF"),
        tick(61, 99.0, "MXF"),
    ]
    Backtest(strategy, ticks).run()
    (bar,) = seen
    assert bar == ("MXF", "m", 1, datetime(2024, 9, 16, 10, 0), 100.0, 104.0, 98.0, 98.0, 3)
    with pytest.raises(AttributeError):
        bar.close = 1.0


def test_history_is_a_view_that_a_strategy_cannot_write():
    class Reads(Strategy):
        bars = [("2330", "m", 1)]

        def on_bar(self, bar):
            first, again = self.history("2330", "m", 1), self.history("2330", "m", 1)
            assert again is first  # no new bar, no new views
            with pytest.raises(ValueError, match="read-only"):
                first.close[-1] = 0.0
            with pytest.raises(KeyError, match="not among the strategy's bars"):
                self.history("2330", "m", 5)
            type(self).calls += 1

    Reads.calls = 0
    Backtest(Reads, [tick(minute * 60, 950.0 + minute) for minute in range(4)]).run()
    assert Reads.calls == 3


def test_no_per_tick_call_without_an_own_on_tick(monkeypatch):
    def refused(self, tick):
        raise AssertionError("on_tick called for a strategy that does not define it")

    monkeypatch.setattr(Strategy, "on_tick", refused)
    ticks = [tick(i * 20, 950.0 + i % 3) for i in range(12)]
    bars_only = type("BarsOnly", (Strategy,), {"bars": [("2330", "m", 1)]})
    Backtest(Strategy, ticks).run()
    Backtest(bars_only, ticks).run()

    seen = []

    class Counting(Strategy):
        def on_tick(self, tick):
            seen.append(tick)

    Backtest(type("Inherits", (Counting,), {}), ticks).run()  # defined by a base of its own
    assert seen == ticks


@pytest.mark.parametrize(
    ("bars", "message"),
    [
        ([("2317", "m", 1)], "names code '2317', which the run has no ticks of; it holds 2330"),
        ([("2330", "s", 1)], "has unit 's'; choose one of m, h, d, w, mo, q, y"),
        ([("2330", "m", 0)], "has freq 0; give a whole number of 1 or more"),
        ([("2330", "m", "5")], "has freq '5'"),
        ([("2330", "m", True)], "has freq True"),
        ([("2330", "m", 2**62)], "longer than the store can count"),
        ([("2330", "m")], "is not a (code, unit, freq) tuple"),
        ([("2330", "m", 1), ("2330", "m", 1)], "is declared twice"),
        ("2330", "bars must be a list of (code, unit, freq)"),
    ],
)
def test_declarations_are_refused_when_the_backtest_is_made(bars, message):
    strategy = type("Declares", (Strategy,), {"bars": bars})
    with pytest.raises(BarsError) as refused:
        Backtest(strategy, [tick(0, 950.0)])
    assert message in str(refused.value)


def test_the_command_line_refuses_a_declaration_before_anything_runs(mod, tmp_path, capsys):
    from strategy_files import write_ticks
    from support import run_cli

    source = tmp_path / "bars.py"
    source.write_text(
        "from vulmer_pallix_backtest.engine import Strategy\n\n\n"
        "class Bars(Strategy):\n"
        "    bars = [('MXF', 'm', 1), ('TXF', 'm', 1)]\n"
    )
    out = tmp_path / "data"
    status, _ = run_cli(
        mod, ["run", f"{source}:Bars", str(write_ticks(tmp_path)), "--out", str(out)]
    )
    assert status == 2
    assert capsys.readouterr().err.startswith(
        "error: Bars: bars: ('TXF', 'm', 1) names code 'TXF', which the run has no ticks of; "
        "it holds MXF, 2330, 0050"
    )
    assert not out.exists()


def test_a_sweep_refuses_a_declaration_before_any_run():
    from dataclasses import dataclass

    from vulmer_pallix_backtest.sweep import Sweep

    class Declares(Strategy):
        bars = [("2317", "m", 1)]

        @dataclass(frozen=True)
        class Params:
            n: int = 1

    with pytest.raises(BarsError, match="names code '2317', which the run has no ticks of"):
        Sweep(Declares, [tick(0, 950.0)], {"n": [1, 2]}, workers=1)


@pytest.mark.parametrize("loop", ["python", "native"])
def test_history_views_taken_before_stay_as_they_were_past_the_columns_growth(loop):
    # More bars than the columns first hold, so the buffers move while old views are kept.
    class Keeps(Strategy):
        bars = [("MXF", "m", 1)]

        def on_start(self):
            self.kept = type(self).kept = []

        def on_bar(self, bar):
            history = self.history("MXF", "m", 1)
            assert not history.close.flags.writeable and not history.dt.flags.writeable
            self.kept.append((history, bar))

    night = 5 * 3600  # 15:00, the night session, open for more minutes than the columns hold
    ticks = [tick(night + 20 * i, 17000.0 + i % 7, "MXF") for i in range(3 * 300)]
    Backtest(Keeps, ticks, products={"MXF": "Future"}).run(loop=loop)
    assert len(Keeps.kept) > 256
    last = Keeps.kept[-1][0]
    for n, (history, bar) in enumerate(Keeps.kept, start=1):
        assert all(len(view) == n for view in history)
        assert history.dt[-1] == np.datetime64(bar.dt) and history.close[-1] == bar.close
        assert np.array_equal(history.close, last.close[:n])
        assert np.array_equal(history.volume, last.volume[:n])
