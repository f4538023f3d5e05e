"""Reading ticks: the futures exchange's daily files, mapped CSV files, and a clear answer to
every bad file."""

import io
import zipfile
from datetime import datetime
from types import SimpleNamespace

import polars as pl
import pytest
from rich.console import Console

from vulmer_pallix_backtest import cli
from vulmer_pallix_backtest.engine.config import RollSettings
from vulmer_pallix_backtest.engine.rolls import plan_rolls
from vulmer_pallix_backtest.readers import InputOptions, read_inputs, save_ticks
from vulmer_pallix_backtest.readers.calendar_range import latest_year
from vulmer_pallix_backtest.readers.exchange_daily import HEADER, OPENING_AUCTION_TICK_TYPE
from vulmer_pallix_backtest.readers.trading_calendar import run_calendar

EXCHANGE_HEADER = ",".join(HEADER)

# (Taipei moment, product, contract month, price as written, both sides' volume, auction mark)
# Trading day 2024-09-18, the expiry of 202409: its night session opened on Monday the 16th
# (the 17th is a holiday).
SEPTEMBER_18 = [
    ("2024-09-16 15:00:00", "MTX", "202409", "21600", 4, "*"),
    ("2024-09-16 15:00:00", "TX", "202409", "21600", 2, "*"),
    ("2024-09-16 15:00:05", "MTX", "202410", "21650", 2, ""),
    ("2024-09-16 15:01:10", "MTX", "202409", "21610.0", 6, ""),
    ("2024-09-16 15:02:00", "MTX", "202409/202410", "50", 2, ""),
    ("2024-09-16 23:59:30", "MTX", "202409", "21620", 2, ""),
    ("2024-09-17 00:00:10", "MTX", "202409", "21625", 2, ""),
    ("2024-09-17 00:00:40", "MTX", "202409W4", "21630", 2, ""),
    ("2024-09-17 04:59:59", "MTX", "202409", "21640.0", 2, ""),
    ("2024-09-18 08:45:00", "MTX", "202409", "21700", 8, "*"),
    ("2024-09-18 08:45:00", "MTX", "202410", "21750", 2, "*"),
    ("2024-09-18 09:30:15", "MTX", "202409", "21710", 2, ""),
    ("2024-09-18 13:29:50", "MTX", "202409", "21720", 4, ""),
]
# Trading day 2024-09-19: 202409 has expired, so the front month is 202410.
SEPTEMBER_19 = [
    ("2024-09-18 15:00:00", "MTX", "202410", "21760", 2, "*"),
    ("2024-09-18 15:00:00", "MTX", "202411", "21800", 2, "*"),
    ("2024-09-18 22:10:00", "MTX", "202410", "21770", 2, ""),
    ("2024-09-19 01:20:30", "MTX", "202410", "21780", 2, ""),
    ("2024-09-19 03:00:00", "TX", "202410", "21785", 2, ""),
    ("2024-09-19 08:45:00", "MTX", "202410", "21790", 2, "*"),
    ("2024-09-19 10:00:00", "MTX", "202410", "21795", 10, ""),
]


def exchange_line(trade, session_dating=False):
    """One row as the exchange writes it: padded fields, the time without its leading zero;
    with `session_dating` a row after midnight carries the date its session opened."""
    moment, product, month, price, volume, auction = trade
    moment = datetime.fromisoformat(moment)
    day = moment.date()
    if session_dating and moment.hour < 5:
        day = day.fromordinal(day.toordinal() - 1)
    near, far = ("21610", "21660") if "/" in month else ("-", "-")
    return (
        f"{day:%Y%m%d},{product:<7},{month:<11},{int(moment.strftime('%H%M%S')):>6},"
        f"{price:>9},{volume:>5},{near},{far},{auction}"
    )


def exchange_text(trades, session_dating=False):
    lines = [EXCHANGE_HEADER, *(exchange_line(trade, session_dating) for trade in trades)]
    return "\r\n".join(lines) + "\r\n"


def our_ticks(trades, contract=None):
    """The ticks of the MTX trades of `contract`, or of every monthly contract, each with its
    month."""
    return [
        {
            "timestamp": datetime.fromisoformat(moment).timestamp(),
            "code": "MTX",
            "market_type": "Future",
            "close": float(price),
            "qty": volume // 2,
            "tick_type": OPENING_AUCTION_TICK_TYPE if auction == "*" else 0,
            "is_simulate": False,
            "contract": month,
        }
        for moment, product, month, price, volume, auction in trades
        if product == "MTX" and (month == contract if contract else month.isdigit())
    ]


