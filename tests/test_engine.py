"""The strategy interface: parameters, the broker, the backtest loop, results and settings."""

from __future__ import annotations

import ast
import dataclasses
import gc
import os
import pickle
from dataclasses import dataclass
from pathlib import Path
from typing import ClassVar, Literal

import pytest
from support import START, exact, tick

from vulmer_pallix_backtest.engine import (
    Backtest,
    FamilyCosts,
    Fees,
    ParamsError,
    Result,
    Strategy,
    StrategyFailed,
)
from vulmer_pallix_backtest.engine.config import ConfigError, load_config
from vulmer_pallix_backtest.engine.console import TRADE_LINE_MARKUP
from vulmer_pallix_backtest.engine.params import parse_assignments


class Scripted(Strategy):
    """Places the orders of `script` (tick index to broker call) and records what it saw."""

    script: ClassVar[dict] = {}

    @dataclass(frozen=True)
    class Params:
        quantity: int = 1

    def on_start(self):
        self.seen = []

    def on_tick(self, tick):
        self.seen.append(self.broker.position(tick["code"]))
        step = self.script.get(len(self.seen) - 1)
        if step is not None:
            step(self)


def scripted(script):
    return type("Script", (Scripted,), {"script": script})


class Params:
    @dataclass
    class Params:
        fast: int = 5
        ratio: float = 0.5
        short: bool = False
        side: Literal["long", "short"] = "long"
        cap: int | None = None
        name: str = "x"


@pytest.mark.parametrize(
    "assignment, expected",
    [
        ("fast=12", {"fast": 12}),
        ("ratio=1e-3", {"ratio": 0.001}),
        ("short=yes", {"short": True}),
        ("short=0", {"short": False}),
        ("side=short", {"side": "short"}),
        ("cap=none", {"cap": None}),
        ("cap=7", {"cap": 7}),
        ("name= a b ", {"name": "a b"}),
    ],
)
def test_set_converts_by_the_declared_type(assignment, expected):
    assert parse_assignments(Params.Params, [assignment]) == expected


@pytest.mark.parametrize(
    "assignment, message",
    [
        ("slow=3", "unknown parameter 'slow'"),
        ("fast=1.5", "parameter 'fast' takes int: '1.5' is not a whole number"),
        ("ratio=abc", "parameter 'ratio' takes float: 'abc' is not a number"),
        ("short=maybe", "'maybe' is not true or false"),
        ("side=flat", "'flat' is not one of 'long' | 'short'"),
        ("fast", "'fast' is not name=value"),
    ],
)
def test_set_refuses_and_lists_the_parameters(assignment, message):
    with pytest.raises(ParamsError) as caught:
        parse_assignments(Params.Params, [assignment])
    text = str(caught.value)
    assert message in text
    assert "the parameters are: fast (int, default 5), ratio (float, default 0.5)" in text
    assert "side ('long' | 'short', default 'long'), cap (int | NoneType, default None)" in text


def test_an_unresolvable_hint_leaves_the_other_parameters_typed():
    @dataclass
    class Params:
        fast: int = 5
        hint: OnlyForTypeCheckers = None  # noqa: F821
        cap: int | None = None

    values = parse_assignments(Params, ["fast=7", "hint=x", "cap=none"])
    assert values == {"fast": 7, "hint": "x", "cap": None}


def test_broker_fills_at_the_next_real_tick_and_cancels_a_stale_order(mod, console):
    ticks = [
        tick(0, 950.0),
        tick(1, 940.0, simulate=True),
        tick(2, 951.0),
        tick(10, 952.0),
        tick(400, 953.0),
        tick(401, 954.0),
    ]
    strategy = scripted(
        {
            0: lambda s: s.broker.buy("2330", 1),
            3: lambda s: s.broker.sell("2330", 1),
        }
    )
    backtest = Backtest(strategy, ticks, capital=5_000_000)
    result = backtest.run()
    records = [(r["action"], r["trade_status"], r["price"]) for r in backtest.account.trade_records]
    assert records == [
        ("Buy", "Order", 950.0),
        ("Buy", "Deal", 951.0),
        ("Sell", "Order", 952.0),
        ("Sell", "Cancel", 0.0),
        # Still long at the end of the data: closed at the last price.
        ("Sell", "Order", 954.0),
        ("Sell", "Deal", 954.0),
    ]
    (trade,) = result.trades
    assert (trade["side"], trade["exit_reason"], trade["qty"]) == ("long", "end of data", 1)
    assert (trade["entry_origin_price"], trade["exit_origin_price"]) == (951.0, 954.0)
    assert result.exits == {"end of data": 1}
    assert result.orders == 3 and result.cancels == 1 and len(result.deals) == 2


