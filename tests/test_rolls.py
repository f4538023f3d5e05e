"""Futures as they trade: the last trading day of a contract, the series a run trades and where
it rolls, a held position across rolls at the contracts' own prices, and expiry settlement."""

import re
from dataclasses import dataclass
from datetime import date, datetime

import polars as pl
import pytest
from support import run_cli

from vulmer_pallix_backtest.engine import Backtest, Strategy
from vulmer_pallix_backtest.engine.config import ConfigError, RollSettings
from vulmer_pallix_backtest.engine.expiry import ContractError, last_trading_day
from vulmer_pallix_backtest.engine.figures import report_payload
from vulmer_pallix_backtest.engine.rolls import REAL_CLOSE, plan_rolls
from vulmer_pallix_backtest.readers import InputOptions, read_inputs
from vulmer_pallix_backtest.readers.exchange_daily import HEADER
from vulmer_pallix_backtest.readers.settlement import SettlementFileError, read_settlement_prices
from vulmer_pallix_backtest.sweep import Sweep

UNITS = 50  # money of one index point of one MTX contract
# Fees and the fixed cost stay; slippage is off so that the fills are the quoted prices.
FEES = {"future": {"slippage": 0}}


@pytest.mark.parametrize(
    "contract, last_day",
    [
        ("202501", date(2025, 1, 15)),
        ("202502", date(2025, 2, 19)),
        ("202601", date(2026, 1, 21)),
        ("202602", date(2026, 2, 23)),  # the third Wednesday falls in the Lunar New Year
        ("202609", date(2026, 9, 16)),
        ("202601W1", date(2026, 1, 7)),
        ("202602W4", date(2026, 2, 25)),
        ("202501W1", date(2025, 1, 2)),  # New Year's Day is a Wednesday
    ],
)
def test_the_last_trading_day_of_a_contract(contract, last_day):
    assert last_trading_day(contract) == last_day


@pytest.mark.parametrize("contract", ["202613", "2026", "202602W5", "202602X1"])
def test_a_contract_that_is_no_month_is_refused(contract):
    with pytest.raises(ContractError, match="202"):
        last_trading_day(contract)


def month_tick(day, month, close, qty=1, hour=9, minute=0):
    return {
        "timestamp": datetime(day.year, day.month, day.day, hour, minute).timestamp(),
        "code": "MTX",
        "market_type": "Future",
        "close": close,
        "qty": qty,
        "tick_type": 0,
        "is_simulate": False,
        "contract": month,
    }


# The trading days around the expiry of 202601 (Wednesday 2026-01-21).
JANUARY = [date(2026, 1, day) for day in (15, 16, 19, 20, 21, 22)]


def two_months(volumes=None):
    """A tick of 202601 and one of 202602 each day of JANUARY; `volumes` gives each day's
    quantities (front, next)."""
    ticks = []
    for index, day in enumerate(JANUARY):
        front, after = volumes[index] if volumes else (5, 1)
        ticks.append(month_tick(day, "202601", 23000.0 + index, front))
        ticks.append(month_tick(day, "202602", 23050.0 + index, after, minute=1))
    return ticks


def series_months(plan):
    return [(date.fromtimestamp(tick["timestamp"]), tick["contract"]) for tick in plan.ticks]


@pytest.mark.parametrize(
    "roll_days, switch_day",
    [(0, date(2026, 1, 22)), (1, date(2026, 1, 21)), (2, date(2026, 1, 20))],
)
def test_the_series_holds_the_front_month_until_the_roll_days_before_its_last_day(
    roll_days, switch_day
):
    plan = plan_rolls(two_months(), RollSettings(roll_days=roll_days))
    assert [switch.day for switch in plan.switches] == [switch_day]
    assert series_months(plan) == [
        (day, "202601" if day < switch_day else "202602") for day in JANUARY
    ]
    # The old month leaves at its last trade before the switch, the new one enters at its own.
    (switch,) = plan.switches
    index = JANUARY.index(switch_day)
    assert (switch.old_price, switch.new_price) == (23000.0 + index, 23050.0 + index)


@pytest.mark.parametrize(
    "volumes, switch_day",
    [
        # 202602 out-trades 202601 on Friday the 16th: the series moves on Monday the 19th.
        ([(5, 1), (2, 3), (5, 1), (5, 1), (5, 1), (5, 1)], date(2026, 1, 19)),
        # Equal volume is not more; it never passes, so the latest day of "trades" stands.
        ([(5, 5), (5, 5), (5, 5), (5, 5), (5, 5), (5, 5)], date(2026, 1, 21)),
    ],
)
def test_a_volume_roll_follows_the_day_after_the_next_month_traded_more(volumes, switch_day):
    plan = plan_rolls(two_months(volumes), RollSettings(roll="volume"))
    assert [switch.day for switch in plan.switches] == [switch_day]


