"""A result in a notebook: its figures as HTML, its report page inside an output cell, the report
kept only in the process that ran the backtest."""

import dataclasses
import json
import os
import pickle
from html.parser import HTMLParser
from pathlib import Path

import pytest
from strategy_files import write_holder, write_ticks
from support import painted, watched_page

import vulmer_pallix_backtest
from vulmer_pallix_backtest.engine import Backtest, Result
from vulmer_pallix_backtest.engine.figures import cost_lines, rule_lines, run_figures, run_header
from vulmer_pallix_backtest.engine.loading import load_strategy
from vulmer_pallix_backtest.engine.report_page import _ENTRY
from vulmer_pallix_backtest.engine.ticks import read_tick_files

HOSTILE = "</style><script>alert(1)</script><b>x</b>"
ONLY_MXF = {"MXF": "Future"}

EXAMPLE_NOTEBOOK = Path(__file__).resolve().parents[1] / "examples" / "quickstart.ipynb"


@pytest.fixture
def holder(mod, console, data_dir, tmp_path):
    """Runs the sample holder over three days of sample ticks; keyword arguments go to Backtest."""
    strategy = load_strategy(write_holder(tmp_path))
    ticks = read_tick_files([str(write_ticks(tmp_path))])

    def run(params=None, *, reports=False, **options):
        backtest = Backtest(strategy, ticks, {"hold": 5, **(params or {})}, **options)
        return backtest.run(journal=reports, reports=reports)

    return run


class Shown(HTMLParser):
    """What an HTML text shows: every tag, the cards by key, the header's and the costs' pairs,
    the warnings, and the first iframe's attributes."""

    def __init__(self, text):
        super().__init__()
        self.tags, self.cards, self.head, self.costs, self.warnings = [], {}, [], [], []
        self.frame = None
        self._open = []  # (tag, class) of the elements open around the text
        self._card = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        classes = attrs.get("class") or ""
        if tag == "iframe" and self.frame is None:
            self.frame = attrs
        if "stat" in classes.split():
            blank = {"label": "", "value": "", "sub": "", "tone": ""}
            self._card = self.cards.setdefault(attrs["data-key"], blank)
        if tag == "div" and self._card is not None and "value" in classes.split():
            self._card["tone"] = classes.replace("value", "").strip()
        if tag == "span" and self._open and self._open[-1][1] in ("head", "costs"):
            (self.head if self._open[-1][1] == "head" else self.costs).append(["", ""])
        self._open.append((tag, classes))

    def handle_endtag(self, tag):
        tag_open, classes = self._open.pop()
        assert tag_open == tag
        if "stat" in classes.split():
            self._card = None

    def handle_data(self, data):
        if not self._open:
            return
        tag, classes = self._open[-1]
        names = [name for _, name in self._open]
        kind = (classes.split() or [""])[0]
        if self._card is not None and kind in ("label", "value", "sub"):
            self._card[kind] += data
        elif tag == "li" and "warnings" in names:
            self.warnings.append(data)
        elif "head" in names or "costs" in names:
            pair = (self.head if "head" in names else self.costs)[-1]
            pair[0 if classes == "key" else 1] += data


def test_the_result_shows_the_run_figures_costs_and_header_texts_escaped(holder):
    result = holder(products=ONLY_MXF)
    shown = Shown(result._repr_html_())
    figures = run_figures(result)
    assert len(figures) > 10 and any(f.tone == "down" for f in figures)
    assert shown.cards == {
        f.key: {"label": f.label, "value": f.text, "sub": f.note, "tone": f.tone} for f in figures
    }
    assert list(shown.cards) == [f.key for f in figures]
    costs = cost_lines(result.costs, result.products) + rule_lines(result.rules)
    assert [(label, text.strip()) for label, text in shown.costs] == costs
    assert shown.warnings == [] and "ul" not in shown.tags

    hostile = dataclasses.replace(
        result, strategy=HOSTILE, params={"label": HOSTILE}, warnings=[f"{HOSTILE} said"]
    )
    html = hostile._repr_html_()
    shown = Shown(html)
    assert set(shown.tags) == {"div", "style", "span", "ul", "li"}
    assert shown.tags.count("style") == 1 and html.startswith("<div") and html.endswith("</div>")
    assert "<script" not in html and "src=" not in html and "url(" not in html
    assert [(label, text.strip()) for label, text in shown.head] == run_header(hostile)
    assert ("Strategy", HOSTILE) in run_header(hostile)
    assert shown.warnings == [f"{HOSTILE} said"]


def test_a_run_that_trades_nothing_shows_its_warnings(holder):
    result = holder({"every": 10**6}, products=ONLY_MXF)
    assert result.warnings
    assert Shown(result._repr_html_()).warnings == result.warnings


def figures_entry(page):
    return json.loads(_ENTRY.search(page).group(2))


def test_plot_of_a_fresh_run_is_the_filled_page_in_a_sandboxed_frame(mod, holder, tmp_path):
    result = holder(products=ONLY_MXF)
    root = mod.BASIC_INFO.data_dir
    view = result.plot()
    frame = Shown(view._repr_html_()).frame
    assert frame["srcdoc"] == view.page and frame["sandbox"] == "allow-scripts"
    assert "height: 900px" in frame["style"]
    entry = figures_entry(view.page)
    assert entry["figures"] == [vars(f) for f in run_figures(result)]
    assert entry["curve"]["equity"] == [value for _, value in result.equity]
    assert entry["exit_reasons"] == [t["exit_reason"] for t in result.trades]
    # Made aside: the data root, its folders and the console are as they were.
    assert mod.BASIC_INFO.data_dir == root and not (tmp_path / "data" / "report").exists()
    assert not any("報告" in line for line in mod.console.lines)

    # The module makes a code's page once; the result keeps it.
    assert result.plot().page == view.page
    for path, call in (
        (tmp_path / "chart.html", lambda p: result.plot(p)),
        (tmp_path / "named.html", lambda p: result.plot(path=str(p))),
        (tmp_path / "page.htm", lambda p: result.plot(str(p))),
    ):
        again = call(path)
        assert again.code == "MXF" and path.read_text(encoding="utf-8") == view.page


