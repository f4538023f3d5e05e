"""Orders through a whole backtest, on hand-worked tick paths: each kind and time in force, the
attached exits, cancel and modify, session expiry, partial fills, the strategy's callbacks, and
the money rules (price limits, cash, margin, the margin call, sizing)."""

from __future__ import annotations

from datetime import datetime

import pytest
from strategy_files import write_holder, write_ticks
from support import START, run_cli, tick

from vulmer_pallix_backtest.engine import Backtest, Strategy


def scripted(script):
    """A strategy that runs `script[i]` (a function of the strategy) at its i-th tick and keeps
    every callback it gets, with a mark of each tick it saw."""

    class Script(Strategy):
        def on_start(self):
            Script.instance = self
            self.seen = 0
            self.events = []
            self.placed = []

        def on_order(self, order):
            self.events.append(("order", order.id, order.status, order.filled, order.reason))

        def on_fill(self, fill):
            self.events.append(("fill", fill.order_id, fill.price, fill.quantity))

        def on_tick(self, tick):
            self.events.append(("tick", self.seen))
            step = script.get(self.seen)
            self.seen += 1
            if step is not None:
                self.placed.append(step(self))

    return Script


def path(prices, code="MXF", step=10, quantities=None):
    ticks = [tick(i * step, float(price), code) for i, price in enumerate(prices)]
    for one, quantity in zip(ticks, quantities or ()):
        one["qty"] = quantity
    return ticks


def run(script, ticks, **settings):
    """The result, the backtest and the strategy of a run of `script` over `ticks`."""
    backtest = Backtest(scripted(script), ticks, **settings)
    result = backtest.run()
    return result, backtest, backtest.strategy_class.instance


def fills(result):
    """(action, quantity, quoted price) of every deal but the closing ones at the end."""
    return [
        (d["action"], d["quantity"], d["price"])
        for d in result.deals
        if d["reason"] != "end of data"
    ]


def journal(backtest):
    return [
        (r["trade_id"], r["trade_status"], r["quantity"]) for r in backtest.account.trade_records
    ]


@pytest.mark.parametrize(
    "order, prices, expected",
    [
        # A market order fills at the next real print.
        (lambda b: b.buy("MXF", 1), [100, 101, 102], [("Buy", 1, 101.0)]),
        # A resting limit fills at its price once a print reaches it.
        (lambda b: b.buy("MXF", 1, limit=98), [100, 101, 99, 97], [("Buy", 1, 98.0)]),
        # A limit marketable on its first tick fills at that print.
        (lambda b: b.buy("MXF", 1, limit=105), [100, 102, 101], [("Buy", 1, 102.0)]),
        (lambda b: b.sell("MXF", 1, limit=102), [100, 101, 103], [("Sell", 1, 102.0)]),
        # A stop fills at the print that reached it.
        (lambda b: b.buy("MXF", 1, stop=102), [100, 101, 103, 104], [("Buy", 1, 103.0)]),
        (lambda b: b.sell("MXF", 1, stop=98), [100, 99, 97, 96], [("Sell", 1, 97.0)]),
        # A stop-limit triggered above its limit rests at the limit until a print comes back.
        (
            lambda b: b.buy("MXF", 1, stop=102, limit=103),
            [100, 101, 105, 104, 103],
            [("Buy", 1, 103.0)],
        ),
        # IOC fills on its first tick or not at all; FOK likewise, whole.
        (lambda b: b.buy("MXF", 1, limit=99, tif="IOC"), [100, 101, 98], []),
        (lambda b: b.buy("MXF", 1, limit=101, tif="IOC"), [100, 101, 98], [("Buy", 1, 101.0)]),
        (lambda b: b.buy("MXF", 1, limit=99, tif="FOK"), [100, 101, 98], []),
    ],
)
def test_each_kind_of_order_fills_where_its_rule_says(mod, console, order, prices, expected):
    result, _, _ = run({0: lambda s: order(s.broker)}, path(prices))
    assert fills(result) == expected


@pytest.mark.parametrize("rule, filled_at_tick", [("at", 2), ("through", 3)])
def test_a_resting_limit_fills_at_its_price_or_only_through_it(mod, console, rule, filled_at_tick):
    result, _, _ = run(
        {0: lambda s: s.broker.buy("MXF", 1, limit=98)}, path([100, 99, 98, 97]), limit_fill=rule
    )
    (deal, *_) = result.deals
    assert deal["price"] == 98.0 and deal["timestamp"] == START + 10 * filled_at_tick


