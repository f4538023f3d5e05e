"""The texts of a run's figures and of the costs in force."""

from __future__ import annotations

import math

import pytest

from vulmer_pallix_backtest.engine.config import FamilyCosts, Fees
from vulmer_pallix_backtest.engine.figures import (
    cost_lines,
    duration,
    money,
    percent,
    ratio,
)


@pytest.mark.parametrize(
    ("shown", "expected"),
    [
        (money(-1234.5), "-1,234.50"),
        (money(None), "n/a"),
        (percent(0.12345), "12.35%"),
        (ratio(math.inf), "inf"),
        (ratio(None), "n/a"),
        (duration(0), "0 min"),
        (duration(59 * 60 + 31), "1 h"),
        (duration(26 * 3600 + 120), "1 d 2 h 2 min"),
    ],
)
def test_figure_texts(shown, expected):
    assert shown == expected


def test_costs_in_force_fill_the_account_defaults_and_name_what_the_run_trades():
    fees = Fees(future=FamilyCosts(per_trade_cost=0, slippage_buy=2), day_trade_tax=0.0015)
    costs = fees.in_force()
    assert costs["future"] == {
        "fee": 0.00002, "tax": 0.00002, "per_trade_cost": 0, "slippage_buy": 2, "slippage_sell": 3,
    }  # fmt: skip
    assert costs["stock"]["slippage_buy"] == 3 and costs["stock"]["fee"] == 0.001425
    assert cost_lines(costs, {"MXF": "Future"}) == [
        (
            "Future costs",
            "fee 0.0020%, tax 0.0020%, 0 a trade, slippage 2 ticks on buys and 3 on sells",
        )
    ]
    stock = cost_lines(costs, {"2330": "Stock"})
    assert [label for label, _ in stock] == ["Stock costs", "Day-trade tax"]
    assert stock[1][1] == "0.1500%"
