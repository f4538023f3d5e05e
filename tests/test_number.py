"""The module's number arithmetic gives what Python's own operators give: value, type and error."""

import math
import operator

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

BINARY = {
    "+": operator.add,
    "-": operator.sub,
    "*": operator.mul,
    "/": operator.truediv,
    "+=": operator.iadd,
    "-=": operator.isub,
}
UNARY = {
    "neg": operator.neg,
    "==0": lambda a: a == 0,
    "!=0": lambda a: a != 0,
    ">0": lambda a: a > 0,
    "<=0": lambda a: a <= 0,
}

# Where the C++ arithmetic hands over to Python's: the int64 range, the doubles that hold every
# int exactly (int / int), bools (ints that are not exact ints), big ints and special floats.
_edges = [0, 1, -1, True, False, 2**53, 2**53 + 1, -(2**53) - 1, 2**63 - 1, -(2**63), 2**63, 2**100]
numbers = st.one_of(
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from(_edges),
    st.floats(),
    st.sampled_from([0.0, -0.0, float("inf"), float("-inf"), float("nan"), 1e308]),
)


def outcome(compute):
    try:
        value = compute()
    except Exception as error:  # noqa: BLE001 - the error type is part of the outcome
        return ("raises", type(error))
    return ("value", type(value), repr(value))


@pytest.mark.parametrize("op", sorted(BINARY) + sorted(UNARY))
@settings(max_examples=300)
@given(a=numbers, b=numbers)
def test_number_arithmetic_matches_pythons_operators(mod, op, a, b):
    expected = outcome(lambda: BINARY[op](a, b) if op in BINARY else UNARY[op](a))
    assert outcome(lambda: mod._number_eval(op, a, b)) == expected


# Decimal ties, their neighbours, the tiny and the huge: where a 2-digit rounding goes wrong.
_cents = st.one_of(
    st.floats(),
    st.integers(min_value=-(10**9), max_value=10**9).map(lambda c: c / 1000),
    st.integers(min_value=-(2**20), max_value=2**20).map(lambda c: c / 8),  # exact ties
    st.floats(min_value=-1e-2, max_value=1e-2),
    st.floats(min_value=2.0**40, max_value=2.0**47),  # where cents stop fitting a double
    st.sampled_from([2.675, 1.005, 0.125, 0.375, 0.005, -0.005, 2.0**46 + 0.5, 2.0**-1074]),
)


@settings(max_examples=400)
@given(_cents)
def test_avg_price_is_rounded_exactly_as_round(mod, price):
    """The summary averages one lot's price from a total that starts at the int 0."""
    account = mod.Positions()
    account.positions["2330"] = {"buy": [{"code": "2330", "action": "Buy", "price": price,
                                          "quantity": 1, "exchange_ts": 0, "trade_id": "T",
                                          "product_type": "Stock"}], "sell": []}  # fmt: skip
    account.product_type_mapper["2330"] = "Stock"
    saved, mod.console = mod.console, type("Silent", (), {"print": staticmethod(lambda text: None)})
    try:
        (row,) = account._Positions__format_position_summary("Stock")
    finally:
        mod.console = saved
    assert type(row["avg_price"]) is float and repr(row["avg_price"]) == repr(
        round((0 + price) / 1, 2)
    )


# Whole numbers, prices and amounts of a few decimals (the short path), their neighbours one unit
# in the last place away, where Python turns to the exponent form, and any float.
_decimals = st.tuples(st.integers(0, 10**15), st.integers(0, 10)).map(lambda p: p[0] / 10 ** p[1])
_floats = st.one_of(
    st.floats(),
    _decimals,
    _decimals.map(lambda x: math.nextafter(x, math.inf)),
    _decimals.map(lambda x: math.nextafter(x, -math.inf)),
    st.sampled_from([1e-4, 9.999999999999999e-05, 1e14, 4e14, 2.0**52, 1e16, 1e17, 0.0, -0.0]),
)


@settings(max_examples=3000)
@given(x=_floats, negative=st.booleans())
def test_float_text_is_pythons_repr(mod, x, negative):
    x = -x if negative else x
    assert mod._float_text(x) == repr(x)