@pytest.mark.parametrize(
    "prices, exit_price, quoted_exit, reason",
    [
        # The take-profit fills at its limit, with no slippage; the stop at the print, with it.
        ([100, 100, 101, 106, 100], 105.0, 105.0, "take profit"),
        ([100, 100, 99, 94, 100], 94.0, 91.0, "stop loss"),
    ],
)
def test_an_attached_pair_exits_once_and_cancels_the_other(
    mod, console, prices, exit_price, quoted_exit, reason
):
    script = {0: lambda s: s.broker.buy("MXF", 1, take_profit=105, stop_loss=95)}
    result, backtest, strategy = run(script, path(prices))
    assert fills(result) == [("Buy", 1, 100.0), ("Sell", 1, exit_price)]
    (trade,) = result.trades
    assert (trade["exit_reason"], trade["exit_price"], trade["entry_price"]) == (
        reason, quoted_exit, 103.0,
    )  # fmt: skip
    assert result.exits == {reason: 1}
    statuses = {row["id"]: (row["status"], row["reason"]) for row in result.order_log}
    other = "T00003" if reason == "take profit" else "T00002"
    assert statuses[other][0] == "cancelled" and "one-cancels-other" in statuses[other][1]
    assert [status for _, status, _ in journal(backtest)].count("Cancel") == 1


def test_a_trailing_stop_follows_the_best_print_since_the_entry(mod, console):
    script = {0: lambda s: s.broker.buy("MXF", 1, trail=3)}
    # Entry at 100; the best print 106 puts the stop at 103, which the print 103 reaches.
    result, _, _ = run(script, path([100, 100, 104, 106, 104, 103, 101]))
    assert fills(result) == [("Buy", 1, 100.0), ("Sell", 1, 103.0)]
    assert result.trades[0]["exit_reason"] == "trailing stop"


def test_cancel_and_modify_of_a_resting_order(mod, console):
    script = {
        0: lambda s: (s.broker.buy("MXF", 1, limit=90), s.broker.sell("MXF", 1, limit=120)),
        1: lambda s: s.broker.modify("T00001", limit=99),
        2: lambda s: (s.broker.cancel("T00002"), s.broker.cancel("T00002"), s.broker.orders()),
    }
    result, backtest, strategy = run(script, path([100, 100, 101, 99, 121]))
    assert fills(result) == [("Buy", 1, 99.0)]
    assert strategy.placed[1] is True
    cancelled, again, still = strategy.placed[2]
    assert (cancelled, again) == (True, False)
    assert [(o.id, o.limit, o.status) for o in still] == [("T00001", 99, "accepted")]
    assert ("T00002", "Cancel", 1) in journal(backtest)
    assert strategy.broker.modify("T00002", limit=1) is False  # no longer open


def test_close_takes_the_attached_exits_along_and_they_do_not_count_as_open_orders(mod, console):
    script = {
        0: lambda s: s.broker.buy("MXF", 1, stop_loss=90, take_profit=120),
        2: lambda s: (s.broker.has_open_order("MXF"), len(s.broker.orders("MXF"))),
        3: lambda s: s.broker.close("MXF", "done"),
    }
    result, backtest, strategy = run(script, path([100, 100, 101, 102, 103, 104]))
    assert strategy.placed[1] == (False, 2)
    assert fills(result) == [("Buy", 1, 100.0), ("Sell", 1, 103.0)]
    assert result.exits == {"done": 1}
    ended = {row["id"]: row["status"] for row in result.order_log}
    assert ended == {
        "T00001": "filled",
        "T00002": "cancelled",
        "T00003": "cancelled",
        "T00004": "filled",
    }


def test_callbacks_come_in_status_order_before_the_tick_that_caused_them(mod, console):
    script = {0: lambda s: s.broker.buy("MXF", 3, limit=100)}
    ticks = path([101, 100, 99, 98], quantities=[1, 1, 2, 5])
    result, backtest, strategy = run(script, ticks, volume_limit=True)
    assert strategy.events[:8] == [
        ("tick", 0),
        ("order", "T00001", "accepted", 0, None),
        ("order", "T00001", "partially filled", 1, None),
        ("fill", "T00001", 100.0, 1),
        ("tick", 1),
        ("order", "T00001", "filled", 3, None),
        ("fill", "T00001", 100.0, 2),
        ("tick", 2),
    ]
    assert [q for _, status, q in journal(backtest) if status == "Deal"][:2] == [1, 2]


