"""Objects that fight back: Python code that runs in the middle of a native loop, containers of
other types than the usual ones, and caller text that looks like console markup. Each gives a
Python error or the ordinary result, never a crash."""

import io
import os
import subprocess
import sys
import textwrap
from collections import deque

import pytest
from rich.console import Console

TS = 1_714_959_000  # 2024-05-06 09:30:00 local (Asia/Taipei), a Monday

PRELUDE = """
import gc, os, time
os.environ["TZ"] = "Asia/Taipei"
time.tzset()
import polars as pl
from vulmer_pallix_backtest.modules.positions import positions as M

def tick(ts, close=600.0, code="2330"):
    return {"timestamp": ts, "code": code, "market_type": "Stock", "close": close, "qty": 1,
            "tick_type": 1, "is_simulate": False}
"""

# Each script ends by printing "survived"; before the mends every one of them crashed the process.
CRASHERS = {
    # A window read through Python empties the window list the loop is walking.
    "window list emptied mid-loop": """
        qm = M.QuoteManager()
        qm.add_tick(tick(TS))
        times = qm.not_trade_times["Stock"]
        first = list(times[0])
        class Pair:
            def __iter__(self):
                times.clear()
                gc.collect()
                return iter(first)
        times[:] = [Pair()] + [list(p) for p in times] * 50
        qm.add_tick(tick(TS + 600))
    """,
    # A key that compares equal to "code" empties the history while the tick table is read.
    "tick history emptied by a key's __eq__": """
        qm = M.QuoteManager()
        qm.add_tick(tick(TS))
        entry = qm.ticks["2330"]
        history = entry["old_ticks"]
        row = dict(entry["ticks"][0])
        class Key:
            def __hash__(self):
                return hash("code")
            def __eq__(self, other):
                history.clear()
                gc.collect()
                return True
        hostile = {k: v for k, v in row.items() if k != "code"}
        hostile[Key()] = "2330"
        history[:] = [dict(row, code="x" * 40 + str(i)) for i in range(3)] + [hostile]
        history += [dict(row) for _ in range(50)]
        for read in (lambda: qm.poped_old_ticks_to_df("2330"), lambda: qm.get_kbar("2330", "m", 1)):
            try:
                read()
            except Exception:
                pass
    """,
    # A cached K-bar table whose columns and values are not lists.
    "cached table answering with other types": """
        class Odd(pl.DataFrame):
            @property
            def columns(self):
                return tuple(super().columns)
        qm = M.QuoteManager()
        for i in range(3):
            qm.add_tick(tick(TS + 60 * i, close=600.0 + i))
        key = ("2330", "m", 1)
        qm.get_kbar(*key)
        cache = qm.ticks["2330"]["cached_kbars"]
        cache[key] = Odd(cache[key])
        qm.add_tick(tick(TS + 180, close=610.0))
        bars = qm.get_kbar(*key)
        assert bars["Close"].to_list() == [600.0, 601.0, 602.0, 610.0], bars
    """,
}


def run_alone(script):
    """The script after the prelude in a fresh interpreter, bounded in time; its exit status."""
    source = PRELUDE + f"TS = {TS}\n" + textwrap.dedent(script) + '\nprint("survived")\n'
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", source],
        check=False,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    return done.returncode == 0 and done.stdout.strip().endswith("survived"), done.stderr[-2000:]


@pytest.mark.parametrize("script", CRASHERS.values(), ids=list(CRASHERS))
def test_python_code_inside_native_loops_cannot_crash_the_process(script):
    survived, errors = run_alone(script)
    assert survived, errors


# A huge calendar length puts the bucket of a tick before 1970 before the year 1: the native path
# wrapped its start around, the table's own truncation spun or panicked. A tick map with another
# key sends the ticks the table's way.
@pytest.mark.parametrize("path", ["native", "table"])
@pytest.mark.parametrize("unit, freq", [("mo", 10**9), ("y", 10**5), ("w", 15 * 10**6)])
def test_buckets_that_start_before_the_year_one_are_refused(unit, freq, path):
    survived, errors = run_alone(f"""
        early = TS - 20_000 * 86_400  # 1969
        for every in ((1, "m"), (freq := {freq}, "{unit}")):
            qm = M.QuoteManager()
            for i in range(2):
                qm.add_tick(tick(early + 60 * i, close=600.0 + i))
                if "{path}" == "table":
                    qm.ticks["2330"]["ticks"][-1]["note"] = ""
            try:
                qm.get_kbar("2330", every[1], every[0])
            except ValueError as e:
                assert every[0] == freq and "{freq}{unit}" in str(e), e
            else:
                assert every[0] == 1, "not refused"
    """)
    assert survived, errors


