"""The module's number arithmetic gives what Python's own operators give: value, type and error."""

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
    if op in BINARY:
        expected = outcome(lambda: BINARY[op](a, b))
    else:
        expected = outcome(lambda: UNARY[op](a))
    assert outcome(lambda: mod._number_eval(op, a, b)) == expected
