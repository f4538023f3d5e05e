"""The run's figures written into a standard report page: what the entry holds afterwards, and
the page left as it was when there is no entry or the writing fails."""

import json
import math
import os
import re

import jinja2
import pytest

import vulmer_pallix_backtest
from vulmer_pallix_backtest.engine import report_page
from vulmer_pallix_backtest.engine.report_page import fill_report

ENTRY = re.compile(r'<script type="application/json" id="run-figures">(.*?)</script>', re.DOTALL)
TEMPLATES = os.path.join(os.path.dirname(vulmer_pallix_backtest.__file__), "static", "templates")


@pytest.fixture
def page(tmp_path):
    """The standard template as the module renders it, with a row whose texts would close a
    script element, and Windows line ends that the fill must keep."""
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES))
    row = {"code": "</script>", "entry_dt": "2024-01-02 09:00:00", "profit": 1.0}
    html = env.get_template("profit_report.html").render(
        kbar_df="[]",
        profit_rows=[row],
        profit_rows_json=json.dumps([row]),
        include_profit_rows="[]",
        fee_settings={},
        account_info={},
    )
    path = tmp_path / "2330-report.html"
    path.write_bytes(html.replace("\n", "\r\n").encode("utf-8"))
    path.chmod(0o644)
    return path


def entry_of(path):
    (text,) = ENTRY.findall(path.read_text(encoding="utf-8"))
    return text


def test_the_entry_holds_the_payload_and_nothing_else_changes(page):
    before = page.read_bytes()
    assert entry_of(page) == "null"
    payload = {
        "sessions": "day only",
        "figures": [{"key": "net_profit", "label": "x", "text": "</script><b>1</b>", "note": "",
                     "tone": "up"}],
        "curve": {"t": [1.0, 2.0], "equity": [math.nan, 3.5], "drawdown": (0.0, -math.inf),
                  "buy_and_hold": None},
        "notes": ["中文 stays as it is", math.inf],
    }  # fmt: skip
    assert fill_report(str(page), payload) is True

    text = entry_of(page)
    assert "<" not in text and "\\u003c/script>" in text and "中文" in text
    assert json.loads(text) == {
        **payload,
        "curve": {"t": [1.0, 2.0], "equity": [None, 3.5], "drawdown": [0.0, None],
                  "buy_and_hold": None},
        "notes": ["中文 stays as it is", None],
    }  # fmt: skip
    after = page.read_bytes()
    head, _, tail = before.partition(b">null</script>")
    assert after.startswith(head) and after.endswith(tail)
    assert oct(page.stat().st_mode & 0o777) == oct(0o644)
    assert os.listdir(page.parent) == [page.name]


def test_a_second_fill_replaces_the_first(page):
    fill_report(str(page), {"sessions": "first", "notes": ["a"] * 50})
    fill_report(str(page), {"sessions": "second"})
    assert json.loads(entry_of(page)) == {"sessions": "second"}


@pytest.mark.parametrize(
    "html",
    [
        "<html><body><p>an older page</p></body></html>",
        '<script type="application/json" id="kbar-data">[]</script>',
        "",
    ],
)
def test_a_page_without_the_entry_is_left_alone(tmp_path, html):
    path = tmp_path / "old-report.html"
    path.write_text(html, encoding="utf-8")
    stamp = path.stat().st_mtime_ns
    assert fill_report(str(path), {"sessions": "day only"}) is False
    assert path.read_text(encoding="utf-8") == html and path.stat().st_mtime_ns == stamp
    assert os.listdir(tmp_path) == [path.name]


class Refused(OSError):
    pass


def refuse(*args, **kwargs):
    raise Refused("disk full")


@pytest.mark.parametrize(
    "payload, patch, error",
    [
        ({"sessions": "day only"}, "replace", Refused),
        ({"sessions": "day only"}, "chmod", Refused),
        ({"figures": [{"key": "sharpe", "text": object()}]}, None, TypeError),
    ],
    ids=["replacing", "setting the mode", "an unwritable value"],
)
def test_a_failure_while_writing_leaves_the_old_page(page, monkeypatch, payload, patch, error):
    before = page.read_bytes()
    if patch is not None:
        monkeypatch.setattr(report_page.os, patch, refuse)
    with pytest.raises(error):
        fill_report(str(page), payload)
    assert page.read_bytes() == before
    assert os.listdir(page.parent) == [page.name]
