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
    "peak memory, tick history",
]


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


def test_every_row_has_a_baseline_figure_and_ours_or_na(run):
    # A row of ours reads n/a while its method has not landed; the baseline always runs.
    _, payload = run
    assert payload["cpu_count"] and payload["rounds"] == 1
    for row in payload["rows"]:
        assert row["baseline"] and all(value > 0 for value in row["baseline"]), row["key"]
        assert all(value > 0 for value in row["ours"]), row["key"]
        assert len(row["ratios"]) == len(row["ours"]), row["key"]
