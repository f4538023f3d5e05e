"""The demo backtest, the replay of the user's own ticks, and the sample data behind them."""

import io
import os
import re
import subprocess
import sys
import time as clock
from datetime import date, datetime, time
from pathlib import Path
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import polars as pl
import pytest
from rich.console import Console
from support import RecordingConsole

from vulmer_pallix_backtest import cli
from vulmer_pallix_backtest.demo import sample_data
from vulmer_pallix_backtest.demo.strategy import minutes_left

# The module silences these two categories process-wide at start-up (the report packages raise
# them on short spans); pytest's own filters would turn them back into errors.
silenced_like_the_module = pytest.mark.filterwarnings(
    "ignore::RuntimeWarning", "ignore::FutureWarning"
)
TRADE_MARKUP = ("[bold red]", "[bold yellow]", "[bold pink1]", "[blue]", "[yellow]")
TRADED = ("2330", "MXF")


def run_cli(mod, args):
    """Runs the command line with the module's messages recorded; returns the exit status, the
    console text and the recorded module messages."""
    recorder = RecordingConsole()
    screen = io.StringIO()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(mod, "console", recorder)
        # --out assigns the data root; the previous root comes back afterwards
        patch.setattr(mod.BASIC_INFO, "_data_dir", None)
        status = cli.main(args, console=Console(file=screen, width=250, color_system=None))
    return status, screen.getvalue(), recorder.lines


def summary_value(text, label):
    match = re.search(rf"│ {re.escape(label)}\s+│ (.+?)\s+│", text)
    assert match, f"{label!r} not in the summary:\n{text}"
    return match.group(1)


def money(text):
    return float(text.replace(",", ""))


@pytest.fixture(scope="module")
def demo(mod, tmp_path_factory):
    root = tmp_path_factory.mktemp("demo")
    ticks_file = root / "ticks.csv"
    args = ["demo", "--size", "small", "--quiet", "--out", str(root / "data")]
    status, text, lines = run_cli(mod, [*args, "--save-ticks", str(ticks_file)])
    assert status == 0
    return SimpleNamespace(root=root / "data", text=text, lines=lines, ticks_file=ticks_file)


def journal(root):
    (path,) = (root / "trade_records").glob("*_trade_records.csv")
    return pl.read_csv(path), path


@silenced_like_the_module
def test_demo_writes_its_files_and_the_summary_agrees_with_them(demo):
    records, records_path = journal(demo.root)
    deals = records.filter(pl.col("trade_status") == "Deal")
    profit_csvs = {}
    for code in TRADED:
        assert (demo.root / "report" / f"{code}-report.html").stat().st_size > 0
        folder = demo.root / "pallix" / "profit_report"
        assert (folder / f"{code}-profit_report.html").stat().st_size > 0
        profit_csvs[code] = pl.read_csv(folder / f"{code}-profit_report.csv")

    assert deals.height > 0
    assert int(summary_value(demo.text, "Trades (deals)").replace(",", "")) == deals.height
    orders, cancels = summary_value(demo.text, "Orders / cancels").split(" / ")
    assert int(orders) == records.filter(pl.col("trade_status") == "Order").height
    assert int(cancels) == records.filter(pl.col("trade_status") == "Cancel").height
    closed = sum(frame.height for frame in profit_csvs.values())
    assert int(summary_value(demo.text, "Closed trades")) == closed
    exits = re.findall(r"(\d+) [a-z ]+", summary_value(demo.text, "Exits"))
    assert sum(map(int, exits)) == closed  # one lot at a time: one exit closes one trade
    net = sum(frame["profit"].sum() for frame in profit_csvs.values())
    assert money(summary_value(demo.text, "Net profit")) == pytest.approx(net, abs=0.01)
    for code in TRADED:
        line = summary_value(demo.text, f"{code} ({'Stock' if code == '2330' else 'Future'})")
        of_code = deals.filter(pl.col("code") == code)
        assert line.startswith(f"{of_code.height} deals, {profit_csvs[code].height} closed")
        assert money(line.rsplit(" ", 1)[1]) == pytest.approx(profit_csvs[code]["profit"].sum())
        # The run ends flat: every lot bought is sold again.
        bought = of_code.filter(pl.col("action") == "Buy")["quantity"].sum()
        assert bought == of_code.filter(pl.col("action") == "Sell")["quantity"].sum()
    assert money(summary_value(demo.text, "Initial capital")) == 5_000_000
    assert str(records_path) in demo.text.replace("\n", "")