@pytest.mark.parametrize(
    "adjust, expected",
    [("difference", lambda real: real + 50.0), ("ratio", lambda real: real * 23053.0 / 23003.0)],
)
def test_an_adjusted_series_moves_the_earlier_month_onto_the_later(adjust, expected):
    ticks = two_months()
    plan = plan_rolls(ticks, RollSettings(roll="adjusted", adjust=adjust))
    earlier = [tick for tick in plan.ticks if tick["contract"] == "202601"]
    later = [tick for tick in plan.ticks if tick["contract"] == "202602"]
    assert [tick["close"] for tick in earlier] == pytest.approx(
        [expected(tick[REAL_CLOSE]) for tick in earlier]
    )
    assert [tick[REAL_CLOSE] for tick in earlier] == [23000.0, 23001.0, 23002.0, 23003.0]
    assert all(any(tick is given for given in ticks) for tick in later)


@pytest.mark.parametrize(
    "value, message",
    [
        ({"roll": "calendar"}, "roll must be one of trades, volume, adjusted"),
        ({"roll_days": -1}, "roll_days must be a whole number from 0"),
        ({"roll_days": 1.5}, "roll_days must be a whole number from 0"),
        ({"adjust": "log"}, "adjust must be one of difference, ratio"),
    ],
)
def test_bad_roll_settings_are_refused(value, message):
    with pytest.raises(ConfigError, match=message):
        RollSettings.checked(**value)


def write_exchange_files(folder, rows, product="MTX"):
    """One exchange file a calendar day of (Taipei moment, month, price, both sides' volume)."""
    folder.mkdir(exist_ok=True)
    by_day = {}
    for moment, month, price, volume in rows:
        by_day.setdefault(moment[:10], []).append(
            (datetime.fromisoformat(moment), month, price, volume)
        )
    for day, trades in by_day.items():
        lines = [",".join(HEADER)]
        for moment, month, price, volume in trades:
            lines.append(
                f"{moment:%Y%m%d},{product:<7},{month:<11},{int(moment.strftime('%H%M%S')):>6},"
                f"{price:>9},{volume:>5},-,-,"
            )
        (folder / f"Daily_{day.replace('-', '_')}.csv").write_text("\r\n".join(lines) + "\r\n")
    return folder


# Three months over their switches under one roll day: 202601 is held through Tuesday the
# 20th (its last day is the 21st), 202602 through February 11th (its last day, the 23rd, comes
# after the Lunar New Year), 202603 from the 23rd.
ACROSS_TWO_ROLLS = [
    ("2026-01-20 09:00:00", "202601", 23000, 4),
    ("2026-01-20 09:00:00", "202602", 23040, 2),
    ("2026-01-20 09:00:30", "202601", 23010, 4),
    ("2026-01-20 13:00:00", "202601", 23100, 2),
    ("2026-01-21 09:00:00", "202601", 23120, 2),  # after its switch: not in the series
    ("2026-01-21 09:00:01", "202602", 23170, 2),
    ("2026-01-21 10:00:00", "202602", 23200, 2),
    ("2026-02-11 09:00:00", "202602", 23300, 2),
    ("2026-02-11 09:00:00", "202603", 23380, 2),
    ("2026-02-23 09:00:00", "202602", 23290, 2),
    ("2026-02-23 09:00:05", "202603", 23400, 2),
    ("2026-02-23 10:00:00", "202603", 23460, 2),
]
# Each month's own move while held: entry (or roll-in) to roll-out (or the end).
REAL_MOVES = [(23010, 23120), (23170, 23290), (23400, 23460)]


SEEN = []  # (contract, close) of every tick the last Hold saw


class Hold(Strategy):
    """Buys one contract at the first tick and holds it; keeps the prices it saw in SEEN."""

    def on_start(self):
        SEEN.clear()

    def on_tick(self, tick):
        if not SEEN:
            self.broker.buy(tick["code"], 1)
        SEEN.append((tick["contract"], tick["close"]))


@pytest.fixture
def two_rolls(tmp_path):
    return read_inputs([str(write_exchange_files(tmp_path / "daily", ACROSS_TWO_ROLLS))])


