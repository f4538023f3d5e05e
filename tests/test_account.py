"""Construction of both classes, fee settings, the trade journal, latest ticks and capital."""

import copy
from datetime import datetime

import polars as pl
import pytest

DEFAULT_FEES = {
    "stock": {
        "fee": 0.001425, "tax": 0.003, "per_trade_cost": 10,
        "slippage": {"buy": {"tick_count": 3, "direction": "up"},
                     "sell": {"tick_count": 3, "direction": "down"}},
    },
    "future": {
        "fee": 2e-05, "tax": 2e-05, "per_trade_cost": 10,
        "slippage": {"buy": {"tick_count": 3, "direction": "up"},
                     "sell": {"tick_count": 3, "direction": "down"}},
    },
}  # fmt: skip


def test_new_positions_members_in_order(mod):
    account = mod.Positions()
    assert list(vars(account)) == [
        "positions", "trade_records", "product_type_mapper", "current_tick_infos",
        "fetch_position_queue", "finish_fetch_position_queue",
        "wait_fetch_position_response_flag", "initial_capital", "current_capital",
        "_profit_report", "_fee_settings", "_account_infos",
    ]  # fmt: skip
    assert account.fetch_account_balance() == 100000 == account.fetch_margin()
    assert type(account.initial_capital) is int
    assert account._profit_report == {"profit": 0, "rows": []}
    assert account.fee_settings == DEFAULT_FEES
    assert repr(account.fee_settings) == repr(DEFAULT_FEES)  # key order too
    assert type(account.fetch_position_queue) is mod.queue.Queue
    assert account.fetch_position_queue.maxsize == 0
    assert account.wait_fetch_position_response_flag is False
    assert account._Positions__init_account_info() == dict.fromkeys(
        ["entry_times", "cover_times", "receive_amount", "payable_amount", "net_profit",
         "extra_fee", "profit"], 0)  # fmt: skip


def changed(before, after):
    """Paths of the values that differ between two fee-settings records."""
    out = []
    for family in before:
        for key, value in before[family].items():
            if key == "slippage":
                for side in value:
                    for item in value[side]:
                        if after[family][key][side][item] != value[side][item]:
                            out.append((family, side, item, after[family][key][side][item]))
            elif after[family][key] != value:
                out.append((family, key, after[family][key]))
    return out


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("stock",), {"fee": 0.001}, [("stock", "fee", 0.001)]),
        (("stock",), {"tax": 0.0, "per_trade_cost": 0}, [("stock", "tax", 0.0), ("stock", "per_trade_cost", 0)]),
        (("future", "sell"), {"tick_count": 0, "direction": "up"},
         [("future", "sell", "tick_count", 0), ("future", "sell", "direction", "up")]),
        (("future", "Sell"), {"tick_count": 5}, []),
        (("future", "buy"), {"direction": "sideways"}, []),
        (("future", "buy"), {"direction": None, "tick_count": 1}, [("future", "buy", "tick_count", 1)]),
        (("stock",), {"tick_count": 9, "direction": "down"}, []),
    ],
)  # fmt: skip
def test_update_fee_settings_changes_only_its_values(mod, args, kwargs, expected):
    account = mod.Positions()
    account.update_fee_settings(*args, **kwargs)
    assert changed(DEFAULT_FEES, account.fee_settings) == expected


@pytest.mark.parametrize("setting_type", ["Future", "Stock", "", "bond"])
def test_update_fee_settings_refuses_unknown_types(mod, setting_type):
    account = mod.Positions()
    with pytest.raises(ValueError) as info:
        account.update_fee_settings(setting_type, fee=0.1)
    assert str(info.value) == "不支援的商品類型: " + setting_type
    assert account.fee_settings == DEFAULT_FEES


def test_reset_fee_settings_replaces_the_record(mod):
    account = mod.Positions()
    old = account.fee_settings
    old["stock"]["slippage"]["buy"]["tick_count"] = 7
    account.update_fee_settings("future", fee=0.5)
    account.reset_fee_settings()
    assert account.fee_settings == DEFAULT_FEES
    assert account.fee_settings is not old and old["stock"]["slippage"]["buy"]["tick_count"] == 7


def test_trade_records_keep_order_and_format(mod):
    account = mod.Positions()
    ts = datetime(2024, 3, 4, 9, 1, 2).timestamp() + 0.25
    account.add_trade_record("T1", "2330", "Buy", 2, 600, ts, "Deal")
    account.add_trade_record("T1", "2330", "Buy", 2, 600, ts, "Deal")
    account.add_trade_record("T2", "2330", "whatever", 1, 601.5, int(ts), "Order")
    first, second, third = account.trade_records
    assert list(first) == ["trade_id", "code", "action", "quantity", "price", "dt", "trade_status"]
    assert first == second and first is not second
    assert first["price"] == 600.0 and type(first["price"]) is float
    assert first["dt"] == "2024-03-04 09:01:02.250000"
    assert third["dt"] == "2024-03-04 09:01:02.000000" and third["action"] == "whatever"


