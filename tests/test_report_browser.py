"""The standard report template, rendered as the module renders it and opened in headless Chromium."""

import functools
import json
import math
import random
import re
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

import jinja2
import pytest
from playwright.sync_api import TimeoutError as PlaywrightTimeoutError
from strategy_files import write_holder, write_ticks
from support import find_chromium, painted, run_cli, watched_page

import vulmer_pallix_backtest
from vulmer_pallix_backtest.engine import Backtest
from vulmer_pallix_backtest.engine.figures import run_figures
from vulmer_pallix_backtest.engine.loading import load_strategy
from vulmer_pallix_backtest.engine.report_page import fill_report
from vulmer_pallix_backtest.engine.ticks import read_tick_files

TEMPLATES = Path(vulmer_pallix_backtest.__file__).resolve().parent / "static" / "templates"
ROOT = Path(__file__).resolve().parents[1]
PAGE_BENCHMARK = ROOT / "benchmarks" / "report_page.py"
HOSTILE_CODE = "</script><b>x"
FMT = "%Y-%m-%d %H:%M:%S"
TAIPEI = timezone(timedelta(hours=8))

FEE_SETTINGS = {
    "stock": {
        "fee": 0.001425,
        "tax": 0.003,
        "per_trade_cost": 10,
        "slippage": {
            "buy": {"tick_count": 3, "direction": "up"},
            "sell": {"tick_count": 3, "direction": "down"},
        },
    },
    "future": {
        "fee": 2e-05,
        "tax": 2e-05,
        "per_trade_cost": 10,
        "slippage": {
            "buy": {"tick_count": 3, "direction": "up"},
            "sell": {"tick_count": 3, "direction": "down"},
        },
    },
}


def make_bars(code, count=60, start=datetime(2024, 1, 2, 9, 0)):
    """One-minute bars of a price swinging about 600 by 12 points, with some noise."""
    rng = random.Random(7)
    bars, close = [], 600.0
    for i in range(count):
        open_ = close
        close = float(round(600 + 12 * math.sin(i / 6)) + rng.choice([-1, 0, 1]))
        bars.append(
            {
                "time": (start + timedelta(minutes=i)).strftime(FMT),
                "code": code,
                "open": open_,
                "high": max(open_, close) + rng.choice([0, 1]),
                "low": min(open_, close) - rng.choice([0, 1]),
                "close": close,
                "volume": rng.randint(50, 900),
            }
        )
    return bars


def make_trade(code, bars, entry_at, exit_at, qty, long, exit_origin=None, second=17):
    """A profit row priced like the account does it: 3 ticks of 1.0 slippage, stock fees."""
    fee, tax, fixed, min_qty = 0.001425, 0.003, 10, 1000 * qty
    entry_origin = bars[entry_at]["close"]
    exit_origin = bars[exit_at]["close"] if exit_origin is None else exit_origin
    entry_price = entry_origin + (3.0 if long else -3.0)
    exit_price = exit_origin - (3.0 if long else -3.0)
    trade_cost = entry_price * min_qty * fee + fixed
    cover_cost = exit_price * min_qty * (fee + tax) + fixed
    move = (exit_price - entry_price) * min_qty
    profit = (move if long else -move) - (trade_cost + cover_cost)
    entry_dt = datetime.strptime(bars[entry_at]["time"], FMT) + timedelta(seconds=second)
    exit_dt = datetime.strptime(bars[exit_at]["time"], FMT) + timedelta(seconds=second)
    return {
        "code": code,
        "entry_dt": entry_dt.strftime(FMT),
        "entry_price": entry_price,
        "entry_origin_price": entry_origin,
        "exit_dt": exit_dt.strftime(FMT),
        "exit_price": exit_price,
        "exit_origin_price": exit_origin,
        "qty": qty,
        "min_qty": min_qty,
        "trade_cost": trade_cost,
        "cover_cost": cover_cost,
        "profit": profit,
        "profit_ratio": profit / (entry_price * min_qty + trade_cost),
    }


