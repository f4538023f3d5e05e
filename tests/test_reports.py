"""Save paths, the trade-journal CSV, profit rows, the standard report and the advanced report."""

import builtins
import inspect
import json
import os
import re
from datetime import datetime, timedelta
from pathlib import Path

import pandas as pd
import pytest
from support import RecordingGenerator, RecordingTemplate, profit_row

from vulmer_pallix_backtest.constant import Action
from vulmer_pallix_backtest.engine import tear_sheet
from vulmer_pallix_backtest.engine.tear_sheet import (
    TEAR_SHEET_RISK_FREE,
    daily_returns_count,
    finish_tear_sheet,
)

DAYS = ["2024-05-06", "2024-05-07", "2024-05-08", "2024-05-09", "2024-05-10"]
ZERO_ACCOUNT = dict.fromkeys(
    ["entry_times", "cover_times", "receive_amount", "payable_amount", "net_profit", "extra_fee",
     "profit"], 0)  # fmt: skip
ROW_KEYS = [
    "code", "entry_dt", "entry_price", "entry_origin_price", "exit_dt", "exit_price",
    "exit_origin_price", "qty", "min_qty", "trade_cost", "cover_cost", "profit", "profit_ratio",
]  # fmt: skip


# The module silences these two categories at import, but pytest restores its own filters for
# every test; the generator's charts also trip three notices of the plotting libraries.
real_generator_warnings = pytest.mark.filterwarnings(
    "ignore::RuntimeWarning",
    "ignore::FutureWarning",
    "ignore:set_ticklabels:UserWarning",
    "ignore:The set_bad function:PendingDeprecationWarning",
    "ignore:vert. bool was deprecated:DeprecationWarning",
)


def ts(text):
    """Seconds since the epoch of a local date-time text."""
    return datetime.fromisoformat(text).timestamp()


def quote_manager(ref, closes_by_code):
    """A quote manager fed with three ticks per day and code; the last close of a day is given."""
    # The baseline's QuoteManager has the same get_kbar as the module's.
    qm = ref.QuoteManager()
    for code, closes in closes_by_code.items():
        for day, close in closes.items():
            for clock, price in (("09:00:05", 100.0), ("09:01:30", 101.0), ("09:03:10", close)):
                qm.add_tick({
                    "timestamp": ts(f"{day} {clock}"), "code": code, "market_type": "Stock",
                    "close": price, "qty": 2, "tick_type": 1, "is_simulate": False,
                })  # fmt: skip
    return qm