@silenced_like_the_module
def test_quiet_keeps_trade_lines_out_but_not_the_report_messages(demo):
    assert demo.lines, "the module printed nothing at all"
    assert not [line for line in demo.lines if line.startswith(TRADE_MARKUP)]
    assert any("交易紀錄已匯出至" in line for line in demo.lines)


@silenced_like_the_module
def test_replay_of_the_demo_ticks_makes_the_same_deals(mod, demo, tmp_path):
    # Without the benchmark the strategy sees the same ticks of the codes it trades.
    ticks = pl.read_csv(demo.ticks_file, schema_overrides={"code": pl.String})
    ticks = ticks.filter(pl.col("code") != sample_data.BENCHMARK_CODE)
    ticks.write_parquet(tmp_path / "mine.parquet")
    out = tmp_path / "data"
    status, text, lines = run_cli(
        mod, ["replay", str(tmp_path / "mine.parquet"), "--out", str(out)]
    )
    assert status == 0

    def deals(root):
        frame = journal(root)[0]
        return frame.filter(pl.col("trade_status") == "Deal").to_dicts()

    assert deals(out) == deals(demo.root)
    assert [line for line in lines if line.startswith("[bold red][回測]")]  # not quiet
    assert "no ticks of the benchmark 0050" in text
    assert not (out / "pallix").exists()


def bad_csv(tmp_path, change):
    rows = sample_data.generate(days=1, rate_scale=0.02).ticks[:30]
    frame = pl.DataFrame(rows).with_columns(pl.all().cast(pl.String))
    path = tmp_path / "ticks.csv"
    change(frame).write_csv(path)
    return path


def put(column, row, value):
    """Writes `value` (text) into `column` at the 0-based data row `row`."""
    return pl.when(pl.int_range(pl.len()) == row).then(pl.lit(value)).otherwise(pl.col(column))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda f: f.drop("qty"), 'column "qty" is missing'),
        (
            lambda f: f.with_columns(close=put("close", 16, "abc")),
            'column "close", row 17 (line 18 of the file): value "abc" is not a number',
        ),
        (
            lambda f: f.with_columns(qty=put("qty", 4, "1.5"), close=put("close", 3, "-2")),
            'column "close", row 4 (line 5 of the file): value "-2" is not a positive price',
        ),
        (
            lambda f: f.with_columns(is_simulate=put("is_simulate", 0, "maybe")),
            'column "is_simulate", row 1 (line 2 of the file): value "maybe" is not true or false',
        ),
        (
            lambda f: f.with_columns(market_type=put("market_type", 2, "stock")),
            'value "stock" is not one of "Stock", "Future"',
        ),
        (lambda f: f.with_columns(code=put("code", 5, None)), 'column "code", row 6'),
        (lambda f: f.with_columns(tick_type=put("tick_type", 1, "300")), "out of range"),
        (
            lambda f: f.with_columns(pl.col("timestamp").cast(pl.Float64) * 1000),
            "(milliseconds?)",
        ),
        (lambda f: f.head(0), "holds no ticks"),
    ],
)
def test_replay_refuses_a_bad_file_before_writing_anything(mod, tmp_path, capsys, change, message):
    path = bad_csv(tmp_path, change)
    out = tmp_path / "data"
    status, _, lines = run_cli(mod, ["replay", str(path), "--out", str(out)])
    assert status == 2
    error = capsys.readouterr().err
    assert error.startswith("error: ") and message in error
    assert not out.exists() and not lines


def test_replay_names_the_row_of_a_parquet_file_and_an_unknown_code(mod, tmp_path, capsys):
    rows = sample_data.generate(days=1, rate_scale=0.02).ticks[:10]
    rows[6]["qty"] = None
    pl.DataFrame(rows).write_parquet(tmp_path / "ticks.parquet")
    status, _, _ = run_cli(mod, ["replay", str(tmp_path / "ticks.parquet")])
    assert status == 2
    path = tmp_path / "ticks.parquet"
    assert capsys.readouterr().err == f'error: {path}: column "qty", row 7: the value is missing\n'

    rows[6]["qty"] = 1
    pl.DataFrame(rows).write_parquet(tmp_path / "ticks.parquet")
    status, _, _ = run_cli(mod, ["replay", str(tmp_path / "ticks.parquet"), "--codes", "2317"])
    assert status == 2
    error = capsys.readouterr().err
    assert (
        error == "error: --codes: code 2317 has no tick in the input (it holds MXF, 2330, 0050)\n"
    )