def deals_of(rows, longs):
    """The journal's deals behind the rows: a long opens with a buy, a short with a sell."""
    deals = []
    for row, long in zip(rows, longs):
        for key, buy in (("entry", long), ("exit", not long)):
            deals.append(
                {
                    "dt": row[f"{key}_dt"] + ".250000",
                    "action": "Buy" if buy else "Sell",
                    "quantity": row["qty"],
                    "price": row[f"{key}_origin_price"],
                }
            )
    return deals


def make_context(code, with_trades=True, bars=None, trades=None, product_type="Stock"):
    bars = make_bars(code) if bars is None else bars
    if trades is None:
        trades = [(1, 9, 2, True), (10, 27, 1, False), (44, 56, 3, True)] if with_trades else []
    rows = [make_trade(code, bars, *trade) for trade in trades]
    markers = []
    for row in rows:
        for kind in ("entry", "exit"):
            minute = datetime.strptime(row[f"{kind}_dt"], FMT).replace(second=0)
            markers.append(
                {
                    "code": row["code"],
                    "type": kind,
                    "dt": minute.strftime(FMT),
                    "qty": row["qty"],
                    "price": row[f"{kind}_price"],
                    "origin_price": row[f"{kind}_origin_price"],
                }
            )
    account_info = {
        "entry_times": len(rows),
        "cover_times": len(rows),
        "receive_amount": sum(r["exit_price"] * r["min_qty"] for r in rows),
        "payable_amount": sum(r["entry_price"] * r["min_qty"] for r in rows),
        "net_profit": sum(r["profit"] + r["trade_cost"] + r["cover_cost"] for r in rows),
        "extra_fee": sum(r["trade_cost"] + r["cover_cost"] for r in rows),
        "profit": sum(r["profit"] for r in rows),
    }
    capital = 10_000_000
    return {
        "kbar_df": json.dumps(bars),
        "profit_rows": rows,
        "profit_rows_json": json.dumps(rows),
        "include_profit_rows": json.dumps(markers),
        "fee_settings": FEE_SETTINGS,
        "account_info": account_info,
        "deals_json": json.dumps(deals_of(rows, [trade[3] for trade in trades])),
        "account_json": json.dumps(
            {
                "product_type": product_type if rows else None,
                "initial_capital": capital,
                "current_capital": capital + account_info["profit"],
            }
        ),
    }


@functools.cache
def report_template():
    # Configured as the module configures its environment.
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(str(TEMPLATES)))
    env.filters["tojson"] = lambda value: str(value).replace("'", '"')
    return env.get_template("profit_report.html")


def render(context, path):
    html = report_template().render(context)
    path.write_text(html, encoding="utf-8")
    return html


def render_filled(context, path, payload):
    render(context, path)
    assert fill_report(str(path), payload)


def seconds(text):
    """A bar's wall-clock text of Taipei as seconds since 1970 UTC, as the engine hands times."""
    return datetime.strptime(text, FMT).replace(tzinfo=TAIPEI).timestamp()


def bar_curve(bars):
    """A point at every bar's close, with values no bar or trade of the page could give."""
    equity = [1_000_000 + 37.25 * i * (-1) ** i for i in range(len(bars))]
    drawdown, peak = [], -math.inf
    for value in equity:
        peak = max(peak, value)
        drawdown.append(value - peak)
    return {
        "t": [seconds(bar["time"]) + 60 for bar in bars],
        "equity": equity,
        "drawdown": drawdown,
        "buy_and_hold": [1_000_000 * bar["close"] / bars[0]["open"] for bar in bars],
    }


def card(page, key):
    return page.locator(f'#stats .stat[data-key="{key}"]')


class PageLog:
    """Opens a report and keeps what the page said and fetched."""

    def __init__(self, browser, path):
        self.page, self.errors, self.requests = watched_page(browser)
        self.page.goto(path.as_uri())
        try:
            self.page.wait_for_function(
                "() => document.querySelector('#chart[data-draws] canvas')"
                " || document.querySelector('#chart.empty')",
                timeout=20_000,
            )
        except PlaywrightTimeoutError:
            pytest.fail(f"the chart was never drawn; the page said: {self.errors}")

    def count(self, selector):
        return self.page.locator(selector).count()


def view(page, expression):
    """A part of the model the chart was last painted from."""
    return page.evaluate(
        f"() => {{ const m = document.getElementById('chart').model; return {expression}; }}"
    )


