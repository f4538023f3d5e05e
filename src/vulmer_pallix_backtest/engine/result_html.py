"""A run as a notebook shows it: the header of the run, its warnings, the figure cards and the costs
in force, in the report page's colours and card layout. Every text is one `engine/figures.py`
made; this module only lays them out."""

from __future__ import annotations

from html import escape

from .figures import cost_lines, rule_lines, run_figures, run_header
from .result_data import ResultData

ROOT_CLASS = "vpb-result"
# The page gives these two cards two columns: their texts carry a second figure.
WIDE_CARDS = frozenset({"max_drawdown", "costs"})

# Every selector under the root's class, so that the notebook's own styles and this one's leave
# each other alone; the colours are the report page's.
_STYLE = f"""
.{ROOT_CLASS} {{
  --bg: #f4f6f9; --card: #ffffff; --ink: #1f2937; --muted: #6b7280; --line: #e5e7eb;
  --up: #d9304f; --down: #15925a;
  background: var(--bg); color: var(--ink); border-radius: 10px; padding: 12px 14px;
  font: 13px/1.45 "Noto Sans TC", "Noto Sans CJK TC", "PingFang TC", "Microsoft JhengHei",
    system-ui, sans-serif;
}}
.{ROOT_CLASS} * {{ box-sizing: border-box; }}
.{ROOT_CLASS} .head {{ display: flex; flex-wrap: wrap; gap: 2px 16px; margin: 0 0 8px; }}
.{ROOT_CLASS} .head .key, .{ROOT_CLASS} .costs .key {{ color: var(--muted); }}
.{ROOT_CLASS} .warnings {{
  color: #b45309; background: #fff7ed; border: 1px solid #fed7aa; border-radius: 8px;
  margin: 0 0 8px; padding: 6px 10px 6px 28px;
}}
.{ROOT_CLASS} .stats {{
  display: grid; grid-template-columns: repeat(auto-fill, minmax(150px, 1fr)); gap: 8px;
}}
.{ROOT_CLASS} .stat {{
  background: var(--card); border: 1px solid var(--line); border-radius: 10px; padding: 8px 12px;
}}
.{ROOT_CLASS} .stat.wide {{ grid-column: span 2; }}
.{ROOT_CLASS} .stat .label {{ color: var(--muted); font-size: 12px; }}
.{ROOT_CLASS} .stat .value {{
  font-size: 18px; font-weight: 700; font-variant-numeric: tabular-nums; white-space: nowrap;
}}
.{ROOT_CLASS} .stat .sub {{ color: var(--muted); font-size: 11px; }}
.{ROOT_CLASS} .up {{ color: var(--up); }}
.{ROOT_CLASS} .down {{ color: var(--down); }}
.{ROOT_CLASS} .costs {{ display: flex; flex-wrap: wrap; gap: 2px 16px; margin: 8px 0 0; }}
"""


def _pair(label: str, text: str) -> str:
    return f'<span><span class="key">{escape(label)}</span> {escape(text)}</span>'


def result_html(result: ResultData) -> str:
    """One self-contained `<div>` with its own `<style>`: nothing in it is fetched."""
    head = "".join(_pair(label, text) for label, text in run_header(result))
    parts = [f'<div class="{ROOT_CLASS}"><style>{_STYLE}</style><div class="head">{head}</div>']
    if result.warnings:
        items = "".join(f"<li>{escape(text)}</li>" for text in result.warnings)
        parts.append(f'<ul class="warnings" role="alert">{items}</ul>')
    parts.append('<div class="stats">')
    for figure in run_figures(result):
        wide = " wide" if figure.key in WIDE_CARDS else ""
        tone = f" {figure.tone}" if figure.tone in ("up", "down") else ""
        parts.append(
            f'<div class="stat{wide}" data-key="{escape(figure.key)}">'
            f'<div class="label">{escape(figure.label)}</div>'
            f'<div class="value{tone}">{escape(figure.text)}</div>'
            f'<div class="sub">{escape(figure.note)}</div></div>'
        )
    parts.append("</div>")
    # A result built by hand may carry no cost settings; there is nothing to say of them then.
    costs = cost_lines(result.costs, result.products) if result.costs else []
    costs += rule_lines(result.rules)
    if costs:
        parts.append(f'<div class="costs">{"".join(_pair(*line) for line in costs)}</div>')
    parts.append("</div>")
    return "".join(parts)
