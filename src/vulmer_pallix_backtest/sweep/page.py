"""The sweep's HTML page: a heatmap of one metric over two parameters and a sortable table of
every run. One file with its style and script inline, so it opens offline."""

from __future__ import annotations

import html
import math
from collections.abc import Sequence
from typing import Any

from ..engine.result import METRICS
from .table import METRIC_COLUMNS

LOW, MIDDLE, HIGH = (215, 48, 39), (254, 224, 139), (26, 152, 80)

SCRIPT = """
document.querySelectorAll("table.runs th").forEach((th, column) => {
  th.addEventListener("click", () => {
    const body = th.closest("table").tBodies[0];
    const ascending = th.dataset.order !== "asc";
    th.closest("tr").querySelectorAll("th").forEach((other) => delete other.dataset.order);
    th.dataset.order = ascending ? "asc" : "desc";
    const value = (row) => row.cells[column].dataset.value;
    const rows = Array.from(body.rows);
    rows.sort((a, b) => {
      const x = value(a), y = value(b);
      if (x === "" || y === "") return (x === "") - (y === "");
      const nx = Number(x), ny = Number(y);
      const order = !isNaN(nx) && !isNaN(ny) ? nx - ny : x.localeCompare(y);
      return ascending ? order : -order;
    });
    rows.forEach((row) => body.appendChild(row));
  });
});
"""

STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; margin-bottom: 2em; }
td, th { border: 1px solid #ccc; padding: 4px 8px; text-align: right; }
table.runs th { cursor: pointer; background: #f2f2f2; }
table.runs th[data-order="asc"]::after { content: " \\25B2"; }
table.runs th[data-order="desc"]::after { content: " \\25BC"; }
table.heatmap td { min-width: 5em; }
tr.error td { color: #a00; }
td.text { text-align: left; }
caption { text-align: left; font-weight: bold; margin-bottom: 0.5em; }
"""


def _shown(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return f"{value:,.4f}" if abs(value) < 100 else f"{value:,.2f}"
    return str(value)


def _sort_value(value: Any) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    if isinstance(value, float) and math.isinf(value):
        return "1e308" if value > 0 else "-1e308"
    return str(value)


def _colour(share: float) -> str:
    low, high = (LOW, MIDDLE) if share < 0.5 else (MIDDLE, HIGH)
    t = share * 2 if share < 0.5 else share * 2 - 1
    red, green, blue = (round(a + (b - a) * t) for a, b in zip(low, high))
    return f"rgb({red},{green},{blue})"


def heatmap(rows: Sequence[dict[str, Any]], metric: str, x: str, y: str | None) -> str:
    """Rows are the values of `y`, columns those of `x`; a cell holds the best value of the
    metric among the runs at that point (other swept parameters may vary within it)."""
    larger = METRICS[metric]
    ok = [row for row in rows if row["status"] == "ok" and row[metric] is not None]
    xs = list(dict.fromkeys(row[x] for row in rows))
    ys = list(dict.fromkeys(row[y] for row in rows)) if y else [None]
    best: dict[tuple[Any, ...], float] = {}
    for row in ok:
        key = (row[x], row[y] if y else None)
        value = row[metric]
        if key not in best or (value > best[key] if larger else value < best[key]):
            best[key] = value
    finite = [value for value in best.values() if not math.isinf(value)]
    low, high = (min(finite), max(finite)) if finite else (0.0, 0.0)
    over = html.escape(x) + (f" and {html.escape(y)}" if y else "")
    out = [f'<table class="heatmap"><caption>{html.escape(metric)} over {over}</caption>']
    out.append(f"<tr><th>{html.escape(y or '')} \\ {html.escape(x)}</th>")
    out.extend(f"<th>{html.escape(_shown(value))}</th>" for value in xs)
    out.append("</tr>")
    for y_value in ys:
        out.append(f"<tr><th>{html.escape(_shown(y_value))}</th>")
        for x_value in xs:
            value = best.get((x_value, y_value))
            if value is None:
                out.append('<td class="cell empty"></td>')
                continue
            share = 0.5 if high == low else (min(max(value, low), high) - low) / (high - low)
            if not larger:
                share = 1 - share
            out.append(
                f'<td class="cell" style="background:{_colour(share)}">'
                f"{html.escape(_shown(value))}</td>"
            )
        out.append("</tr>")
    out.append("</table>")
    return "".join(out)


def runs_table(rows: Sequence[dict[str, Any]], names: Sequence[str]) -> str:
    """A failed run has no figures, only its error and a link to its traceback."""
    columns = ["run", *names, *METRIC_COLUMNS, "status", "error", "reports"]
    out = ['<table class="runs"><caption>Every run (click a heading to sort)</caption><thead><tr>']
    out.extend(f"<th>{html.escape(column)}</th>" for column in columns)
    out.append("</tr></thead><tbody>")
    for row in sorted(rows, key=lambda row: row["run"]):
        css = "" if row["status"] == "ok" else ' class="error"'
        out.append(f"<tr{css}>")
        for column in columns[:-3]:
            value = row.get(column)
            out.append(
                f'<td data-value="{html.escape(_sort_value(value))}">'
                f"{html.escape(_shown(value))}</td>"
            )
        status = row["status"]
        error = html.escape(row.get("error") or "")
        out.append(f'<td data-value="{status}">{html.escape(status)}</td>')
        out.append(f'<td class="text" data-value="{error}">{error}</td>')
        links = " ".join(
            f'<a href="{html.escape(href)}">{html.escape(label)}</a>'
            for label, href in row.get("reports") or ()
        )
        out.append(f'<td data-value="{1 if links else 0}">{links}</td></tr>')
    out.append("</tbody></table>")
    return "".join(out)


def render(
    rows: Sequence[dict[str, Any]],
    names: Sequence[str],
    metric: str,
    axes: tuple[str, str | None],
    title: str,
) -> str:
    x, y = axes
    return (
        '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
        f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>"
        f"<h1>{html.escape(title)}</h1>"
        f"{heatmap(rows, metric, x, y)}{runs_table(rows, names)}"
        f"<script>{SCRIPT}</script></body></html>"
    )