def candle_count(log):
    return view(log.page, "m.candles.x.length")


def test_report_draws_bars_trades_and_escapes_code(browser, tmp_path):
    context = make_context(HOSTILE_CODE)
    report = tmp_path / "report.html"
    html = render(context, report)
    assert "<script src" not in html

    log = PageLog(browser, report)
    page = log.page
    assert log.errors == []
    assert log.requests == [report.as_uri()]

    assert candle_count(log) == 60
    bars = json.loads(context["kbar_df"])
    assert view(page, "m.candles.volume") == [b["volume"] for b in bars]
    assert view(page, "[m.entries.length, m.exits.length]") == [3, 3]
    # Red rises and green falls are on the canvas, not only in the model.
    assert painted(page, "#d9304f") > 100 and painted(page, "#15925a") > 100
    assert page.locator("#chart-note").is_hidden()
    # What the entry markers' hover shows: trade number, price, price before slippage, quantity.
    hover = view(page, "m.entries.map(p => [p.trade + 1, p.price, p.origin, p.qty])")
    rows = context["profit_rows"]
    assert hover == [
        [n, r["entry_price"], r["entry_origin_price"], r["qty"]] for n, r in enumerate(rows, 1)
    ]

    assert log.count("#trades tbody tr") == 3
    assert page.locator("#trades tbody tr").nth(1).locator("td").nth(1).inner_text() == "空"
    assert page.locator("#trades tbody tr").nth(0).locator("td").nth(1).inner_text() == "多"

    assert page.locator("#report-code").inner_text() == HOSTILE_CODE
    assert page.title() == f"{HOSTILE_CODE} 回測報告"
    assert log.count("b") == 0

    shot = tmp_path / "report.png"
    page.screenshot(path=str(shot), full_page=True)
    assert shot.stat().st_size > 10_000


def test_clicking_a_trade_zooms_to_it_and_fits_prices(browser, tmp_path):
    context = make_context("2330")
    report = tmp_path / "report.html"
    render(context, report)
    log = PageLog(browser, report)
    page = log.page

    page.locator("#trades tbody tr").nth(2).click()
    page.wait_for_function("() => document.getElementById('chart').dataset.window !== '0-59'")
    x_range, y_range = view(page, "[m.xr, m.ranges.price]")
    assert x_range[0] <= 44 and x_range[1] >= 56 and x_range[1] - x_range[0] < 59
    bars = json.loads(context["kbar_df"])
    lo, hi = max(0, math.ceil(x_range[0])), min(59, math.floor(x_range[1]))
    assert page.locator("#chart").get_attribute("data-window") == f"{lo}-{hi}"
    shown = bars[lo : hi + 1]
    assert y_range[0] < min(b["low"] for b in shown) < max(b["high"] for b in shown) < y_range[1]
    # Fitted to the visible bars, not to the whole run.
    assert y_range[1] - y_range[0] < 1.5 * (
        max(b["high"] for b in shown) - min(b["low"] for b in shown)
    )
    assert log.errors == []


def test_hovering_shows_the_bar_and_a_double_click_the_whole_run(browser, tmp_path):
    context = make_context("2330")
    report = tmp_path / "report.html"
    curve = bar_curve(json.loads(context["kbar_df"]))
    render_filled(context, report, {"curve": curve})
    log = PageLog(browser, report)
    page = log.page
    chart = page.locator("#chart")
    box = chart.bounding_box()

    # Bar 10 opens the second trade, a short.
    bar = json.loads(context["kbar_df"])[10]
    row = context["profit_rows"][1]
    page.mouse.move(box["x"] + view(page, "m.X(10)"), box["y"] + 100)
    lines = page.locator("#chart .tip").inner_text().splitlines()
    assert lines[0] == bar["time"][:16]
    assert f"收 {bar['close']:,.2f}" in lines[2]
    # The handed curve at the bar's close, not a value of the page's own.
    equity, drawdown, hold = (curve[k][10] for k in ("equity", "drawdown", "buy_and_hold"))
    assert lines[3] == f"權益 {equity:,.2f}　回撤 {drawdown:,.2f}　買進持有 {hold:,.2f}"
    assert lines[4] == (
        f"進場 #2 空 {row['entry_price']:,.2f}（原價 {row['entry_origin_price']:,.2f}）× 1"
    )

    page.locator("#trades tbody tr").nth(2).click()
    page.wait_for_function("() => document.getElementById('chart').dataset.window !== '0-59'")
    chart.dblclick(position={"x": box["width"] / 2, "y": 100})
    page.wait_for_function("() => document.getElementById('chart').dataset.window === '0-59'")
    assert view(page, "m.xr") == [-0.5, 59.5]
    assert log.errors == []