def test_sample_data_follows_the_calendar_and_the_sessions():
    size = sample_data.SIZES["small"]
    data = sample_data.generate(days=size.days, start=size.start, rate_scale=size.rate_scale)
    assert data.days == [date(2024, 9, 13), date(2024, 9, 16), date(2024, 9, 18)]
    assert data.ticks == sample_data.generate(size.days, size.start, size.rate_scale).ticks
    assert data.ticks != sample_data.generate(size.days, size.start, size.rate_scale, seed=1).ticks

    seen = {}
    for tick in data.ticks:
        moment = datetime.fromtimestamp(tick["timestamp"])
        seen.setdefault((tick["code"], tick["is_simulate"]), []).append(moment)
    times = sorted(tick["timestamp"] for tick in data.ticks)
    assert times == [tick["timestamp"] for tick in data.ticks]

    for code in ("2330", "0050"):
        real = seen[(code, False)]
        assert all(time(9) <= m.time() <= time(13, 30) for m in real)
        assert {m.date() for m in real} == set(data.days)
        # The 1-minute bars of a quiet stretch come only from the module's gap filling.
        minutes = {m.replace(second=0, microsecond=0) for m in real}
        assert datetime(2024, 9, 16, 13, 27) not in minutes
    assert (sample_data.BENCHMARK_CODE, True) not in seen
    trial = seen[("2330", True)]
    assert trial and all(m.time() < time(9) and m.date() != data.days[0] for m in trial)

    future = seen[("MXF", False)]
    day = [m for m in future if time(8, 45) <= m.time() < time(13, 45)]
    night = [m for m in future if m.time() >= time(15) or m.time() < time(5)]
    assert len(day) + len(night) == len(future)
    # Friday's night session runs into Saturday morning; the holiday has none of its own.
    assert any(m.date() == date(2024, 9, 14) for m in night)
    assert not [m for m in future if m.date() == date(2024, 9, 17) and m.time() >= time(5)]
    assert not [m for m in future if m.date() == date(2024, 9, 18) and m.time() < time(5)]


@pytest.mark.parametrize(
    "moment, market_type, expected",
    [
        (datetime(2024, 9, 16, 9, 0), "Stock", 265.0),
        (datetime(2024, 9, 16, 13, 24, 30), "Stock", 0.5),
        (datetime(2024, 9, 16, 13, 25), "Stock", None),  # closing auction
        (datetime(2024, 9, 16, 8, 59, 59), "Stock", None),
        (datetime(2024, 9, 16, 8, 45), "Future", 300.0),
        (datetime(2024, 9, 16, 21, 0), "Future", None),  # the night session is not traded
    ],
)
def test_minutes_left_in_the_traded_session(moment, market_type, expected):
    assert minutes_left(moment, market_type) == expected


def test_help_and_argument_errors_answer_without_the_heavy_imports():
    probe = (
        "import sys\n"
        "from vulmer_pallix_backtest import cli\n"
        "for argv in (['--help'], ['replay', '--help'], ['replay', 'x.csv', '--capital', '1.5']):\n"
        "    try:\n"
        "        cli.main(argv)\n"
        "    except SystemExit:\n"
        "        pass\n"
        "heavy = {'polars', 'rich', 'vulmer_pallix_backtest.modules.positions.positions'}\n"
        "print(sorted(heavy & set(sys.modules)))\n"
    )
    src = str(Path(cli.__file__).resolve().parents[2])
    done = subprocess.run(
        [sys.executable, "-c", probe],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": src},
        check=True,
    )
    assert done.stdout.splitlines()[-1] == "[]"
    assert "'1.5' is not a whole number" in done.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["replay", "missing.csv", "--out", "{tmp}/taken/data"],
            "--out {tmp}/taken/data: {tmp}/taken is not a directory",
        ),
        (
            ["run", "strategy.py:Missing", "missing.csv", "--out", "{tmp}/taken/data"],
            "--out {tmp}/taken/data: {tmp}/taken is not a directory",
        ),
        (
            [
                "sweep",
                "strategy.py:Missing",
                "missing.csv",
                "--grid",
                "a=1",
                "--out",
                "{tmp}/taken",
            ],
            "--out {tmp}/taken: {tmp}/taken is not a directory",
        ),
        (
            ["demo", "--save-ticks", "{tmp}/nowhere/ticks.csv", "--out", "{tmp}/data"],
            "--save-ticks {tmp}/nowhere/ticks.csv: the folder {tmp}/nowhere does not exist",
        ),
    ],
)
def test_an_unusable_output_is_refused_before_any_tick_is_read(tmp_path, capsys, args, message):
    (tmp_path / "taken").write_text("")
    status = cli.main([arg.format(tmp=tmp_path) for arg in args])
    assert (status, capsys.readouterr().err) == (2, f"error: {message.format(tmp=tmp_path)}\n")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["taken"]