@pytest.mark.parametrize(
    "order, quantities, filled, status",
    [
        (lambda b: b.buy("MXF", 3, limit=100, tif="IOC"), [1, 2], 2, "expired"),
        (lambda b: b.buy("MXF", 3, limit=100, tif="FOK"), [1, 2], 0, "expired"),
        (lambda b: b.buy("MXF", 3, limit=100, tif="FOK"), [1, 3], 3, "filled"),
    ],
)
def test_immediate_orders_under_the_volume_limit(mod, console, order, quantities, filled, status):
    result, _, _ = run({0: lambda s: order(s.broker)}, path([100, 100], quantities=quantities),
                       volume_limit=True)  # fmt: skip
    (row,) = result.order_log[:1]
    assert (row["filled"], row["status"]) == (filled, status)
    if status == "expired":
        assert "not filled on its first tick" in row["reason"]


def at(day, hour, minute, close, code):
    moment = datetime(2024, 9, day, hour, minute).timestamp()
    return {**tick(moment - START, close, code)}


@pytest.mark.parametrize(
    "code, after_close",
    [
        ("2330", at(17, 9, 0, 100.0, "2330")),  # the next day's open
        ("MXF", at(16, 15, 0, 100.0, "MXF")),  # the night session after the day session
    ],
)
def test_a_rest_of_day_order_expires_with_its_session(mod, console, code, after_close):
    ticks = [at(16, 10, 0, 100.0, code), at(16, 13, 29, 100.0, code), after_close]
    ticks.append({**after_close, "timestamp": after_close["timestamp"] + 60})
    result, backtest, strategy = run({0: lambda s: s.broker.buy(code, 1, limit=50)}, ticks)
    (row,) = result.order_log
    assert (row["status"], row["reason"], row["updated"]) == (
        "expired", "end of session", after_close["timestamp"],
    )  # fmt: skip
    assert [status for _, status, _ in journal(backtest)] == ["Order", "Cancel"]


def test_attached_exits_guard_the_position_across_the_session_end(mod, console):
    ticks = [at(16, 10, i, 100.0, "2330") for i in range(3)]
    ticks += [at(17, 9, 0, 99.0, "2330"), at(17, 9, 1, 94.0, "2330"), at(17, 9, 2, 96.0, "2330")]
    script = {0: lambda s: s.broker.buy("2330", 1, stop_loss=95.0, take_profit=120.0)}
    result, _, _ = run(script, ticks)
    entry, target, stop = result.order_log
    assert (stop["tif"], stop["status"], stop["updated"]) == (
        "GTC",
        "filled",
        ticks[4]["timestamp"],
    )
    assert target["status"] == "cancelled" and target["reason"].startswith("one-cancels-other")
    assert [trade["exit_reason"] for trade in result.trades] == ["stop loss"]


def test_exits_go_when_another_order_closes_their_position(mod, console):
    script = {
        0: lambda s: s.broker.buy("MXF", 1, stop_loss=95.0),
        2: lambda s: s.broker.sell("MXF", 2),  # turns the long into a short
    }
    result, _, _ = run(script, path([100, 100, 100, 100, 94, 94]))
    assert fills(result) == [("Buy", 1, 100.0), ("Sell", 2, 100.0)]
    stop = result.order_log[1]
    assert (stop["status"], stop["reason"]) == (
        "cancelled", "the position it guarded was closed by another order",
    )  # fmt: skip


def two_days(first, second, code="MXF"):
    """Ticks of a Monday at `first` prices and of Tuesday at `second`, a minute apart."""
    day1 = [at(16, 10, i, price, code) for i, price in enumerate(first)]
    day2 = [at(17, 10, i, price, code) for i, price in enumerate(second)]
    return day1 + day2