def test_report_without_trades(browser, tmp_path):
    report = tmp_path / "report.html"
    render(make_context("TXFA4", with_trades=False), report)
    log = PageLog(browser, report)
    assert log.errors == []
    assert candle_count(log) == 60
    assert view(log.page, "m.entries.length") == 0
    assert log.page.locator("#trades tbody tr").inner_text() == "這段期間沒有已實現的交易"
    assert log.page.locator("#report-code").inner_text() == "TXFA4"


def test_report_survives_a_nan_price(browser, tmp_path):
    # The engine's encoder writes a NaN float as the bare word NaN, which JSON.parse refuses.
    context = make_context("2330")
    bars = json.loads(context["kbar_df"])
    bars[30].update(high=float("nan"), close=float("nan"))
    context["kbar_df"] = json.dumps(bars)
    report = tmp_path / "report.html"
    render(context, report)
    log = PageLog(browser, report)
    assert log.errors == []
    assert candle_count(log) == 60
    y_range = view(log.page, "m.ranges.price")
    assert all(math.isfinite(v) for v in y_range) and y_range[0] > 500


def money(text):
    return float(text.replace(",", ""))


def chart_trace(page, name):
    return view(page, f"m.{name}")


def test_sides_come_from_the_deals(browser, tmp_path):
    bars = make_bars("2330")
    # A long, a short, and a long whose exit price equals its entry price: only its deals can
    # tell its side.
    trades = [(1, 9, 2, True), (10, 27, 1, False), (44, 56, 3, True, bars[44]["close"] + 6.0)]
    context = make_context("2330", bars=bars, trades=trades)
    rows = context["profit_rows"]
    assert rows[2]["entry_price"] == rows[2]["exit_price"]
    report = tmp_path / "report.html"
    render(context, report)
    log = PageLog(browser, report)
    page = log.page
    assert log.errors == []

    sides = page.locator("#trades tbody tr td:nth-child(2)").all_inner_texts()
    assert sides == ["多", "空", "多"]
    # Long entries point up in red, short entries down in green.
    symbols = view(page, "m.entries.map(p => p.symbol)")
    assert symbols == ["triangle-up", "triangle-down", "triangle-up"]


HANDED = {
    "sessions": "day only: the data holds no night-session tick of 2330",
    "period": "2024-01-02 09:00 – 2024-01-02 09:59",
    "figures": [
        {"key": "net_profit", "label": "Net profit", "text": "-12,345.67",
         "note": "after fee and tax", "tone": "down"},
        {"key": "sharpe", "label": "Sharpe", "text": "1.2", "note": "daily, √252", "tone": "up"},
        {"key": "win_rate", "label": "Win rate", "text": "33.3%", "note": "1 of 3", "tone": ""},
        {"key": "avg_hold", "label": "Hold", "text": "6 分 0 秒", "note": "", "tone": ""},
        {"key": "buy_and_hold", "label": "Buy and hold", "text": "+4.56%", "note": "from 600.00",
         "tone": "up"},
        # A key the page has no card for, with texts that would break out of the entry.
        {"key": "calmar", "label": "卡瑪 </script><b>x", "text": "0.98 <b>y</b>", "note": "</script>",
         "tone": "up"},
    ],
    "costs": [{"label": "手續費", "text": "1,234.00"}, {"label": "滑價", "text": "<b>8,000.00</b>"}],
    "exit_reasons": ["stop loss", None, "end of data"],
    "notes": ["no ticks of 0050: no alpha or beta", "<b>one</b> more"],
}  # fmt: skip