@pytest.fixture
def daily_folder(tmp_path):
    """Two daily files as downloaded: a Big5 file inside a zip (rows after midnight dated by
    the calendar) and an unzipped UTF-8 file (dated by the session's opening day)."""
    folder = tmp_path / "daily"
    folder.mkdir()
    with zipfile.ZipFile(folder / "Daily_2024_09_18.zip", "w") as archive:
        archive.writestr("Daily_2024_09_18.csv", exchange_text(SEPTEMBER_18).encode("cp950"))
    (folder / "Daily_2024_09_19.csv").write_bytes(
        exchange_text(SEPTEMBER_19, session_dating=True).encode("utf-8")
    )
    return folder


def bars(mod, ticks, code="MTX"):
    quotes = mod.QuoteManager()
    for tick in ticks:
        quotes.add_tick(dict(tick))
    return quotes.get_kbar(code, "m", 1).to_dicts()


def test_a_folder_of_daily_files_reads_as_the_same_ticks_in_our_layout(mod, daily_folder, tmp_path):
    ticks = read_inputs([str(daily_folder)], InputOptions(product="MTX"))
    assert ticks == our_ticks(SEPTEMBER_18 + SEPTEMBER_19)

    one_month = [tick for tick in ticks if tick["contract"] == "202410"]
    save_ticks(one_month, str(tmp_path / "ours.csv"))
    ours = read_inputs([str(tmp_path / "ours.csv")])
    assert bars(mod, one_month) == bars(mod, ours) and len(bars(mod, ours)) > 100


def test_rolling_on_the_last_trading_day_trades_the_front_month_of_each_day(daily_folder):
    ticks = read_inputs([str(daily_folder)], InputOptions(product="MTX"))
    series = plan_rolls(ticks, RollSettings(roll_days=0)).ticks
    assert series == our_ticks(SEPTEMBER_18, "202409") + our_ticks(SEPTEMBER_19, "202410")


@pytest.mark.parametrize("session_dating", [False, True])
def test_both_datings_of_the_night_rows_give_the_calendar_moment(tmp_path, session_dating):
    path = tmp_path / "Daily_2024_09_19.csv"
    path.write_bytes(exchange_text(SEPTEMBER_19, session_dating).encode("cp950"))
    ticks = read_inputs([str(path)], InputOptions(product="mtx"))
    assert ticks == our_ticks(SEPTEMBER_19)


@pytest.mark.parametrize(
    "contract, trades",
    [
        ("202410", [*SEPTEMBER_18[2:3], *SEPTEMBER_18[10:11], *SEPTEMBER_19]),
        ("202409W4", SEPTEMBER_18[7:8]),
    ],
)
def test_a_fixed_contract_replaces_the_front_month(daily_folder, contract, trades):
    ticks = read_inputs([str(daily_folder / "*")], InputOptions(product="MTX", contract=contract))
    assert ticks == our_ticks(trades, contract)


def test_mapped_columns_and_date_time_texts(tmp_path):
    path = tmp_path / "broker.csv"
    path.write_bytes(
        "時間,商品,市場,成交價,口數\n"
        "2024-09-18T09:00:00+08:00,2330,Stock,950,3\n"
        "2024-09-18 01:00:05+00:00,2330,Stock,951.5,1\n"
        "2024-09-18 09:00:10,2330,Stock,952,2\n".encode("cp950")
    )
    columns = {"timestamp": "時間", "code": "商品", "market_type": "市場", "close": "成交價"}
    columns["qty"] = "口數"
    options = InputOptions(columns=columns, time_format="iso", encoding="cp950")
    ticks = read_inputs([str(path)], options)
    start = datetime(2024, 9, 18, 9).timestamp()
    assert [(t["timestamp"] - start, t["close"], t["qty"]) for t in ticks] == [
        (0, 950, 3),
        (5, 951.5, 1),
        (10, 952, 2),
    ]
    assert {(t["tick_type"], t["is_simulate"]) for t in ticks} == {(0, False)}


@pytest.mark.parametrize("zone", [None, "UTC"])
def test_a_parquet_date_time_column_is_taipei_time_unless_it_has_a_zone(tmp_path, zone):
    moment = datetime(2024, 9, 18, 9 if zone is None else 1)
    frame = pl.DataFrame(
        {"when": [moment], "code": ["2330"], "market_type": ["Stock"], "close": [950.0]}
    ).with_columns(pl.col("when").dt.replace_time_zone(zone), qty=pl.lit(1))
    frame.write_parquet(tmp_path / "ticks.parquet")
    (tick,) = read_inputs(
        [str(tmp_path / "ticks.parquet")], InputOptions(columns={"timestamp": "when"})
    )
    assert tick["timestamp"] == datetime(2024, 9, 18, 9).timestamp()