def test_close_reverses_what_is_held_and_pending_and_names_the_exit(mod, console):
    ticks = [tick(i * 30, 100.0 + i, code="MXF") for i in range(8)]
    strategy = scripted(
        {
            0: lambda s: s.broker.sell("MXF", 2),
            3: lambda s: s.broker.buy("MXF", 1),
            5: lambda s: s.broker.close("MXF", "cross back"),
            7: lambda s: s.broker.close("MXF"),  # flat already: nothing to do
        }
    )
    backtest = Backtest(strategy, ticks, products={"MXF": "Future"})
    result = backtest.run()
    assert [(d["action"], d["quantity"], d["price"]) for d in result.deals] == [
        ("Sell", 2, 101.0),
        ("Buy", 1, 104.0),
        ("Buy", 1, 106.0),
    ]
    assert [(t["side"], t["exit_reason"]) for t in result.trades] == [
        ("short", None),
        ("short", "cross back"),
    ]
    assert result.exits == {"cross back": 1}
    # Short 2 from 101 at 50 a point, marked at the closes of the minutes.
    assert result.equity[:2] == [(START + 60, 5_000_000.0), (START + 120, 5_000_000.0 - 200)]
    assert result.equity[-1] == (START + 240, 5_000_000 + result.net_profit)
    # Flat at the end, so the capital has moved by exactly the realised profit.
    assert result.final_capital == pytest.approx(5_000_000 + result.net_profit)


@pytest.mark.parametrize(
    "step, error",
    [
        (lambda s: s.broker.buy("2317", 1), "'2317' is not traded in this run"),
        (lambda s: s.broker.buy("2330", 0), "a whole number from 1, not 0"),
        (lambda s: 1 / 0, "division by zero"),
    ],
)
def test_a_strategy_error_stops_the_run_and_writes_nothing(mod, console, data_dir, step, error):
    backtest = Backtest(scripted({1: step}), [tick(i, 100.0) for i in range(5)])
    with pytest.raises(StrategyFailed) as caught:
        backtest.run(journal=True, reports=True)
    assert error in str(caught.value.__cause__)
    assert not data_dir.exists()


def test_result_is_plain_data_that_pickles(mod, console):
    ticks = [tick(i * 20, 100.0 + (i % 5), code="MXF") for i in range(40)]
    script = {i: lambda s: s.broker.buy("MXF", s.params.quantity) for i in range(0, 40, 8)}
    script.update({i: lambda s: s.broker.close("MXF", "timer") for i in range(4, 40, 8)})
    strategy = scripted(script)
    result = Backtest(strategy, ticks, params={"quantity": "2"}).run()
    assert result.params == {"quantity": 2}
    assert len(result.trades) == 5
    again = pickle.loads(pickle.dumps(result))
    assert again == result
    assert Result.from_dict(pickle.loads(pickle.dumps(result.to_dict()))) == result
    # The dict is dataclasses.asdict's, down to the types, and shares no container.
    plain = result.to_dict()
    assert exact(plain) == exact(dataclasses.asdict(result))
    plain["trades"][0]["profit"] = plain["equity"][0] = None
    assert result.trades[0]["profit"] is not None and result.equity[0] is not None
    assert result.totals["MXF"]["covers"] == 5
    assert result.profit_rows["MXF"][0].keys() >= {"entry_dt", "exit_dt", "profit"}


def test_config_file_sets_costs_and_refuses_unknown_settings(tmp_path):
    path = tmp_path / "run.toml"
    path.write_text(
        "capital = 2000000\nday_trade_tax = 0.0015\n"
        '[products]\n"2330" = "Stock"\n'
        "[stock]\nfee = 0.0005\nslippage = { buy = 2, sell = 0 }\n"
        "[future]\nper_trade_cost = 0\nslippage = 1\n"
    )
    config = load_config(str(path))
    assert config.capital == 2_000_000 and config.products == {"2330": "Stock"}
    assert config.fees == Fees(
        stock=FamilyCosts(fee=0.0005, slippage_buy=2, slippage_sell=0),
        future=FamilyCosts(per_trade_cost=0, slippage_buy=1, slippage_sell=1),
        day_trade_tax=0.0015,
    )
    path.write_text("[stock]\nfees = 0.1\n")
    with pytest.raises(ConfigError, match=r"stock: unknown setting 'fees' \(known: fee, tax"):
        load_config(str(path))
    path.write_text("[stock]\nslippage = -1\n")
    with pytest.raises(ConfigError, match="stock.slippage must not be negative"):
        load_config(str(path))