def settled_paint(frame, color):
    """The pixels of `color` once the chart has them: a frame's scroll bar coming in resizes the
    chart, which clears the canvas until the next animation frame paints it again."""
    for _ in range(50):
        count = painted(frame, color)
        if count:
            return count
        frame.wait_for_timeout(100)
    return count


def test_the_plotted_frame_draws_its_chart_inside_a_host_page(holder, browser, tmp_path):
    result = holder(products=ONLY_MXF)
    host = tmp_path / "notebook.html"
    cell = result.plot()._repr_html_()
    host.write_text(f"<!DOCTYPE html><html><body><p>cell</p>{cell}</body></html>", "utf-8")
    page, errors, requests = watched_page(browser)
    page.goto(host.as_uri())
    (frame,) = page.main_frame.child_frames
    frame.wait_for_function("() => document.querySelector('#chart[data-draws] canvas')")
    assert errors == [] and requests == [host.as_uri()]
    for figure in run_figures(result):
        card = frame.locator(f'#stats .stat[data-key="{figure.key}"] .value')
        assert card.inner_text() == figure.text, figure.key
    assert settled_paint(frame, "#d9304f") > 50 and settled_paint(frame, "#15925a") > 50
    # The page runs its scripts, but the notebook's document is out of its reach.
    reach = "() => { try { return parent.document.title; } catch (e) { return 'blocked'; } }"
    assert frame.evaluate(reach) == "blocked"

    # The wheel zooms the chart inside the cell.
    chart = frame.locator("#chart")
    window = chart.get_attribute("data-window")
    # The settings lines above the chart may push it below the window's fold.
    chart.scroll_into_view_if_needed()
    box = chart.bounding_box()
    page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 3)
    page.mouse.wheel(0, -600)
    frame.wait_for_function(f"() => document.getElementById('chart').dataset.window !== '{window}'")
    assert errors == []


def test_a_run_that_wrote_its_reports_plots_its_report_file(holder):
    result = holder(products=ONLY_MXF, reports=True)
    report = dict(result.files)["report MXF"]
    with open(report, "a", encoding="utf-8") as file:
        file.write("<!-- read from the file -->")
    assert result.plot().page.endswith("<!-- read from the file -->")
    # A copy from elsewhere has no account, but the file is still there to read.
    again = pickle.loads(pickle.dumps(result))
    assert again == result and again.plot().page == result.plot().page


def test_a_result_from_another_process_has_no_page_to_plot(holder):
    result = holder(products=ONLY_MXF)
    copies = [pickle.loads(pickle.dumps(result)), Result.from_dict(result.to_dict())]
    assert "_source" not in result.to_dict()
    for copy in copies:
        assert copy == result
        with pytest.raises(RuntimeError, match="another process.*in this process"):
            copy.plot()
    # What stays behind does not count in the comparison either.
    result.plot()
    assert result == copies[0]


def test_plot_names_the_codes_when_it_cannot_choose(holder):
    result = holder()
    assert list(result.products) == ["MXF", "2330"]
    with pytest.raises(ValueError, match=r"traded MXF, 2330: name one"):
        result.plot()
    with pytest.raises(ValueError, match=r"did not trade 'TXF' \(it traded MXF, 2330\)"):
        result.plot("TXF")
    assert result.plot("MXF").code == "MXF"
    assert figures_entry(result.plot(code="2330").page)["exit_reasons"] == []


@pytest.mark.skipif(
    os.environ.get("POSITIONS_SANITIZED") == "1",
    reason="the kernel is a process of its own; it would inherit the preloaded sanitizer runtime",
)
def test_the_example_notebook_runs_in_a_real_kernel(tmp_path):
    """Every cell of examples/quickstart.ipynb runs without an error, and each shows what it is
    there to show: the result's figures, the chart inline, the two frames, the sweep."""
    nbformat = pytest.importorskip("nbformat")
    from nbclient import NotebookClient

    notebook = nbformat.read(EXAMPLE_NOTEBOOK, as_version=4)
    client = NotebookClient(
        notebook, timeout=300, kernel_name="python3", resources={"metadata": {"path": tmp_path}}
    )
    # The kernel imports the package this test imports, wherever that lies.
    package_root = Path(vulmer_pallix_backtest.__file__).resolve().parents[1]
    path = os.pathsep.join(filter(None, [str(package_root), os.environ.get("PYTHONPATH")]))
    # Raises CellExecutionError at the first cell that fails.
    client.execute(env={**os.environ, "PYTHONPATH": path})
    shown = [
        "".join(out.get("data", {}).get("text/html", ""))
        for cell in notebook.cells
        if cell.cell_type == "code"
        for out in cell.outputs
    ]
    html = "\n".join(shown)
    assert 'class="vpb-result"' in html
    assert "<iframe" in html and "srcdoc=" in html
    assert html.count("shape: (5,") == 2  # the trades' head and the equity's tail
    assert 'class="sweep-cell"' in html
    errors = [
        out
        for cell in notebook.cells
        if cell.cell_type == "code"
        for out in cell.outputs
        if out.output_type == "error" or out.get("name") == "stderr" and "Traceback" in out.text
    ]
    assert not errors