class RecordingQuotes:
    """Passes get_kbar on to a real quote manager and records how it was called."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def get_kbar(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.real.get_kbar(*args, **kwargs)


@pytest.fixture
def template(mod, monkeypatch):
    recorder = RecordingTemplate()
    monkeypatch.setattr(mod, "template", recorder)
    return recorder


@pytest.fixture
def generator(mod, monkeypatch):
    recorder = RecordingGenerator(mod.qs)
    monkeypatch.setattr(mod, "qs", recorder)
    return recorder


# --- the method table ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, first_lines, args, returns, defaults",
    [
        ("_Positions__generate_save_path", "產生檔案儲存路徑",
         ["file_name (str): 檔案名稱 (預設為 None, 表示不指定檔案名稱)"], "str: ", (None,)),
        ("export_trade_records", "匯出交易紀錄", [], None, None),
        ("get_profit_rows_by_code", "回傳指定標的的損益報告", ["code (str): 商品代號"],
         "List[Dict[str, Any]]: ", None),
        ("generate_standard_report", "產生標準的 VULMER 回測報告\n包含 K 線圖、損益報告、交易紀錄",
         ["code (str): 商品代號", "quote_manager (QuoteManager): QuoteManager 物件"], None, None),
        ("generate_qs_profit_report", "產生 QuantStats 的損益報告",
         ["code (str): 商品代號", "quote_manager (QuoteManager): QuoteManager 物件"], None, None),
    ],
)  # fmt: skip
def test_report_methods_document_their_arguments(mod, name, first_lines, args, returns, defaults):
    method = vars(mod.Positions)[name]
    doc = inspect.cleandoc(method.__doc__)
    assert doc.startswith(first_lines + ("\n\n" if args or returns else ""))
    lines = [line.strip() for line in doc.splitlines()]
    for line in args:
        assert line in lines
    assert (returns is None) == ("Returns:" not in lines)
    if returns:
        assert lines[lines.index("Returns:") + 1].startswith(returns)
    assert method.__defaults__ == defaults


def test_save_path_signature_collects_sub_folders(mod):
    method = vars(mod.Positions)["_Positions__generate_save_path"]
    assert str(inspect.signature(method)) == "(self, file_name: 'str' = None, *sub_folder) -> 'str'"
    assert not hasattr(mod.Positions, "__generate_save_path")


# --- save paths ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, parts, directory",
    [
        ((), {}, [], []),
        ((None, "a", "b"), {}, ["a", "b"], ["a", "b"]),
        (("x.csv",), {}, ["x.csv"], []),
        ((), {"file_name": "x.csv"}, ["x.csv"], []),
        (("x.csv", "a", "b"), {}, ["a", "b", "x.csv"], ["a", "b"]),
    ],
)
def test_save_path_joins_root_sub_folders_and_file_name(
    mod, data_dir, args, kwargs, parts, directory
):
    path = mod.Positions()._Positions__generate_save_path(*args, **kwargs)
    assert path == os.path.join(str(data_dir), *parts)
    assert data_dir.joinpath(*directory).is_dir()


def test_save_path_reads_the_root_and_makes_the_directory_on_every_call(
    mod, data_dir, tmp_path, monkeypatch
):
    made = []

    def make_dir(path):
        made.append(path)
        os.makedirs(path, exist_ok=True)

    monkeypatch.setattr(mod, "make_dir", make_dir)
    save = mod.Positions()._Positions__generate_save_path
    save(None, "a")
    save(None, "a")
    monkeypatch.setattr(mod.BASIC_INFO, "_data_dir", str(tmp_path / "other"))
    assert save("f.csv", "a") == os.path.join(str(tmp_path / "other"), "a", "f.csv")
    assert made == [str(data_dir / "a"), str(data_dir / "a"), str(tmp_path / "other" / "a")]


def test_save_path_refuses_a_file_name_or_root_that_is_not_text(mod, data_dir, monkeypatch):
    save = mod.Positions()._Positions__generate_save_path
    with pytest.raises(TypeError, match="'file_name' must be str or None, not int"):
        save(1)
    assert not data_dir.exists()
    monkeypatch.setattr(mod.BASIC_INFO, "_data_dir", os.fsencode(data_dir))
    with pytest.raises(TypeError, match="must return str, not bytes"):
        save()


# --- trade-journal export -----------------------------------------------------------------------


class FrozenClock(datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2024, 5, 6, 14, 25, 30)


def test_export_writes_the_journal_in_order_named_by_the_local_time(mod, data_dir, monkeypatch):
    monkeypatch.setattr(mod, "datetime", FrozenClock)
    folder = data_dir / "trade_records"
    seen = []

    class FolderWatchingConsole:
        def print(self, text):
            seen.append((text, sorted(p.name for p in folder.iterdir())))

    monkeypatch.setattr(mod, "console", FolderWatchingConsole())
    account = mod.Positions()
    account.add_trade_record("t1", "2330", "Buy", 1, 600, ts("2024-05-06 09:01:59.25"), "Order")
    account.add_trade_record("t1", "2330", "Buy", 1, 600.5, ts("2024-05-06 09:30:00"), "Deal")
    account.export_trade_records()
    account.add_trade_record("t2", "2330", "Sell", 2, 601, ts("2024-05-06 13:00:00.5"), "Deal")
    account.export_trade_records()  # the same second: the same file, replaced

    name = "2024-05-06 142530_trade_records.csv"
    path = folder / name
    assert path.read_bytes().decode("utf-8").splitlines() == [
        "trade_id,code,action,quantity,price,dt,trade_status",
        "t1,2330,Buy,1,600.0,2024-05-06 09:01:59.250000,Order",
        "t1,2330,Buy,1,600.5,2024-05-06 09:30:00.000000,Deal",
        "t2,2330,Sell,2,601.0,2024-05-06 13:00:00.500000,Deal",
    ]
    message = f"[bold green]交易紀錄已匯出至: {path}[/bold green]"
    assert seen == [(message, [name]), (message, [name])]


def test_the_account_lists_each_file_it_wrote_with_the_path_it_used(
    mod, ref, data_dir, console, template, generator, tmp_path
):
    account = mod.Positions()
    account._profit_report["rows"].append(
        profit_row("2330", ts(f"{DAYS[0]} 09:01:00"), ts(f"{DAYS[1]} 10:30:00"))
    )
    quotes = quote_manager(ref, {"2330": {DAYS[0]: 102.0}, "0050": dict.fromkeys(DAYS, 50.0)})
    account.export_trade_records()
    account.generate_standard_report("2330", quotes)
    account.generate_qs_profit_report("2330", quotes)
    # A replaced save path is where the file goes, and what the record says.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    account._Positions__generate_save_path = lambda name, *folders: str(elsewhere / name)
    account.export_trade_records()

    written = account.written_files()
    # The second export's own file: its name carries its own second, not the first one's.
    (journal,) = elsewhere.iterdir()
    folder = data_dir / "pallix" / "profit_report"
    # In the order first written; the second journal takes the place of the first.
    assert list(written.items()) == [
        (("trade_records", None), str(journal)),
        (("report", "2330"), str(data_dir / "report" / "2330-report.html")),
        (("profit_report_csv", "2330"), str(folder / "2330-profit_report.csv")),
        (("profit_report", "2330"), str(folder / "2330-profit_report.html")),
    ]
    assert os.path.isfile(written["profit_report_csv", "2330"]) and os.path.isfile(
        written["trade_records", None]
    )
    assert generator.html_calls[0]["output"] == written["profit_report", "2330"]
    written.clear()
    assert len(account.written_files()) == 4


# --- profit rows --------------------------------------------------------------------------------


def test_profit_rows_of_a_code_are_the_stored_rows_in_order(mod):
    account = mod.Positions()
    stored = account._profit_report["rows"]
    first, other, second = (profit_row(c, 1.0, 2.0) for c in ("2330", "2317", "2330"))
    stored += [first, other, second]
    rows = account.get_profit_rows_by_code("2330")
    assert rows == [first, second] and rows[0] is first and rows[1] is second
    assert rows is not stored and account.get_profit_rows_by_code("0050") == []
    with pytest.raises(TypeError, match="'code' must be str, not int"):
        account.get_profit_rows_by_code(123)


# --- standard report ----------------------------------------------------------------------------


def test_standard_report_hands_the_template_its_variables(mod, ref, data_dir, console, template):
    code = "台積電"  # non-ASCII text is escaped in the JSON variables only
    quotes = RecordingQuotes(quote_manager(ref, {code: {DAYS[0]: 102.0}}))
    account = mod.Positions()
    row = profit_row(code, ts("2024-05-06 09:01:59.999"), ts("2024-05-06 09:03:10.5"))
    other = profit_row("2317", ts("2024-05-06 09:00:00"), ts("2024-05-06 09:05:00"))
    account._profit_report["rows"] += [row, other]

    assert account.generate_standard_report(code, quotes) is None

    assert quotes.calls == [((code,), {"unit": "m", "freq": 1})]
    (context,) = template.contexts
    # The page's own entries come after the six.
    assert list(context) == [
        "kbar_df", "profit_rows", "profit_rows_json", "include_profit_rows", "fee_settings",
        "account_info", "deals_json", "account_json",
    ]  # fmt: skip
    bars = json.loads(context["kbar_df"])
    assert list(bars[0].items()) == [
        ("time", "2024-05-06 09:00:00"), ("code", code), ("open", 100.0), ("high", 100.0),
        ("low", 100.0), ("close", 100.0), ("volume", 2),
    ]  # fmt: skip
    assert [bar["time"][11:] for bar in bars[:4]] == [
        "09:00:00",
        "09:01:00",
        "09:02:00",
        "09:03:00",
    ]
    assert context["kbar_df"] == json.dumps(bars) and "\\u53f0\\u7a4d\\u96fb" in context["kbar_df"]

    assert context["profit_rows"] == [row] and context["profit_rows"][0] is row
    assert list(row) == ROW_KEYS
    assert (row["entry_dt"], row["exit_dt"]) == ("2024-05-06 09:01:59", "2024-05-06 09:03:10")
    assert row["code"] == code
    assert context["profit_rows_json"] == json.dumps([row])
    assert (other["entry_dt"], other["exit_dt"]) == (ts("2024-05-06 09:00"), ts("2024-05-06 09:05"))

    markers = json.loads(context["include_profit_rows"])
    assert markers == [
        {"code": code, "type": "entry", "dt": "2024-05-06 09:01:00", "qty": 1, "price": 100.5,
         "origin_price": 100.0},
        {"code": code, "type": "exit", "dt": "2024-05-06 09:03:00", "qty": 1, "price": 101.5,
         "origin_price": 102.0},
    ]  # fmt: skip
    assert context["include_profit_rows"] == json.dumps(markers)
    assert {marker["dt"] for marker in markers} <= {bar["time"] for bar in bars}

    assert context["fee_settings"] is account._fee_settings
    assert context["account_info"] == ZERO_ACCOUNT and code not in account._account_infos
    assert context["deals_json"] == "[]"
    assert json.loads(context["account_json"]) == {
        "product_type": None, "initial_capital": 100000, "current_capital": 100000,
    }  # fmt: skip

    report = data_dir / "report" / f"{code}-report.html"
    assert report.read_bytes() == "<p>回測報告</p>".encode()
    assert console.lines == [
        f"[bold green]產生 {code} 的回測報告...[/bold green]",
        f"[bold green]回測基本報告已產生: {report}[/bold green]",
    ]


def test_standard_report_hands_the_page_the_deals_of_its_code(
    mod, ref, data_dir, console, template
):
    quotes = quote_manager(ref, {"2330": {DAYS[0]: 102.0}})
    account = mod.Positions()
    account.set_initial_capital(1_000_000)
    events = [
        ("T1", "2330", "Buy", 2, 100.0, "09:00:05.25", "Order"),
        ("T1", "2330", "Buy", 2, 100.0, "09:00:06.5", "Deal"),
        ("T2", "2317", "Sell", 1, 50.0, "09:01:00", "Deal"),
        ("T3", "2330", Action.SELL, 1, 102.0, "09:03:10", "Deal"),
        ("T4", "2330", "sell", 1, 0.0, "09:04:00", "Cancel"),
    ]
    for trade_id, code, action, qty, price, clock, status in events:
        account.add_trade_record(
            trade_id, code, action, qty, price, ts(f"{DAYS[0]} {clock}"), status
        )
    account.trade_records.append("not a record")
    deal = {"code": "2330", "action": "Buy", "price": 100.0, "quantity": 2,
            "exchange_ts": ts(f"{DAYS[0]} 09:00:06.5"), "product_type": "Stock", "trade_id": "T1"}  # fmt: skip
    account.set_positions(deal, "Stock")

    account.generate_standard_report("2330", quotes)
    (context,) = template.contexts
    assert json.loads(context["deals_json"]) == [
        {"dt": f"{DAYS[0]} 09:00:06.500000", "action": "Buy", "quantity": 2, "price": 100.0},
        {"dt": f"{DAYS[0]} 09:03:10.000000", "action": "Sell", "quantity": 1, "price": 102.0},
    ]
    assert json.loads(context["account_json"]) == {
        "product_type": "Stock", "initial_capital": 1_000_000,
        "current_capital": account.current_capital,
    }  # fmt: skip
    assert account.current_capital != 1_000_000


def test_standard_report_of_a_code_without_rows_still_writes_the_file(
    mod, ref, data_dir, console, template
):
    account = mod.Positions()
    account.generate_standard_report("2330", quote_manager(ref, {"2330": {DAYS[0]: 102.0}}))
    (context,) = template.contexts
    assert context["profit_rows"] == []
    assert context["profit_rows_json"] == context["include_profit_rows"] == "[]"
    assert (data_dir / "report" / "2330-report.html").is_file()


def test_a_second_standard_report_reads_back_the_rewritten_times(
    mod, ref, data_dir, console, template
):
    quotes = quote_manager(ref, {"2330": {DAYS[0]: 102.0}})
    account = mod.Positions()
    account._profit_report["rows"].append(
        profit_row("2330", ts("2024-05-06 09:01:59.75"), ts("2024-05-06 09:03:10"))
    )
    account.generate_standard_report("2330", quotes)
    info = dict(ZERO_ACCOUNT, entry_times=1, cover_times=1, profit=100.0)
    account._account_infos["2330"] = info
    account.generate_standard_report("2330", quotes)

    first, second = template.contexts
    for key in ("kbar_df", "profit_rows_json", "include_profit_rows"):
        assert second[key] == first[key]
    assert json.loads(second["include_profit_rows"])[0]["dt"] == "2024-05-06 09:01:00"
    assert second["account_info"] is info


def test_report_file_is_closed_when_rendering_fails(mod, ref, data_dir, console, monkeypatch):
    class BrokenTemplate:
        def render(self, context):
            raise RuntimeError("模板錯誤")

    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        handle = real_open(*args, **kwargs)
        opened.append((args, kwargs, handle))
        return handle

    quotes = quote_manager(ref, {"2330": {DAYS[0]: 102.0}})
    monkeypatch.setattr(mod, "template", BrokenTemplate())
    monkeypatch.setattr(builtins, "open", recording_open)
    account = mod.Positions()
    with pytest.raises(RuntimeError, match="模板錯誤"):
        account.generate_standard_report("2330", quotes)
    monkeypatch.undo()
    assert account.written_files() == {}

    report = data_dir / "report" / "2330-report.html"
    ((args, kwargs, handle),) = [o for o in opened if o[0] and o[0][0] == str(report)]
    assert args == (str(report), "w+") and kwargs == {"encoding": "utf-8"}
    assert handle.closed and report.read_bytes() == b""
    assert console.lines == ["[bold green]產生 2330 的回測報告...[/bold green]"]


def test_standard_report_renders_the_real_template(mod, ref, data_dir, console):
    quotes = quote_manager(ref, {"2330": {DAYS[0]: 102.0}})
    account = mod.Positions()
    account._profit_report["rows"].append(
        profit_row("2330", ts("2024-05-06 09:01:59"), ts("2024-05-06 09:03:10"))
    )
    account.generate_standard_report("2330", quotes)
    html = (data_dir / "report" / "2330-report.html").read_text(encoding="utf-8")
    assert "2024-05-06 09:01:59" in html and html.rstrip().endswith("</html>")


# --- advanced report ----------------------------------------------------------------------------


def test_advanced_report_without_rows_writes_nothing(mod, data_dir, console, generator):
    quotes = RecordingQuotes(None)
    account = mod.Positions()
    account._profit_report["rows"].append(profit_row("2317", 1.0, 2.0))
    assert account.generate_qs_profit_report("2330", quotes) is None
    assert console.lines == ["[red]尚未有損益報告資料, 無法產生進階績效報告[/red]"]
    assert not data_dir.exists() and quotes.calls == [] and generator.html_calls == []


def test_profits_of_one_day_get_an_added_next_day(mod, ref, data_dir, console, generator):
    closes = {DAYS[0]: 50.0, DAYS[1]: 55.0, DAYS[2]: 60.0}
    quotes = RecordingQuotes(quote_manager(ref, {"0050": closes}))
    account = mod.Positions()
    for clock, profit in (("09:10", 100.0), ("10:00", -50.0), ("13:00", 250.0)):
        account._profit_report["rows"].append(
            profit_row("2330", ts("2024-05-06 09:00"), ts(f"2024-05-06 {clock}"), profit)
        )
    account.generate_qs_profit_report("2330", quotes)

    assert quotes.calls == [(("0050",), {"unit": "d", "freq": 1})]
    (kwargs,) = generator.html_calls
    folder = data_dir / "pallix" / "profit_report"
    html_path = str(folder / "2330-profit_report.html")
    returns, benchmark = kwargs.pop("returns"), kwargs.pop("benchmark")
    assert kwargs == {
        "download_filename": html_path, "output": html_path, "rf": TEAR_SHEET_RISK_FREE,
        "title": "進階損益報告",
        "benchmark_title": "0050",
    }  # fmt: skip
    days = pd.to_datetime(DAYS[:2])
    assert list(returns.index) == list(days)
    assert list(returns) == pytest.approx([0.003, 0.0])
    assert list(benchmark.index) == list(days)
    assert benchmark.iloc[-1] == pytest.approx(55.0 / 50.0 - 1)
    assert console.lines == [
        f"[bold green]進階損益報告已產生: {html_path}[/bold green]",
        f"[bold green]損益報告 CSV 已產生: {folder / '2330-profit_report.csv'}[/bold green]",
    ]


def test_the_real_generator_writes_quietly_with_installed_fonts(mod, ref, data_dir, console, capfd):
    """The generator's font fall-backs and its own "saved to" line stay off the console; ours
    are printed exactly, and the user's matplotlib settings are as they were."""
    import matplotlib

    closes = {day: 50.0 + k for k, day in enumerate(DAYS)}
    quotes = quote_manager(ref, {"0050": closes})
    account = mod.Positions()
    for k, day in enumerate(DAYS[1:], 1):
        account._profit_report["rows"].append(
            profit_row("2330", ts(f"{DAYS[0]} 09:00"), ts(f"{day} 10:00"), 100.0 * (-1) ** k)
        )
    fonts = list(matplotlib.rcParams["font.sans-serif"]), matplotlib.rcParams["font.family"]
    capfd.readouterr()
    account.generate_qs_profit_report("2330", quotes)
    out, err = capfd.readouterr()
    assert "findfont" not in out + err and "saved to" not in out + err
    folder = data_dir / "pallix" / "profit_report"
    assert console.lines == [
        f"[bold green]進階損益報告已產生: {folder / '2330-profit_report.html'}[/bold green]",
        f"[bold green]損益報告 CSV 已產生: {folder / '2330-profit_report.csv'}[/bold green]",
    ]
    assert (folder / "2330-profit_report.html").stat().st_size > 0
    assert (
        list(matplotlib.rcParams["font.sans-serif"]),
        matplotlib.rcParams["font.family"],
    ) == fonts