def test_a_filled_page_shows_exactly_what_it_was_handed(browser, tmp_path):
    context = make_context("2330")
    bars = json.loads(context["kbar_df"])
    curve = bar_curve(bars)
    report = tmp_path / "report.html"
    render_filled(context, report, {**HANDED, "curve": curve})
    log = PageLog(browser, report)
    page = log.page
    assert log.errors == []
    assert log.requests == [report.as_uri()]
    assert log.count("b") == 0

    for figure in HANDED["figures"]:
        shown = card(page, figure["key"])
        assert shown.is_visible()
        assert shown.locator(".value").inner_text() == figure["text"]
        assert shown.locator(".sub").text_content() == figure["note"]
        tones = shown.locator(".value").evaluate("e => [...e.classList].filter(c => c !== 'value')")
        assert tones == ([figure["tone"]] if figure["tone"] else [])
    # The page keeps its own labels; only a card it did not have takes the handed one.
    assert card(page, "net_profit").locator(".label").inner_text() == "淨損益"
    assert card(page, "calmar").locator(".label").inner_text() == "卡瑪 </script><b>x"
    visible = page.locator("#stats .stat:visible")
    assert visible.count() == len(HANDED["figures"])
    assert card(page, "max_drawdown").is_hidden() and card(page, "alpha").is_hidden()
    for text in visible.all_inner_texts():
        assert not any(word in text for word in ("NaN", "undefined", "1970", "Infinity"))
    assert page.locator("#figures-note").is_hidden()

    assert page.locator("#report-sessions").inner_text() == f"交易時段：{HANDED['sessions']}"
    assert page.locator("#report-period").inner_text() == HANDED["period"]
    costs = page.locator("#report-costs .cost").all_inner_texts()
    assert costs == ["手續費 1,234.00", "滑價 <b>8,000.00</b>"]
    assert page.locator("#report-notes li").all_inner_texts() == HANDED["notes"]
    reasons = page.locator("#trades tbody td:nth-child(15)").all_inner_texts()
    assert reasons == ["stop loss", "—", "end of data"]

    # One point at every bar's close: on its bar's right edge, so the UTC times met the
    # Taipei bars; drawn as handed, the buy-and-hold line beside the equity.
    assert view(page, "m.equity.x") == [k + 0.5 for k in range(60)]
    assert view(page, "m.equity.y") == curve["equity"]
    assert view(page, "m.drawdown.y") == curve["drawdown"]
    assert view(page, "m.hold.y") == pytest.approx(curve["buy_and_hold"], rel=1e-15)
    assert page.locator("#legend-buy-and-hold").inner_text() == "━ 買進持有"
    assert page.locator("#legend-equity").is_visible()
    assert painted(page, "#4f7cc9") > 50
    assert page.locator("#curve-note").is_hidden()


def test_a_page_the_module_wrote_alone_computes_no_figure(browser, tmp_path):
    context = make_context("2330")
    report = tmp_path / "report.html"
    html = render(context, report)
    assert '<script type="application/json" id="run-figures">null</script>' in html
    log = PageLog(browser, report)
    page = log.page
    assert log.errors == []

    values = page.locator("#stats .stat .value")
    assert values.count() == 19
    assert set(values.all_inner_texts()) == {"—"}
    assert page.locator("#stats .stat:visible").count() == 19
    assert "回測引擎執行回測時" in page.locator("#figures-note").inner_text()
    assert page.locator("#report-notes").is_hidden()
    assert page.locator("#report-sessions").is_hidden()
    assert page.locator("#report-costs").is_hidden()
    # No equity or drawdown pane, and the chart says why.
    assert view(page, "[m.layout.map(p => p.key), m.equity]") == [["price", "volume"], None]
    assert "回測引擎執行回測時提供" in page.locator("#curve-note").inner_text()
    assert page.locator("#legend-equity").is_hidden()
    assert page.locator("#legend-buy-and-hold").is_hidden()
    assert page.locator("#trades tbody td:nth-child(15)").all_inner_texts() == ["—"] * 3
    # The tables of the context render as they did.
    assert page.locator("#account tbody tr").count() == len(context["account_info"])
    assert page.locator("#fees thead th").all_inner_texts() == ["項目", "股票", "期貨"]