COMMANDS = {
    "demo": ["demo", "--size", "small"],
    "replay": ["replay", "{tmp}/ticks.csv"],
    "run": ["run", "{tmp}/strategy.py:Missing", "{tmp}/ticks.csv"],
    "sweep": ["sweep", "{tmp}/strategy.py:Missing", "{tmp}/ticks.csv", "--grid", "a=1"],
}


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize(
    "out, message",
    [
        ("", "--out is empty: give the folder where the files go"),
        ("/proc/nope/data", "--out /proc/nope/data: cannot make /proc/nope: No such file"),
        ("{tmp}/taken/data", "--out {tmp}/taken/data: {tmp}/taken is not a directory"),
        # The first folder can be made, the second cannot: the first must go again.
        ("{tmp}/new/" + "x" * 300, "cannot make {tmp}/new/xxx"),
    ],
    ids=["empty", "proc", "under-a-file", "name-too-long"],
)
def test_every_command_refuses_an_out_it_cannot_write_before_it_runs(
    tmp_path, capsys, monkeypatch, command, out, message
):
    (tmp_path / "taken").write_text("")
    # An empty --out must not fall back to the current folder.
    monkeypatch.chdir(tmp_path)
    args = [arg.format(tmp=tmp_path) for arg in COMMANDS[command]]
    status = cli.main([*args, "--out", out.format(tmp=tmp_path)])
    shown, error = capsys.readouterr()
    assert (status, shown) == (2, "")
    assert error.startswith("error: ") and error.count("\n") == 1
    assert message.format(tmp=tmp_path) in error
    assert sorted(path.name for path in tmp_path.iterdir()) == ["taken"]


def test_ctrl_c_ends_with_one_line_and_status_130(mod, demo, monkeypatch, capsys):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr("vulmer_pallix_backtest.engine.running.run_with_progress", interrupted)
    status, _, _ = run_cli(mod, ["replay", str(demo.ticks_file), "--out", str(demo.root)])
    assert (status, capsys.readouterr().err) == (130, "interrupted\n")


@silenced_like_the_module
def test_one_day_demo_on_a_narrow_console_keeps_every_path_whole(mod, tmp_path):
    out = tmp_path / "a folder with a rather long name" / "data"
    screen = io.StringIO()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(mod, "console", RecordingConsole())
        patch.setattr(mod.BASIC_INFO, "_data_dir", None)
        args = ["demo", "--size", "small", "--days", "1", "--quiet", "--out", str(out)]
        status = cli.main(args, console=Console(file=screen, width=60, color_system=None))
    assert status == 0
    text = screen.getvalue()
    assert ": 1 trading day, 2024-09-13 to 2024-09-13," in re.sub(r"\s+", " ", text)
    files = [str(path) for path in out.rglob("*") if path.is_file()]
    assert files
    for path in files:
        assert any(line.rstrip().endswith(path) for line in text.splitlines()), path


def test_the_sample_ticks_do_not_depend_on_the_process_time_zone(monkeypatch):
    """A notebook makes the sample before any run has set the market clock."""
    made = {}
    for zone in ("Asia/Taipei", "UTC", "America/New_York"):
        monkeypatch.setenv("TZ", zone)
        clock.tzset()
        made[zone] = sample_data.generate(days=2).ticks
    monkeypatch.undo()
    clock.tzset()
    assert made["UTC"] == made["Asia/Taipei"] == made["America/New_York"]
    first = datetime.fromtimestamp(made["UTC"][0]["timestamp"], ZoneInfo("Asia/Taipei"))
    assert first.time() >= sample_data.FUTURE_DAY_OPEN