def test_report_fonts_are_installed_ones_with_the_bundled_font_last(monkeypatch):
    from matplotlib import font_manager

    from vulmer_pallix_backtest import quiet_generator

    chosen = quiet_generator.installed_report_fonts()
    assert chosen and chosen[-1] == "DejaVu Sans"
    installed = {entry.name for entry in font_manager.fontManager.ttflist}
    assert set(chosen) <= installed
    monkeypatch.setattr(font_manager.fontManager, "ttflist", [])
    assert quiet_generator.installed_report_fonts() == ["DejaVu Sans"]


def test_advanced_report_reads_numeric_and_rewritten_times_as_local_days(
    mod, ref, data_dir, console, generator, template
):
    quotes = quote_manager(ref, {"2330": {DAYS[0]: 102.0}, "0050": dict.fromkeys(DAYS, 50.0)})
    account = mod.Positions()
    account.set_initial_capital(200000)
    exits = [  # 00:30 in Taipei is the day before in UTC
        ("2024-05-06 10:00:00", 100.0), ("2024-05-07 00:30:00", -50.0),
        ("2024-05-08 13:00:00", 300.0), ("2024-05-08 09:10:00", -100.0),
    ]  # fmt: skip
    for exit_text, profit in exits:
        account._profit_report["rows"].append(
            profit_row("2330", ts("2024-05-06 09:01:00"), ts(exit_text), profit)
        )
    csv_path = data_dir / "pallix" / "profit_report" / "2330-profit_report.csv"

    account.generate_qs_profit_report("2330", quotes)
    before = generator.html_calls[-1]["returns"]
    numeric_csv = csv_path.read_bytes()
    account.generate_standard_report("2330", quotes)
    account.generate_qs_profit_report("2330", quotes)
    after = generator.html_calls[-1]["returns"]
    text_csv = csv_path.read_bytes()

    expected = pd.Series([0.0005, -0.00025, 0.001], index=pd.to_datetime(DAYS[:3]))
    for returns in (before, after):
        assert list(returns.index) == list(expected.index)
        assert list(returns) == pytest.approx(list(expected))

    for raw, entry in ((numeric_csv, repr(ts("2024-05-06 09:01:00"))),
                       (text_csv, "2024-05-06 09:01:00")):  # fmt: skip
        assert raw.startswith(b"\xef\xbb\xbf")
        lines = raw[3:].decode("utf-8").splitlines()
        assert lines[0] == ",".join(ROW_KEYS)
        assert [line.split(",")[4] for line in lines[1:]] == [e for e, _ in exits]
        assert {line.split(",")[1] for line in lines[1:]} == {entry}