def test_calendar_warnings_name_the_dates_and_leave_the_reader_quiet(tmp_path, capsys):
    def our_file(name, moments):
        rows = [f"{datetime.fromisoformat(m).timestamp()},MXF,Future,21000,1" for m in moments]
        (tmp_path / name).write_text("timestamp,code,market_type,close,qty\n" + "\n".join(rows))
        return str(tmp_path / name)

    typhoon = our_file("a.csv", ["2024-10-02 09:00:00", "2024-10-03 09:00:00"])
    # A night session's rows after midnight count to the day it opened, which traded.
    late = our_file("b.csv", ["2024-10-04 15:00:00", "2024-10-05 01:00:00", "2028-01-04 09:00:00"])
    ticks = read_inputs([typhoon, late])
    assert capsys.readouterr().err == ""
    warnings = run_calendar().warnings([tick["timestamp"] for tick in ticks])
    assert warnings == [
        "ticks on days the holiday calendar has closed (no virtual ticks are made for them): "
        "2024-10-02 (Typhoon Krathon), 2024-10-03 (Typhoon Krathon)",
        "2028: no calendar; every weekday treated as a trading day (2028-01-04 to 2028-01-04, "
        "1 day)",
    ]


def odd_volume(trades):
    trades = list(trades)
    trades[2] = (*trades[2][:4], 3, "")
    return trades


def ours(*rows, header="timestamp,code,market_type,close,qty"):
    """A CSV file of our layout (without the two columns that may be left out)."""
    return "\n".join([header, *rows]) + "\n"


SEP_18_9AM = datetime(2024, 9, 18, 9).timestamp()
# No recorded tick lies after next year: a time stamp there is broken (milliseconds, say).
FAR = datetime(latest_year() + 1, 1, 3, 9)
GOOD_ROW = f"{SEP_18_9AM},2330,Stock,950,1"


def big5_zip_without_csv(path):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("readme.txt.pdf", b"")