# The first price of 202601 as the strategy sees it: its own, or moved by both switches'
# spreads (50 at the first, 110 at the second).
FIRST_SEEN = {
    ("trades", None): 23000.0,
    ("adjusted", "difference"): 23000.0 + 50 + 110,
    ("adjusted", "ratio"): 23000.0 * 23170 / 23120 * 23400 / 23290,
}


@pytest.mark.parametrize("roll, adjust", list(FIRST_SEEN))
def test_a_position_held_across_two_rolls_earns_the_real_moves(
    mod, console, data_dir, two_rolls, roll, adjust
):
    backtest = Backtest(Hold, two_rolls, fees=FEES, roll=roll, adjust=adjust)
    result = backtest.run(journal=True)

    costs = sum(trade["trade_cost"] + trade["cover_cost"] for trade in result.trades)
    moves = sum(exit - entry for entry, exit in REAL_MOVES) * UNITS
    assert result.net_profit == pytest.approx(moves - costs) and costs > 0
    assert [(t["contract"], t["exit_contract"], t["exit_reason"]) for t in result.trades] == [
        ("202601", "202601", "roll"), ("202602", "202602", "roll"),
        ("202603", "202603", "end of data"),
    ]  # fmt: skip
    assert [(t["entry_price"], t["exit_price"]) for t in result.trades] == REAL_MOVES

    rolls = [deal for deal in result.deals if deal["reason"] == "roll"]
    assert [(d["action"], d["contract"], d["price"]) for d in rolls] == [
        ("Sell", "202601", 23120.0), ("Buy", "202602", 23170.0),
        ("Sell", "202602", 23290.0), ("Buy", "202603", 23400.0),
    ]  # fmt: skip
    journal = [(r["trade_id"], r["trade_status"]) for r in backtest.account.trade_records]
    for deal in rolls:
        assert [status for tid, status in journal if tid == deal["trade_id"]] == ["Order", "Deal"]
    assert result.exits == {"roll": 2, "end of data": 1}

    # Signals see the series, adjusted or not, in the strategy's ticks and in the quote store.
    first = FIRST_SEEN[roll, adjust]
    assert SEEN[0] == ("202601", pytest.approx(first))
    assert backtest.quotes.ticks["MTX"]["ticks"][0]["close"] == pytest.approx(first)
    assert SEEN[-1] == ("202603", 23460.0)

    files = dict(result.files)
    trades, equity = (pl.read_csv(files[kind], infer_schema=False) for kind in ("trades", "equity"))
    assert trades["entry_contract"].to_list() == trades["exit_contract"].to_list() == [
        "202601", "202602", "202603",
    ]  # fmt: skip
    assert equity["contract"].drop_nulls().unique(maintain_order=True).to_list() == [
        "202601", "202602", "202603",
    ]  # fmt: skip
    assert equity["contract"].to_list() == result.contracts["MTX"]

    notes = report_payload(result, "MTX", None)["notes"]
    assert "MTX: contracts traded 202601, 202602, 202603" in notes
    assert "MTX: rolled 1 long from 202601 at 23,120 to 202602 at 23,170 on 2026-01-21" in notes


# 202601 to its last trading day, Wednesday 2026-01-21, beside 202602.
TO_EXPIRY = [
    ("2026-01-20 09:00:00", "202601", 23000, 2),
    ("2026-01-20 09:00:30", "202601", 23010, 2),
    ("2026-01-20 09:00:30", "202602", 23060, 2),
    ("2026-01-21 13:29:00", "202601", 23150, 2),
    ("2026-01-21 13:29:00", "202602", 23200, 2),
    ("2026-01-22 09:00:00", "202602", 23250, 2),
]
WIDE = "最後結算日,契約月份,臺股期貨,電子期貨,小型臺指\r\n2026/01/21,202601,23456,1000.5,23456\r\n"
LONG = "商品代號,契約月份,最後結算價\nTX,202601,23456\nMTX,202512,22000\n"