def test_profit_csv_stays_when_the_benchmark_is_missing(mod, ref, data_dir, console, generator):
    account = mod.Positions()
    account._profit_report["rows"].append(profit_row("2330", 1.7e9, 1.7e9 + 60))
    with pytest.raises(KeyError):
        account.generate_qs_profit_report("2330", quote_manager(ref, {"2330": {DAYS[0]: 102.0}}))
    folder = data_dir / "pallix" / "profit_report"
    assert [p.name for p in folder.iterdir()] == ["2330-profit_report.csv"]
    assert console.lines == [] and generator.html_calls == []
    assert account.written_files() == {
        ("profit_report_csv", "2330"): str(folder / "2330-profit_report.csv")
    }


@real_generator_warnings
def test_advanced_report_writes_a_real_performance_report(mod, ref, data_dir, console):
    closes = {day: 50.0 + i for i, day in enumerate(DAYS)}
    quotes = quote_manager(ref, {"0050": closes})
    account = mod.Positions()
    for day, profit in zip(DAYS, (1200.0, -400.0, 800.0, 300.0, -150.0)):
        account._profit_report["rows"].append(
            profit_row("2330", ts(f"{day} 09:01:00"), ts(f"{day} 10:30:00"), profit)
        )
    account.generate_qs_profit_report("2330", quotes)

    folder = data_dir / "pallix" / "profit_report"
    html = (folder / "2330-profit_report.html").read_text(encoding="utf-8")
    assert "進階損益報告" in html and "0050" in html and "</html>" in html
    assert (folder / "2330-profit_report.csv").read_bytes().startswith(b"\xef\xbb\xbf")
    assert console.lines[-2:] == [
        f"[bold green]進階損益報告已產生: {folder / '2330-profit_report.html'}[/bold green]",
        f"[bold green]損益報告 CSV 已產生: {folder / '2330-profit_report.csv'}[/bold green]",
    ]


