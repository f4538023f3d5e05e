"""Tick-size ladder, slippage, contract values and the trade cost of one fill."""

import math
from unittest.mock import patch

import pytest
from hypothesis import given
from hypothesis import strategies as st

STOCK = "2330"  # a code that does not start with "00"
ETF = "0050"


@pytest.fixture
def account(mod):
    return mod.Positions()


def outcome(call, *args, **kwargs):
    """The result's repr (value bits and types) or the error's type and text."""
    try:
        return repr(call(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - the comparison is the point
        return type(error), str(error)


# ticks None: the price raised to the grid, the (grid price, step) pair expected;
# otherwise the price moved by that many steps in `direction`.
PRICE_RULES = [
    (STOCK, 9.99, None, None, (9.99, 0.01)),
    (STOCK, 10.0, None, None, (10.0, 0.05)),
    (STOCK, 12.34, None, None, (12.35, 0.05)),
    (STOCK, 49.95, None, None, (49.95, 0.05)),
    (STOCK, 50.0, None, None, (50.0, 0.1)),
    (STOCK, 100.0, None, None, (100.0, 0.5)),
    (STOCK, 500, None, None, (500, 1)),  # the step-1 and step-5 bands are ints
    (STOCK, 999, None, None, (999, 1)),
    (STOCK, 1000, None, None, (1000, 5)),
    (STOCK, 1001, None, None, (1005, 5)),
    (ETF, 49.99, None, None, (49.99, 0.01)),
    (ETF, 50.0, None, None, (50.0, 0.05)),
    (ETF, 600, None, None, (600.0, 0.05)),
    (ETF, 1000, None, None, (1000, 5)),
    (STOCK, 600, 3, "up", 603.0),
    (STOCK, 600, 3, "down", 597.0),
    (STOCK, 600, 0, "up", 600.0),
    (STOCK, 600.3, 0, "up", 600.3),  # no step, not even raised to the grid
    (STOCK, 600.3, -2, "up", 600.3),
    (STOCK, 600.3, 1, "up", 602.0),
    (STOCK, 500, 3, "down", 498.0),
    (STOCK, 10.0, 1, "down", 9.95),
    (STOCK, 50, 1, "down", 49.9),  # the step of the starting price, 0.1
    (STOCK, 9.99, 3, "up", 10.15),  # 10.05 + 0.05 lies a hair above 10.1
    (ETF, 49.99, 2, "up", 50.05),
    (ETF, 1000, 1, "up", 1005.0),
    ("TXFL4", 18000.0, 3, "up", 18015.0),  # a code outside the contract-value table: the ladder
    ("TXFL4", 18000.0, 3, "sideways", 17985.0),  # anything but "up" moves down
    # codes of the contract-value table move by their product's tick
    ("TXF", 23057.0, 1, "up", 23058.0),
    ("TX", 23057.4, None, None, (23058, 1)),
    ("MXF", 21896.0, 1, "up", 21897.0),
    ("TMFR1", 21896.0, 3, "down", 21893.0),
    ("EXF", 1100.01, None, None, (1100.05, 0.05)),
    ("EXF", 1100.05, 3, "up", 1100.2),
    ("FXFR2", 2100.1, None, None, (2100.2, 0.2)),
    ("ZFF", 2100.2, 500, "up", 2200.2),  # many ticks of 0.2 stay on the grid
    ("XIF", 25000.0, 2, "down", 24998.0),
]


@pytest.mark.parametrize("code, price, ticks, direction, expected", PRICE_RULES)
def test_price_rules(account, code, price, ticks, direction, expected):
    if ticks is None:
        got = account._Positions__ceil_price_by_tick(code, price)
    else:
        got = account._Positions__calculate_slippage_price(code, price, ticks, direction)
    assert repr(got) == repr(expected)


@pytest.mark.parametrize(
    "price, error, message",
    [
        (math.nan, ValueError, "cannot convert float NaN to integer"),
        (math.inf, OverflowError, "cannot convert float infinity to integer"),
        (-math.inf, OverflowError, "cannot convert float infinity to integer"),
    ],
)
def test_a_price_without_a_ceiling_fails_as_the_host_does(account, price, error, message):
    with pytest.raises(error, match=message):
        account._Positions__ceil_price_by_tick(STOCK, price)
    with pytest.raises(error, match=message):
        account._Positions__calculate_slippage_price(STOCK, price, 1, "up")
    moved = account._Positions__calculate_slippage_price(STOCK, price, 0, "up")
    assert repr(moved) == repr(price)


@given(
    code=st.sampled_from([STOCK, ETF, "00", "0", "TXFL4", ""]),
    price=st.one_of(
        st.floats(min_value=-20, max_value=2000),
        st.floats(allow_nan=False),
        st.integers(min_value=-10, max_value=10**6),
    ),
    ticks=st.integers(min_value=-1, max_value=6),
    direction=st.sampled_from(["up", "down"]),
)
def test_price_rules_match_the_baseline(mod, ref, code, price, ticks, direction):
    ours, theirs = mod.Positions(), ref.Positions()
    assert outcome(ours._Positions__ceil_price_by_tick, code, price) == outcome(
        theirs._Positions__ceil_price_by_tick, code, price
    )
    assert outcome(ours._Positions__calculate_slippage_price, code, price, ticks, direction) == (
        outcome(theirs._Positions__calculate_slippage_price, code, price, ticks, direction)
    )


def record(fee, tax, qty, min_qty, price, origin_price, fixed_cost=10):
    return {
        "fee": fee, "tax": tax, "fixed_cost": fixed_cost, "qty": qty, "min_qty": min_qty,
        "price": price, "origin_price": origin_price,
    }  # fmt: skip


COSTS = [
    (STOCK, "Buy", 600, 1, "Stock", {}, record(859.275, 1809.0, 1, 1000, 603.0, 600.0)),
    # not covering: the buy side's "up" is reversed
    (STOCK, "Buy", 600, 1, "Stock", {"is_cover": False}, record(850.725, 1791.0, 1, 1000, 597.0, 600.0)),
    # the tax ignored is the int 0; the fixed cost is charged once whatever the quantity
    (STOCK, "Sell", 600, 2, "Stock", {"ignore_tax": True}, record(1701.45, 0, 2, 2000, 597.0, 600.0)),
    ("ZZZ", "Buy", 900, 1, "Future", {}, record(36.12, 36.12, 1, 2000, 903.0, 900.0)),
    ("ZZZ", "Sell", 900, 1, "Future", {"is_cover": False}, record(36.12, 36.12, 1, 2000, 903.0, 900.0)),
    ("TXF", "Buy", 18000.0, 2, "Future", {}, record(144.024, 144.024, 2, 400, 18003.0, 18000.0)),
    (STOCK, "Buy", 600, 0, "Stock", {}, record(0.0, 0.0, 0, 0, 603.0, 600.0)),
]  # fmt: skip


@pytest.mark.parametrize("code, action, price, quantity, product_type, flags, expected", COSTS)
def test_trade_cost(account, code, action, price, quantity, product_type, flags, expected):
    cost = account._Positions__calculate_trade_cost(
        code, action, price, quantity, product_type, **flags
    )
    assert repr(cost) == repr(expected)


def test_trade_cost_reads_the_settings_afresh(account):
    cost = account._Positions__calculate_trade_cost
    account.update_fee_settings("stock", "buy", fee=0.002, per_trade_cost=20, tick_count=1)
    assert repr(cost(STOCK, "Buy", 600, 1, "Stock")) == repr(
        record(1202.0, 1803.0, 1, 1000, 601.0, 600.0, fixed_cost=20)
    )
    account.fee_settings["stock"]["slippage"]["buy"]["direction"] = "down"
    assert cost(STOCK, "Buy", 600, 1, "Stock")["price"] == 599.0
    assert cost(STOCK, "Buy", 600, 1, "Stock", is_cover=False)["price"] == 601.0


def _fixed_cost_float(settings):
    settings["stock"]["per_trade_cost"] = 2.5


def _int_fee_rate(settings):
    settings["stock"]["fee"] = 0


def _huge_tax_rate(settings):
    settings["future"]["tax"] = 10**30


def _odd_direction(settings):
    settings["stock"]["slippage"]["sell"]["direction"] = "sideways"


@pytest.mark.parametrize(
    "change", [None, _fixed_cost_float, _int_fee_rate, _huge_tax_rate, _odd_direction]
)
def test_trade_cost_keeps_the_hosts_number_types(mod, ref, monkeypatch, change):
    # Contract values of other types than the usual int: a float, and an int past 64 bits.
    for module in (mod, ref):
        table = dict(module.FutureIndexContractValue, HALF=0.5, HUGE=2**70)
        monkeypatch.setattr(module, "FutureIndexContractValue", table)
    ours, theirs = mod.Positions(), ref.Positions()
    if change:
        change(ours.fee_settings)
        change(theirs.fee_settings)
    for code, product_type in [(STOCK, "Stock"), ("HALF", "Future"), ("HUGE", "Future")]:
        for action in ("Buy", "Sell"):
            for flags in ({}, {"ignore_tax": True, "is_cover": False}):
                args = (code, action, 600.5, 3, product_type)
                assert outcome(ours._Positions__calculate_trade_cost, *args, **flags) == outcome(
                    theirs._Positions__calculate_trade_cost, *args, **flags
                )


@given(
    code=st.sampled_from([STOCK, ETF, "TXFL4", "MXFL4", "ZZZ"]),
    action=st.sampled_from(["Buy", "Sell"]),
    price=st.floats(min_value=0, max_value=30000),
    quantity=st.integers(min_value=0, max_value=10**6),
    product_type=st.sampled_from(["Stock", "Future"]),
    ignore_tax=st.booleans(),
    is_cover=st.booleans(),
)
def test_trade_cost_matches_the_baseline(
    mod, ref, code, action, price, quantity, product_type, ignore_tax, is_cover
):
    args = (code, action, price, quantity, product_type, ignore_tax, is_cover)
    # Contract values from the table for codes of no known product, which keep the ladder in both.
    values = {"TXFL4": 200, "MXFL4": 50}
    with (
        patch.dict(mod.FutureIndexContractValue, values),
        patch.dict(ref.FutureIndexContractValue, values),
    ):
        ours = mod.Positions()._Positions__calculate_trade_cost(*args)
        assert repr(ours) == repr(ref.Positions()._Positions__calculate_trade_cost(*args))


def test_only_codes_of_the_contract_value_table_move_by_a_futures_tick(mod, account, monkeypatch):
    ceil = account._Positions__ceil_price_by_tick
    assert ceil("TXF", 23057.2) == (23058, 1)
    monkeypatch.setattr(mod, "FutureIndexContractValue", {"2330": 1000, "ODD": 100})
    assert ceil("TXF", 23057.2) == (23060, 5)  # no longer in the table: the ladder
    assert ceil("2330", 600.5) == (601, 1)  # in the table, but no futures product
    assert ceil("ODD", 600.5) == (601, 1)


def test_contract_value_is_looked_up_by_the_whole_code(mod, account, monkeypatch):
    value = account._Positions__apply_future_contract_value
    assert value("TXF") == 200
    assert value("TXFX") == 2000 and type(value("TXFX")) is int
    monkeypatch.setattr(mod, "FutureIndexContractValue", {"TXFX": 1.5})
    assert value("TXFX") == 1.5 and value("TXF") == 2000


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((STOCK, "Buy", 600, 1, "stock"), Exception, "不支援的商品類型: stock"),
        ((STOCK, "Hold", 600, 1, "Stock"), KeyError, "hold"),
        ((STOCK, 1, 600, 1, "Stock"), AttributeError, "lower"),
        ((STOCK, "Buy", 600, True, "Stock"), TypeError, "'quantity' must be int, not bool"),
        ((STOCK, "Buy", "600", 1, "Stock"), TypeError, "'price' must be a real number, not str"),
        ((6, "Buy", 600, 1, "Stock"), TypeError, "'code' must be str, not int"),
    ],
)
def test_trade_cost_refuses_bad_input(account, args, error, message):
    with pytest.raises(error, match=message) as info:
        account._Positions__calculate_trade_cost(*args)
    assert type(info.value) is error  # the base Exception, not a subclass


