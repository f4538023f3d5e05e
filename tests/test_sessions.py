"""The sessions a run covers: bars of day-only, night-only and both-session futures data, the
moving-average cross on them, the setting's forms and refusals, and the texts that say why."""

import json
import math
import random
import re
from datetime import date, datetime, time, timedelta

import pytest
from support import run_cli

from vulmer_pallix_backtest.demo.sample_data import trading_days
from vulmer_pallix_backtest.engine import Backtest, Strategy
from vulmer_pallix_backtest.engine.broker import END_OF_DATA
from vulmer_pallix_backtest.engine.codes import products_of
from vulmer_pallix_backtest.engine.config import Sessions
from vulmer_pallix_backtest.engine.sessions import plan_sessions
from vulmer_pallix_backtest.market import (
    FUTURE_DAY_SESSION,
    FUTURE_SESSION_CHOICES,
    NOT_TRADE_TIMES,
    SESSIONS,
    closed_windows,
    session_of,
)
from vulmer_pallix_backtest.readers import save_ticks
from vulmer_pallix_backtest.readers.calendar_range import session_days
from vulmer_pallix_backtest.readers.columns import TickColumns

# Thursday, Friday (its night runs into Saturday), Monday and Wednesday: Tuesday 17 September
# 2024 is a holiday, so Monday's night is the last before it.
DAYS = trading_days(date(2024, 9, 12), 4)
FAST, SLOW = 10, 30


def tick(moment, close, qty=1, simulate=False):
    return {
        "timestamp": moment.timestamp(),
        "code": "MXF",
        "market_type": "Future",
        "close": close,
        "qty": qty,
        "tick_type": 1,
        "is_simulate": simulate,
    }


def session_ticks(sessions, trial=False):
    """Two trades a minute through every minute of the sessions and one at each close, with
    (under `trial`) simulated trial matches in the ten minutes before the day open."""
    rng = random.Random(sessions)
    price, ticks = 20_000.0, []
    for day in DAYS:
        for session in FUTURE_SESSION_CHOICES[sessions]:
            start = datetime.combine(day, session.open)
            end = datetime.combine(day, session.close)
            if end <= start:
                end += timedelta(days=1)
            if trial and session == FUTURE_DAY_SESSION:
                for seconds in (-590, -300, -20):
                    ticks.append(tick(start + timedelta(seconds=seconds), price, 5, True))
            moment = start
            while moment < end:
                for seconds in (10, 40):
                    price += rng.choice((-3, -1, 0, 1, 3))
                    ticks.append(
                        tick(moment + timedelta(seconds=seconds), price, rng.randint(1, 4))
                    )
                moment += timedelta(minutes=1)
            ticks.append(tick(end, price, 2))
    ticks.sort(key=lambda t: t["timestamp"])
    return ticks


def own_bars(ticks, sessions):
    """The one-minute bars that the ticks of `sessions` make; a close's tick is in the last
    minute of its session."""
    chosen = FUTURE_SESSION_CHOICES[sessions]
    bars = {}
    for t in ticks:
        moment = datetime.fromtimestamp(t["timestamp"])
        if session_of(moment.time(), chosen) is None:
            continue
        if moment.time() in (session.close for session in chosen):
            moment -= timedelta(seconds=1)
        key = moment.replace(second=0, microsecond=0)
        price = t["close"]
        if key not in bars:
            bars[key] = [price, price, price, price, 0]
        bar = bars[key]
        bar[1], bar[2], bar[3] = max(bar[1], price), min(bar[2], price), price
        bar[4] += t["qty"]
    return [(key, *bar) for key, bar in sorted(bars.items())]


def kbar_rows(frame):
    return [
        (row["dt"], row["Open"], row["High"], row["Low"], row["Close"], row["Volume"])
        for row in frame.iter_rows(named=True)
    ]


class Bars(Strategy):
    def on_finish(self):
        self.bars = kbar_rows(self.quotes.get_kbar("MXF", "m", 1))