@pytest.mark.parametrize(
    "rate, refused",
    [(0, False), (0.0015, False), (0.003, False), (-0.0001, True), (0.0031, True)]
    + [(float("nan"), True), (float("inf"), True)],
)
def test_the_day_trade_tax_goes_from_zero_to_the_stock_tax(rate, refused):
    if refused:
        with pytest.raises(ConfigError, match=r"^fees: the day-trade tax must be a rate from 0 "):
            Fees.from_mapping({"day_trade_tax": rate})
    else:
        assert Fees.from_mapping({"day_trade_tax": rate}).day_trade_tax == rate


def test_day_trade_tax_only_for_a_stock_lot_closed_on_its_own_day(mod, console):
    day = 86400
    ticks = [tick(minute * 60, 100.0 + minute) for minute in range(5)]
    ticks += [tick(day, 110.0), tick(day + 60, 120.0)]
    # A round trip within Monday, then a lot bought on Monday and sold on Tuesday.
    strategy = scripted(
        {
            0: lambda s: s.broker.buy("2330", 1),
            1: lambda s: s.broker.sell("2330", 1),
            2: lambda s: s.broker.buy("2330", 1),
            5: lambda s: s.broker.sell("2330", 1),
        }
    )
    day_trade = Backtest(strategy, ticks, fees=Fees(day_trade_tax=0.0015)).run().trades
    full = Backtest(strategy, ticks).run().trades
    assert [row["exit_origin_price"] for row in day_trade] == [102.0, 120.0]
    # Half of the 0.3% tax on the 102,000 of the first cover (slippage moves its price).
    assert full[0]["cover_cost"] - day_trade[0]["cover_cost"] == pytest.approx(
        0.0015 * full[0]["exit_price"] * 1000, abs=1
    )
    assert day_trade[1]["cover_cost"] == full[1]["cover_cost"]


def test_a_day_trade_run_gives_the_results_it_always_gave(mod, console, data_dir):
    """Covers on Monday and Tuesday: same-day lots, partial covers, a flip, a cover of an older
    lot and of a mix. The figures are those of the engine that switched the account's stock tax
    before each cover; the account now decides the rate itself."""
    day = 86400
    ticks = [tick(i * 60, 100.0 + i) for i in range(10)]
    ticks += [tick(day + i * 60, 110.0 - i) for i in range(10)]

    def buy(quantity):
        return lambda s: s.broker.buy("2330", quantity)

    def sell(quantity):
        return lambda s: s.broker.sell("2330", quantity)

    script = {0: buy(2), 1: buy(1), 2: sell(1), 3: sell(3), 4: buy(1), 6: buy(2)}
    script.update({10: buy(1), 11: sell(1), 12: sell(2), 14: sell(1), 15: buy(1), 17: buy(1)})
    backtest = Backtest(scripted(script), ticks, fees=Fees(day_trade_tax=0.0015))
    result = backtest.run(journal=True)

    assert [(t["cover_cost"], t["profit"]) for t in result.trades] == [
        (306.88750000000005, -1462.95),  # Monday's lots, partly
        (309.8125, -465.875),
        (309.8125, -1467.3),  # the rest of the flip opens a short
        (321.51250000000005, -4477.575),
        (481.26250000000005, -2645.875),  # Monday's lot sold on Tuesday
        (476.8375, -3641.45),  # a mix of Monday's and Tuesday's lots
        (476.8375, -5644.3),
        (318.5875, -2476.075),
        (301.0375, -4458.525),  # closed at the end of the data
    ]
    assert result.net_profit == -26739.925000000003
    assert result.totals["2330"]["costs"] == 4739.924999999999
    assert backtest.account.fee_settings["stock"]["tax"] == 0.003
    ((kind, journal),) = backtest.account.written_files().items()
    assert kind == ("trade_records", None) and os.path.isfile(journal)
    assert result.files[0] == ("trade records", journal)