# --- the advanced report after the generator ----------------------------------------------------

ROLLING = ["rolling_beta", "rolling_vol", "rolling_sharpe", "rolling_sortino"]


def trading_days(count):
    days, day = [], datetime(2023, 1, 2)
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day.strftime("%Y-%m-%d"))
        day += timedelta(days=1)
    return days


def chart_of(page, element):
    start = page.index(f'<div id="{element}">') + len(f'<div id="{element}">')
    return page[start : page.index("</div>", start)]


@real_generator_warnings
@pytest.mark.parametrize(
    "exits, kept",
    [
        (5, False),
        # The generator drops the first day, which has no benchmark return: 182 returns are one
        # short of the 183 its rolling charts need, 183 fill one window.
        (183, False),
        (184, True),
    ],
)
def test_the_tear_sheet_states_its_rate_and_drops_the_charts_a_short_run_cannot_fill(
    mod, data_dir, console, exits, kept
):
    days = trading_days(exits)
    quotes = quote_manager(mod, {"0050": {day: 50.0 + k % 7 for k, day in enumerate(days)}})
    account = mod.Positions()
    for k, day in enumerate(days):
        account._profit_report["rows"].append(
            profit_row("2330", ts(f"{day} 09:01:00"), ts(f"{day} 10:30:00"), (-1) ** k * 90.0 + k)
        )
    account.generate_qs_profit_report("2330", quotes)
    path = Path(account.written_files()["profit_report", "2330"])
    count = daily_returns_count(account.get_profit_rows_by_code("2330"))
    assert count == exits - 1

    lines = finish_tear_sheet(str(path), count)
    page = path.read_text(encoding="utf-8")
    header = page[page.index("<h1>") : page.index('<div id="right">')]
    assert header.count(tear_sheet.risk_free_line()) == 1
    assert tear_sheet.risk_free_line() == (
        "無風險利率 4%（年化），報表產生器的設定；本專案其他頁面的比率使用執行設定的無風險利率"
    )
    charts = [chart_of(page, element) for element in ROLLING]
    if kept:
        assert lines == []
        # Drawn over the run's dates, not over empty axes at the start of 1970.
        assert all("<svg" in chart and "<!-- 2023-" in chart for chart in charts)
    else:
        names = ["滾動 Beta", "滾動波動率", "滾動夏普值", "滾動索提諾比率"]
        assert lines == [
            f"{name}（6 個月）: 只有 {count} 個交易日的報酬，不足一個視窗（183 個交易日）"
            for name in names
        ]
        assert ["<svg" in chart for chart in charts] == [False] * 4
        assert [re.sub(r"<[^>]+>", "", chart) for chart in charts] == lines
        assert "<!-- 01-01 00 -->" not in page
    # Other charts stay, and a second pass over the finished file changes nothing.
    assert "<svg" in chart_of(page, "daily_returns")
    before = path.read_bytes()
    assert finish_tear_sheet(str(path), count) == lines
    assert path.read_bytes() == before


