"""The sweep's HTML page: a heatmap of one metric over two parameters and a sortable table of
every run. One file with its style and script inline, so it opens offline."""

from __future__ import annotations

import html
import math
from collections.abc import Sequence
from typing import Any

from ..engine.result import METRICS
from .table import METRIC_COLUMNS, ranked

# The report template's colours: profit red and loss green, as Taiwan's markets show them, on the
# template's light background for a cell at break-even.
UP, DOWN, EVEN = "#d9304f", "#15925a", "#f4f6f9"

# Where a ratio turns from losing to winning; drawdown has none and is coloured by rank instead.
BREAK_EVEN = {"net_profit": 0.0, "sharpe": 0.0, "profit_factor": 1.0}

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
td.strong { color: #fff; }
caption { text-align: left; font-weight: bold; margin-bottom: 0.5em; }
p.legend { margin: -1.5em 0 2em; }
p.legend span.swatch { display: inline-block; width: 1em; height: 1em; vertical-align: middle;
  border: 1px solid #ccc; margin: 0 0.3em 0 1em; }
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


def _rgb(colour: str) -> tuple[int, ...]:
    return tuple(int(colour[i : i + 2], 16) for i in (1, 3, 5))


def _tint(colour: str, strength: float) -> str:
    """`colour` at `strength` from 0 (the break-even background) to 1 (the colour itself)."""
    strength = min(max(strength, 0.0), 1.0)
    mixed = (round(e + (c - e) * strength) for e, c in zip(_rgb(EVEN), _rgb(colour)))
    return "#{:02x}{:02x}{:02x}".format(*mixed)


def objective(metric: str) -> str:
    return f"{metric} ({'larger' if METRICS[metric] else 'smaller'} is better)"


def _axis(rows: Sequence[dict[str, Any]], name: str) -> list[Any]:
    """The values of one parameter as the grid declared them: the runs are numbered in the
    grid's order, so a value's first run places it whatever order the workers finished in.
    Numbers go in their numeric order."""
    values = list(dict.fromkeys(row[name] for row in sorted(rows, key=lambda row: row["run"])))
    numeric = all(
        isinstance(value, (int, float)) and not isinstance(value, bool) for value in values
    )
    return sorted(values) if numeric else values


class _Scale:
    """Red for the better side of the metric, green for the worse, stronger with the distance
    from break-even. Drawdown, never on the winning side of anything, runs from its smallest
    value (red) to its largest (green) through the middle of its range."""

    def __init__(self, metric: str, values: Sequence[float]) -> None:
        finite = [value for value in values if math.isfinite(value)]
        if metric in BREAK_EVEN:
            self.centre = BREAK_EVEN[metric]
            self.better_above = True
        else:
            low, high = (min(finite), max(finite)) if finite else (0.0, 0.0)
            self.centre = (low + high) / 2
            self.better_above = METRICS[metric]
        self.reach = max((abs(value - self.centre) for value in finite), default=0.0)

    def colour(self, value: float) -> tuple[str, float]:
        if value == self.centre or (self.reach == 0 and math.isfinite(value)):
            return EVEN, 0.0
        above = value > self.centre
        strength = 1.0 if math.isinf(value) else abs(value - self.centre) / self.reach
        return _tint(UP if above == self.better_above else DOWN, strength), strength


def _swatch(colour: str) -> str:
    return f'<span class="swatch" style="background:{colour}"></span>'


def legend(metric: str) -> str:
    """What each colour of the heatmap means for `metric`."""
    if metric == "net_profit":
        parts = [(UP, "profit"), (EVEN, "zero"), (DOWN, "loss")]
        middle = "zero"
    elif metric in BREAK_EVEN:
        centre = f"{BREAK_EVEN[metric]:g}"
        parts = [
            (UP, f"above {centre}"),
            (EVEN, f"{centre}, break-even"),
            (DOWN, f"below {centre}"),
        ]
        middle = "break-even"
    else:
        better, worse = ("largest", "smallest") if METRICS[metric] else ("smallest", "largest")
        parts = [
            (UP, f"{better} (best)"),
            (EVEN, "middle of the range"),
            (DOWN, f"{worse} (worst)"),
        ]
        middle = "the middle of the range"
    shown = "".join(f"{_swatch(colour)}{html.escape(text)}" for colour, text in parts)
    return (
        f'<p class="legend">{html.escape(metric)}:{shown}. '
        f"The stronger the colour, the farther the cell from {middle}.</p>"
    )


def heatmap(rows: Sequence[dict[str, Any]], metric: str, x: str, y: str | None) -> str:
    """Rows are the values of `y`, columns those of `x`; a cell holds the best value of the
    metric among the runs at that point (other swept parameters may vary within it)."""
    larger = METRICS[metric]
    ok = [
        row
        for row in rows
        if row["status"] == "ok" and row[metric] is not None and not math.isnan(row[metric])
    ]
    xs = _axis(rows, x)
    ys = _axis(rows, y) if y else [None]
    best: dict[tuple[Any, ...], float] = {}
    for row in ok:
        key = (row[x], row[y] if y else None)
        value = row[metric]
        if key not in best or (value > best[key] if larger else value < best[key]):
            best[key] = value
    scale = _Scale(metric, list(best.values()))
    over = html.escape(x) + (f" and {html.escape(y)}" if y else "")
    caption = f"{html.escape(objective(metric))}, the objective, over {over}"
    out = [f'<table class="heatmap"><caption>{caption}</caption>']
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
            colour, strength = scale.colour(value)
            # White figures where the background is too dark for the page's ink.
            css = "cell strong" if strength > 0.6 else "cell"
            out.append(
                f'<td class="{css}" style="background:{colour}">{html.escape(_shown(value))}</td>'
            )
        out.append("</tr>")
    out.append("</table>")
    out.append(legend(metric))
    return "".join(out)


EVERY_RUN = "Every run (click a heading to sort)"


def runs_table(
    rows: Sequence[dict[str, Any]],
    names: Sequence[str],
    caption: str = EVERY_RUN,
    outcomes: bool = True,
) -> str:
    """A failed run has no figures, only its error and a link to its traceback. Without
    `outcomes` (rows that all ended well) the status, error and reports columns are left out
    and the rows keep the order given."""
    columns = ["run", *names, *METRIC_COLUMNS]
    if outcomes:
        columns += ["status", "error", "reports"]
        rows = sorted(rows, key=lambda row: row["run"])
    out = [f'<table class="runs"><caption>{html.escape(caption)}</caption><thead><tr>']
    out.extend(f"<th>{html.escape(column)}</th>" for column in columns)
    out.append("</tr></thead><tbody>")
    for row in rows:
        css = "" if row["status"] == "ok" else ' class="error"'
        out.append(f"<tr{css}>")
        for column in columns[:-3] if outcomes else columns:
            value = row.get(column)
            out.append(
                f'<td data-value="{html.escape(_sort_value(value))}">'
                f"{html.escape(_shown(value))}</td>"
            )
        if not outcomes:
            out.append("</tr>")
            continue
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
    title = html.escape(f"{title}, ranked by {objective(metric)}")
    return (
        '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
        f"<title>{title}</title><style>{STYLE}</style></head><body>"
        f"<h1>{title}</h1>"
        f"{heatmap(rows, metric, x, y)}{runs_table(rows, names)}"
        f"<script>{SCRIPT}</script></body></html>"
    )


# The page's style for a notebook cell: scoped to the cell, so that the notebook's own tables and
# page keep theirs, and without the sorting script, which notebooks may not run.
CELL_STYLE = """
div.sweep-cell table { border-collapse: collapse; margin-bottom: 1em; }
div.sweep-cell td, div.sweep-cell th { border: 1px solid #ccc; padding: 2px 6px;
  text-align: right; }
div.sweep-cell table.runs th { background: #f2f2f2; }
div.sweep-cell td.strong { color: #fff; }
div.sweep-cell caption { text-align: left; font-weight: bold; margin-bottom: 0.3em; }
div.sweep-cell p.legend { margin: -0.5em 0 1em; }
div.sweep-cell p.legend span.swatch { display: inline-block; width: 1em; height: 1em;
  vertical-align: middle; border: 1px solid #ccc; margin: 0 0.3em 0 1em; }
"""


def cell(
    rows: Sequence[dict[str, Any]],
    names: Sequence[str],
    metric: str,
    axes: tuple[str, str | None],
    title: str,
    top: int = 5,
) -> str:
    """The page's heatmap and its `top` best runs, best first, for a notebook cell; a line
    counts the failed runs, whose errors are on the page."""
    x, y = axes
    best = ranked(rows, metric)[:top]
    failed = sum(row["status"] != "ok" for row in rows)
    note = f"<p>{failed} of {len(rows)} runs failed.</p>" if failed else ""
    return (
        f'<div class="sweep-cell"><style>{CELL_STYLE}</style>'
        f"<h4>{html.escape(f'{title}, ranked by {objective(metric)}')}</h4>"
        f"{heatmap(rows, metric, x, y)}"
        f"{runs_table(best, names, f'The {len(best)} best runs by {metric}', outcomes=False)}"
        f"{note}</div>"
    )