def test_trade_record_with_unconvertible_timestamp_appends_nothing(mod):
    account = mod.Positions()
    with pytest.raises((OverflowError, OSError, ValueError)):
        account.add_trade_record("T", "2330", "Buy", 1, 1.0, 1e20, "Deal")
    assert account.trade_records == []


def test_set_current_tick_keeps_the_very_dict(mod):
    account = mod.Positions()
    first, second = {"code": "2330", "close": 1.0}, {"code": "2330", "close": 2.0}
    account.set_current_tick(first)
    account.set_current_tick(second)
    assert account.current_tick_infos == {"2330": second}
    assert account.current_tick_infos["2330"] is second
    with pytest.raises(KeyError):
        account.set_current_tick({"close": 1.0})


def test_set_initial_capital_resets_both(mod):
    account = mod.Positions()
    account.current_capital = 123.5
    account.set_initial_capital(5_000_000)
    assert account.initial_capital == account.current_capital == 5_000_000
    assert account.fetch_account_balance() == 5_000_000


def test_the_public_reads_of_the_results_hand_out_copies(mod, console):
    account = mod.Positions()
    for action, ts in (("Buy", 1.0), ("Buy", 2.0), ("Sell", 3.0), ("Buy", 4.0)):
        account.set_positions(
            {"trade_id": "T", "code": "2330", "action": action, "price": 100.0 + ts,
             "quantity": 1 if ts < 3 else 3, "exchange_ts": ts, "product_type": "Stock"},
            "Stock",
        )  # fmt: skip
    stored, infos = account._profit_report["rows"], account._account_infos
    assert account.profit_row_count() == len(stored) == 3  # two long lots, then the short one
    assert account.profit_rows() == stored and account.profit_rows(None) == stored
    assert account.profit_rows(2) == stored[2:] and account.profit_rows(7) == []
    assert (
        account.realised_profit()
        == account._profit_report["profit"]
        == sum(row["profit"] for row in stored)
    )
    assert account.account_totals() == infos and list(account.account_totals()) == ["2330"]

    rows, totals = account.profit_rows(), account.account_totals()
    rows[0]["profit"] = totals["2330"]["profit"] = 0.0
    rows.clear()
    totals.clear()
    assert account.profit_row_count() == 3 and stored[0]["profit"] != 0.0
    assert infos["2330"]["profit"] == account.realised_profit() != 0.0
    with pytest.raises(ValueError, match="start must be 0 or more, not -1"):
        account.profit_rows(-1)


def test_quote_manager_state(mod):
    qm = mod.QuoteManager()
    assert list(vars(qm))[:3] == ["holiday_search_set", "ticks", "not_trade_times"]
    assert qm.ticks == {}
    assert "2024-02-08" in qm.holiday_search_set and "2024-03-04" not in qm.holiday_search_set
    t = mod.datetime.strptime
    windows = {
        market: [[a.strftime("%H:%M:%S"), b.strftime("%H:%M:%S")] for a, b in pairs]
        for market, pairs in qm.not_trade_times.items()
    }
    assert windows == {
        "Stock": [["13:30:00", "23:59:59"], ["00:00:00", "08:59:59"]],
        "Future": [["13:45:00", "14:59:59"], ["05:00:00", "08:44:59"]],
    }
    assert qm.not_trade_times["Stock"][0][0] == t("13:30:00", "%H:%M:%S").time()
    one, two = qm.get_init_ticks_info(), qm.get_init_ticks_info()
    assert one == {"ticks": [], "old_ticks": [], "last_tick": None, "cached_kbars": {}}
    one["ticks"].append(1)
    assert two["ticks"] == [] and one["cached_kbars"] is not two["cached_kbars"]
    empty = qm.get_empty_tick_df()
    assert empty.height == 0
    assert empty.schema == pl.Schema(
        [("dt", pl.Datetime("us")), ("market_type", pl.Utf8), ("code", pl.Utf8),
         ("close", pl.Float64), ("qty", pl.Int64), ("tick_type", pl.Int8),
         ("is_simulate", pl.Boolean), ("is_virtual", pl.Boolean)]
    )  # fmt: skip
    qm.ticks["x"] = one
    holidays = copy.copy(qm.holiday_search_set)
    qm.clear_ticks()
    assert qm.ticks == {} and qm.holiday_search_set == holidays


def test_holiday_file_is_read_from_the_static_dir(mod, tmp_path, monkeypatch):
    (tmp_path / "holidays_search_from_2017.csv").write_text(
        "Name,Date\nx,2024-01-01\ny,2024-01-01\nz,2024/01/02\n", encoding="utf-8"
    )
    monkeypatch.setattr(mod, "static_dir", str(tmp_path))
    assert mod.QuoteManager().holiday_search_set == {"2024-01-01", "2024/01/02"}

    (tmp_path / "holidays_search_from_2017.csv").write_text("Day\n2024-01-01\n", encoding="utf-8")
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        mod.QuoteManager()
    (tmp_path / "holidays_search_from_2017.csv").unlink()
    with pytest.raises(FileNotFoundError):
        mod.QuoteManager()
