"""The texts of a run's figures: made once here from `Result`, and shown as they are by the
command line's summary and the report page, so that both always say the same."""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from .result_data import ResultData
from .statistics import (
    Statistics,
    buy_and_hold_curve,
    drawdown_curve,
    since_epoch,
)

NO_VALUE = "n/a"


@dataclass(frozen=True)
class Figure:
    """One figure as shown: `tone` is "up" for a gain, "down" for a loss (red and green on the
    pages), empty for neither."""

    key: str
    label: str
    text: str
    note: str = ""
    tone: str = ""


def money(value: float | None) -> str:
    return NO_VALUE if value is None else f"{value:,.2f}"


def percent(value: float | None) -> str:
    return NO_VALUE if value is None else f"{value:.2%}"


def ratio(value: float | None) -> str:
    if value is None:
        return NO_VALUE
    return "inf" if math.isinf(value) else f"{value:.2f}"


def duration(seconds: float | None) -> str:
    if seconds is None:
        return NO_VALUE
    minutes = round(seconds / 60)
    days, minutes = divmod(minutes, 24 * 60)
    hours, minutes = divmod(minutes, 60)
    parts = [f"{days} d"] if days else []
    if hours:
        parts.append(f"{hours} h")
    if minutes or not parts:
        parts.append(f"{minutes} min")
    return " ".join(parts)


def _tone(value: float | None, zero: float = 0.0) -> str:
    if value is None or value == zero:
        return ""
    return "up" if value > zero else "down"


def ratio_rule(stats: Statistics) -> str:
    """How the ratios were measured, said beside each of them."""
    return (
        f"{stats.trading_days} trading days of daily returns, annualised by √252, risk-free "
        f"{stats.risk_free:.2%} a year; a night session counts to the trading day it opens for"
    )


def run_figures(result: ResultData) -> list[Figure]:
    stats = result.statistics
    # The whole rule is said once beside the figures; each ratio names its rate.
    rule = f"daily, risk-free {stats.risk_free:.2%} a year"
    figures = [
        Figure(
            "net_profit", "Net profit", money(result.net_profit),
            "realised, after fees and taxes", _tone(result.net_profit),
        ),
        Figure(
            "return", "Return", percent(stats.total_return),
            "final equity over the initial capital", _tone(stats.total_return),
        ),
        Figure("final_capital", "Final capital", money(result.final_capital),
               f"from {money(result.initial_capital)}"),
        Figure(
            "max_drawdown", "Max drawdown",
            f"{percent(stats.max_drawdown)} ({money(stats.max_drawdown_money)})",
            "the largest fall of the equity from its running peak, at minute marks",
            "down" if stats.max_drawdown_money else "",
        ),
        Figure("sharpe", "Sharpe", ratio(stats.sharpe), rule, _tone(stats.sharpe)),
        Figure("sortino", "Sortino", ratio(stats.sortino), rule, _tone(stats.sortino)),
        Figure("trades", "Closed trades", f"{stats.trades:,}"),
        Figure("win_rate", "Win rate", percent(stats.win_rate), "closed trades with a profit"),
        Figure(
            "profit_factor", "Profit factor", ratio(stats.profit_factor),
            "gross wins over gross losses", _tone(stats.profit_factor, 1.0),
        ),
        Figure(
            "expectancy", "Expectancy", money(stats.expectancy),
            "mean net profit of a closed trade", _tone(stats.expectancy),
        ),
        Figure("avg_win", "Average win", money(stats.avg_win), "", _tone(stats.avg_win)),
        Figure("avg_loss", "Average loss", money(stats.avg_loss), "", _tone(stats.avg_loss)),
        Figure("avg_hold", "Average hold", duration(stats.avg_hold_seconds), "entry to exit"),
        Figure(
            "exposure", "Exposure", percent(stats.exposure),
            "minute marks with an open position",
        ),
        Figure("losing_streak", "Longest losing streak", f"{stats.losing_streak:,}",
               "closed trades in a row, in exit order"),
        Figure(
            "costs", "Costs", money(stats.costs + stats.slippage),
            f"fees and taxes {money(stats.costs)}, slippage {money(stats.slippage)}",
        ),
    ]  # fmt: skip
    if stats.benchmark is not None:
        held = f"{stats.benchmark}: the whole capital in at its first price, no costs"
        figures += [
            Figure(
                "buy_and_hold", f"Buy and hold {stats.benchmark}", percent(stats.buy_and_hold), held,
                _tone(stats.buy_and_hold),
            ),
            Figure("alpha", "Alpha", percent(stats.alpha),
                   f"a year, against {stats.benchmark}; {rule}", _tone(stats.alpha)),
            Figure("beta", "Beta", ratio(stats.beta), f"against {stats.benchmark}"),
        ]  # fmt: skip
    return figures