class NamedHolidays(set):
    """Holidays kept by name elsewhere: the set itself stays empty."""

    def __contains__(self, day):
        return day == "2024-05-07"


@pytest.mark.parametrize("holidays", [NamedHolidays(), frozenset({"2024-05-07"})])
def test_a_holiday_sets_own_membership_decides(mod, holidays):
    def virtual_ticks(holiday_set):
        qm = mod.QuoteManager()
        qm.holiday_search_set = holiday_set
        qm.add_tick(tick_at(TS))
        qm.add_tick(tick_at(TS + 2 * 86_400))  # Wednesday, across the Tuesday
        return [t["dt"] for t in qm.ticks["2330"]["ticks"] if t["is_virtual"]]

    filled = virtual_ticks(holidays)
    assert filled == virtual_ticks({"2024-05-07"})
    assert filled and all(dt.day != 7 for dt in filled)


def tick_at(ts):
    return {
        "timestamp": ts, "code": "2330", "market_type": "Stock", "close": 600.0, "qty": 1,
        "tick_type": 1, "is_simulate": False,
    }  # fmt: skip


class Journal(list):
    def __init__(self):
        super().__init__()
        self.seen = 0

    def append(self, record):
        self.seen += 1
        super().append(record)


@pytest.mark.parametrize(
    "records, kept",
    [
        (deque(), lambda r: len(r) == 1),
        (Journal(), lambda r: r.seen == 1 and len(r) == 1),
        (None, None),
        ((), None),
    ],
)
def test_trade_records_of_other_types_take_their_own_append(mod, records, kept):
    account = mod.Positions()
    account.trade_records = records
    if kept is None:
        with pytest.raises(TypeError, match="append"):
            account.add_trade_record("T1", "2330", "Buy", 1, 600.0, TS, "Deal")
    else:
        account.add_trade_record("T1", "2330", "Buy", 1, 600.0, TS, "Deal")
        assert kept(account.trade_records)


@pytest.mark.parametrize("code", ["[/x]", "[bold]2330", "[red]"])
def test_markup_in_a_code_prints_as_it_is(mod, monkeypatch, code):
    out = io.StringIO()
    monkeypatch.setattr(mod, "console", Console(file=out, width=400, color_system=None))
    account = mod.Positions()
    for action, ts in (("Buy", 1.0), ("Sell", 2.0)):
        deal = {"trade_id": f"T{ts}", "code": code, "action": action, "price": 100.0}
        deal.update(quantity=1, exchange_ts=ts, product_type="Stock")
        account.set_positions(deal, "Stock")
    printed = out.getvalue()
    assert f"進場 {code} 1 張" in printed and f"沖銷 {code} 1 張" in printed
    assert "[bold" not in printed.replace(code, "")  # our own markup is still markup
    assert account.positions[code] == {"buy": [], "sell": []}


class Unencodable(str):
    """A text with a lone surrogate that also shows itself unescaped."""

    def __repr__(self):
        return str.__str__(self)


@pytest.mark.parametrize("market_type", [Unencodable("\ud800"), "\udcff"])
def test_a_market_type_without_a_utf8_form_warns_escaped(mod, market_type):
    qm = mod.QuoteManager()
    tick = {"timestamp": TS, "code": "2330", "market_type": market_type, "close": 600.0,
            "qty": 1, "tick_type": 1, "is_simulate": False}  # fmt: skip
    with pytest.warns(UserWarning, match=r"^market_type '?\\ud(800|cff)'? of code") as seen:
        qm.add_tick(tick)
    assert len(seen) == 1 and "has no session windows" in str(seen[0].message)