def test_a_tick_count_written_into_the_settings_must_be_an_int(account):
    account.fee_settings["stock"]["slippage"]["buy"]["tick_count"] = 3.0
    with pytest.raises(TypeError, match="'tick_count' must be int, not float"):
        account._Positions__calculate_trade_cost(STOCK, "Buy", 600, 1, "Stock")


def test_private_methods_are_reached_through_the_instance(mod, ref):
    """A subclass that replaces a private method is called by the others, as in the baseline."""

    def recording(module):
        class Recording(module.Positions):
            def __init__(self):
                super().__init__()
                self.seen = []

            def _Positions__ceil_price_by_tick(self, code, price):
                self.seen.append(price)
                return super()._Positions__ceil_price_by_tick(code, price)

            def _Positions__apply_future_contract_value(self, code):
                return 0.25

        return Recording()

    ours, theirs = recording(mod), recording(ref)
    for account in (ours, theirs):
        account.cost = account._Positions__calculate_trade_cost(
            "TXFL4", "Sell", 18002.0, 2, "Future"
        )
    assert repr(ours.cost) == repr(theirs.cost)
    assert ours.cost["min_qty"] == 0.5
    assert ours.seen == theirs.seen and len(ours.seen) == 6


METHODS = [
    ("__apply_future_contract_value", "套用期貨合約價值", {"code": "str", "return": "float"}, None),
    ("__ceil_price_by_tick", "依照股票的價格區間, 將價格向上取整",
     {"code": "str", "price": "float", "return": "tuple"}, None),
    ("__calculate_slippage_price", "計算滑價後的價格",
     {"code": "str", "price": "float", "tick_count": "int", "direction": "Literal['up', 'down']",
      "return": "float"}, None),
    ("__calculate_trade_cost", "計算交易成本",
     {"code": "str", "action": "Literal['Buy', 'Sell']", "price": "float", "quantity": "int",
      "product_type": "Literal['Stock', 'Future']", "ignore_tax": "bool", "is_cover": "bool",
      "return": "Dict[str, float]"}, (False, True)),
    ("__calculate_profit", "計算損益",
     {"cover_position": "Dict[str, Any]", "product_type": "Literal['Stock', 'Future']",
      "return": "Dict[str, Any]"}, None),
    ("set_positions", "設定持有部位",
     {"trade": "dict", "product_type": "Literal['Stock', 'Future']"}, None),
]  # fmt: skip


@pytest.mark.parametrize("name, summary, annotations, defaults", METHODS)
def test_method_table(mod, name, summary, annotations, defaults):
    stored = f"_Positions{name}" if name.startswith("__") else name
    method = vars(mod.Positions)[stored]
    assert method.__qualname__ == f"Positions.{name}"
    assert method.__annotations__ == annotations
    assert method.__defaults__ == defaults
    assert method.__doc__.splitlines()[0] == summary
    if name == "__calculate_trade_cost":
        assert "is_cover (bool): 是否為平倉的成本 (若否, 滑價設定會反轉)" in method.__doc__