@pytest.mark.parametrize(
    "settlement, price, note",
    [
        (("cp950", WIDE), 23456.0, "MTX 202601 settled at the final settlement price 23,456"),
        (
            ("utf-8-sig", LONG),
            23150.0,
            "MTX 202601 settled at its last trade 23,150: the settlement prices hold none of "
            "MTX 202601",
        ),
        (None, 23150.0, "MTX 202601 settled at its last trade 23,150: no settlement price given"),
    ],
)
def test_a_contract_held_to_its_expiry_settles(mod, console, tmp_path, settlement, price, note):
    ticks = read_inputs(
        [str(write_exchange_files(tmp_path / "daily", TO_EXPIRY))], InputOptions(contract="202601")
    )
    path = None
    if settlement is not None:
        encoding, text = settlement
        path = tmp_path / "final.csv"
        path.write_bytes(text.encode(encoding))
    result = Backtest(Hold, ticks, fees=FEES, settlement=path).run()

    (trade,) = result.trades
    assert (trade["entry_price"], trade["exit_price"], trade["exit_reason"]) == (
        23010.0, price, "expiry",
    )  # fmt: skip
    costs = trade["trade_cost"] + trade["cover_cost"]
    assert result.net_profit == pytest.approx((price - 23010.0) * UNITS - costs)
    assert result.exits == {"expiry": 1} and note in result.notes


def test_rolling_on_the_last_day_settles_the_old_month_then_opens_the_next(mod, console, tmp_path):
    ticks = read_inputs([str(write_exchange_files(tmp_path / "daily", TO_EXPIRY))])
    settlement = {("MTX", "202601"): 23456.0}
    result = Backtest(Hold, ticks, fees=FEES, roll_days=0, settlement=settlement).run()
    assert [(d["contract"], d["reason"], d["price"]) for d in result.deals] == [
        ("202601", None, 23010.0),
        ("202601", "expiry", 23456.0),
        ("202602", "roll", 23250.0),
        ("202602", "end of data", 23250.0),
    ]


def test_the_command_line_rolls_settles_and_says_so(mod, tmp_path, capsys):
    folder = write_exchange_files(tmp_path / "daily", TO_EXPIRY)
    (tmp_path / "final.csv").write_bytes(WIDE.encode("cp950"))
    (tmp_path / "run.toml").write_text('roll = "adjusted"\nroll_days = 3\n')
    args = ["run", f"{__name__}:Hold", str(folder), "--out", str(tmp_path / "data"), "--quiet"]
    args += ["--contract", "202601", "--config", str(tmp_path / "run.toml")]
    status, text = run_cli(mod, [*args, "--settlement", str(tmp_path / "final.csv")])
    assert status == 0, text
    assert "MTX 202601 settled at the final settlement price 23,456" in text

    (tmp_path / "run.toml").write_text('roll = "calendar"\n')
    status, _ = run_cli(mod, args)
    error = capsys.readouterr().err
    assert status == 2 and "run.toml: roll must be one of trades, volume, adjusted" in error


@pytest.mark.parametrize(
    "text, message",
    [
        ("日期,收盤價\n2026/01/21,23456\n", "no column 契約月份 or 到期月份"),
        ("契約月份,成交量\n202601,5\n", "no column of a product's prices"),
        ("契約月份,小型臺指\n202601,many\n", 'column "小型臺指", row 1 (line 2 of the file)'),
        ("契約月份,小型臺指\n2026-1,23456\n", "is not a contract month"),
    ],
)
def test_a_settlement_file_that_cannot_be_used_is_refused(tmp_path, text, message):
    path = tmp_path / "final.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(SettlementFileError, match=re.escape(message)):
        read_settlement_prices(str(path))


class HoldSome(Hold):
    """Hold with the quantity as a parameter, for a sweep."""

    @dataclass(frozen=True)
    class Params:
        quantity: int = 1

    def on_tick(self, tick):
        if not SEEN:
            self.broker.buy(tick["code"], self.params.quantity)
        SEEN.append((tick["contract"], tick["close"]))


def test_worker_processes_roll_and_settle_like_a_lone_run(mod, console, tmp_path):
    """The months and the settlement prices reach the workers: their runs equal lone ones."""
    ticks = read_inputs([str(write_exchange_files(tmp_path / "daily", TO_EXPIRY))])
    settings = {"roll_days": 0, "settlement": {("MTX", "202601"): 23456.0}, "fees": FEES}
    lone = {
        quantity: Backtest(HoldSome, ticks, {"quantity": quantity}, **settings).run().net_profit
        for quantity in (1, 2)
    }
    swept = Sweep(
        HoldSome, ticks, {"quantity": [1, 2]}, workers=2, progress=False, **settings
    ).run()
    profits = dict(zip(swept.table["quantity"], swept.table["net_profit"]))
    assert profits == pytest.approx(lone) and lone[2] > lone[1] > 0