def test_price_limits_reject_priced_orders_outside_and_clip_markets(mod, console):
    # Monday closes at 20000: Tuesday trades from 18000 to 22000.
    ticks = two_days([19000, 20000], [20000, 20000, 23000, 20000])
    script = {
        0: lambda s: s.broker.buy("MXF", 1, limit=30000),  # no band on the first day
        2: lambda s: s.broker.buy("MXF", 1, limit=22001),
        3: lambda s: s.broker.buy("MXF", 1),
    }
    result, backtest, strategy = run(script, ticks)
    rows = {row["id"]: row for row in result.order_log}
    assert rows["T00001"]["status"] == "filled"
    assert rows["T00002"]["status"] == "rejected" and rows["T00002"]["reason"]
    assert ("T00002", "Order", 1) in journal(backtest) and ("T00002", "Cancel", 1) in journal(
        backtest
    )
    assert fills(result)[-1] == ("Buy", 1, 22000.0)  # the print of 23000, clipped
    # A rejection is the order's only status: it was never accepted.
    told = [event[2] for event in strategy.events if event[:2] == ("order", "T00002")]
    assert told == ["rejected"]


@pytest.mark.parametrize(
    "capital, lots, size_to_cash, status, filled, reason",
    [
        (1_000_000, 1, False, "filled", 1, None),
        (
            1_000_000,
            2,
            False,
            "rejected",
            0,
            "not enough cash (needs NT$1,902,718, has NT$1,000,000)",
        ),
        (1_000_000, 2, True, "filled", 1, None),
        (900_000, 1, True, "rejected", 0, "not enough cash (needs NT$951,364, has NT$900,000)"),
    ],
)
def test_a_stock_buy_beyond_the_cash(
    mod, console, capital, lots, size_to_cash, status, filled, reason
):
    result, _, _ = run(
        {0: lambda s: s.broker.buy("2330", lots, limit=950)},
        path([950, 950, 950], code="2330"),
        capital=capital,
        size_to_cash=size_to_cash,
    )
    row = result.order_log[0]
    assert (row["status"], row["filled"], row["reason"]) == (status, filled, reason)


def test_opening_beyond_the_free_margin_is_rejected(mod, console):
    script = {0: lambda s: s.broker.buy("MXF", 1), 2: lambda s: s.broker.buy("MXF", 1)}
    margins = {"MXF": {"initial": 60_000, "maintenance": 50_000}}
    result, _, _ = run(script, path([100, 100, 100, 100]), capital=100_000, margins=margins)
    first, second = result.order_log[:2]
    assert first["status"] == "filled"
    assert second["status"] == "rejected" and second["reason"].startswith("not enough margin")


def test_a_margin_call_closes_the_futures_at_market(mod, console):
    # Long one MXF from 1000 on 100,000: the equity meets the 80,000 maintenance at 600.
    margins = {"MXF": {"initial": 90_000, "maintenance": 80_000}}
    script = {0: lambda s: s.broker.buy("MXF", 1)}
    ticks = path([1000, 1000, 800, 650, 590, 580, 570])
    result, backtest, strategy = run(script, ticks, capital=100_000, margins=margins)
    assert fills(result) == [("Buy", 1, 1000.0), ("Sell", 1, 590.0)]
    assert [t["exit_reason"] for t in result.trades] == ["margin call"]
    assert result.exits == {"margin call": 1}
    call = result.order_log[-1]
    assert (call["status"], call["reason"]) == ("filled", "margin call")
    assert [(i, s) for i, s, _ in journal(backtest)][-2:] == [
        (call["id"], "Order"),
        (call["id"], "Deal"),
    ]
    assert result.rules["margins"]["MXF"]["source"] == "config"


def test_a_margin_stop_refused_under_one_days_limits_is_placed_under_the_next(mod, console):
    # Long one MXF from 1000 on 100,000: the call lies at 600, outside Thursday's 900-1100 (the
    # stop is refused at every mark), inside Friday's band from Thursday's close of 660.
    margins = {"MXF": {"initial": 90_000, "maintenance": 80_000}}
    ticks = [at(18, 10, 0, 1000.0, "MXF"), at(19, 10, 0, 1000.0, "MXF")]
    ticks += [
        at(19, 10, 1, 1000.0, "MXF"),
        at(19, 10, 2, 700.0, "MXF"),
        at(19, 10, 3, 660.0, "MXF"),
    ]
    ticks += [at(20, 10, 0, 650.0, "MXF"), at(20, 10, 1, 595.0, "MXF")]
    ticks.append({**ticks[-1], "timestamp": ticks[-1]["timestamp"] + 10, "close": 580.0})
    result, _, _ = run({1: lambda s: s.broker.buy("MXF", 1)}, ticks, capital=100_000,
                       margins=margins)  # fmt: skip
    # The stop fills at the print that reached it, not at the minute's mark after 580.
    assert fills(result) == [("Buy", 1, 1000.0), ("Sell", 1, 595.0)]
    assert [t["exit_reason"] for t in result.trades] == ["margin call"]


