"""The benchmark harness at its small size: it runs end to end and prints its whole table."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
REFERENCE = ROOT.parent / "shared" / "reference"
WORKLOADS = [
    "add_tick",
    'get_kbar(code, "m", 1), full build',
    "get_kbar m 1 + m 5 after every tick",
    "set_positions",
    "fetch_positions, summary",
    "fetch_positions, detail",
    "whole run, no orders",
    "whole run, a limit and a stop resting per code, no fill",
    "peak memory, tick history",
]
# Rows named by their size, which the small run chooses: at least two of each.
GROWTH_ROWS = ["get_kbar m 1 after a tick, ", "cover of 1 lot, "]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    if not (REFERENCE / "refpositions").is_dir():
        pytest.skip("the plain-Python baseline is not beside this checkout")
    out = tmp_path_factory.mktemp("bench") / "small.json"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "benchmarks" / "run.py"), "--size", "small", "--rounds", "1"]
        + ["--reference", str(REFERENCE), "--json", str(out)],
        check=False,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout, json.loads(out.read_text())


def test_table_has_every_workload_and_the_core_count(run):
    stdout, _ = run
    lines = stdout.splitlines()
    assert any("cores (os.cpu_count)" in line for line in lines)
    header = next(line for line in lines if line.startswith("| workload"))
    for column in ("size", "baseline", "ours", "ratio", "spread", "target"):
        assert f" {column} " in header
    rows = {line.split("|")[1].strip(): line for line in lines if line.startswith("| ")}
    for name in WORKLOADS:
        assert name in rows, f"no row for {name}"
    for prefix in GROWTH_ROWS:
        assert sum(name.startswith(prefix) for name in rows) >= 2, f"no growth rows {prefix}"
    assert any(name.startswith("one cover matching ") for name in rows)


def test_every_row_has_a_baseline_figure_and_ours_or_na(run):
    # A row of ours reads n/a while its method has not landed; the baseline always runs, but for
    # the whole-run rows, which compare our engine with itself, orders against none.
    _, payload = run
    assert payload["cpu_count"] and payload["rounds"] == 1
    for row in payload["rows"]:
        if row["key"].startswith("run_"):
            assert row["ours"] and row["against_ratios"] or row["key"] == "run_idle"
            continue
        assert row["baseline"] and all(value > 0 for value in row["baseline"]), row["key"]
        assert all(value > 0 for value in row["ours"]), row["key"]
        assert len(row["ratios"]) == len(row["ours"]), row["key"]


def test_growth_rows_are_judged_against_the_first_of_their_group(run):
    _, payload = run
    for prefix in ("kbar_", "cover_"):
        group = [row for row in payload["rows"] if row["key"].startswith(prefix)]
        first, last = group[0], group[-1]
        assert last["against"] == first["ours"] and len(last["against_ratios"]) == 1
        assert last["met"] is not None and last["target_text"]


def test_the_large_book_cover_is_judged_against_the_small_one_plus_the_list_floor(run):
    _, payload = run
    rows = {row["key"]: row for row in payload["rows"]}
    if not payload["cover_floor"]:
        pytest.skip("the floor extension did not build here")
    row, few = rows["floor_cover"], rows["cover_few"]
    assert row["ours"] == rows["cover_many"]["ours"]
    assert row["against"] == pytest.approx([few["ours"][0] + payload["cover_floor"][0]])
    assert row["met"] is not None and "list floor" in row["target_text"]


def test_the_bar_benchmark_runs_and_both_crosses_trade_alike(tmp_path):
    out = tmp_path / "bars.json"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "benchmarks" / "bench_bars.py"), "--ticks", "20000"]
        + ["--rounds", "1", "--json", str(out)],
        check=False,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr  # it stops when the crosses trade apart
    names = [row["workload"] for row in json.loads(out.read_text())["rows"]]
    # per tick over columns and over dicts, the bar strategy natively and through Python, no callbacks
    assert len(names) == 5
    for name in ("anchor: polars", *names):
        assert any(line.startswith(f"| {name}") for line in proc.stdout.splitlines()), name


def test_the_order_book_table_sets_each_book_size_against_the_empty_call(run):
    stdout, payload = run
    assert "| resting orders " in stdout
    rows = payload["order_book"]
    assert [row["resting"] for row in rows] == [0, 10, 100]
    for row in rows:
        assert row["match_ns"] > 0
        if row["floor_ns"] is not None:  # the floor built here
            assert row["ratio"] == pytest.approx(row["match_ns"] / row["floor_ns"], rel=1e-9)
            assert row["kernel_ns"] > 0