def private_reads_of_the_account(source):
    """`account._x`, `positions._x` (and `getattr(account, "_x")`) in a module's source."""
    names = {"account", "accounts", "positions", "Positions"}

    def base_name(node):
        while isinstance(node, ast.Call):
            node = node.func
        if isinstance(node, ast.Attribute):
            return node.attr
        return node.id if isinstance(node, ast.Name) else None

    def private(name):
        return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))

    found = []
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Attribute) and private(node.attr):
            if base_name(node.value) in names:
                found.append((node.lineno, node.attr))
        elif isinstance(node, ast.Call) and getattr(node.func, "id", None) in (
            "getattr",
            "setattr",
        ):
            target, attr = (node.args + [None, None])[:2]
            literal = isinstance(attr, ast.Constant) and isinstance(attr.value, str)
            if literal and private(attr.value) and base_name(target) in names:
                found.append((node.lineno, attr.value))
    return sorted(found)


def test_no_module_outside_the_native_layer_reads_the_account_s_private_members():
    assert private_reads_of_the_account(
        "account._profit_report\nself.account._account_infos['x']\nbroker.account._x\n"
        "getattr(account, '_fee_settings')\npositions.Positions()._y\naccount.__class__\n"
        "account.fee_settings\nself._account\n"
    ) == [(1, "_profit_report"), (2, "_account_infos"), (3, "_x"), (4, "_fee_settings"), (5, "_y")]
    package = Path(__file__).resolve().parents[1] / "src" / "vulmer_pallix_backtest"
    native = package / "modules" / "positions"
    offending = {
        str(path.relative_to(package)): found
        for path in sorted(package.rglob("*.py"))
        if native not in path.parents
        and (found := private_reads_of_the_account(path.read_text(encoding="utf-8")))
    }
    assert offending == {}


def test_a_run_with_progress_draws_a_bar_and_keeps_trade_lines_off_the_screen(mod, console, capsys):
    ticks = [tick(i * 20, 100.0 + (i % 5), code="MXF") for i in range(40)]
    script = {i: lambda s: s.broker.buy("MXF", 1) for i in range(0, 40, 8)}
    script.update({i: lambda s: s.broker.close("MXF", "timer") for i in range(4, 40, 8)})
    strategy = scripted(script)
    plain = Backtest(strategy, ticks).run()
    lines = len(console.lines)
    shown = Backtest(strategy, ticks).run(progress=True)
    assert shown.trades == plain.trades
    assert "ticks" in capsys.readouterr().out
    # The module's trade lines went through the filter: none of them reached its console.
    assert any(str(line).startswith(TRADE_LINE_MARKUP) for line in console.lines[:lines])
    assert not any(str(line).startswith(TRADE_LINE_MARKUP) for line in console.lines[lines:])
    assert Backtest(strategy, ticks).run(progress=False).trades == plain.trades


class _BarsWithExits(Strategy):
    bars: ClassVar[list] = [("MXF", "m", 1)]

    def on_bar(self, bar):
        if not self.broker.position("MXF") and not self.broker.has_open_order("MXF"):
            self.broker.buy("MXF", 1, stop_loss=bar.close - 3, take_profit=bar.close + 3)


@pytest.mark.parametrize(
    "strategy",
    [
        scripted({i: lambda s: s.broker.buy("MXF", 1, limit=100.0) for i in range(0, 200, 9)}),
        _BarsWithExits,
    ],
    ids=["per tick", "bars"],
)
def test_a_finished_run_leaves_no_cycle_holding_its_store_and_account(mod, console, strategy):
    # A sweep's worker runs one backtest after another; a cycle through the strategy's
    # callbacks kept every run's quote store and account until a full collection, which a
    # heap of tick dicts rarely triggers, so a worker grew by a run's memory each run.
    ticks = [tick(i * 17, 100.0 + (i * 7 % 11), code="MXF") for i in range(200)]
    gc.collect()
    gc.disable()
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        result = Backtest(strategy, ticks).run()
        assert result.deals
        del result
        gc.collect()
        # Other tests' leftovers may come up here too; the run's own objects must not.
        kept = {type(found).__name__ for found in gc.garbage}
        assert not kept & {"QuoteManager", "Positions", "Broker", strategy.__name__}, kept
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
        gc.enable()