def run_bars(ticks, sessions):
    backtest = Backtest(Bars, ticks, sessions=sessions)
    result = backtest.run()
    return backtest, result


@pytest.mark.parametrize(
    "data, setting, covered, text",
    [
        (
            "day",
            None,
            "day",
            "day only: the data holds no night-session tick of MXF; 12 ticks outside the day "
            "session left out",
        ),
        (
            "day",
            "day",
            "day",
            "day only: chosen by the sessions setting; 12 ticks outside the day session left out",
        ),
        ("night", "night", "night", "night only: chosen by the sessions setting"),
        ("both", None, "both", "day and night: the data holds night-session ticks of MXF"),
        (
            "both",
            {"MXF": "day"},
            "day",
            "day only: chosen by the sessions setting; 6,724 ticks outside the day session left out",
        ),
    ],
)
def test_bars_are_those_of_the_covered_sessions_ticks(mod, console, data, setting, covered, text):
    ticks = session_ticks(data, trial=data == "day")
    backtest, result = run_bars(ticks, setting)
    strategy_bars = backtest.quotes.get_kbar("MXF", "m", 1)
    assert kbar_rows(strategy_bars) == own_bars(ticks, covered)
    assert result.sessions["MXF"] == text
    times = [datetime.fromtimestamp(moment - 60).time() for moment, _ in result.equity]
    chosen = FUTURE_SESSION_CHOICES[covered]
    assert all(session_of(moment, chosen) for moment in times)


def test_both_session_data_gives_the_bars_of_the_modules_own_gap_filling(mod, console):
    ticks = session_ticks("both")
    plain = mod.QuoteManager()
    for t in ticks:
        plain.add_tick(t)
    backtest, _ = run_bars(ticks, None)
    assert backtest.quotes.get_kbar("MXF", "m", 1).equals(plain.get_kbar("MXF", "m", 1))


def cross_signal(closes):
    if len(closes) < SLOW:
        return 0
    fast = sum(closes[-FAST:]) / FAST
    slow = sum(closes[-SLOW:]) / SLOW
    return 1 if fast > slow else -1