def cost_lines(costs: Mapping[str, Any], products: Mapping[str, str]) -> list[tuple[str, str]]:
    """Every cost setting in force for the product families the run trades, as (label, text):
    `costs` is `Result.costs`."""
    lines = []
    families = {"stock" if kind == "Stock" else "future" for kind in products.values()}
    for family in ("stock", "future"):
        if family not in families:
            continue
        setting = costs[family]
        lines.append(
            (
                f"{family.capitalize()} costs",
                f"fee {setting['fee']:.4%}, tax {setting['tax']:.4%}, "
                f"{setting['per_trade_cost']:,} a trade, slippage {setting['slippage_buy']} "
                f"ticks on buys and {setting['slippage_sell']} on sells",
            )
        )
    if "stock" in families:
        rate = costs.get("day_trade_tax")
        lines.append(("Day-trade tax", "not used" if rate is None else f"{rate:.4%}"))
    return lines


def rule_lines(rules: Mapping[str, Any]) -> list[tuple[str, str]]:
    """The order rules in force and the margins of the futures codes, as one (label, text):
    `rules` is `Result.rules` (empty for a result made before there were rules)."""
    if not rules:
        return []
    parts = [
        "limits fill at their price" if rules["limit_fill"] == "at" else "limits fill through",
        "a tick fills its quantity at most" if rules["volume_limit"] else "orders fill whole",
        "stock buys cut to the cash" if rules["size_to_cash"] else "stock buys within the cash",
    ]
    parts += [
        f"{code} margin {money(margin['initial'])} / {money(margin['maintenance'])} "
        f"({margin['source']})"
        for code, margin in rules["margins"].items()
    ]
    return [("Order rules", "; ".join(parts))]


def price(value: float) -> str:
    """A price as the exchange writes it: thousands commas, no trailing zero decimals."""
    text = f"{value:,.4f}".rstrip("0")
    return text.rstrip(".")


def contract_notes(result: ResultData) -> list[str]:
    """The contract months each code traded, every roll of a held position and every
    settlement at expiry, each line opening with its code as the report page's notes want."""
    lines = [
        f"{code}: contracts traded {', '.join(months)}"
        for code, months in result.traded_contracts.items()
    ]
    for roll in result.rolls:
        side = "long" if roll["quantity"] > 0 else "short"
        lines.append(
            f"{roll['code']}: rolled {abs(roll['quantity'])} {side} from {roll['old']} at "
            f"{price(roll['old_price'])} to {roll['new']} at {price(roll['new_price'])} on "
            f"{since_epoch(roll['timestamp']):%Y-%m-%d}"
        )
    for settled in result.settlements:
        where = f"{settled['code']} {settled['contract']} settled at"
        if settled["why"] is None:
            lines.append(f"{where} the {settled['source']} {price(settled['price'])}")
        else:
            lines.append(
                f"{where} its {settled['source']} {price(settled['price'])}: {settled['why']}"
            )
    return lines


def _moment(seconds: float) -> str:
    return f"{since_epoch(seconds):%Y-%m-%d %H:%M}"


def period(result: ResultData) -> str | None:
    """From the start of the first marked minute to the end of the last; None without marks."""
    if not result.equity:
        return None
    return f"{_moment(result.equity[0][0] - 60)} – {_moment(result.equity[-1][0])}"


def run_header(result: ResultData) -> list[tuple[str, str]]:
    """What a run was, as (label, text): the strategy, its parameters, the codes traded, the
    ticks read and the period."""
    params = ", ".join(f"{name}={value!r}" for name, value in result.params.items())
    codes = ", ".join(f"{code} ({kind})" for code, kind in result.products.items())
    return [
        ("Strategy", result.strategy),
        ("Parameters", params or "none"),
        ("Codes", codes or "none"),
        ("Ticks", f"{result.ticks:,}"),
        ("Period", period(result) or NO_VALUE),
    ]


def report_payload(result: ResultData, code: str, sessions: str | None) -> dict[str, Any]:
    """What the report page of `code` shows of the run; the page computes nothing of it."""
    equity = result.equity
    times = [moment for moment, _ in equity]
    values = [value for _, value in equity]
    stats = result.statistics
    bench = None
    if stats.benchmark is not None and stats.buy_and_hold is not None:
        bench = buy_and_hold_curve(result.prices[stats.benchmark], result.initial_capital)
    others = tuple(f"{other}{end}" for other in result.products if other != code for end in " :")
    notes = [ratio_rule(stats), *(n for n in result.notes if not n.startswith(others))]
    notes += result.warnings
    if stats.trading_days < 2:
        notes.append("fewer than two trading days: no Sharpe, Sortino, alpha or beta")
    return {
        "sessions": sessions,
        "period": period(result),
        "figures": [vars(figure) for figure in run_figures(result)],
        "costs": [
            {"label": label, "text": text}
            for label, text in [
                *cost_lines(result.costs, result.products),
                *rule_lines(result.rules),
            ]
        ],
        "curve": {
            "t": times,
            "equity": values,
            "drawdown": drawdown_curve(values, result.initial_capital),
            "buy_and_hold": bench,
        }
        if times
        else None,
        "exit_reasons": [t.get("exit_reason") for t in result.trades if t["code"] == code],
        "notes": notes,
    }