@pytest.mark.parametrize(
    "code, price, asked, expected",
    [
        ("2330", 950, {"fraction_of_equity": 0.5}, 2),  # 2.5M buys two lots of 950,000
        ("MXF", 20000, {"fraction_of_equity": 0.5}, 29),  # 2.5M of 84,500 a contract
        ("MXF", 20000, {"risk": 0.01, "stop": 19900}, 10),  # 50,000 at 5,000 a contract
        ("2330", 950, {"risk": 0.01, "stop": 900}, 1),  # 50,000 at 50,000 a lot
    ],
)
def test_size_from_the_equity(mod, console, code, price, asked, expected):
    script = {0: lambda s: s.broker.size(code, **asked)}
    _, _, strategy = run(script, path([price], code=code))
    assert strategy.placed == [expected]


@pytest.mark.parametrize(
    "asked",
    [
        {},
        {"fraction_of_equity": 0.5, "risk": 0.01, "stop": 900},
        {"risk": 0.01},
        {"fraction_of_equity": 0},
        {"fraction_of_equity": 1.5},
        {"risk": 0.01, "stop": 950},
    ],
)
def test_size_refuses_a_bad_request(mod, console, asked):
    _, _, strategy = run({}, path([950], code="2330"))
    with pytest.raises(ValueError):
        strategy.broker.size("2330", **asked)


@pytest.fixture(scope="module")
def small_ticks(tmp_path_factory):
    return write_ticks(tmp_path_factory.mktemp("rules"))


@pytest.mark.parametrize(
    "flags, config, message",
    [
        (["--limit-fill", "over"], None, '--limit-fill: limit_fill must be "at" or "through"'),
        ([], 'limit_fill = "over"', 'run.toml: limit_fill must be "at" or "through"'),
        ([], 'volume_limit = "yes"', "run.toml: volume_limit must be true or false"),
        ([], "[margin.MXF]\ninitial = 1000", "run.toml: margin.MXF needs both initial and"),
        (
            [],
            "[margin.MXF]\ninitial = 1000\nmaintenance = 2000",
            "run.toml: margin.MXF: the maintenance margin 2,000 exceeds the initial margin 1,000",
        ),
    ],
)
def test_a_bad_rule_is_refused_alike_by_flag_and_file(
    mod, small_ticks, tmp_path, capsys, flags, config, message
):
    given = list(flags)
    if config is not None:
        (tmp_path / "run.toml").write_text(config + "\n")
        given += ["--config", str(tmp_path / "run.toml")]
    out = tmp_path / "data"
    status, _ = run_cli(
        mod, ["run", write_holder(tmp_path), str(small_ticks), *given, "--out", str(out)]
    )
    assert status == 2
    message = message.replace("run.toml", str(tmp_path / "run.toml"))
    assert capsys.readouterr().err.startswith(f"error: {message}")
    assert not out.exists()


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
def test_the_rules_of_file_and_flags_reach_the_run_and_its_summary(mod, small_ticks, tmp_path):
    config = tmp_path / "run.toml"
    config.write_text(
        'limit_fill = "through"\n[margin.MXF]\ninitial = 90000\nmaintenance = 70000\n'
    )
    args = ["run", write_holder(tmp_path), str(small_ticks), "--config", str(config)]
    args += ["--volume-limit", "--no-report", "--quiet", "--out", str(tmp_path / "data")]
    status, screen = run_cli(mod, args)
    assert status == 0, screen
    assert "limits fill through; a tick fills its quantity at most" in screen
    assert "MXF margin 90,000.00 / 70,000.00 (config)" in screen
    (orders,) = (tmp_path / "data" / "trade_records").glob("*_orders.csv")
    header = orders.read_text().splitlines()[0]
    assert (
        header == "id,code,side,quantity,filled,limit,stop,trail,tif,status,reason,placed,updated"
    )
