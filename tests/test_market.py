"""market.py's facts agree with the compiled module's own copies and with each other."""

import os
import subprocess
import sys
from datetime import date, datetime, timedelta
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest
from support import Bars, RecordingGenerator, profit_row

from vulmer_pallix_backtest import constant, market


def test_a_fresh_quote_manager_has_the_markets_closed_windows(mod):
    windows = {
        kind: [list(pair) for pair in pairs] for kind, pairs in market.NOT_TRADE_TIMES.items()
    }
    assert mod.QuoteManager().not_trade_times == windows


def _second_of_day(moment):
    return moment.hour * 3600 + moment.minute * 60 + moment.second


@pytest.mark.parametrize("kind", market.MARKET_TYPES)
def test_the_closed_windows_are_the_hours_between_the_sessions(kind):
    day = 24 * 3600
    trading = set()
    for session in market.SESSIONS[kind]:
        start, end = _second_of_day(session.open), _second_of_day(session.close)
        trading.update(second % day for second in range(start, end if end > start else end + day))
    closed = set()
    for start, end in market.NOT_TRADE_TIMES[kind]:
        closed.update(range(_second_of_day(start), _second_of_day(end) + 1))
    assert closed == set(range(day)) - trading


# A Monday and the Tuesday after it: the cut falls early on Tuesday.
MONDAY, TUESDAY = date(2024, 3, 4), date(2024, 3, 5)


@pytest.mark.parametrize("closed, filled_up_to_the_cut", [(MONDAY, False), (TUESDAY, True)])
def test_the_quote_store_ends_the_session_day_where_market_py_does(
    mod, closed, filled_up_to_the_cut
):
    """A closed day gets no virtual ticks, and the minutes up to the cut are the day before's."""
    qm = mod.QuoteManager()
    qm.holiday_search_set = {closed.isoformat()}
    qm.not_trade_times["Future"] = []
    cut = datetime.combine(TUESDAY, market.SESSION_DAY_END)
    for moment in (cut - timedelta(minutes=2, seconds=30), cut + timedelta(minutes=3, seconds=30)):
        qm.add_tick({"timestamp": moment.timestamp(), "code": "MXF", "market_type": "Future",
                     "close": 1.0, "qty": 1, "tick_type": 1, "is_simulate": False})  # fmt: skip
    virtual = [t["dt"] for t in qm.ticks["MXF"]["ticks"] if t["is_virtual"]]
    minutes = [cut + timedelta(minutes=n) for n in range(-2, 4)]
    assert virtual == [m for m in minutes if (m <= cut) == filled_up_to_the_cut]


def test_the_quote_manager_reads_the_holiday_file_market_py_names(mod, tmp_path, monkeypatch):
    assert Path(mod.static_dir).resolve() == market.HOLIDAY_FILE.parent
    (tmp_path / market.HOLIDAY_FILE.name).write_text("Name,Date\nx,2024-01-01\n", encoding="utf-8")
    monkeypatch.setattr(mod, "static_dir", str(tmp_path))
    assert mod.QuoteManager().holiday_search_set == {"2024-01-01"}


def test_a_fresh_account_starts_from_the_defaults(mod):
    account = mod.Positions()
    capital = (account.initial_capital, account.current_capital)
    assert capital == (market.ACCOUNT_CAPITAL,) * 2 and type(account.initial_capital) is int
    ticks = market.DEFAULT_SLIPPAGE_TICKS
    for family, fees in market.ACCOUNT_FEES.items():
        settings = account.fee_settings[family]
        assert (settings["fee"], settings["tax"], settings["per_trade_cost"]) == (
            fees.fee, fees.tax, fees.per_trade_cost
        )  # fmt: skip
        assert {side: s["tick_count"] for side, s in settings["slippage"].items()} == {
            "buy": ticks, "sell": ticks
        }  # fmt: skip


def test_the_account_values_and_steps_each_code_as_market_py_does(mod):
    account = mod.Positions()
    assert mod.FutureIndexContractValue is constant.FutureIndexContractValue

    def unit(code, kind):
        return account._Positions__calculate_trade_cost(code, "Buy", 100.0, 1, kind)["min_qty"]

    wrong = {}
    for code, contract in market.CONTRACTS.items():
        step = account._Positions__ceil_price_by_tick(code, 100.0)[1]
        seen = (constant.FutureIndexContractValue[code], unit(code, "Future"), step)
        if seen != (contract.multiplier, contract.multiplier, contract.tick):
            wrong[code] = seen
    assert wrong == {}
    assert unit("2330", "Stock") == market.BOARD_LOT
    assert unit("NOT_LISTED", "Future") == market.DEFAULT_CONTRACT_VALUE
    assert set(constant.FutureIndexContractValue) == set(market.CONTRACTS)


def test_the_advanced_report_measures_against_the_benchmark(mod, data_dir, console, monkeypatch):
    generator = RecordingGenerator(mod.qs)
    monkeypatch.setattr(mod, "qs", generator)
    asked = []

    class AskedBars(Bars):
        def get_kbar(self, code, unit, freq):
            asked.append(code)
            return super().get_kbar(code, unit, freq)

    account = mod.Positions()
    monday = datetime(2024, 5, 6, 9, 30).timestamp()
    account._profit_report["rows"].append(profit_row("2330", monday, monday + 60))
    account.generate_qs_profit_report("2330", AskedBars())
    assert asked == [market.BENCHMARK_CODE]
    [call] = generator.html_calls
    assert call["benchmark_title"] == market.BENCHMARK_CODE


@pytest.mark.parametrize("zone", ["UTC", market.MARKET_ZONE])
def test_the_module_warns_outside_the_market_zone(zone):
    code = (
        "from vulmer_pallix_backtest.modules.positions import positions\npositions.QuoteManager()\n"
    )
    env = {**os.environ, "TZ": zone, "PYTHONWARNINGS": "always"}
    run = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    notices = [line for line in run.stderr.splitlines() if "UserWarning" in line]
    if zone == market.MARKET_ZONE:
        assert notices == []
        return
    offset = ZoneInfo(market.MARKET_ZONE).utcoffset(datetime.now())
    hours, rest = divmod(int(offset.total_seconds()) // 60, 60)
    [notice] = notices
    assert f"not Taiwan's UTC+{hours:02d}:{rest:02d}" in notice
    assert f"TZ={market.MARKET_ZONE} " in notice


def test_the_price_ladder_of_the_price_limits_is_the_account_s(mod):
    from vulmer_pallix_backtest.engine.price_limits import on_ladder

    account = mod.Positions()
    prices = [9.333, 9.99, 10.02, 49.97, 50.03, 99.96, 100.2, 499.7, 500.4, 999.5, 1001.0, 2330.0]
    wrong = {}
    for code, kind in (("2330", "Stock"), ("0050", "Stock"), ("MXF", "Future"), ("EXF", "Future")):
        for price in prices:
            mine = on_ladder(code, price, kind, up=True)
            theirs = account._Positions__ceil_price_by_tick(code, price)[0]
            if mine != pytest.approx(theirs):
                wrong[code, price] = (mine, theirs)
    assert wrong == {}