BAD_INPUTS = [
    # (files to write: name -> text, or bytes, or a function of the path; options; message)
    (
        {"Daily.csv": exchange_text(odd_volume(SEPTEMBER_19))},
        ["--product", "MTX"],
        (
            'Daily.csv: column "成交數量(B+S)", row 3 (line 4 of the file): value "3" is odd: the '
            "column counts both sides of each trade, so it must be even"
        ),
    ),
    (
        {"Daily.csv": exchange_text(SEPTEMBER_19).replace(", 84500,", ", 8450a,")},
        ["--product", "MTX"],
        'Daily.csv: column "成交時間", row 6 (line 7 of the file): value "8450a" is not a time',
    ),
    (
        {"Daily.csv": exchange_text(SEPTEMBER_19)},
        [],
        "Daily.csv: the file holds 2 products (MTX, TX): choose one with --product",
    ),
    (
        {"Daily.csv": exchange_text(SEPTEMBER_19)},
        ["--product", "MXT"],
        "Daily.csv: no trade of product MXT (the file holds MTX, TX); did you mean MTX?",
    ),
    (
        {"Daily.csv": exchange_text(SEPTEMBER_19)},
        ["--product", "MTX", "--contract", "202412"],
        "Daily.csv: no trade of MTX contract 202412 (the file holds 202410, 202411)",
    ),
    (
        {"Daily.csv": exchange_text([SEPTEMBER_18[4], SEPTEMBER_18[7]])},
        [],
        "Daily.csv: MTX has only spread trades and weekly contracts here; name one with --contract",
    ),
    (
        {"Daily.csv": EXCHANGE_HEADER + "\n"},
        [],
        "Daily.csv: the file holds no trades",
    ),
    (
        {"ticks.csv": ours(GOOD_ROW, "2024-09-18 09:00:05,2330,Stock,950,1")},
        [],
        (
            'ticks.csv: column "timestamp", row 2 (line 3 of the file): value "2024-09-18 09:00:05" '
            'is a date-time text, not seconds: give --time-format (for example --time-format "%Y-'
        ),
    ),
    (
        {
            "ticks.csv": ours(
                "2024-09-18 09:00:00,2330,Stock,950,1", "18/09/2024 09:00,2330,Stock,9,1"
            )
        },
        ["--time-format", "%Y-%m-%d %H:%M:%S"],
        (
            'ticks.csv: column "timestamp", row 2 (line 3 of the file): value "18/09/2024 09:00" is '
            'not a date-time of --time-format "%Y-%m-%d %H:%M:%S"'
        ),
    ),
    (
        {"ticks.csv": ours(GOOD_ROW)},
        ["--columns", "close=price"],
        (
            'ticks.csv: column "price" (given for "close" by --columns) is missing (the file has '
            '"timestamp", "code", "market_type", "close", "qty")'
        ),
    ),
    (
        {"ticks.csv": ours(GOOD_ROW).replace("2330", "台積電").encode("cp950")},
        [],
        (
            "ticks.csv: line 2: byte 0xa5 is not UTF-8 text; the file reads as Big5: give --encoding "
            "cp950"
        ),
    ),
    (
        {"ticks.csv": ours(GOOD_ROW, f"{SEP_18_9AM + 1},2330,Stock,950,-1")},
        [],
        'ticks.csv: column "qty", row 2 (line 3 of the file): value "-1" must not be negative',
    ),
    (
        {"ticks.csv": ours(GOOD_ROW, "0,2330,Stock,950,1")},
        [],
        (
            'ticks.csv: column "timestamp", row 2 (line 3 of the file): the time 1970-01-01 08:00:00 '
            "(Taipei) lies outside the years a tick can have (2017, the first of the bundled holiday "
            f"calendar, to {latest_year()}, the year after this one)"
        ),
    ),
    (
        {"ticks.csv": ours(GOOD_ROW, f"{FAR.timestamp()},2330,Stock,9,1")},
        [],
        f'ticks.csv: column "timestamp", row 2 (line 3 of the file): the time {FAR:%Y-%m-%d} 09:00:00',
    ),
    (
        {"ticks.csv": ours(GOOD_ROW)},
        ["--codes", "2330,MXF"],
        "--codes: code MXF has no tick in the input (it holds 2330)",
    ),
    (
        {"ticks.csv": ours(GOOD_ROW.replace("2330", "MXF").replace("Stock", "Future"))},
        ["--codes", "mxg"],
        "--codes: code mxg has no tick in the input (it holds MXF); did you mean MXF?",
    ),
    ({"Daily.zip": big5_zip_without_csv}, [], "Daily.zip: the zip archive holds no .csv file"),
    ({"ticks.xlsx": "x"}, [], "ticks.xlsx: unknown kind of file; give a .csv, .parquet or .zip"),
    ({"folder/notes.md": "x"}, [], "folder: is a directory with no .csv, .parquet or .zip file"),
    ({}, [], "nothing.csv: no such file or directory"),
]


@pytest.mark.parametrize("files, options, message", BAD_INPUTS)
def test_a_bad_input_is_refused_naming_the_place_before_anything_is_written(
    mod, tmp_path, monkeypatch, capsys, files, options, message
):
    for name, content in files.items():
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        if callable(content):
            content(path)
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
    given = next(iter(files), "nothing.csv").split("/")[0]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(mod.BASIC_INFO, "_data_dir", None)
    printed = []
    monkeypatch.setattr(mod, "console", SimpleNamespace(print=printed.append))
    status = cli.main(
        ["replay", given, *options, "--out", "data"], console=Console(file=io.StringIO())
    )
    error = capsys.readouterr().err
    assert status == 2
    assert error.startswith(f"error: {message}") and error.count("\n") == 1, error
    assert not (tmp_path / "data").exists() and not printed


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
def test_replay_of_a_folder_of_daily_files(mod, daily_folder, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(mod.BASIC_INFO, "_data_dir", None)
    monkeypatch.setattr(mod, "console", SimpleNamespace(print=lambda text: None))
    screen = io.StringIO()
    args = ["replay", "--product", "MTX", str(daily_folder), "--codes", "mtx", "--capital", "1e6"]
    status = cli.main(
        [*args, "--quiet", "--out", str(tmp_path / "data")],
        console=Console(file=screen, width=200, color_system=None),
    )
    text = screen.getvalue()
    assert status == 0 and capsys.readouterr().err == ""
    assert (
        f"Replay of {daily_folder}: 16 ticks of MTX, 2024-09-16 15:00 to 2024-09-19 10:00" in text
    )  # every month's ticks read; the run trades one month a day
    assert "Trading MTX (Future)" in text and "1,000,000.00" in text
    assert (tmp_path / "data" / "report" / "MTX-report.html").is_file()