CHART = '<?xml version="1.0"?>\n<svg><path d="M 0 0"/></svg>\n'
PAGE = (
    "<html><body><div class='page-header'>\n<h1>進階損益報告 <dt>3 Jan</dt></h1>\n"
    "<h4>Benchmark is 0050</h4>\n</div><div id='right'><h1>15.69%</h1>\n<h4>CAGR</h4></div>"
    + "".join(f'<div id="{element}">{CHART}</div>\n' for element in ["daily_returns", *ROLLING])
    + "</body></html>"
)


@pytest.mark.parametrize(
    "page",
    [
        PAGE.replace("<h4>Benchmark is 0050</h4>", ""),
        PAGE.replace('<div id="rolling_vol">', '<div id="rolling_vol">\n<div id="rolling_vol">'),
        PAGE.replace(f'<div id="rolling_sharpe">{CHART}', '<div id="rolling_sharpe"><img src=x>'),
        PAGE.replace('<div id="rolling_sortino">', "<div>"),
        PAGE.replace("進階", "\udcff", 1),
    ],
    ids=["no subtitle", "a chart twice", "no chart inside", "a chart missing", "not utf-8"],
)
def test_a_tear_sheet_laid_out_otherwise_is_left_untouched(tmp_path, page):
    path = tmp_path / "report.html"
    path.write_bytes(page.encode("utf-8", "surrogateescape"))
    before = path.stat().st_mtime_ns, path.read_bytes()
    assert finish_tear_sheet(str(path), 3) == []
    assert (path.stat().st_mtime_ns, path.read_bytes()) == before