class Cross(Strategy):
    """Long above, short below: the 10- and 30-minute averages of the completed bars' closes."""

    def on_start(self):
        self.minute, self.held = None, 0

    def on_tick(self, tick):
        minute = int(tick["timestamp"] // 60)
        if tick["is_simulate"] or minute == self.minute:
            return
        self.minute = minute
        closes = self.quotes.get_kbar("MXF", "m", 1)["Close"].to_list()[:-1]
        wanted = cross_signal(closes)
        if wanted and wanted != self.held:
            order = self.broker.buy if wanted > self.held else self.broker.sell
            order("MXF", abs(wanted - self.held))
            self.held = wanted


def test_the_moving_average_cross_trades_as_often_as_on_the_datas_own_bars(mod, console):
    ticks = session_ticks("day")
    closes = [bar[4] for bar in own_bars(ticks, "day")]
    signals = [cross_signal(closes[:end]) for end in range(SLOW, len(closes))]
    flips = sum(1 for before, now in zip([0, *signals], signals) if now != before)
    result = Backtest(Cross, ticks).run()
    assert len([deal for deal in result.deals if deal["reason"] != END_OF_DATA]) == flips


@pytest.mark.parametrize("kind", ["Stock", "Future"])
def test_the_closed_windows_of_all_sessions_are_the_modules_defaults(kind):
    assert closed_windows(SESSIONS[kind]) == NOT_TRADE_TIMES[kind]


@pytest.mark.parametrize(
    "sessions, windows",
    [
        ("day", [(time(13, 45), time(23, 59, 59)), (time(0, 0), time(8, 44, 59))]),
        ("night", [(time(5, 0), time(14, 59, 59))]),
    ],
)
def test_a_run_sets_the_futures_windows_and_keeps_the_stock_ones(mod, console, sessions, windows):
    backtest, _ = run_bars(session_ticks("both"), sessions)
    assert list(map(tuple, backtest.quotes.not_trade_times["Future"])) == windows
    assert list(map(tuple, backtest.quotes.not_trade_times["Stock"])) == list(
        NOT_TRADE_TIMES["Stock"]
    )


@pytest.mark.parametrize(
    "value, expected",
    [
        ("night", Sessions("night")),
        ({"future": "both", "MXF": "day"}, Sessions("both", {"MXF": "day"})),
        ({"stock": "day"}, Sessions()),
    ],
)
def test_the_setting_takes_one_choice_or_a_table(value, expected):
    assert Sessions.from_value(value) == expected


@pytest.fixture(scope="module")
def day_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("sessions") / "mxf_day.csv"
    save_ticks(session_ticks("day"), str(path))
    return path


@pytest.mark.parametrize(
    "flags, config, message",
    [
        (["--sessions", "evening"], None, '--sessions: sessions must be "day", "night" or "both"'),
        (["--sessions", "MXF=all"], None, "--sessions: sessions of MXF must be"),
        ([], 'sessions = "evening"', 'run.toml: sessions must be "day", "night" or "both"'),
        ([], 'sessions = { stock = "night" }', "run.toml: stocks trade the day session only"),
    ],
)
def test_a_bad_choice_is_refused_alike_by_flag_and_file(
    mod, day_file, tmp_path, capsys, flags, config, message
):
    given = list(flags)
    if config is not None:
        (tmp_path / "run.toml").write_text(config + "\n")
        given += ["--config", str(tmp_path / "run.toml")]
    out = tmp_path / "data"
    strategy = f"{__file__}:Bars"
    status, _ = run_cli(mod, ["run", strategy, str(day_file), *given, "--out", str(out)])
    assert status == 2
    message = message.replace("run.toml", str(tmp_path / "run.toml"))
    assert capsys.readouterr().err.startswith(f"error: {message}")
    assert not out.exists()


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
def test_the_summary_and_the_report_say_which_sessions_and_why(mod, day_file, tmp_path):
    out = tmp_path / "data"
    status, screen = run_cli(mod, ["replay", str(day_file), "--quiet", "--out", str(out)])
    assert status == 0
    text = "day only: the data holds no night-session tick of MXF"
    assert any("Sessions MXF" in line and text in line for line in screen.splitlines())
    page = (out / "report" / "MXF-report.html").read_text(encoding="utf-8")
    entry = re.search(r'<script type="application/json" id="run-figures">(.*?)</script>', page)
    assert entry is not None and json.loads(entry.group(1))["sessions"] == text


@pytest.mark.parametrize("sessions", [None, "day", "night"])
def test_columns_plan_their_sessions_as_their_dicts_do(sessions):
    # Some 90,000 ticks of two codes round the clock, worked out in blocks by the columns and
    # one by one as dicts; each minute's last tick lies on the float before the next minute.
    start = datetime(2024, 10, 14).timestamp()
    ticks = []
    for i in range(90_000):
        moment = start + i * 3.7
        if i % 7 == 0:
            moment = math.nextafter((moment // 60 + 1) * 60, 0.0)
        one = {**tick(datetime(2024, 10, 14), 100.0), "timestamp": moment}
        if i % 5 == 0:
            one.update(code="2330", market_type="Stock")
        ticks.append(one)
    columns = TickColumns.from_dicts(ticks)
    chosen = Sessions.from_value(sessions)
    products = {"MXF": "Future", "2330": "Stock"}
    by_dicts, by_columns = (plan_sessions(t, products, chosen) for t in (ticks, columns))
    assert (by_columns.choices, by_columns.texts) == (by_dicts.choices, by_dicts.texts)
    assert list(by_columns.ticks) == list(by_dicts.ticks)
    stamps = [t["timestamp"] for t in ticks]
    assert session_days(columns.timestamp) == session_days(stamps)
    assert columns.products() == products_of(ticks)