def test_a_page_handed_no_figures_hides_the_cards(browser, tmp_path):
    # What the engine hands until its statistics are wired in: the sessions alone.
    report = tmp_path / "report.html"
    render_filled(make_context("2330"), report, {"sessions": "day and night: chosen"})
    log = PageLog(browser, report)
    page = log.page
    assert log.errors == []
    assert page.locator("#stats").is_hidden()
    assert page.locator("#figures-note").is_hidden()
    assert page.locator("#report-sessions").inner_text() == "交易時段：day and night: chosen"
    assert "沒有提供" in page.locator("#curve-note").inner_text()
    assert page.locator("#report-period").inner_text().startswith("2024-01-02 09:00 ～ ")


def test_a_trade_without_its_deals_has_no_side(browser, tmp_path):
    context = make_context("2330")
    context["deals_json"] = json.dumps(json.loads(context["deals_json"])[2:])
    report = tmp_path / "report.html"
    render(context, report)
    log = PageLog(browser, report)
    sides = log.page.locator("#trades tbody tr td:nth-child(2)").all_inner_texts()
    assert sides == ["—", "空", "多"]
    assert log.errors == []


@pytest.mark.parametrize(
    "product_type, first, start, dropped",
    [
        # Trial ticks before the day session, moved to the second before 05:00.
        ("Future", datetime(2024, 1, 2, 4, 59), datetime(2024, 1, 2, 8, 45), 1),
        # Trial ticks before the stock open, moved to the last second of the day before.
        ("Stock", datetime(2024, 1, 1, 23, 59), datetime(2024, 1, 2, 9, 0), 1),
        # A night session's own bars before 05:00 are session bars.
        ("Future", datetime(2024, 1, 2, 4, 58), datetime(2024, 1, 2, 4, 59), 0),
    ],
)
def test_a_moved_pre_open_bar_does_not_start_the_chart(
    browser, tmp_path, product_type, first, start, dropped
):
    bars = make_bars("TXFA4", start=start)
    lead = make_bars("TXFA4", count=1, start=first)[0]
    if dropped:
        bars = [lead, *bars]
    else:
        bars = [lead, *make_bars("TXFA4", start=first + timedelta(minutes=1))]
    context = make_context("TXFA4", bars=bars, trades=[(3, 9, 1, True)], product_type=product_type)
    report = tmp_path / "report.html"
    render(context, report)
    log = PageLog(browser, report)
    period = log.page.locator("#report-period").inner_text()
    assert period.startswith(first.strftime("%Y-%m-%d %H:%M") if not dropped else
                             start.strftime("%Y-%m-%d %H:%M"))  # fmt: skip
    assert candle_count(log) == len(bars) - dropped
    assert log.errors == []


def test_sorting_the_table_keeps_each_row_its_trade(browser, tmp_path):
    context = make_context("2330")
    report = tmp_path / "report.html"
    render(context, report)
    log = PageLog(browser, report)
    page = log.page
    profits = [r["profit"] for r in context["profit_rows"]]
    page.locator("#trades thead th", has_text="損益").click()
    shown = [money(t) for t in page.locator("#trades tbody td:nth-child(12)").all_inner_texts()]
    assert shown == pytest.approx(sorted(profits), abs=0.005)
    page.locator("#trades thead th", has_text="損益").click()
    numbers = page.locator("#trades tbody td:nth-child(1)").all_inner_texts()
    best = max(range(3), key=lambda k: profits[k])
    assert numbers[0] == str(best + 1)

    page.locator("#trades tbody tr").nth(0).click()
    page.wait_for_function("() => document.getElementById('chart').dataset.window !== '0-59'")
    entry_bar = [1, 10, 44][best]
    lo, hi = map(int, page.locator("#chart").get_attribute("data-window").split("-"))
    assert lo <= entry_bar <= hi
    assert log.errors == []