def test_the_tear_sheet_is_replaced_whole_with_its_permissions(tmp_path, monkeypatch):
    path = tmp_path / "report.html"
    path.write_text(PAGE, encoding="utf-8")
    path.chmod(0o644)
    with monkeypatch.context() as patch:
        patch.setattr(os, "replace", lambda *_: (_ for _ in ()).throw(OSError("disk full")))
        with pytest.raises(OSError, match="disk full"):
            finish_tear_sheet(str(path), 3)
    assert path.read_text(encoding="utf-8") == PAGE
    assert [p.name for p in tmp_path.iterdir()] == ["report.html"]

    assert len(finish_tear_sheet(str(path), 3)) == 4
    assert [p.name for p in tmp_path.iterdir()] == ["report.html"]
    assert path.stat().st_mode & 0o777 == 0o644


@pytest.mark.parametrize(
    "exits, count",
    [
        ([], 0),
        ([ts("2024-05-06 09:10:00")], 1),  # a lone day comes with an added one
        ([ts("2024-05-06 09:10:00"), ts("2024-05-06 13:00:00"), ts("2024-05-07 00:30:00")], 1),
        (["2024-05-06 10:00:00", "2024-05-08 13:00:00", ts("2024-05-08 09:00:00")], 1),
        (["2024-05-06 10:00:00", ts("2024-05-07 09:00:00"), float("nan")], 1),
        ([ts(f"{day} 10:00:00") for day in DAYS], 4),
    ],
)
def test_daily_returns_are_counted_by_local_exit_day_as_the_report_groups_them(exits, count):
    assert daily_returns_count([{"exit_dt": exit} for exit in exits]) == count


# --- product codes in file names ----------------------------------------------------------------


@pytest.mark.parametrize("code", ["../2330", "a/b", "", ".", ".."])
@pytest.mark.parametrize("method", ["generate_standard_report", "generate_qs_profit_report"])
def test_a_code_that_would_leave_its_folder_is_refused(mod, data_dir, console, method, code):
    account = mod.Positions()
    account._profit_report["rows"].append(profit_row(code, 1.7e9, 1.7e9 + 60))
    quotes = RecordingQuotes(None)
    with pytest.raises(ValueError) as info:
        getattr(account, method)(code, quotes)
    assert str(info.value) == "不支援的商品代號: " + code
    assert not data_dir.exists() and console.lines == [] and quotes.calls == []
