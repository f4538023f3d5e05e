"""Load and interaction times of the standard report page in headless Chromium.

    python benchmarks/report_page.py [--bars 20000 250000] [--rounds 5] [--template FILE]
                                     [--keep DIR] [--json FILE]

For each size a report of one-minute futures bars (day and night sessions, a random walk, a
round trip every few hundred bars) is rendered by the module's own template and opened in the
system's Chromium. Load is the time from navigation to the first painted chart; an interaction
(zoom by the wheel from the whole run, pan by dragging, a click on a trade row, a double click
back to the whole run) is timed inside the page from its event to the paint after the chart's
redraw. `--template` measures another template file instead (for example an older revision
taken out with `git show REV:path`), rendered by the same jinja2 set-up. A page with a
`run-figures` entry is then handed an equity, drawdown and buy-and-hold curve of a point per
bar, as a run hands them, so the chart draws all its panes. The figures are the median and the
worst of the rounds.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path

import jinja2
from playwright.sync_api import sync_playwright

os.environ["TZ"] = "Asia/Taipei"
time.tzset()

from vulmer_pallix_backtest.engine.report_page import fill_report

FMT = "%Y-%m-%d %H:%M:%S"
# bars: (load limit, interaction limit), in seconds
TARGETS = {20_000: (1.5, 0.2), 250_000: (4.0, 0.3)}
FEE_SETTINGS = {
    kind: {
        "fee": fee,
        "tax": tax,
        "per_trade_cost": 10,
        "slippage": {
            "buy": {"tick_count": 1, "direction": "up"},
            "sell": {"tick_count": 1, "direction": "down"},
        },
    }
    for kind, fee, tax in (("stock", 0.001425, 0.003), ("future", 2e-05, 2e-05))
}

# Marks the first chart paint and counts redraws, for the page under test and an older one.
INIT_SCRIPT = """
window.__marks = { drawn: null };
new MutationObserver(function (list) {
  if (window.__marks.drawn === null && list.some(function (m) {
        return m.target.id === "chart" && m.target.dataset.window; })) {
    window.__marks.drawn = -1;
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      window.__marks.drawn = performance.now(); }); });
  }
}).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-window"] });
"""

# Runs one interaction and resolves with the milliseconds until the paint after the redraw.
MEASURE = """
async ([kind]) => {
  const chart = document.getElementById("chart");
  const box = chart.querySelector(".nsewdrag") || chart;
  const r = box.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 3;
  const target = document.elementFromPoint(x, y) || chart;
  // A drag's moves, several as from a hand, reach the page's root and bubble up to the window.
  const root = document.documentElement;
  const done = new Promise(resolve => {
    const seen = new MutationObserver(() => {
      seen.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(resolve));
    });
    seen.observe(chart, { attributes: true, attributeFilter: ["data-window", "data-draws"] });
  });
  const mouse = (type, at, on) => (on || target).dispatchEvent(new MouseEvent(type, {
    bubbles: true, cancelable: true, clientX: at, clientY: y, button: 0, buttons: 1, view: window }));
  const t0 = performance.now();
  if (kind === "zoom") {
    target.dispatchEvent(new WheelEvent("wheel", {
      bubbles: true, cancelable: true, clientX: x, clientY: y, deltaY: -1200, deltaMode: 0 }));
  } else if (kind === "pan") {
    mouse("mousedown", x);
    for (const dx of [20, 60, 110, 160, 200]) { mouse("mousemove", x + dx, root); }
    mouse("mouseup", x + 200, root);
  } else if (kind === "row click") {
    const rows = document.querySelectorAll("#trades tbody tr[data-trade]");
    rows[Math.floor(rows.length / 2)].click();
  } else {
    mouse("mousedown", x); mouse("mouseup", x); mouse("click", x);
    mouse("mousedown", x); mouse("mouseup", x); mouse("click", x);
    target.dispatchEvent(new MouseEvent("dblclick", {
      bubbles: true, cancelable: true, clientX: x, clientY: y, view: window }));
  }
  await Promise.race([done, new Promise((_, fail) => setTimeout(() => fail(new Error("no redraw")), 60000))]);
  return performance.now() - t0;
}
"""
INTERACTIONS = ("zoom", "pan", "row click", "reset")


def session_minutes(start: datetime):
    """One-minute bar times of futures sessions on weekdays: 08:45 to 13:44, 15:00 to 04:59."""
    day = start
    while True:
        if day.weekday() < 5:
            for first, count in (
                (day.replace(hour=8, minute=45), 300),
                (day.replace(hour=15), 840),
            ):
                for k in range(count):
                    yield first + timedelta(minutes=k)
        day += timedelta(days=1)


def make_context(count: int, seed: int = 3) -> dict:
    rng = random.Random(seed)
    code, close, bars = "MXFR1", 17_000.0, []
    for _, moment in zip(range(count), session_minutes(datetime(2024, 1, 2))):
        open_ = close
        close = max(1000.0, round(close + rng.gauss(0, 6)))
        bars.append(
            {
                "time": moment.strftime(FMT),
                "code": code,
                "open": open_,
                "high": max(open_, close) + rng.randint(0, 4),
                "low": min(open_, close) - rng.randint(0, 4),
                "close": close,
                "volume": rng.randint(1, 400),
            }
        )
    rows, markers, deals, at = [], [], [], 50
    while at + 200 < count:
        entry, exit_ = at, at + rng.randint(5, 150)
        long, qty, unit = rng.random() < 0.6, rng.randint(1, 3), 50
        min_qty = qty * unit
        slip = 1.0 if long else -1.0
        entry_origin, exit_origin = bars[entry]["close"], bars[exit_]["close"]
        entry_price, exit_price = entry_origin + slip, exit_origin - slip
        trade_cost = 2e-05 * min_qty * entry_price + 10
        cover_cost = 4e-05 * min_qty * exit_price + 10
        move = (exit_price - entry_price) * min_qty
        profit = (move if long else -move) - trade_cost - cover_cost
        row = {
            "code": code,
            "entry_dt": bars[entry]["time"][:17] + "12",
            "entry_price": entry_price,
            "entry_origin_price": entry_origin,
            "exit_dt": bars[exit_]["time"][:17] + "41",
            "exit_price": exit_price,
            "exit_origin_price": exit_origin,
            "qty": qty,
            "min_qty": min_qty,
            "trade_cost": trade_cost,
            "cover_cost": cover_cost,
            "profit": profit,
            "profit_ratio": profit / (entry_price * min_qty + trade_cost),
        }
        rows.append(row)
        for kind, bar, buy in (("entry", entry, long), ("exit", exit_, not long)):
            markers.append(
                {
                    "code": code,
                    "type": kind,
                    "dt": bars[bar]["time"],
                    "qty": qty,
                    "price": row[f"{kind}_price"],
                    "origin_price": row[f"{kind}_origin_price"],
                }
            )
            deals.append(
                {
                    "dt": row[f"{kind}_dt"] + ".000000",
                    "action": "Buy" if buy else "Sell",
                    "quantity": qty,
                    "price": row[f"{kind}_origin_price"],
                }
            )
        at = exit_ + rng.randint(20, 250)
    total = sum(r["profit"] for r in rows)
    return {
        "kbar_df": json.dumps(bars),
        "profit_rows": rows,
        "profit_rows_json": json.dumps(rows),
        "include_profit_rows": json.dumps(markers),
        "fee_settings": FEE_SETTINGS,
        "account_info": {
            "entry_times": len(rows),
            "cover_times": len(rows),
            "receive_amount": 0,
            "payable_amount": 0,
            "net_profit": 0,
            "extra_fee": 0,
            "profit": total,
        },
        "deals_json": json.dumps(deals),
        "account_json": json.dumps(
            {
                "product_type": "Future",
                "initial_capital": 5_000_000,
                "current_capital": 5_000_000 + total,
            }
        ),
    }


def curve_of(context: dict) -> dict:
    """A point at every bar's close: the realised profit on the capital, its drawdown, and the
    capital put into the contract at the first open."""
    bars, capital = json.loads(context["kbar_df"]), 5_000_000.0
    exits = sorted((row["exit_dt"][:16], row["profit"]) for row in context["profit_rows"])
    t, equity, drawdown, hold = [], [], [], []
    value, peak, at = capital, capital, 0
    for bar in bars:
        while at < len(exits) and exits[at][0] <= bar["time"][:16]:
            value += exits[at][1]
            at += 1
        peak = max(peak, value)
        t.append(datetime.strptime(bar["time"], FMT).timestamp() + 60)
        equity.append(value)
        drawdown.append(value - peak)
        hold.append(capital * bar["close"] / bars[0]["open"])
    return {"t": t, "equity": equity, "drawdown": drawdown, "buy_and_hold": hold}


def load_template(path: Path | None):
    if path is None:
        from vulmer_pallix_backtest.modules.positions import positions

        return positions.template
    import vulmer_pallix_backtest

    templates = Path(vulmer_pallix_backtest.__file__).resolve().parent / "static" / "templates"
    loader = jinja2.FileSystemLoader([str(path.resolve().parent), str(templates)])
    return jinja2.Environment(loader=loader).get_template(path.name)


def find_chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    sys.exit("no chromium executable on PATH")


def measure(browser, report: Path, rounds: int) -> dict:
    loads, times = [], {kind: [] for kind in INTERACTIONS}
    for _ in range(rounds):
        context = browser.new_context(viewport={"width": 1360, "height": 900})
        context.add_init_script(INIT_SCRIPT)
        page = context.new_page()
        errors: list[str] = []
        page.on("pageerror", lambda exc, seen=errors: seen.append(str(exc)))
        page.goto(report.as_uri(), timeout=300_000)
        page.wait_for_function("() => window.__marks.drawn > 0", timeout=300_000, polling=50)
        loads.append(page.evaluate("() => window.__marks.drawn") / 1000)
        page.wait_for_timeout(300)
        for kind in INTERACTIONS:
            times[kind].append(page.evaluate(MEASURE, [kind]) / 1000)
            page.wait_for_timeout(150)
        if errors:
            sys.exit(f"{report.name}: the page failed: {errors}")
        context.close()
    return {"load": loads, **times}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bars", type=int, nargs="+", default=[20_000, 250_000])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--template", type=Path, help="measure this template file instead")
    parser.add_argument("--keep", type=Path, help="keep the rendered reports in this folder")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args(argv)

    template = load_template(args.template)
    out = args.keep or Path(tempfile.mkdtemp(prefix="report-page-"))
    out.mkdir(parents=True, exist_ok=True)
    results = []
    with sync_playwright() as pw:
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        browser = pw.chromium.launch(executable_path=find_chromium(), env=env)
        for count in args.bars:
            context = make_context(count)
            report = out / f"bars-{count}.html"
            started = time.perf_counter()
            report.write_text(template.render(context), encoding="utf-8")
            rendered = time.perf_counter() - started
            fill_report(str(report), {"curve": curve_of(context)})
            figures = measure(browser, report, args.rounds)
            results.append(
                {
                    "bars": count,
                    "trades": len(context["profit_rows"]),
                    "file_mb": report.stat().st_size / 1e6,
                    "render_s": rendered,
                    **{
                        k: {"median": statistics.median(v), "worst": max(v)}
                        for k, v in figures.items()
                    },
                }
            )
        browser.close()
    if not args.keep:
        shutil.rmtree(out)

    print(f"Chromium {find_chromium()}, {args.rounds} rounds, median (worst) in seconds")
    head = ["bars", "trades", "file", "render", "load", *INTERACTIONS, "targets"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    failed = False
    for r in results:
        load_limit, act_limit = TARGETS.get(r["bars"], (math.inf, math.inf))
        ok = r["load"]["worst"] <= load_limit and all(
            r[k]["worst"] <= act_limit for k in INTERACTIONS
        )
        failed = failed or not ok
        cells = [
            f"{r['bars']:,}",
            f"{r['trades']:,}",
            f"{r['file_mb']:.1f} MB",
            f"{r['render_s']:.2f}",
            f"{r['load']['median']:.2f} ({r['load']['worst']:.2f})",
            *(f"{r[k]['median']:.3f} ({r[k]['worst']:.3f})" for k in INTERACTIONS),
            ("met" if ok else "MISSED")
            + (f": ≤ {load_limit:g} / ≤ {act_limit:g}" if load_limit < math.inf else ""),
        ]
        print("| " + " | ".join(cells) + " |")
    if args.json:
        args.json.write_text(json.dumps(results, indent=2), encoding="utf-8")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