def test_a_month_of_bars_is_drawn_at_the_detail_the_view_needs(browser, tmp_path):
    count = 20_000
    bars = make_bars("MXFA4", count=count)
    trades = [(k, k + 40, 1, k % 3 != 0) for k in range(100, count - 100, 700)]
    context = make_context("MXFA4", bars=bars, trades=trades, product_type="Future")
    report = tmp_path / "report.html"
    curve = bar_curve(bars)
    render_filled(context, report, {"curve": curve})
    log = PageLog(browser, report)
    page = log.page
    assert log.errors == []

    chart = page.locator("#chart")
    step = int(chart.get_attribute("data-step"))
    assert step > 1 and candle_count(log) <= count / step + 1
    candles = chart_trace(page, "candles")
    assert max(candles["high"]) == max(b["high"] for b in bars)
    assert min(candles["low"]) == min(b["low"] for b in bars)
    # Buckets keep the handed lines' extremes and their ends exact.
    for name, key in (("equity", "equity"), ("drawdown", "drawdown"), ("hold", "buy_and_hold")):
        line = chart_trace(page, name)
        assert len(line["y"]) < count / 2
        assert line["x"][-1] == count - 0.5 and line["y"][-1] == curve[key][-1]
        assert max(line["y"]) == max(curve[key]) and min(line["y"]) == min(curve[key])

    draws = int(chart.get_attribute("data-draws"))
    box = chart.bounding_box()
    page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 3)
    page.mouse.wheel(0, -600)
    page.wait_for_function(f"() => document.getElementById('chart').dataset.draws > {draws}")
    page.wait_for_timeout(100)
    assert int(chart.get_attribute("data-draws")) == draws + 1
    assert int(chart.get_attribute("data-step")) < step
    lo, hi = map(int, chart.get_attribute("data-window").split("-"))
    assert 0 < lo < count / 2 < hi < count - 1

    page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 3)
    page.mouse.down()
    page.mouse.move(box["x"] + box["width"] / 2 + 200, box["y"] + box["height"] / 3, steps=4)
    page.mouse.up()
    page.wait_for_function(f"() => document.getElementById('chart').dataset.window !== '{lo}-{hi}'")
    panned = list(map(int, chart.get_attribute("data-window").split("-")))
    assert panned[0] < lo and panned[1] - panned[0] == pytest.approx(hi - lo, abs=2)

    page.locator("#trades tbody tr").nth(5).click()
    entry, exit_ = trades[5][:2]
    page.wait_for_function(
        f"() => {{ const w = document.getElementById('chart').dataset.window.split('-');"
        f" return +w[0] <= {entry} && +w[1] >= {exit_} && +w[1] - +w[0] < 200; }}"
    )
    assert chart.get_attribute("data-step") == "1"
    assert log.errors == []


def test_the_page_benchmark_runs_end_to_end(tmp_path):
    if find_chromium() is None:
        pytest.skip("no chromium executable on PATH")
    out = tmp_path / "page.json"
    proc = subprocess.run(
        [sys.executable, str(PAGE_BENCHMARK), "--bars", "3000", "--rounds", "1"]
        + ["--json", str(out)],
        check=False,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (row,) = json.loads(out.read_text())
    assert row["bars"] == 3000 and row["trades"] > 0
    assert all(row[k]["worst"] > 0 for k in ("load", "zoom", "pan", "row click", "reset"))
    assert "| 3,000 |" in proc.stdout


def test_the_summary_the_page_and_the_result_say_the_same(mod, browser, tmp_path):
    """A run of the command line: every figure of its summary stands, as the same text, on the
    code's report page, and is the text of the run's own statistics."""
    strategy, ticks, out = write_holder(tmp_path), write_ticks(tmp_path), tmp_path / "data"
    args = ["run", strategy, str(ticks), "--set", "hold=5", "--risk-free", "0.01"]
    status, text = run_cli(mod, [*args, "--out", str(out)])
    assert status == 0, text
    lone = Backtest(
        load_strategy(strategy), read_tick_files([str(ticks)]), {"hold": 5}, risk_free=0.01
    ).run()
    figures = run_figures(lone)
    log = PageLog(browser, out / "report" / "MXF-report.html")
    assert not log.errors
    for figure in figures:
        row = re.search(rf"^│ {re.escape(figure.label)}\s+│ (.+?)\s+│$", text, re.MULTILINE)
        assert row and row.group(1) == figure.text, figure.label
        shown = card(log.page, figure.key).locator(".value").inner_text()
        assert shown == figure.text, figure.key
    assert re.search(r"risk-free 1\.00% a year", text)
